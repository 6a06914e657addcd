#include <gtest/gtest.h>
#include <math.h>
#include <vector>

#include "gl_record.h"
#include "scene_title_local.h"
#include "scenes.h"
#include "timeline.h"

struct glyph_case {
    char letter;
    float width;  // 0: the letter keeps the current width
    std::vector<float> points;  // x, y pairs, segment end points in order
};

static const glyph_case glyph_cases[] = {
    {'C', 1.0f, {0, 0, 0.6f, 0, 0, 1, 0.6f, 1, 0, 0, 0, 1}},
    {'E', 1.0f, {0, 0, 0, 1, 0, 1, 0.6f, 1, 0, 0.5f, 0.5f, 0.5f, 0, 0, 0.6f, 0}},
    {'I', 2.0f, {1.6f, 0, 2.0f, 0, 1.6f, 1, 2.0f, 1, 1.8f, 0, 1.8f, 1}},
    {'N', 0.0f, {0.8f, 0, 0.8f, 1, 0.8f, 1, 1.4f, 0, 1.4f, 0, 1.4f, 1}},
    {'R', 1.0f, {0, 0, 0, 1, 0, 1, 0.6f, 1, 0.6f, 1, 0.6f, 0.5f, 0.6f, 0.5f, 0, 0.5f, 0, 0.5f, 0.6f, 0}},
    {'T', 2.0f, {2.2f, 1, 2.8f, 1, 2.5f, 1, 2.5f, 0}},
    {'U', 0.0f, {0, 1, 0, 0, 0.6f, 1, 0.6f, 0, 0, 0, 0.6f, 0}},
    {'W', 1.0f, {0, 1, 0.2f, 0, 0.2f, 0, 0.4f, 0.7f, 0.4f, 0.7f, 0.6f, 0, 0.6f, 0, 0.8f, 1}},
};

TEST(draw_glyph, colour_width_and_one_batch_of_segments)
{
    for (const glyph_case& g : glyph_cases) {
        gl_record_reset();
        glLineWidth(7.0f);
        gl_record_clear();
        draw_glyph(g.letter, 0.25f, 0.5f, 0.75f, 0.125f);

        int i = 0;
        ASSERT_EQ(gl_calls[i].op, OP_COLOR) << g.letter;
        EXPECT_EQ(gl_calls[i].a[0], 0.25); EXPECT_EQ(gl_calls[i].a[1], 0.5);
        EXPECT_EQ(gl_calls[i].a[2], 0.75); EXPECT_EQ(gl_calls[i].a[3], 0.125);
        i++;
        if (g.width > 0) {
            ASSERT_EQ(gl_calls[i].op, OP_LINE_WIDTH) << g.letter;
            EXPECT_EQ(gl_calls[i].a[0], g.width);
            i++;
        }
        EXPECT_EQ(gl_state.line_width, g.width > 0 ? g.width : 7.0f) << g.letter;
        ASSERT_EQ(gl_calls[i].op, OP_BEGIN);
        EXPECT_EQ(gl_calls[i].e, (GLenum)GL_LINES);
        i++;
        for (size_t p = 0; p < g.points.size(); p += 2, i++) {
            ASSERT_EQ(gl_calls[i].op, OP_VERTEX) << g.letter << " point " << p / 2;
            EXPECT_EQ(gl_calls[i].dims, 2);
            EXPECT_EQ(gl_calls[i].a[0], g.points[p]) << g.letter << " point " << p / 2;
            EXPECT_EQ(gl_calls[i].a[1], g.points[p + 1]) << g.letter << " point " << p / 2;
        }
        ASSERT_EQ(gl_calls[i].op, OP_END);
        EXPECT_EQ(gl_call_count, i + 1) << g.letter;
    }
}

TEST(draw_glyph, unknown_characters_touch_nothing)
{
    for (char c : {'A', 'r', 'c', 'Z', ' ', '\0', '1', 'V'}) {
        gl_record_reset();
        glColor4f(0.5f, 0.5f, 0.5f, 0.5f);
        glLineWidth(3.0f);
        gl_record_clear();
        draw_glyph(c, 1, 1, 1, 1);
        EXPECT_EQ(gl_call_count, 0) << (int)c;
        EXPECT_EQ(gl_state.color[0], 0.5f);
        EXPECT_EQ(gl_state.line_width, 3.0f);
    }
}

