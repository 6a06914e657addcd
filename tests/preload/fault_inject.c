// fault_inject.so: loaded with LD_PRELOAD into the unchanged demo, it makes chosen
// allocations, sound writes and frame pauses fail or run long, and logs what the
// demo did about it. Everything is chosen by environment variables:
//
//   RUCE_FAULT_LOG=FILE           one line per write (with when it began, the time it
//                                 blocked, the stream's state after it and the frame
//                                 it belongs to), recover, watched allocation, frame
//                                 pause and stretched pause, and the demo clock's
//                                 start instant, and every open of a sound device
//                                 (appended; times in microseconds of CLOCK_MONOTONIC)
//   RUCE_FAULT_MALLOC_SIZE=BYTES  with RUCE_FAULT_MALLOC_FRAME=N, RUCE_FAULT_MALLOC_COUNT=K:
//                                 in frames N to N+K-1 (frame 1 is the first frame,
//                                 frame n+1 begins when the nth frame pause ends) the
//                                 first malloc of exactly BYTES on the thread that
//                                 writes the sound returns null; from frame 2 on each
//                                 such first request is logged as "first-request"
//   RUCE_FAULT_ALIGNED_ALLOC=N    the Nth aligned_alloc call of the process returns null
//   RUCE_FAULT_WRITE=N            the Nth snd_pcm_writei call returns -EPIPE and
//                                 writes nothing
//   RUCE_FAULT_SLEEP_FROM=N       with RUCE_FAULT_SLEEP_COUNT=K and RUCE_FAULT_SLEEP_NS=NS:
//                                 frame pauses N to N+K-1 (the sleeps of at most 16 ms
//                                 on the writing thread once the clock has started)
//                                 sleep NS nanoseconds instead
//   RUCE_FAULT_SLEEP_AT_MS=M      in place of RUCE_FAULT_SLEEP_FROM: the K frame pauses
//                                 that begin first at or after M ms of demo time
//   RUCE_FAULT_STALL_AT_MS=M      with RUCE_FAULT_STALL_NS=NS: besides, the first frame
//                                 pause at or after M ms of demo time sleeps NS
//                                 nanoseconds (logged as "stall")
//   RUCE_FAULT_DELAY=error|FRAMES snd_pcm_delay fails with -EIO, or reports FRAMES
//
// With the log, every picture's demo time is logged too, as the overlay's "time"
// uniform receives it: "picture t_us=... clock_us=..." with the frame's own clock
// read, the program's first after the clock's start or a frame pause (0 for a picture
// drawn before the clock started).
//
// The sleep counter and the allocation watch follow only the thread that made the
// first write: the GL driver's own threads allocate as they please and must not
// shift the numbers. A frame's first request of the watched size follows its
// pause-less start (events, clock, the audio step's scratch block), before any
// drawing allocates.
#define _GNU_SOURCE
#include <GL/gl.h>
#include <GL/glx.h>
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <link.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// glibc's own entry points: reaching them needs no dlsym, which may itself allocate.
extern void* __libc_malloc(size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static long env_long(const char* name, long fallback)
{
    const char* v = getenv(name);
    return v && *v ? strtol(v, NULL, 10) : fallback;
}

static int log_fd = -2;

// Appends one line built from text and numbers, without stdio (which allocates).
static void log_line(const char* what, const char* const* keys, const long* values, int n)
{
    if (log_fd == -2) {
        const char* path = getenv("RUCE_FAULT_LOG");
        log_fd = path ? open(path, O_WRONLY | O_CREAT | O_APPEND, 0644) : -1;
    }
    if (log_fd < 0)
        return;
    char line[256];
    size_t len = 0;
    for (const char* p = what; *p && len < 200; p++)
        line[len++] = *p;
    for (int i = 0; i < n; i++) {
        line[len++] = ' ';
        for (const char* p = keys[i]; *p && len < 220; p++)
            line[len++] = *p;
        line[len++] = '=';
        char digits[24];
        int d = 0;
        unsigned long u = values[i] < 0 ? (unsigned long)-values[i] : (unsigned long)values[i];
        do {
            digits[d++] = (char)('0' + u % 10);
            u /= 10;
        } while (u);
        if (values[i] < 0)
            line[len++] = '-';
        while (d)
            line[len++] = digits[--d];
    }
    line[len++] = '\n';
    ssize_t ignored = write(log_fd, line, len);
    (void)ignored;
}

// The demo's longest pause after a frame: less what the swap took.
static const long FRAME_PAUSE_NS = 16000000;

// The thread that writes the sound, known from its first write.
static atomic_int writer_known;
static pthread_t writer;

static int on_writer(void)
{
    return atomic_load(&writer_known) && pthread_equal(pthread_self(), writer);
}

// Frames begun so far on the writing thread, and whether this frame's first request
// of the watched size is still to come.
static long frames_begun = 1;
static int watching;

void* malloc(size_t size)
{
    static long watch_size = -2, from, count;
    if (watch_size == -2) {
        watch_size = env_long("RUCE_FAULT_MALLOC_SIZE", -1);
        from = env_long("RUCE_FAULT_MALLOC_FRAME", 0);
        count = env_long("RUCE_FAULT_MALLOC_COUNT", 0);
    }
    if (watching && (long)size == watch_size && on_writer()) {
        watching = 0;
        long frame = frames_begun;
        int fail = frame >= from && frame < from + count;
        const char* keys[] = {"frame", "size", "failed"};
        long values[] = {frame, (long)size, fail};
        log_line("first-request", keys, values, 3);
        if (fail) {
            errno = ENOMEM;
            return NULL;
        }
    }
    return __libc_malloc(size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    static atomic_long calls;
    long n = atomic_fetch_add(&calls, 1) + 1;
    long fail = env_long("RUCE_FAULT_ALIGNED_ALLOC", 0);
    const char* keys[] = {"n", "alignment", "size", "failed"};
    long values[] = {n, (long)alignment, (long)size, n == fail};
    log_line("aligned_alloc", keys, values, 4);
    if (n == fail) {
        errno = ENOMEM;
        return NULL;
    }
    return __libc_memalign(alignment, size);
}

static int (*real_clock_gettime)(clockid_t, struct timespec*);
// The demo clock's start instant, microseconds; 0 until the program has read it.
static atomic_long clock_start_us;
// The program's latest read of the monotonic clock, and the one that preceded the
// latest write: the clock read of the frame being drawn.
static atomic_long program_read_us;
static atomic_long frame_clock_us;
static atomic_int frame_starting;

static void monotonic(struct timespec* ts)
{
    if (!real_clock_gettime)
        real_clock_gettime = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    real_clock_gettime(CLOCK_MONOTONIC, ts);
}

static long microseconds(const struct timespec* ts)
{
    return ts->tv_sec * 1000000L + ts->tv_nsec / 1000;
}

// The address range of the program itself (the first object the loader lists), so
// that the demo's own clock reads can be told from the libraries'.
static uintptr_t program_low, program_high;

static int find_program(struct dl_phdr_info* info, size_t size, void* data)
{
    (void)size;
    (void)data;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
        if (ph->p_type != PT_LOAD)
            continue;
        uintptr_t low = info->dlpi_addr + ph->p_vaddr, high = low + ph->p_memsz;
        if (!program_low || low < program_low)
            program_low = low;
        if (high > program_high)
            program_high = high;
    }
    return 1;
}

// The program's first read of the monotonic clock is the demo clock's start instant:
// logged as "clock-start at_us=...".
int clock_gettime(clockid_t clock, struct timespec* ts)
{
    static atomic_int start_seen;
    if (!real_clock_gettime)
        real_clock_gettime = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    int result = real_clock_gettime(clock, ts);
    if (clock != CLOCK_MONOTONIC)
        return result;
    uintptr_t caller = (uintptr_t)__builtin_return_address(0);
    if (!program_high)
        dl_iterate_phdr(find_program, NULL);
    if (caller >= program_low && caller < program_high) {
        atomic_store(&program_read_us, microseconds(ts));
        // The first read after the clock's start and after each frame pause is the
        // frame's own clock read, which its picture shows; a frame may read the clock
        // again for its sound, or write nothing.
        if (atomic_exchange(&frame_starting, 0))
            atomic_store(&frame_clock_us, microseconds(ts));
    }
    if (caller >= program_low && caller < program_high && !atomic_exchange(&start_seen, 1)) {
        const char* keys[] = {"at_us"};
        long values[] = {microseconds(ts)};
        log_line("clock-start", keys, values, 1);
        atomic_store(&clock_start_us, values[0]);
        atomic_store(&frame_starting, 1);
    }
    return result;
}

// FNV-1a over the block's bytes: enough to tell one block from another in the log.
static long block_sum(const void* buffer, snd_pcm_uframes_t frames)
{
    const unsigned char* p = (const unsigned char*)buffer;
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < frames * 4; i++)
        h = (h ^ p[i]) * 16777619u;
    return (long)h;
}

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size)
{
    static snd_pcm_sframes_t (*real)(snd_pcm_t*, const void*, snd_pcm_uframes_t);
    static long calls;
    if (!real)
        real = (snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t))dlsym(
            RTLD_NEXT, "snd_pcm_writei");
    long n = ++calls;
    long sum = block_sum(buffer, size);
    long frame = atomic_load(&clock_start_us) ? frames_begun : 0;
    struct timespec before, after;
    monotonic(&before);
    snd_pcm_sframes_t result;
    if (n == env_long("RUCE_FAULT_WRITE", 0))
        result = -EPIPE;
    else
        result = real(pcm, buffer, size);
    monotonic(&after);
    static snd_pcm_state_t (*state_of)(snd_pcm_t*);
    if (!state_of)
        state_of = (snd_pcm_state_t (*)(snd_pcm_t*))dlsym(RTLD_DEFAULT, "snd_pcm_state");
    long state = (long)state_of(pcm);
    long blocked_us = (after.tv_sec - before.tv_sec) * 1000000L + (after.tv_nsec - before.tv_nsec) / 1000;
    const char* keys[] = {"n", "frames", "sum", "result", "blocked_us", "at_us", "state", "frame"};
    long values[] = {n, (long)size, sum, (long)result, blocked_us, microseconds(&before), state, frame};
    log_line("write", keys, values, 8);
    if (!atomic_load(&writer_known)) {
        writer = pthread_self();
        atomic_store(&writer_known, 1);
    }
    return result;
}

