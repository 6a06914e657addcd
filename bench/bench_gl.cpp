// ruce-bench: what a frame costs on the real driver, scene by scene, drawn offscreen
// at 1920 x 1080 with the overlay on; what an audio block costs; how long start-up
// takes and how much memory a full pass holds at its peak.
//
//   ruce-bench [--json FILE] [--quick]
//
// Run from the build directory, where the overlay's shaders sit, with an ALSA
// "default" that never blocks (tools/bench.sh sets both up).
#include <GL/glew.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "audio.h"
#include "bench_common.h"
#include "demo.h"
#include "module_data.h"
#include "offscreen.h"
#include "overlay.h"
#include "scenes.h"
#include "xm_player.h"

static const int RUNS = 5;
static const int FRAMES_PER_RUN = 24;
// The pillar field takes about a quarter of a second per frame in software, so it
// is sampled more thinly to keep the whole run short.
static const int PILLAR_FRAMES_PER_RUN = 3;
static const int AUDIO_BLOCKS_PER_RUN = 200;
// Blocks rendered before timing, so the mixer's first-block set-up is not counted.
static const int AUDIO_WARM_UP_BLOCKS = 8;
// The full pass steps through 0-77 s of demo time in this many steps: 10 frames per
// second of demo time (the quick run takes 7 s steps, one or two in the pillar field).
static const int PASS_STEPS = 770;
static const int QUICK_RUNS = 1;
static const int QUICK_FRAMES = 1;
static const int QUICK_AUDIO_BLOCKS = 20;
static const int QUICK_PASS_STEPS = 11;


struct gl_row {
    const char* name;
    float start, end;
    int frames_per_run;
    double first_call;
    bench_stats frame;
};

// What the fresh child process measured: a start-up as ruce's, offscreen, then a pass.
struct pass_report {
    bool ok;
    bool audio;
    bool overlay;
    double context_open;   // EGL display, pbuffer, context, GLEW
    double audio_open;     // device, player and module
    double overlay_build;  // both shaders compiled and linked, the music rewound
    double first_frame;    // the t = 0 frame, audio block included, finished
    double to_first_frame; // main-like entry to the first finished frame
    int pass_frames;
    double pass_seconds;
    long peak_before_pass_kib;
    long peak_after_pass_kib;
};

static gl_row rows[BENCH_ROWS];
static bench_series series;
static bool overlay_on = false;
static bool audio_on = false;
static bench_stats audio_step_stats;
static bench_stats player_stats;
static pass_report pass;

// Runs f with standard output sent nowhere: the audio start-up announces its
// context there, which would land in the middle of the table.
template <typename F>
static auto quietly(F f)
{
    fflush(stdout);
    int saved = dup(1);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    close(null_fd);
    auto result = f();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return result;
}

static void finished_frame(float t)
{
    draw_demo_frame(t);
    glFinish();
}

static void measure_row(gl_row* row, int runs)
{
    int frames = row->frames_per_run;
    double before = bench_now();
    finished_frame(bench_sample_time(row->start, row->end, 0, frames));
    row->first_call = bench_now() - before;

    series.runs = runs;
    series.per_run = frames;
    for (int r = 0; r < runs; r++)
        for (int k = 0; k < frames; k++) {
            float t = bench_sample_time(row->start, row->end, k, frames);
            double begin = bench_now();
            finished_frame(t);
            series.samples[r][k] = bench_now() - begin;
        }
    row->frame = bench_summarise(series);
}

static void measure_audio_step(int runs, int blocks)
{
    audio_on = quietly(audio_init);
    if (!audio_on)
        return;
    restart_music();
    for (int i = 0; i < AUDIO_WARM_UP_BLOCKS; i++)
        audio_step();
    series.runs = runs;
    series.per_run = blocks;
    for (int r = 0; r < runs; r++)
        for (int k = 0; k < blocks; k++) {
            double begin = bench_now();
            audio_step();
            series.samples[r][k] = bench_now() - begin;
        }
    audio_step_stats = bench_summarise(series);
    audio_shutdown();
}

