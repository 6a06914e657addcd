// A recording stand-in for the GLX calls of the live start-up and swap, GLEW's
// glewInit, and the program's reads of CLOCK_MONOTONIC and its nanosleep (these two
// reached through the linker's --wrap). Every call lands in one log, in order; a
// script says what the screen offers and how long a swap takes.
#pragma once
#include <GL/glx.h>
#include <time.h>

enum glx_op {
    GLX_OP_QUERY_EXTENSIONS, GLX_OP_GET_PROC, GLX_OP_INTERVAL_EXT, GLX_OP_INTERVAL_MESA,
    GLX_OP_INTERVAL_SGI, GLX_OP_SWAP, GLX_OP_GLEW_INIT, GLX_OP_CLOCK_READ, GLX_OP_SLEEP,
};

constexpr int MAX_GLX_CALLS = 256;
constexpr int MAX_PROC_NAME = 32;

// One call: the display and drawable it named (0 where it names none), the number it
// passed (screen, interval, or the sleep's nanoseconds), and the name it looked up.
struct glx_call {
    glx_op op;
    Display* display;
    GLXDrawable drawable;
    long long number;
    char name[MAX_PROC_NAME];
};

struct glx_script {
    const char* extensions;     // what glXQueryExtensionsString answers (may be null)
    bool missing_ext_proc;      // glXGetProcAddress answers null for glXSwapIntervalEXT
    bool missing_mesa_proc;     // ... and for glXSwapIntervalMESA
    long long swap_ns;          // how far the monotonic clock moves during a swap
};

extern glx_script glx_answers;
extern glx_call glx_calls[MAX_GLX_CALLS];
extern int glx_call_count;

// Empties the log, sets the clock to 1000 s and the answers to "nothing offered, a
// swap takes no time".
void glx_record_reset();
// The index of the first call of a kind at or after `from`, or -1.
int glx_find(glx_op op, int from = 0);
int glx_count(glx_op op);