// Every open of a sound device, the first at start-up and each try after the device
// was lost: when it began, how long it took and what it returned.
int snd_pcm_open(snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode)
{
    static int (*real)(snd_pcm_t**, const char*, snd_pcm_stream_t, int);
    if (!real)
        real = (int (*)(snd_pcm_t**, const char*, snd_pcm_stream_t, int))dlsym(RTLD_NEXT, "snd_pcm_open");
    struct timespec before, after;
    monotonic(&before);
    int result = real(pcm, name, stream, mode);
    monotonic(&after);
    long took_us = (after.tv_sec - before.tv_sec) * 1000000L + (after.tv_nsec - before.tv_nsec) / 1000;
    const char* keys[] = {"result", "at_us", "took_us"};
    long values[] = {result, microseconds(&before), took_us};
    log_line("open", keys, values, 3);
    return result;
}

int snd_pcm_recover(snd_pcm_t* pcm, int err, int silent)
{
    static int (*real)(snd_pcm_t*, int, int);
    if (!real)
        real = (int (*)(snd_pcm_t*, int, int))dlsym(RTLD_NEXT, "snd_pcm_recover");
    int result = real(pcm, err, silent);
    const char* keys[] = {"err", "silent", "result"};
    long values[] = {err, silent, result};
    log_line("recover", keys, values, 3);
    return result;
}