// libopenmpt's render alone, through the player, with nothing written anywhere.
static bool measure_player(int runs, int blocks)
{
    static float block[2 * AUDIO_BLOCK_FRAMES];
    xm_prescan pre;
    if (!xm_prescan_module(module_data, MODULE_DATA_LEN, &pre))
        return false;
    void* pool = aligned_alloc(16, xm_context_size(&pre));
    if (!pool)
        return false;
    xm_context* ctx = xm_create_context(pool, &pre, module_data, MODULE_DATA_LEN);
    for (int i = 0; i < AUDIO_WARM_UP_BLOCKS; i++)
        xm_generate_samples(ctx, block, AUDIO_BLOCK_FRAMES);
    series.runs = runs;
    series.per_run = blocks;
    for (int r = 0; r < runs; r++)
        for (int k = 0; k < blocks; k++) {
            double begin = bench_now();
            xm_generate_samples(ctx, block, AUDIO_BLOCK_FRAMES);
            series.samples[r][k] = bench_now() - begin;
        }
    player_stats = bench_summarise(series);
    xm_release_context(ctx);
    free(pool);
    return true;
}

// In a fresh process: the start-up steps of ruce in its order (with an offscreen
// context for the window), the first frame, then one whole pass through demo_frame,
// audio blocks included, and the peak resident memory after it.
static pass_report run_pass(int steps)
{
    pass_report p = {};
    double entry = bench_now();
    if (!offscreen_open(PICTURE_WIDTH, PICTURE_HEIGHT))
        return p;
    start_scenes();
    double opened = bench_now();
    p.audio = audio_init();
    double audio_opened = bench_now();
    start_show(true);
    p.overlay = overlay_program != 0;
    double built = bench_now();
    demo_frame(0.0f);
    glFinish();
    double first = bench_now();
    p.context_open = opened - entry;
    p.audio_open = audio_opened - opened;
    p.overlay_build = built - audio_opened;
    p.first_frame = first - built;
    p.to_first_frame = first - entry;

    p.peak_before_pass_kib = bench_peak_rss_kib();
    double begin = bench_now();
    for (int k = 1; k <= steps; k++) {
        demo_frame(PASS_LENGTH * (float)k / (float)steps);
        glFinish();
    }
    p.pass_seconds = bench_now() - begin;
    p.pass_frames = steps + 1;
    p.peak_after_pass_kib = bench_peak_rss_kib();
    if (p.audio)
        audio_shutdown();
    offscreen_close();
    p.ok = true;
    return p;
}

// Forked before this process opens any GL or sound, so the child starts as cold as
// the demo does and leaves the parent's first calls untouched.
static bool pass_in_child(int steps)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    fflush(stdout);
    pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        close(fds[0]);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        pass_report p = run_pass(steps);
        ssize_t written = write(fds[1], &p, sizeof p);
        _exit(written == (ssize_t)sizeof p ? 0 : 1);
    }
    close(fds[1]);
    ssize_t got = read(fds[0], &pass, sizeof pass);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return got == (ssize_t)sizeof pass && pass.ok;
}

static void print_stats_line(const char* what, const bench_stats& s)
{
    printf("%-34s median %7.3f ms  p90 %7.3f ms  run medians %.3f-%.3f ms  (%4.1f%% of budget)\n",
           what, s.median * 1e3, s.p90 * 1e3, s.run_median_min * 1e3, s.run_median_max * 1e3,
           100.0 * s.median / FRAME_BUDGET_SECONDS);
}

