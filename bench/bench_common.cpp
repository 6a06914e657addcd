/*
 * Reduces raw timings to order statistics, describes the machine, parses shared options and
 * streams JSON. A program picks its sample times, fills a bench_series with differences of the
 * monotonic clock, and gets back pooled quantiles plus the range of the run medians. The JSON side
 * keeps the file, the nesting depth and one flag per level in json_out, so a writer can place its
 * own comma and indentation. Begin and end calls therefore have to pair up, between json_open and
 * json_close. Times stay in seconds until they are printed or written as milliseconds.
 */
#include "bench_common.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

float bench_sample_time(float start, float end, int k, int count)
{
    // Adding half a slice gives the midpoint: for the window 14 to 15 with count 2, k = 0 gives
    // 14.25 and k = 1 gives 14.75.
    return start + (end - start) * ((float)k + 0.5f) / (float)count;
}

double bench_now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The clock's zero point is arbitrary, so only the difference between two calls means
    // anything.
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static int compare_doubles(const void* a, const void* b)
{
    double x = *(const double*)a, y = *(const double*)b;
    // Compared rather than subtracted: a difference of less than a second would truncate to 0 as
    // an int and make unequal timings look equal.
    return x < y ? -1 : x > y ? 1 : 0;
}

// Nearest rank of quantile q over n sorted values.
static double quantile(const double* sorted, int n, double q)
{
    // Ranks count from 1 and nothing is averaged: n = 5 and q = 0.5 give ceil(2.5) = 3, so
    // sorted[2]; n = 2 gives rank 1, the lower value.
    int rank = (int)ceil(q * n);
    if (rank < 1)
        rank = 1;
    return sorted[rank - 1];
}

bench_stats bench_summarise(const bench_series& s)
{
    // Static because 16 x 512 doubles are 64 KiB. Both buffers are reused by the next call, so
    // calls must not overlap, and the series must stay within MAX_RUNS and MAX_SAMPLES_PER_RUN.
    static double all[MAX_RUNS * MAX_SAMPLES_PER_RUN];
    static double one_run[MAX_SAMPLES_PER_RUN];
    bench_stats out = {0, 0, 0, 0, 0};
    int n = 0;
    for (int r = 0; r < s.runs; r++) {
        // Sorting a copy leaves the caller's const series in the order it was measured.
        memcpy(one_run, s.samples[r], sizeof(double) * s.per_run);
        qsort(one_run, s.per_run, sizeof(double), compare_doubles);
        double m = quantile(one_run, s.per_run, 0.5);
        // The first run seeds both bounds; starting from the zero in out, the minimum would never
        // rise to a real timing.
        if (r == 0 || m < out.run_median_min)
            out.run_median_min = m;
        if (r == 0 || m > out.run_median_max)
            out.run_median_max = m;
        // Packs the used part of each run together, since a row of samples is wider than per_run.
        for (int k = 0; k < s.per_run; k++)
            all[n++] = s.samples[r][k];
    }
    if (n == 0)
        return out;
    // The overall median comes from the pooled samples, not from the medians of the runs.
    qsort(all, n, sizeof(double), compare_doubles);
    out.median = quantile(all, n, 0.5);
    out.p90 = quantile(all, n, 0.9);
    out.samples = n;
    return out;
}

static void read_cpu_model(char* out, size_t size)
{
    // This text stands if the file cannot be opened or has no model line.
    snprintf(out, size, "unknown");
    FILE* f = fopen("/proc/cpuinfo", "r");
    if (!f)
        return;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "model name", 10) != 0)
            continue;
        const char* colon = strchr(line, ':');
        if (colon) {
            snprintf(out, size, "%s", colon + 2);
            // fgets keeps the newline; without one, strcspn yields the terminator's index and the
            // store changes nothing.
            out[strcspn(out, "\n")] = '\0';
        }
        break;
    }
    fclose(f);
}

void bench_describe_machine(bench_machine* m)
{
    // Clears the renderer, so a caller with a GL context has to set it after this call.
    m->renderer[0] = '\0';
    read_cpu_model(m->cpu, sizeof m->cpu);
    m->cores = (int)sysconf(_SC_NPROCESSORS_ONLN);
    m->build_type = RUCE_BUILD_TYPE;
    m->compiler = RUCE_COMPILER;
}

void bench_print_machine(const bench_machine& m)
{
    printf("renderer: %s\n", m.renderer[0] ? m.renderer : "(none: GL calls are no-ops)");
    printf("cpu:      %s, %d cores online\n", m.cpu, m.cores);
    printf("build:    %s, %s\n", m.build_type, m.compiler);
    printf("budget:   %.2f ms per frame (%.2f ms audio block - %.0f ms pause)\n\n",
           FRAME_BUDGET_SECONDS * 1e3, BLOCK_SECONDS * 1e3, FRAME_PAUSE_SECONDS * 1e3);
}

long bench_peak_rss_kib()
{
    FILE* f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmHWM:", 6) == 0) {
            // strtol skips the padding before the number and stops at the unit after it.
            kib = strtol(line + 6, NULL, 10);
            break;
        }
    fclose(f);
    return kib;
}

static void json_escaped(FILE* f, const char* s)
{
    fputc('"', f);
    for (; *s; s++) {
        // Unsigned, so bytes from 0x80 up do not compare as negative and get escaped as control
        // characters; they pass through unchanged.
        unsigned char c = (unsigned char)*s;
        if (c == '"' || c == '\\')
            fprintf(f, "\\%c", c);
        else if (c < 0x20)
            fprintf(f, "\\u%04x", c);
        else
            fputc(c, f);
    }
    fputc('"', f);
}

