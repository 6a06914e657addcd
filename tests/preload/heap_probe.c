// heap_probe.so: loaded with LD_PRELOAD into the unchanged demo, in the plain build and
// under the sanitizers alike, it reports how many heap bytes the process holds live,
// and can keep blocks the program never asked to keep. Chosen by environment variables:
//
//   RUCE_HEAP_LOG=FILE        from the library's load on, every RUCE_HEAP_EVERY_MS
//                             (default 100) a thread of its own appends
//                             "heap at_us=... live=... rss_kib=...": CLOCK_MONOTONIC in
//                             microseconds, the bytes allocated and not yet freed, and
//                             the resident size
//   RUCE_HEAP_KEEP=BYTES      a fault for trying the checks that read the log: every
//                             snd_pcm_writei (one per audio step) first allocates BYTES
//                             through the program's malloc and keeps them, reachable,
//                             to the end
//
// The live bytes are the allocator's own count: AddressSanitizer's allocated bytes where
// its runtime is in the process (its freed blocks wait in a quarantine and its caches,
// which the resident size includes and this leaves out), and otherwise glibc's
// mallinfo2, the bytes in use in every arena plus the blocks mapped on their own.
//
// Built without the sanitizers, and defining no allocation function: the process's own
// allocator, the sanitizer's where there is one, serves every block.
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// Ten readings a second: a frame of the slowest scene lasts about 0.1 s, so a few
// readings of a second fall between frames, where the driver's scratch is freed.
static const long DEFAULT_EVERY_MS = 100;

static long env_long(const char* name, long fallback)
{
    const char* v = getenv(name);
    return v && *v ? strtol(v, NULL, 10) : fallback;
}

static size_t (*sanitizer_allocated)(void);

static long live_bytes(void)
{
    if (sanitizer_allocated)
        return (long)sanitizer_allocated();
    struct mallinfo2 m = mallinfo2();
    return (long)(m.uordblks + m.hblkhd);
}

// The resident size from /proc/self/statm (its second field, in pages), or -1.
static long rss_kib(void)
{
    int fd = open("/proc/self/statm", O_RDONLY);
    if (fd < 0)
        return -1;
    char text[128];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return -1;
    text[n] = 0;
    char* rest;
    strtol(text, &rest, 10);
    return strtol(rest, NULL, 10) * (sysconf(_SC_PAGESIZE) / 1024);
}

// Appends "name=value" to line at *len, without stdio (which allocates).
static void put(char* line, size_t* len, const char* name, long value)
{
    line[(*len)++] = ' ';
    while (*name)
        line[(*len)++] = *name++;
    line[(*len)++] = '=';
    char digits[24];
    int d = 0;
    unsigned long u = value < 0 ? (unsigned long)-value : (unsigned long)value;
    do {
        digits[d++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (value < 0)
        line[(*len)++] = '-';
    while (d)
        line[(*len)++] = digits[--d];
}

static int log_fd = -1;
static long every_ms;

static void* sample(void* unused)
{
    (void)unused;
    struct timespec pause = {every_ms / 1000, (every_ms % 1000) * 1000000L};
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        char line[128] = "heap";
        size_t len = 4;
        put(line, &len, "at_us", now.tv_sec * 1000000L + now.tv_nsec / 1000);
        put(line, &len, "live", live_bytes());
        put(line, &len, "rss_kib", rss_kib());
        line[len++] = '\n';
        ssize_t ignored = write(log_fd, line, len);
        (void)ignored;
        nanosleep(&pause, NULL);
    }
    return NULL;
}

__attribute__((constructor)) static void start_probe(void)
{
    sanitizer_allocated = (size_t (*)(void))dlsym(RTLD_DEFAULT, "__sanitizer_get_current_allocated_bytes");
    const char* path = getenv("RUCE_HEAP_LOG");
    if (!path || !*path)
        return;
    log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0)
        return;
    every_ms = env_long("RUCE_HEAP_EVERY_MS", DEFAULT_EVERY_MS);
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_create(&thread, &attr, sample, NULL);
    pthread_attr_destroy(&attr);
}

// The blocks kept by RUCE_HEAP_KEEP, each holding the address of the one kept before.
static void* kept_last;

snd_pcm_sframes_t snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size)
{
    static snd_pcm_sframes_t (*real)(snd_pcm_t*, const void*, snd_pcm_uframes_t);
    static long keep = -1;
    if (!real)
        real = (snd_pcm_sframes_t (*)(snd_pcm_t*, const void*, snd_pcm_uframes_t))dlsym(
            RTLD_NEXT, "snd_pcm_writei");
    if (keep < 0)
        keep = env_long("RUCE_HEAP_KEEP", 0);
    if (keep >= (long)sizeof(void*)) {
        void** block = (void**)malloc((size_t)keep);
        if (block) {
            memset(block, 0, (size_t)keep);
            *block = kept_last;
            kept_last = block;
        }
    }
    return real(pcm, buffer, size);
}