static void print_report()
{
    printf("%-15s %-11s %6s %9s %9s %9s %19s %9s\n", "scene", "window s", "frames", "first ms",
           "median ms", "p90 ms", "run medians ms", "budget");
    for (const gl_row& r : rows)
        printf("%-15s %5.1f-%-5.1f %6d %9.2f %9.2f %9.2f %9.2f-%-9.2f %8.0f%%\n", r.name, r.start,
               r.end, r.frame.samples, r.first_call * 1e3, r.frame.median * 1e3,
               r.frame.p90 * 1e3, r.frame.run_median_min * 1e3, r.frame.run_median_max * 1e3,
               100.0 * r.frame.median / FRAME_BUDGET_SECONDS);
    printf("\n");
    if (audio_on)
        print_stats_line("audio_step (null device)", audio_step_stats);
    else
        printf("audio_step: not measured, no ALSA \"default\" device (see tools/bench.sh)\n");
    print_stats_line("player render, 1024 frames", player_stats);
    printf("\n");
    if (!pass.ok) {
        printf("start-up and full pass: the child process failed\n");
        return;
    }
    printf("start-up, offscreen (EGL pbuffer in place of the window), to the first finished "
           "frame: %.1f ms\n", pass.to_first_frame * 1e3);
    printf("  context %.1f ms, audio %.1f ms%s, overlay %.1f ms%s, first frame %.1f ms\n",
           pass.context_open * 1e3, pass.audio_open * 1e3, pass.audio ? "" : " (no device)",
           pass.overlay_build * 1e3, pass.overlay ? "" : " (not built)", pass.first_frame * 1e3);
    printf("full pass offscreen through demo_frame, %d frames over 0-77 s: %.1f s; "
           "peak resident (VmHWM) %.1f MiB (%.1f MiB before the pass)\n",
           pass.pass_frames, pass.pass_seconds, pass.peak_after_pass_kib / 1024.0,
           pass.peak_before_pass_kib / 1024.0);
}

static void json_optional_stats(json_out* j, const char* key, bool present, const bench_stats& s)
{
    if (!present) {
        json_null(j, key);
        return;
    }
    json_begin_object(j, key);
    json_stats_ms(j, "block", s);
    json_number(j, "budget_share", s.median / FRAME_BUDGET_SECONDS);
    json_end_object(j);
}

static bool write_json(const char* path, const bench_machine& m, int runs, bool player)
{
    json_out j;
    if (!json_open(&j, path))
        return false;
    json_begin_object(&j, NULL);
    json_string(&j, "program", "ruce-bench");
    json_string(&j, "what", "frames drawn offscreen at 1920x1080, glFinish included");
    json_machine(&j, m);
    json_integer(&j, "runs", runs);
    json_integer(&j, "overlay", overlay_on ? 1 : 0);
    json_begin_array(&j, "scenes");
    for (const gl_row& r : rows) {
        json_begin_object(&j, NULL);
        json_string(&j, "name", r.name);
        json_number(&j, "start_s", r.start);
        json_number(&j, "end_s", r.end);
        json_integer(&j, "frames_per_run", r.frames_per_run);
        json_number(&j, "first_call_ms", r.first_call * 1e3);
        json_stats_ms(&j, "frame", r.frame);
        json_number(&j, "budget_share", r.frame.median / FRAME_BUDGET_SECONDS);
        json_end_object(&j);
    }
    json_end_array(&j);
    json_optional_stats(&j, "audio_step", audio_on, audio_step_stats);
    json_optional_stats(&j, "player_render", player, player_stats);
    if (pass.ok) {
        json_begin_object(&j, "startup");
        json_string(&j, "measured", "offscreen set-up in a fresh process, EGL pbuffer in place of the window");
        json_number(&j, "to_first_frame_ms", pass.to_first_frame * 1e3);
        json_number(&j, "context_ms", pass.context_open * 1e3);
        json_number(&j, "audio_init_ms", pass.audio ? pass.audio_open * 1e3 : NAN);
        json_number(&j, "overlay_ms", pass.overlay_build * 1e3);
        json_number(&j, "first_frame_ms", pass.first_frame * 1e3);
        json_end_object(&j);
        json_begin_object(&j, "full_pass");
        json_string(&j, "measured", "demo_frame offscreen over 0-77 s of demo time, audio included");
        json_integer(&j, "frames", pass.pass_frames);
        json_number(&j, "seconds", pass.pass_seconds);
        json_integer(&j, "peak_rss_kib", pass.peak_after_pass_kib);
        json_integer(&j, "peak_rss_before_pass_kib", pass.peak_before_pass_kib);
        json_end_object(&j);
    } else {
        json_null(&j, "startup");
        json_null(&j, "full_pass");
    }
    json_end_object(&j);
    json_close(&j);
    return true;
}

