#include "capture_progress.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "capture_estimate.h"

// A short capture finishes quietly; a longer one shows its progress a few times a
// second on a terminal, or at every tenth of the run elsewhere.
static const double PROGRESS_AFTER_S = 2.0;
static const double PROGRESS_EVERY_S = 0.25;
static const int PROGRESS_STEPS = 10;

static struct {
    timespec run_start;
    bool terminal;      // standard error is a terminal: one line, rewritten
    bool shown;         // a rewritten line is showing
    double last_s;      // when the line was last written
    double frame_end_s; // when the previous frame was done
    int steps_told;     // tenths of the run told so far, off a terminal
} line = {{0, 0}, false, false, 0.0, 0.0, 0};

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
    line.terminal = isatty(STDERR_FILENO) == 1;
}

void progress_plan(long first_shown, long played, bool muxed)
{
    estimate_start(first_shown, played, muxed);
}

void progress_end()
{
    if (line.shown)
        fputc('\n', stderr);
    line.shown = false;
}

static void minutes(char (&text)[MAX_TIME_TEXT], double seconds)
{
    long s = (long)(seconds + 0.5);
    snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
}

// Off a terminal: one line as each tenth of the run is passed.
static void tell_step(long done, long total, double now, double left)
{
    int step = (int)(done * PROGRESS_STEPS / total);
    if (step <= line.steps_told)
        return;
    line.steps_told = step;
    char text[MAX_TIME_TEXT];
    if (done == total)
        minutes(text, now);
    else
        time_left_text(text, left, true);
    fprintf(stderr, "ruce-capture: %d %% (frame %ld/%ld), %s %s\n", step * 100 / PROGRESS_STEPS,
            done, total, text, done == total ? "in all" : "left");
}

void progress(long done, long total)
{
    double now = seconds_since_start();
    // The first frame's time holds the start-up; it teaches nothing about the rest.
    estimate_frame(done - 1, done == 1 ? -1.0 : now - line.frame_end_s);
    line.frame_end_s = now;
    if (now < PROGRESS_AFTER_S && (line.terminal ? !line.shown : line.steps_told == 0))
        return;
    double left = estimate_seconds_left();
    if (!line.terminal) {
        tell_step(done, total, now, left);
        return;
    }
    if (done < total && line.shown && now - line.last_s < PROGRESS_EVERY_S)
        return;
    char text[MAX_TIME_TEXT];
    time_left_text(text, left, done < total);
    fprintf(stderr, "\rruce-capture: frame %ld/%ld, %.1f fps, %s left   ", done, total,
            now > 0.0 ? done / now : 0.0, text);
    line.shown = true;
    line.last_s = now;
    if (done == total)
        progress_end();
}
