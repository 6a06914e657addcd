// ruce-bench-cpu: every scene's frame against a GL that draws nothing, so the time
// is our own code's alone, with the number of batches, vertices and state changes
// each frame hands the driver.
//
//   ruce-bench-cpu [--json FILE] [--quick]
#include <stdio.h>

#include "audio.h"
#include "bench_common.h"
#include "demo.h"
#include "gl_null.h"

// A frame's cost here is microseconds, so many frames per run are cheap.
static const int RUNS = 5;
// Five runs of 100 make 500 samples a row; a run must not exceed MAX_SAMPLES_PER_RUN, the width of
// the series.
static const int FRAMES_PER_RUN = 100;
static const int QUICK_RUNS = 1;
// Two frames fall at a quarter and three quarters of a scene's window.
static const int QUICK_FRAMES = 2;
// The ribbons' height follows the music; a level from the middle of its range
// (0.035 to 0.18) makes them draw as they do while the song plays.
static const float TYPICAL_AUDIO_LEVEL = 0.1f;


// One line of the table and one element of the JSON array; all times are held in seconds.
struct cpu_row {
    const char* name;
    float start, end;
    // Kept out of the frame statistics, which would otherwise mix set-up work with the steady
    // cost.
    double first_call;
    bench_stats frame;
    gl_null_counts most;   // the busiest sampled frame's counts, field by field
};

static cpu_row rows[BENCH_ROWS];
// Scratch space shared by the rows: measure_row overwrites it, so a row must be summarised before
// the next one is measured.
static bench_series series;

// Raises each field on its own, so the result may match no single frame: frames with 3 batches and
// 100 vertices, then 5 and 80, leave 5 and 100. It reads the global counts, so it has to run after
// a draw and before the next reset.
static void keep_most(gl_null_counts* most)
{
    const gl_null_counts& c = gl_null_count;
    if (c.batches > most->batches) most->batches = c.batches;
    if (c.vertices > most->vertices) most->vertices = c.vertices;
    if (c.colours > most->colours) most->colours = c.colours;
    if (c.state_changes > most->state_changes) most->state_changes = c.state_changes;
}

static void measure_row(cpu_row* row, int runs, int frames)
{
    row->most = gl_null_counts{0, 0, 0, 0};
    // The first call fills the stateful scenes' tables: a one-off, timed on its own.
    double before = bench_now();
    // Draws at the same time as sample 0, so the loop below repeats this frame once its set-up is
    // done.
    draw_demo_frame(bench_sample_time(row->start, row->end, 0, frames));
    row->first_call = bench_now() - before;

    series.runs = runs;
    series.per_run = frames;
    for (int r = 0; r < runs; r++)
        for (int k = 0; k < frames; k++) {
            // Depends on k but not on r: each run visits the same demo times, which makes the run
            // medians comparable.
            float t = bench_sample_time(row->start, row->end, k, frames);
            // Reset before the clock is read, so the counts cover one frame and clearing them is
            // not timed.
            gl_null_reset();
            double begin = bench_now();
            draw_demo_frame(t);
            series.samples[r][k] = bench_now() - begin;
            // Runs after the sample is stored, which keeps the bookkeeping out of the measured
            // time.
            keep_most(&row->most);
        }
    row->frame = bench_summarise(series);
}

// Converts seconds to milliseconds and shows the median as a percentage of the frame budget.
static void print_table()
{
    printf("%-15s %-11s %9s %9s %9s %17s %8s %7s %8s %8s %7s\n", "scene", "window s",
           "first ms", "median ms", "p90 ms", "run medians ms", "budget", "batches", "vertices",
           "colours", "state");
    for (const cpu_row& r : rows)
        printf("%-15s %5.1f-%-5.1f %9.3f %9.4f %9.4f %8.4f-%-8.4f %7.1f%% %7ld %8ld %8ld %7ld\n",
               r.name, r.start, r.end, r.first_call * 1e3, r.frame.median * 1e3,
               r.frame.p90 * 1e3, r.frame.run_median_min * 1e3, r.frame.run_median_max * 1e3,
               100.0 * r.frame.median / FRAME_BUDGET_SECONDS, r.most.batches, r.most.vertices,
               r.most.colours, r.most.state_changes);
}