static const char ABOUT_FORMAT[] =
    "Times what the demo costs on the real GL driver, drawn offscreen (EGL, no window)\n"
    "at %d x %d with the overlay on and glFinish included: every scene's frame (the\n"
    "empty frame and the %d scenes, %d runs of %d frames, %d in the pillar field),\n"
    "against the frame budget of an audio block less the pause; an audio block's step and\n"
    "the module player's render alone (%d runs of %d blocks); and, in a child process,\n"
    "the start-up to the first finished frame and a pass through the frame (%d steps over\n"
    "0-%.0f s) with the peak memory before and after it. Run it from the build directory,\n"
    "where the overlay's shaders are (else it measures without the overlay and says so),\n"
    "with an ALSA \"default\" device that never blocks: tools/bench.sh sets up both.\n";

int main(int argc, char** argv)
{
    bench_options options;
    int status;
    static char about[sizeof ABOUT_FORMAT + 64];
    snprintf(about, sizeof about, ABOUT_FORMAT, PICTURE_WIDTH, PICTURE_HEIGHT, TIMELINE_SCENES, RUNS,
             FRAMES_PER_RUN, PILLAR_FRAMES_PER_RUN, RUNS, AUDIO_BLOCKS_PER_RUN, PASS_STEPS,
             (double)PASS_LENGTH);
    if (!bench_parse_options(argc, argv, "bench-results.json", about, &options, &status))
        return status;
    int runs = options.quick ? QUICK_RUNS : RUNS;

    pass_in_child(options.quick ? QUICK_PASS_STEPS : PASS_STEPS);

    if (!offscreen_open(PICTURE_WIDTH, PICTURE_HEIGHT))
        return 1;
    bench_machine machine;
    bench_describe_machine(&machine);
    snprintf(machine.renderer, sizeof machine.renderer, "%s", offscreen_renderer());
    start_scenes();
    start_show(true);
    overlay_on = overlay_program != 0;
    if (!overlay_on)
        fprintf(stderr, "bench: no overlay (run from the build directory, beside the shaders)\n");

    rows[0] = gl_row{"empty", BENCH_EMPTY_START, BENCH_EMPTY_END, options.quick ? QUICK_FRAMES : FRAMES_PER_RUN, 0, {}};
    measure_row(&rows[0], runs);
    for (int i = 0; i < TIMELINE_SCENES; i++) {
        const timeline_scene& s = timeline_scenes[i];
        int frames = options.quick ? QUICK_FRAMES
                     : s.draw == scene_pillars ? PILLAR_FRAMES_PER_RUN : FRAMES_PER_RUN;
        rows[i + 1] = gl_row{s.name, s.start, s.end, frames, 0, {}};
        measure_row(&rows[i + 1], runs);
    }
    offscreen_close();

    int blocks = options.quick ? QUICK_AUDIO_BLOCKS : AUDIO_BLOCKS_PER_RUN;
    measure_audio_step(runs, blocks);
    bool player = measure_player(runs, blocks);

    printf("ruce-bench: frames drawn offscreen at %d x %d, overlay %s, glFinish included; %d runs\n",
           PICTURE_WIDTH, PICTURE_HEIGHT, overlay_on ? "on" : "OFF", runs);
    bench_print_machine(machine);
    print_report();
    if (!write_json(options.json_path, machine, runs, player))
        return 1;
    printf("figures written to %s\n", options.json_path);
    return 0;
}