int nanosleep(const struct timespec* req, struct timespec* rem)
{
    static int (*real)(const struct timespec*, struct timespec*);
    static long calls;
    if (!real)
        real = (int (*)(const struct timespec*, struct timespec*))dlsym(RTLD_NEXT, "nanosleep");
    // Only the frame pause counts: start-up also sleeps on this thread while the
    // sound device gets going, before the clock starts. The pause is at most 16 ms,
    // less what the frame's swap took.
    if (!on_writer() || !atomic_load(&clock_start_us) || req->tv_sec != 0 ||
        req->tv_nsec > FRAME_PAUSE_NS)
        return real(req, rem);
    long n = ++calls;
    long from = env_long("RUCE_FAULT_SLEEP_FROM", 0);
    long count = env_long("RUCE_FAULT_SLEEP_COUNT", 0);
    long at_ms = env_long("RUCE_FAULT_SLEEP_AT_MS", -1);
    if (at_ms >= 0) {
        static long first_late = 0;
        struct timespec now;
        monotonic(&now);
        long start = atomic_load(&clock_start_us);
        if (!first_late && start && microseconds(&now) - start >= at_ms * 1000L)
            first_late = n;
        from = first_late ? first_late : n + 1;
    }
    // One stall besides: the first pause at or after its instant.
    static long stall_at_ms = -2, stall_ns;
    static int stalled;
    if (stall_at_ms == -2) {
        stall_at_ms = env_long("RUCE_FAULT_STALL_AT_MS", -1);
        stall_ns = env_long("RUCE_FAULT_STALL_NS", 0);
    }
    int result;
    struct timespec now;
    monotonic(&now);
    if (stall_at_ms >= 0 && !stalled &&
        microseconds(&now) - atomic_load(&clock_start_us) >= stall_at_ms * 1000L) {
        stalled = 1;
        struct timespec longer = {stall_ns / 1000000000L, stall_ns % 1000000000L};
        const char* keys[] = {"n", "ns"};
        long values[] = {n, stall_ns};
        log_line("stall", keys, values, 2);
        result = real(&longer, rem);
    } else if (n >= from && n < from + count) {
        long ns = env_long("RUCE_FAULT_SLEEP_NS", 0);
        struct timespec longer = {ns / 1000000000L, ns % 1000000000L};
        const char* keys[] = {"n", "ns"};
        long values[] = {n, ns};
        log_line("sleep", keys, values, 2);
        result = real(&longer, rem);
    } else {
        result = real(req, rem);
    }
    struct timespec ended;
    monotonic(&ended);
    const char* keys[] = {"n", "at_us"};
    long values[] = {n, microseconds(&ended)};
    log_line("pause", keys, values, 2);
    frames_begun = n + 1;
    watching = 1;
    atomic_store(&frame_starting, 1);
    return result;
}