// What one call of the title drew, read back from the log.
struct title_frame {
    int line_batches = 0;
    std::vector<const gl_call*> glyph_colours;  // copy, letter, copy, letter, ...
    std::vector<const gl_call*> quads;          // the GL_QUADS begin of each bar
    std::vector<const gl_call*> translates;
    int max_depth = 0;
};

static title_frame read_title_frame()
{
    title_frame f;
    int depth = 0;
    for (int i = 0; i < gl_call_count; i++) {
        const gl_call& c = gl_calls[i];
        if (c.op == OP_PUSH_MATRIX) f.max_depth = std::max(f.max_depth, ++depth);
        if (c.op == OP_POP_MATRIX) depth--;
        if (c.op == OP_TRANSLATE) f.translates.push_back(&c);
        if (c.op == OP_BEGIN && c.e == GL_LINES) f.line_batches++;
        if (c.op == OP_BEGIN && c.e == GL_QUADS) f.quads.push_back(&c);
        if (c.op == OP_COLOR && i + 1 < gl_call_count &&
            (gl_calls[i + 1].op == OP_LINE_WIDTH || gl_calls[i + 1].op == OP_BEGIN) &&
            !(i + 2 < gl_call_count && gl_calls[i + 1].op == OP_BEGIN && gl_calls[i + 1].e == GL_QUADS))
            f.glyph_colours.push_back(&c);
    }
    return f;
}

TEST(scene_title, at_its_start_letters_are_clear_and_the_first_bar_stands)
{
    gl_record_reset();
    glLineWidth(4.0f);  // what the ribbons leave in a later pass
    gl_record_clear();
    scene_title(0.0f, 0.0f, 6.0f, 1920, 1080);
    title_frame f = read_title_frame();

    EXPECT_EQ(gl_state.matrix_depth, 0);
    EXPECT_EQ(f.max_depth, 3);
    EXPECT_EQ(f.line_batches, 8);
    ASSERT_EQ(f.glyph_colours.size(), 8u);
    for (int i = 0; i < 8; i += 2) {
        const gl_call* copy = f.glyph_colours[i];
        const gl_call* letter = f.glyph_colours[i + 1];
        EXPECT_EQ(copy->a[0], 0.2f); EXPECT_EQ(copy->a[1], 0.2f); EXPECT_EQ(copy->a[2], 0.2f);
        EXPECT_EQ(copy->a[3], 0.0);
        EXPECT_EQ(letter->a[0], 1.0); EXPECT_EQ(letter->a[3], 0.0);
    }
    // "R" sets width 1 and "U" inherits it; nothing else in RUCE changes that.
    EXPECT_EQ(gl_state.line_width, 1.0f);
    EXPECT_EQ(gl_count(OP_LINE_WIDTH), 6);  // R, C, E for copy and letter

    // Only the bar of time 0, over letter 0, at 0.625 of its height.
    ASSERT_EQ(f.quads.size(), 1u);
    const gl_call* q = f.quads[0];
    EXPECT_EQ(q[-1].op, OP_COLOR);
    EXPECT_EQ(q[-1].a[3], 0.625);
    EXPECT_EQ(q[-2].op, OP_TRANSLATE);
    EXPECT_EQ(q[-2].a[0], 0.3f); EXPECT_EQ(q[-2].a[1], 1.3f); EXPECT_EQ(q[-2].a[2], 0.0);
    const float bar[4][2] = {{-0.15f, 0}, {0.15f, 0}, {0.15f, 0.625f}, {-0.15f, 0.625f}};
    for (int v = 0; v < 4; v++) {
        EXPECT_EQ(q[1 + v].op, OP_VERTEX);
        EXPECT_EQ(q[1 + v].a[0], bar[v][0]);
        EXPECT_EQ(q[1 + v].a[1], bar[v][1]);
    }
    EXPECT_EQ(q[5].op, OP_END);

    // The word's frame, then letter 0 at rest: no sway, no bob at t = 0.
    ASSERT_GE(f.translates.size(), 2u);
    EXPECT_EQ(f.translates[0]->a[0], -6.0); EXPECT_EQ(f.translates[0]->a[1], -2.0);
    EXPECT_EQ(f.translates[0]->a[2], -30.0);
    EXPECT_EQ(f.translates[1]->a[0], 0.0); EXPECT_EQ(f.translates[1]->a[1], 0.0);
    EXPECT_EQ(f.translates[1][1].op, OP_ROTATE);
    EXPECT_EQ(f.translates[1][1].a[0], 0.0);
    EXPECT_EQ(f.translates[1][1].a[3], 1.0);
    EXPECT_EQ(f.translates[1][2].op, OP_SCALE);
    EXPECT_EQ(f.translates[1][2].a[0], 2.5f);
    EXPECT_EQ(f.translates[1][2].a[2], 1.0f);
    EXPECT_EQ(f.translates[1][4].op, OP_SCALE);  // after the copy's push
    EXPECT_EQ(f.translates[1][4].a[0], 1.05f);
}

