#include "capture_progress.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "capture.h"
#include "capture_estimate.h"

// A short capture finishes quietly; a longer one shows its progress a few times a
// second on a terminal, or at every tenth of the run elsewhere.
static const double PROGRESS_AFTER_S = 2.0;
static const double PROGRESS_EVERY_S = 0.25;
static const int PROGRESS_STEPS = 10;

static struct {
    timespec run_start;
    long played_total;  // demo frames the run plays
    long first_shown;   // the first of them whose picture is written
    long write_total;   // frames the run writes
    double first_write_s; // when the first of them was written, or -1
    bool terminal;      // standard error is a terminal: one line, rewritten
    bool shown;         // a rewritten line is showing
    double last_s;      // when the line was last written
    double frame_end_s; // when the previous frame was done
    int steps_told;     // tenths of the run told so far, off a terminal
} line = {{0, 0}, 0, 0, 0, -1.0, false, false, 0.0, 0.0, 0};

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

void progress_plan(long first_shown, long played, long to_write, bool muxed)
{
    line.played_total = played;
    line.first_shown = first_shown;
    line.write_total = to_write;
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
static void tell_step(long played, long written, double now, double left)
{
    long total = line.played_total;
    int step = (int)(played * PROGRESS_STEPS / total);
    if (step <= line.steps_told)
        return;
    line.steps_told = step;
    char text[MAX_TIME_TEXT];
    if (played == total)
        minutes(text, now);
    else
        time_left_text(text, left, true);
    fprintf(stderr, "ruce-capture: %d %% (frame %ld/%ld), %s %s\n", step * 100 / PROGRESS_STEPS,
            written, line.write_total, text, played == total ? "in all" : "left");
}

void progress(long played, long written)
{
    double now = seconds_since_start();
    // The first frame's time holds the start-up; it teaches nothing about the rest.
    estimate_frame(played - 1, played == 1 ? -1.0 : now - line.frame_end_s);
    line.frame_end_s = now;
    if (written > 0 && line.first_write_s < 0.0)
        line.first_write_s = now;
    if (now < PROGRESS_AFTER_S && (line.terminal ? !line.shown : line.steps_told == 0))
        return;
    double left = estimate_seconds_left();
    if (!line.terminal) {
        tell_step(played, written, now, left);
        return;
    }
    bool done = played == line.played_total;
    if (!done && line.shown && now - line.last_s < PROGRESS_EVERY_S)
        return;
    char text[MAX_TIME_TEXT];
    time_left_text(text, left, !done);
    // Before the first frame written, the demo is played unseen up to it.
    double writing_s = now - line.first_write_s;
    if (written == 0)
        fprintf(stderr, "\rruce-capture: frame 0/%ld, playing the first %.1f s unseen, %s left   ",
                line.write_total, frame_seconds(line.first_shown), text);
    else
        fprintf(stderr, "\rruce-capture: frame %ld/%ld, %.1f fps, %s left   ", written,
                line.write_total, writing_s > 0.0 ? (written - 1) / writing_s : 0.0, text);
    line.shown = true;
    line.last_s = now;
    if (done)
        progress_end();
}