// The separator, indentation and key before a value.
static void json_lead(json_out* j, const char* key)
{
    if (!j->first[j->depth])
        fputc(',', j->f);
    // From here on, the next value at this level is preceded by a comma.
    j->first[j->depth] = false;
    if (j->depth > 0) {
        fputc('\n', j->f);
        for (int i = 0; i < j->depth; i++)
            fputs("  ", j->f);
    }
    // Array elements and the root value have no name and pass NULL.
    if (key) {
        json_escaped(j->f, key);
        fputs(": ", j->f);
    }
}

bool json_open(json_out* j, const char* path)
{
    j->f = fopen(path, "w");
    if (!j->f) {
        perror(path);
        return false;
    }
    j->depth = 0;
    j->first[0] = true;
    return true;
}

void json_close(json_out* j)
{
    fputc('\n', j->f);
    fclose(j->f);
}

static void json_begin(json_out* j, const char* key, char bracket)
{
    json_lead(j, key);
    fputc(bracket, j->f);
    // The bracket was placed by the parent's level; what follows belongs to the new one. Its flag
    // is set again because an earlier sibling may have cleared it. The flag array limits depth to
    // 15.
    j->depth++;
    j->first[j->depth] = true;
}

static void json_end(json_out* j, char bracket)
{
    // Dropping the level first lines the closing bracket up with the line that opened it.
    j->depth--;
    fputc('\n', j->f);
    for (int i = 0; i < j->depth; i++)
        fputs("  ", j->f);
    fputc(bracket, j->f);
}

void json_begin_object(json_out* j, const char* key) { json_begin(j, key, '{'); }
void json_end_object(json_out* j) { json_end(j, '}'); }
void json_begin_array(json_out* j, const char* key) { json_begin(j, key, '['); }
void json_end_array(json_out* j) { json_end(j, ']'); }

void json_number(json_out* j, const char* key, double v)
{
    json_lead(j, key);
    // JSON has no way to write NaN or infinity, so a caller can pass NAN for a figure it does not
    // have.
    if (isfinite(v))
        fprintf(j->f, "%.6g", v);
    else
        fputs("null", j->f);
}

void json_integer(json_out* j, const char* key, long v)
{
    json_lead(j, key);
    fprintf(j->f, "%ld", v);
}

void json_string(json_out* j, const char* key, const char* v)
{
    json_lead(j, key);
    json_escaped(j->f, v);
}

void json_null(json_out* j, const char* key)
{
    json_lead(j, key);
    fputs("null", j->f);
}

void json_stats_ms(json_out* j, const char* key, const bench_stats& s)
{
    json_begin_object(j, key);
    json_number(j, "median_ms", s.median * 1e3);
    json_number(j, "p90_ms", s.p90 * 1e3);
    json_number(j, "run_median_min_ms", s.run_median_min * 1e3);
    json_number(j, "run_median_max_ms", s.run_median_max * 1e3);
    json_integer(j, "samples", s.samples);
    json_end_object(j);
}

void json_machine(json_out* j, const bench_machine& m)
{
    json_begin_object(j, "machine");
    // Null tells a run without GL apart from one whose renderer has a name.
    if (m.renderer[0])
        json_string(j, "gl_renderer", m.renderer);
    else
        json_null(j, "gl_renderer");
    json_string(j, "cpu", m.cpu);
    json_integer(j, "cores", m.cores);
    json_string(j, "build_type", m.build_type);
    json_string(j, "compiler", m.compiler);
    json_number(j, "frame_budget_ms", FRAME_BUDGET_SECONDS * 1e3);
    json_number(j, "audio_block_ms", BLOCK_SECONDS * 1e3);
    json_number(j, "frame_pause_ms", FRAME_PAUSE_SECONDS * 1e3);
    json_end_object(j);
}

// Where ruce-bench's and ruce-bench-cpu's figures are read and compared.
static const char FIGURES_DOC[] = "docs/performance.md";
// Differs from the 1 returned when the help text could not be written out.
static const int BENCH_USAGE_STATUS = 2;

static void print_help(const char* program, const char* default_json, const char* about)
{
    printf("usage: %s [--json FILE] [--quick]\n"
           "\n"
           "%s"
           "\n"
           "  --json FILE   write the figures as JSON to FILE (default %s, in the\n"
           "                working directory)\n"
           "  --quick       one sample of each row and a short pass: a run of seconds that\n"
           "                shows it works, not figures to compare\n"
           "  -h, --help    print this and exit\n"
           "\n"
           "The table goes to standard output, with the machine (renderer, CPU, cores) and\n"
           "the build (type, compiler) it was measured on; the JSON holds the same figures\n"
           "in milliseconds (median, 90th percentile, the spread of the runs' medians).\n"
           "tools/bench.sh runs both programs as %s describes.\n",
           program, about, default_json, FIGURES_DOC);
}

bool bench_parse_options(int argc, char** argv, const char* default_json, const char* about,
                         bench_options* o, int* exit_status)
{
    // Defaults go in first, so an absent option keeps its default and a repeated --json takes the
    // last path.
    o->json_path = default_json;
    o->quick = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            print_help(argv[0], default_json, about);
            *exit_status = fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
            return false;
        }
        // A trailing --json with no file after it fails this test and ends in the usage error
        // below.
        if (strcmp(argv[i], "--json") == 0 && i + 1 < argc)
            o->json_path = argv[++i];
        else if (strcmp(argv[i], "--quick") == 0)
            o->quick = true;
        else {
            fprintf(stderr, "usage: %s [--json FILE] [--quick] | --help\n", argv[0]);
            *exit_status = BENCH_USAGE_STATUS;
            return false;
        }
    }
    return true;
}