TEST(scene_title, each_bar_lights_once_over_its_letter)
{
    // Bars spring up 0.3 s before their time and are gone 0.5 s after it.
    struct bar_case {
        float x;        // seconds after the scene's start
        int letters[4]; // letters with a bar, in drawing order, -1 terminated
        float heights[3];
    };
    const bar_case cases[] = {
        {0.0f, {0, -1}, {0.625f}},
        {0.6f, {1, -1}, {0.875f}},           // 0.8 is 0.2 s away
        {1.0f, {1, -1}, {0.375f}},           // 0.8 went by 0.2 s ago
        {3.0f, {0, -1}, {0.875f}},
        {5.0f, {2, 3, -1}, {0.375f, 0.775f}},  // 4.8 and 5.12
        {5.5f, {0, 1, 3, -1}, {0.475f, 0.8f, 0.15f}},  // 5.38, 5.64 and the tail of 5.12
        {6.0f, {1, -1}, {0.175f}},           // 5.64 is cut off by the end of the scene
    };
    for (const bar_case& c : cases) {
        gl_record_reset();
        scene_title(c.x, 0.0f, 6.0f, 1920, 1080);
        title_frame f = read_title_frame();
        int n = 0;
        while (c.letters[n] >= 0)
            n++;
        ASSERT_EQ((int)f.quads.size(), n) << "x=" << c.x;
        for (int b = 0; b < n; b++) {
            // The bar belongs to the letter whose copy colour came last before it.
            int letter = -1;
            for (size_t g = 0; g < f.glyph_colours.size(); g++)
                if (f.glyph_colours[g] < f.quads[b])
                    letter = (int)g / 2;
            EXPECT_EQ(letter, c.letters[b]) << "x=" << c.x;
            EXPECT_NEAR(f.quads[b][-1].a[3], c.heights[b], 1e-5) << "x=" << c.x;
            EXPECT_EQ(f.quads[b][3].a[1], f.quads[b][-1].a[3]) << "height equals alpha";
        }
    }
}

TEST(scene_title, letters_move_on_their_own_phases)
{
    const float t = 2.0f;
    gl_record_reset();
    scene_title(t, 0.0f, 6.0f, 1920, 1080);
    title_frame f = read_title_frame();
    // translates: the word, then per letter its own and any bars' (none at t = 2 for
    // letter 1, whose bars are at 0.8, 4.0 and 5.64).
    int seen = 0;
    for (size_t k = 1; k < f.translates.size() && seen < 4; k++) {
        const gl_call* tr = f.translates[k];
        if (tr[1].op != OP_ROTATE) {
            continue;  // a bar's translation
        }
        float fi = (float)seen;
        float sway = sinf(1.5f * t + 0.3f * fi);
        float bob = sinf(2.0f * t + 0.5f * fi);
        float tilt = sinf(2.5f * t + 0.6f * fi);
        float swell = sinf(1.1f * t + 0.7f * fi);
        EXPECT_EQ(tr->a[0], 3.0f * fi + 1.5f * sway) << seen;
        EXPECT_EQ(tr->a[1], 0.2f * bob) << seen;
        EXPECT_EQ(tr[1].a[0], 5.0f * tilt) << seen;
        EXPECT_EQ(tr[2].a[0], (1.0f + 0.1f * swell) * 2.5f) << seen;
        seen++;
    }
    EXPECT_EQ(seen, 4);
    // Fully faded in: the letters are white and opaque, the copies grey at 0.8.
    EXPECT_EQ(f.glyph_colours[0]->a[3], 0.8f);
    EXPECT_EQ(f.glyph_colours[1]->a[3], 1.0);
}