// Returns false only when the file cannot be opened, which json_open has already reported.
static bool write_json(const char* path, const bench_machine& m, int runs, int frames)
{
    json_out j;
    if (!json_open(&j, path))
        return false;
    json_begin_object(&j, NULL);
    json_string(&j, "program", "ruce-bench-cpu");
    json_string(&j, "what", "frame time against a no-op GL: our own code alone; counts per frame");
    json_machine(&j, m);
    json_integer(&j, "runs", runs);
    json_integer(&j, "frames_per_run", frames);
    json_begin_array(&j, "scenes");
    for (const cpu_row& r : rows) {
        json_begin_object(&j, NULL);
        json_string(&j, "name", r.name);
        json_number(&j, "start_s", r.start);
        json_number(&j, "end_s", r.end);
        json_number(&j, "first_call_ms", r.first_call * 1e3);
        json_stats_ms(&j, "frame", r.frame);
        // A fraction here but a percentage in the table: 0.01 in the JSON is printed as 1.0%.
        json_number(&j, "budget_share", r.frame.median / FRAME_BUDGET_SECONDS);
        json_begin_object(&j, "max_per_frame");
        json_integer(&j, "batches", r.most.batches);
        json_integer(&j, "vertices", r.most.vertices);
        json_integer(&j, "colours", r.most.colours);
        json_integer(&j, "state_changes", r.most.state_changes);
        json_end_object(&j);
        json_end_object(&j);
    }
    json_end_array(&j);
    json_end_object(&j);
    json_close(&j);
    return true;
}

static const char ABOUT_FORMAT[] =
    "Times every scene's frame against a GL that draws nothing, so that the time is our\n"
    "own code's alone, without a driver, and counts the batches, vertices, colours and\n"
    "other state changes the busiest sampled frame hands the driver. The rows are the\n"
    "empty frame (%.0f-%.0f s) and the timeline's %d scenes, each sampled at the middles\n"
    "of equal slices of its window: %d runs of %d frames, and each scene's first call (which\n"
    "fills its tables) timed on its own. Needs no display, GPU or sound device.\n";

int main(int argc, char** argv)
{
    bench_options options;
    int status;
    // The spare 64 bytes leave room for numbers longer than their placeholders; snprintf cuts the
    // text at the buffer's size in any case.
    static char about[sizeof ABOUT_FORMAT + 64];
    snprintf(about, sizeof about, ABOUT_FORMAT, BENCH_EMPTY_START, BENCH_EMPTY_END, TIMELINE_SCENES,
             RUNS, FRAMES_PER_RUN);
    // Parsed before any measuring, so help and usage errors end at once; status is set only when
    // this returns false.
    if (!bench_parse_options(argc, argv, "bench-cpu-results.json", about, &options, &status))
        return status;
    int runs = options.quick ? QUICK_RUNS : RUNS;
    int frames = options.quick ? QUICK_FRAMES : FRAMES_PER_RUN;

    start_scenes();
    // Set by hand, since main starts no audio that would supply a level.
    audio_level = TYPICAL_AUDIO_LEVEL;

    // The empty frame takes slot 0 and scene i takes slot i + 1, which fills the TIMELINE_SCENES +
    // 1 rows exactly.
    rows[0] = cpu_row{"empty", BENCH_EMPTY_START, BENCH_EMPTY_END, 0, {}, {}};
    measure_row(&rows[0], runs, frames);
    for (int i = 0; i < TIMELINE_SCENES; i++) {
        const timeline_scene& s = timeline_scenes[i];
        rows[i + 1] = cpu_row{s.name, s.start, s.end, 0, {}, {}};
        measure_row(&rows[i + 1], runs, frames);
    }

    bench_machine machine;
    // The renderer stays empty here, so it is printed as none and written to the JSON as null.
    bench_describe_machine(&machine);
    printf("ruce-bench-cpu: each frame against a no-op GL (our own code only), %d runs x %d frames\n",
           runs, frames);
    bench_print_machine(machine);
    print_table();
    printf("\ncounts are the busiest sampled frame's; \"state\" is every call besides "
           "glBegin/glEnd/glVertex/glColor\n");
    // The table is already out by now, so an unwritable file costs only the JSON and the exit
    // status.
    if (!write_json(options.json_path, machine, runs, frames))
        return 1;
    printf("figures written to %s\n", options.json_path);
    return 0;
}
