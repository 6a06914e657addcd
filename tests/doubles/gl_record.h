// A recording stand-in for the GL and GLU entry points the scenes and the frame use.
// Linked instead of libGL/libGLU into unit tests: every call is appended to a log
// with its arguments (floats are kept exactly), and a little state is tracked so a
// test can ask what a scene left behind.
#pragma once
#include <GL/gl.h>

enum gl_op {
    OP_BEGIN, OP_END, OP_VERTEX, OP_COLOR, OP_LINE_WIDTH, OP_POINT_SIZE,
    OP_PUSH_MATRIX, OP_POP_MATRIX, OP_TRANSLATE, OP_ROTATE, OP_SCALE, OP_LOAD_IDENTITY,
    OP_MATRIX_MODE, OP_ENABLE, OP_DISABLE, OP_FOG, OP_HINT, OP_CLEAR, OP_CLEAR_COLOR,
    OP_BLEND_FUNC, OP_LOOK_AT, OP_VIEWPORT, OP_PERSPECTIVE, OP_FINISH,
    // The GL 2.0 shader and uniform calls, reached through GLEW (glew_record.h).
    OP_CREATE_SHADER, OP_SHADER_SOURCE, OP_COMPILE_SHADER, OP_GET_SHADER, OP_SHADER_LOG,
    OP_DELETE_SHADER, OP_CREATE_PROGRAM, OP_ATTACH_SHADER, OP_LINK_PROGRAM, OP_GET_PROGRAM,
    OP_PROGRAM_LOG, OP_DELETE_PROGRAM, OP_USE_PROGRAM, OP_GET_UNIFORM, OP_UNIFORM,
};

// One call. `e` holds the enum argument (mode, capability, parameter name), `n` how
// many numbers `a` holds. Vertices always carry three coordinates (z = 0 for
// glVertex2f) and colours four (alpha 1 for glColor3f); `dims` tells which form it was.
struct gl_call {
    gl_op op;
    GLenum e;
    int n;
    int dims;
    double a[9];
};

// Room for the busiest scene's frame (the pillar field issues about 450 000 calls).
constexpr int MAX_GL_CALLS = 1 << 20;

struct gl_record_state {
    float color[4];
    float line_width;
    float point_size;
    bool fog;
    float fog_density;
    int matrix_depth;   // pushes minus pops
    bool in_batch;      // between glBegin and glEnd
    bool overflow;      // more calls than MAX_GL_CALLS arrived
};

extern gl_call gl_calls[MAX_GL_CALLS];
extern int gl_call_count;
extern gl_record_state gl_state;

// Empties the log; the tracked state is left as it is, as GL keeps its state.
void gl_record_clear();
// Empties the log and puts the tracked state back to GL's initial values.
void gl_record_reset();
// How many calls of one kind the log holds.
int gl_count(gl_op op);
// Appends one call to the log and returns it for the arguments (other stand-ins
// record into the same log through it).
gl_call* gl_record_call(gl_op op, GLenum e, int n);
