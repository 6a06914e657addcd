// display_model.so: loaded with LD_PRELOAD into the unchanged demo under Xvfb, whose
// swaps never wait, it makes glXSwapBuffers wait as a driver does that syncs its swaps
// to a display's refresh. The swap itself is Xvfb's; the model adds the wait after it.
// Chosen by environment variables:
//
//   RUCE_DISPLAY_HZ=HZ          the display's refresh rate; 0 or unset: no waiting
//   RUCE_DISPLAY_SYNC=obey|forced
//                               obey: a swap interval of 0 asked for through either
//                               extension turns the waiting off, as drivers do by
//                               default; forced: the driver syncs whatever is asked
//   RUCE_DISPLAY_QUEUE=queue|hold
//                               queue: the driver keeps one finished frame queued, and
//                               a swap waits only while the frame before it is not yet
//                               shown; hold: every swap returns at the vertical blank
//                               after it was made
//   RUCE_DISPLAY_FROM_MS=MS     the display waits only from this long after the
//                               program's first swap, as when the window moves onto
//                               that display mid-run; before, the swaps are Xvfb's
//                               own; 0 or unset: from the first swap
//   RUCE_DISPLAY_UNTIL_MS=MS    and only until this long after it, as when the window
//                               moves back; 0 or unset: to the end
//   RUCE_DISPLAY_LOG=FILE       one line per swap ("swap at_us=... took_us=...
//                               waited_us=...": when it began, the time it took in all,
//                               the part of it the model waited) and per interval asked
//                               ("interval kind=1 value=..." for GLX_EXT_swap_control,
//                               kind=2 for GLX_MESA_swap_control); appended, times in
//                               microseconds of CLOCK_MONOTONIC
//
// The program sees both swap-control extensions in glXQueryExtensionsString and gets
// the model's entry points from glXGetProcAddress(ARB). Vertical blanks fall on whole
// multiples of the refresh period of CLOCK_MONOTONIC. The model sleeps with
// clock_nanosleep, so a preload that watches the program's nanosleep does not see it.
#define _GNU_SOURCE
#include <GL/glx.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const long NS_PER_S = 1000000000L;
// The extensions the model offers, added to what the real GLX reports.
static const char OFFERED[] = "GLX_EXT_swap_control GLX_MESA_swap_control";
// Room for the real extension string and the model's.
enum { MAX_EXTENSIONS = 8192 };
enum { KIND_EXT = 1, KIND_MESA = 2 };

static long refresh_ns = -1;
static int forced;
static int hold;
// The swap interval the program asked for; drivers start at 1.
static int interval = 1;
// When the frame last queued is shown (queue model), ns of CLOCK_MONOTONIC.
static long long shown_at;
// The model waits from this long after the first swap, which came at first_swap, until
// until_ns after it (0: to the end).
static long long from_ns;
static long long until_ns;
static long long first_swap = -1;
static int log_fd = -2;

static void read_settings(void)
{
    if (refresh_ns >= 0)
        return;
    const char* hz = getenv("RUCE_DISPLAY_HZ");
    double rate = hz && *hz ? atof(hz) : 0.0;
    refresh_ns = rate > 0.0 ? (long)(NS_PER_S / rate + 0.5) : 0;
    const char* sync = getenv("RUCE_DISPLAY_SYNC");
    forced = sync && strcmp(sync, "forced") == 0;
    const char* queue = getenv("RUCE_DISPLAY_QUEUE");
    hold = queue && strcmp(queue, "hold") == 0;
    const char* from = getenv("RUCE_DISPLAY_FROM_MS");
    from_ns = from && *from ? atoll(from) * (NS_PER_S / 1000) : 0;
    const char* until = getenv("RUCE_DISPLAY_UNTIL_MS");
    until_ns = until && *until ? atoll(until) * (NS_PER_S / 1000) : 0;
}

static long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * NS_PER_S + ts.tv_nsec;
}

static void sleep_until(long long at)
{
    struct timespec ts = {(time_t)(at / NS_PER_S), (long)(at % NS_PER_S)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) != 0) {
    }
}

// The first vertical blank strictly after `at`.
static long long next_blank(long long at)
{
    return (at / refresh_ns + 1) * refresh_ns;
}

static void log_line(const char* text)
{
    if (log_fd == -2) {
        const char* path = getenv("RUCE_DISPLAY_LOG");
        log_fd = path ? open(path, O_WRONLY | O_CREAT | O_APPEND, 0644) : -1;
    }
    if (log_fd >= 0) {
        ssize_t ignored = write(log_fd, text, strlen(text));
        (void)ignored;
    }
}

static void note_interval(int kind, int value)
{
    read_settings();
    interval = value;
    char line[64];
    snprintf(line, sizeof line, "interval kind=%d value=%d\n", kind, value);
    log_line(line);
}

static void model_swap_interval_ext(Display* display, GLXDrawable drawable, int value)
{
    (void)display;
    (void)drawable;
    note_interval(KIND_EXT, value);
}

static int model_swap_interval_mesa(unsigned int value)
{
    note_interval(KIND_MESA, (int)value);
    return 0;
}

void glXSwapBuffers(Display* display, GLXDrawable drawable)
{
    static void (*real)(Display*, GLXDrawable);
    if (!real)
        real = (void (*)(Display*, GLXDrawable))dlsym(RTLD_NEXT, "glXSwapBuffers");
    read_settings();
    long long began = now_ns();
    if (first_swap < 0)
        first_swap = began;
    real(display, drawable);
    long long swapped = now_ns();
    long long done = swapped;
    long long since_first = began - first_swap;
    int shown_on_model = since_first >= from_ns && (until_ns == 0 || since_first < until_ns);
    if (refresh_ns > 0 && shown_on_model && (forced || interval != 0)) {
        if (hold) {
            done = next_blank(swapped);
        } else {
            if (swapped < shown_at)
                done = shown_at;
            shown_at = next_blank(done);
        }
        sleep_until(done);
    }
    char line[96];
    snprintf(line, sizeof line, "swap at_us=%lld took_us=%lld waited_us=%lld\n", began / 1000,
             (done - began) / 1000, (done - swapped) / 1000);
    log_line(line);
}

const char* glXQueryExtensionsString(Display* display, int screen)
{
    static const char* (*real)(Display*, int);
    static char both[MAX_EXTENSIONS];
    if (!real)
        real = (const char* (*)(Display*, int))dlsym(RTLD_NEXT, "glXQueryExtensionsString");
    const char* theirs = real(display, screen);
    snprintf(both, sizeof both, "%s %s ", theirs ? theirs : "", OFFERED);
    return both;
}

typedef void (*gl_proc)(void);

static gl_proc model_proc(const GLubyte* name, gl_proc real)
{
    if (strcmp((const char*)name, "glXSwapIntervalEXT") == 0)
        return (gl_proc)model_swap_interval_ext;
    if (strcmp((const char*)name, "glXSwapIntervalMESA") == 0)
        return (gl_proc)model_swap_interval_mesa;
    return real;
}

gl_proc glXGetProcAddressARB(const GLubyte* name)
{
    static gl_proc (*real)(const GLubyte*);
    if (!real)
        real = (gl_proc (*)(const GLubyte*))dlsym(RTLD_NEXT, "glXGetProcAddressARB");
    return model_proc(name, real(name));
}

gl_proc glXGetProcAddress(const GLubyte* name)
{
    static gl_proc (*real)(const GLubyte*);
    if (!real)
        real = (gl_proc (*)(const GLubyte*))dlsym(RTLD_NEXT, "glXGetProcAddress");
    return model_proc(name, real(name));
}
