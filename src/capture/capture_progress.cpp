#include "capture_progress.h"

#include <stdio.h>
#include <time.h>

// A short capture finishes quietly; a longer one shows its progress a few times a
// second.
static const double PROGRESS_AFTER_S = 2.0;
static const double PROGRESS_EVERY_S = 0.25;

static struct {
    timespec run_start;
    bool shown;
    double last_s;
} line = {{0, 0}, false, 0.0};

static double seconds_since_start()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - line.run_start.tv_sec) +
           (now.tv_nsec - line.run_start.tv_nsec) * 1e-9;
}

void progress_start()
{
    clock_gettime(CLOCK_MONOTONIC, &line.run_start);
}

void progress_end()
{
    if (line.shown)
        fputc('\n', stderr);
    line.shown = false;
}

void progress(long done, long total)
{
    double now = seconds_since_start();
    if (!line.shown && now < PROGRESS_AFTER_S)
        return;
    if (done < total && line.shown && now - line.last_s < PROGRESS_EVERY_S)
        return;
    double fps = now > 0.0 ? done / now : 0.0;
    long left = fps > 0.0 ? (long)((total - done) / fps + 0.5) : 0;
    fprintf(stderr, "\rruce-capture: frame %ld/%ld, %.1f fps, %ld:%02ld left   ", done, total,
            fps, left / 60, left % 60);
    line.shown = true;
    line.last_s = now;
    if (done == total)
        progress_end();
}
