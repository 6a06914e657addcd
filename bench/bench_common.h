// What both benchmark programs share: the frame budget, the rows, the sample times
// inside a scene's window, a monotonic clock, order statistics over a set of runs, a
// description of the machine, and a small JSON writer.
//
// Everything lives in fixed arrays; nothing here touches GL.
#pragma once
#include <stdio.h>

#include "audio.h"
#include "demo.h"

// Once the device buffer is full the loop runs one frame per audio block; the pause
// after each swap takes part of it, so the rest is what a frame may cost.
constexpr double BLOCK_SECONDS = (double)AUDIO_BLOCK_FRAMES / AUDIO_RATE;
constexpr double FRAME_PAUSE_SECONDS = FRAME_PAUSE_NS / 1e9;
constexpr double FRAME_BUDGET_SECONDS = BLOCK_SECONDS - FRAME_PAUSE_SECONDS;

// The rows of both tables: the empty frame, then the timeline's scenes. The empty
// frame is sampled in the gap between the pillars and the tunnel, where no scene draws.
constexpr int BENCH_ROWS = TIMELINE_SCENES + 1;
constexpr float BENCH_EMPTY_START = 14.0f;
constexpr float BENCH_EMPTY_END = 15.0f;

// Sample k of count inside the window [start, end]: the midpoints of count equal
// slices, so neither edge of the fade (where a scene may draw nothing) is sampled, nor
// a bound another scene's window shares: a frame drawn there shows that scene alone.
float bench_sample_time(float start, float end, int k, int count);

// Seconds on the monotonic clock.
double bench_now();

// Samples of one measured thing over a number of runs: runs x per_run figures.
constexpr int MAX_RUNS = 16;
constexpr int MAX_SAMPLES_PER_RUN = 512;
struct bench_series {
    double samples[MAX_RUNS][MAX_SAMPLES_PER_RUN];
    int runs;
    int per_run;
};

// The order statistics of a series, in the series' unit. Quantiles are nearest-rank.
struct bench_stats {
    double median;
    double p90;
    double run_median_min;   // the spread: the lowest and highest of the per-run medians
    double run_median_max;
    int samples;
};
bench_stats bench_summarise(const bench_series& s);

// The machine and build the figures belong to.
struct bench_machine {
    char renderer[128];
    char cpu[128];
    int cores;
    const char* build_type;
    const char* compiler;
};
// Fills everything but the renderer, which the caller sets (empty without GL).
void bench_describe_machine(bench_machine* m);
void bench_print_machine(const bench_machine& m);

// The peak resident memory of this process (VmHWM), in KiB; -1 when unreadable.
long bench_peak_rss_kib();

// Minimal JSON output: the caller writes the structure, these write values with
// the separators. Keys and strings are escaped.
struct json_out {
    FILE* f;
    int depth;
    bool first[16];
};
bool json_open(json_out* j, const char* path);
void json_close(json_out* j);
void json_begin_object(json_out* j, const char* key);
void json_end_object(json_out* j);
void json_begin_array(json_out* j, const char* key);
void json_end_array(json_out* j);
void json_number(json_out* j, const char* key, double v);
void json_integer(json_out* j, const char* key, long v);
void json_string(json_out* j, const char* key, const char* v);
void json_null(json_out* j, const char* key);
// A series' statistics as an object of milliseconds (plus the sample count).
void json_stats_ms(json_out* j, const char* key, const bench_stats& s);
void json_machine(json_out* j, const bench_machine& m);

// Command-line options common to both programs: --json FILE, --quick, and -h/--help.
struct bench_options {
    const char* json_path;
    bool quick;
};
// True when the program is to measure. False when it is to end with *exit_status:
// 0 after --help or -h, which prints the usage, `about` (what the program measures,
// whole lines), the options and where the figures go on standard output; 2 after a
// usage line on standard error for anything it does not know.
bool bench_parse_options(int argc, char** argv, const char* default_json, const char* about,
                         bench_options* o, int* exit_status);
