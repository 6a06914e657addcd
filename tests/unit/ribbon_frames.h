// Reading one recorded scene call back as strips of coloured vertices.
#pragma once
#include <vector>

#include "gl_record.h"

// Replays a recorded list of GL calls in order, tracking the current colour, the matrix depth and
// whether a glBegin is open, so that each vertex is stored with the colour in force when it was
// issued. The translate, width and point size entries point into the list passed in, so that
// vector must outlive the scene_frame unchanged.
struct coloured_vertex {
    double x, y, z;
    double r, g, b, a;
};

struct strip {
    GLenum mode;
    std::vector<coloured_vertex> vertices;
    bool colour_before_each = true;  // every vertex preceded by its own glColor4f
};

struct scene_frame {
    std::vector<strip> strips;
    std::vector<const gl_call*> translates;
    std::vector<const gl_call*> line_widths;
    std::vector<const gl_call*> point_sizes;
    int depth_after = 0;   // pushes minus pops at the end of the call
    int max_depth = 0;
    int colours_outside = 0;  // glColor calls outside any glBegin/glEnd
};

inline scene_frame read_frame(const std::vector<gl_call>& calls)
{
    scene_frame f;
    int depth = 0;
    bool inside = false;
    bool colour_pending = false;
    // Opaque white is GL's initial colour; the value carries over from one strip to the next.
    double colour[4] = {1, 1, 1, 1};
    for (const gl_call& c : calls) {
        switch (c.op) {
        case OP_BEGIN:
            f.strips.push_back(strip{c.e, {}, true});
            inside = true;
            // A colour set before glBegin still tints the first vertex but does not count as its
            // own, so colour_before_each turns false.
            colour_pending = false;
            break;
        case OP_END:
            inside = false;
            break;
        case OP_COLOR:
            for (int i = 0; i < 4; i++)
                colour[i] = c.a[i];
            if (inside)
                colour_pending = true;
            else
                f.colours_outside++;
            break;
        case OP_VERTEX:
            if (!inside || f.strips.empty())
                break;
            if (!colour_pending)
                f.strips.back().colour_before_each = false;
            // Each colour serves one vertex: colour, vertex, vertex fails at the second.
            colour_pending = false;
            f.strips.back().vertices.push_back(
                {c.a[0], c.a[1], c.a[2], colour[0], colour[1], colour[2], colour[3]});
            break;
        case OP_PUSH_MATRIX:
            depth++;
            if (depth > f.max_depth)
                f.max_depth = depth;
            break;
        case OP_POP_MATRIX:
            // An unmatched pop goes below zero, so pop then push ends at 0 with max_depth still 0.
            depth--;
            break;
        case OP_TRANSLATE:
            f.translates.push_back(&c);
            break;
        case OP_LINE_WIDTH:
            f.line_widths.push_back(&c);
            break;
        case OP_POINT_SIZE:
            f.point_sizes.push_back(&c);
            break;
        default:
            break;
        }
    }
    f.depth_after = depth;
    return f;
}
