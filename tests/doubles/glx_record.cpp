// GLEW before anything that includes gl.h.
#include <GL/glew.h>

#include "glx_record.h"

#include <string.h>

glx_script glx_answers;
glx_call glx_calls[MAX_GLX_CALLS];
int glx_call_count = 0;

static const long long NS_PER_S = 1000000000LL;
// The stand-in clock, ns; it moves only while a swap runs.
static long long clock_ns = 0;

void glx_record_reset()
{
    glx_call_count = 0;
    glx_answers = glx_script{nullptr, false, false, 0};
    clock_ns = 1000 * NS_PER_S;
}

// Passing the last hit plus one as from walks through all calls of a kind, and comparing indexes
// of two kinds shows which came first.
int glx_find(glx_op op, int from)
{
    for (int i = from; i < glx_call_count; i++)
        if (glx_calls[i].op == op)
            return i;
    return -1;
}

int glx_count(glx_op op)
{
    int n = 0;
    for (int i = 0; i < glx_call_count; i++)
        n += glx_calls[i].op == op;
    return n;
}

// A call that finds the log full goes to spill, which the searches never read, and the count stays
// at MAX_GLX_CALLS. The empty braces zero the whole name.
static glx_call* record(glx_op op, Display* display, GLXDrawable drawable, long long number)
{
    static glx_call spill;
    glx_call* c = glx_call_count < MAX_GLX_CALLS ? &glx_calls[glx_call_count++] : &spill;
    *c = glx_call{op, display, drawable, number, {}};
    return c;
}

static void interval_ext(Display* display, GLXDrawable drawable, int interval)
{
    record(GLX_OP_INTERVAL_EXT, display, drawable, interval);
}

static int interval_mesa(unsigned int interval)
{
    // This form and the SGI one name no display or drawable, so null and 0 are logged; both return
    // 0 for success.
    record(GLX_OP_INTERVAL_MESA, nullptr, 0, interval);
    return 0;
}

static int interval_sgi(int interval)
{
    record(GLX_OP_INTERVAL_SGI, nullptr, 0, interval);
    return 0;
}

extern "C" {

const char* glXQueryExtensionsString(Display* display, int screen)
{
    record(GLX_OP_QUERY_EXTENSIONS, display, 0, screen);
    return glx_answers.extensions;
}

__GLXextFuncPtr glXGetProcAddress(const GLubyte* name)
{
    glx_call* c = record(GLX_OP_GET_PROC, nullptr, 0, 0);
    // Copies at most 31 characters; the last byte is already zero from record(), so the name stays
    // terminated. The comparisons below use the full name, not this copy.
    strncpy(c->name, (const char*)name, MAX_PROC_NAME - 1);
    const char* n = (const char*)name;
    if (strcmp(n, "glXSwapIntervalEXT") == 0 && !glx_answers.missing_ext_proc)
        return (__GLXextFuncPtr)interval_ext;
    if (strcmp(n, "glXSwapIntervalMESA") == 0 && !glx_answers.missing_mesa_proc)
        return (__GLXextFuncPtr)interval_mesa;
    // Offered even though the program must never ask it for 0.
    if (strcmp(n, "glXSwapIntervalSGI") == 0)
        return (__GLXextFuncPtr)interval_sgi;
    return nullptr;
}

__GLXextFuncPtr glXGetProcAddressARB(const GLubyte* name)
{
    // Shares the log entry and the answers, so a test need not care which of the two the program
    // calls.
    return glXGetProcAddress(name);
}

void glXSwapBuffers(Display* display, GLXDrawable drawable)
{
    record(GLX_OP_SWAP, display, drawable, 0);
    // With swap_ns = 16000000, clock reads just before and after one swap differ by exactly 16 ms.
    clock_ns += glx_answers.swap_ns;
}

GLenum glewInit()
{
    record(GLX_OP_GLEW_INIT, nullptr, 0, 0);
    return GLEW_OK;
}

const GLubyte* glewGetErrorString(GLenum)
{
    return (const GLubyte*)"scripted";
}

int __real_clock_gettime(clockid_t clock, timespec* ts);
// The linker's --wrap sends clock_gettime calls here and keeps the C library's function reachable
// under the __real_ name, which other clocks still use, unlogged.
int __wrap_clock_gettime(clockid_t clock, timespec* ts)
{
    if (clock != CLOCK_MONOTONIC)
        return __real_clock_gettime(clock, ts);
    record(GLX_OP_CLOCK_READ, nullptr, 0, clock_ns);
    // Splits the count into whole seconds and a remainder below one second: 1000016000000 ns gives
    // 1000 s and 16000000 ns.
    ts->tv_sec = (time_t)(clock_ns / NS_PER_S);
    ts->tv_nsec = (long)(clock_ns % NS_PER_S);
    return 0;
}

int __wrap_nanosleep(const timespec* req, timespec*)
{
    // Returns at once and leaves the clock alone; a request of 1 s and 500 ns is just logged as
    // 1000000500.
    record(GLX_OP_SLEEP, nullptr, 0, (long long)req->tv_sec * NS_PER_S + req->tv_nsec);
    return 0;
}

}  // extern "C"
