// A GL/GLU stand-in that draws nothing and only counts, linked into ruce-bench-cpu
// instead of libGL/libGLU: timing a scene against it gives the cost of our own code,
// and the counts say how much work the scene hands the driver each frame.
//
// GLEW's shader entry points are left null: the CPU bench never builds the overlay.
#pragma once

struct gl_null_counts {
    long batches;        // glBegin calls
    long vertices;       // glVertex* calls
    long colours;        // glColor* calls
    long state_changes;  // every other call: matrices, capabilities, fog, widths, blending
};

// Counts since the last reset.
extern gl_null_counts gl_null_count;
void gl_null_reset();