int snd_pcm_delay(snd_pcm_t* pcm, snd_pcm_sframes_t* delay)
{
    static int (*real)(snd_pcm_t*, snd_pcm_sframes_t*);
    if (!real)
        real = (int (*)(snd_pcm_t*, snd_pcm_sframes_t*))dlsym(RTLD_NEXT, "snd_pcm_delay");
    const char* fault = getenv("RUCE_FAULT_DELAY");
    int result;
    if (fault && strcmp(fault, "error") == 0) {
        result = -EIO;
    } else if (fault && *fault) {
        *delay = strtol(fault, NULL, 10);
        result = 0;
    } else {
        result = real(pcm, delay);
    }
    const char* keys[] = {"result", "frames"};
    long values[] = {result, result < 0 ? 0 : (long)*delay};
    log_line("delay", keys, values, 2);
    return result;
}

// The overlay's uniforms are reached through GLEW, which asks GLX for them: the
// location of "time" is noted, and each value set there is logged as a picture.
static GLint time_location = -2;
static GLint (*real_get_uniform_location)(GLuint, const GLchar*);
static void (*real_uniform1f)(GLint, GLfloat);

static GLint logged_get_uniform_location(GLuint program, const GLchar* name)
{
    GLint location = real_get_uniform_location(program, name);
    if (strcmp(name, "time") == 0)
        time_location = location;
    return location;
}

static void logged_uniform1f(GLint location, GLfloat value)
{
    if (location == time_location && location >= 0) {
        const char* keys[] = {"t_us", "clock_us"};
        long values[] = {(long)((double)value * 1e6), atomic_load(&frame_clock_us)};
        log_line("picture", keys, values, 2);
    }
    real_uniform1f(location, value);
}

typedef void (*gl_proc)(void);

static gl_proc logged_proc(const GLubyte* name, gl_proc real)
{
    if (!real)
        return real;
    if (strcmp((const char*)name, "glGetUniformLocation") == 0) {
        real_get_uniform_location = (GLint (*)(GLuint, const GLchar*))real;
        return (gl_proc)logged_get_uniform_location;
    }
    if (strcmp((const char*)name, "glUniform1f") == 0) {
        real_uniform1f = (void (*)(GLint, GLfloat))real;
        return (gl_proc)logged_uniform1f;
    }
    return real;
}

gl_proc glXGetProcAddressARB(const GLubyte* name)
{
    static gl_proc (*real)(const GLubyte*);
    if (!real)
        real = (gl_proc (*)(const GLubyte*))dlsym(RTLD_NEXT, "glXGetProcAddressARB");
    return logged_proc(name, real(name));
}

gl_proc glXGetProcAddress(const GLubyte* name)
{
    static gl_proc (*real)(const GLubyte*);
    if (!real)
        real = (gl_proc (*)(const GLubyte*))dlsym(RTLD_NEXT, "glXGetProcAddress");
    return logged_proc(name, real(name));
}
