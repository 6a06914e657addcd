#include "capture.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "audio.h"
#include "demo.h"
#include "picture.h"

static const char USAGE[] =
    "usage: ruce-capture --out FILE.mp4|FILE.mkv | --png DIR | --still T FILE.png"
    " [--from S] [--to E] [--passes N]";

void print_capture_help(FILE* out)
{
    fprintf(out,
            "%s\n"
            "       ruce-capture --help | --version\n"
            "\n"
            "Plays the demo with no window and no sound device, one frame per audio block\n"
            "(%d samples at %d Hz), and writes what it plays at %dx%d:\n"
            "\n"
            "  --out FILE.mp4      H.264 video, AAC-LC sound at 384 kb/s, index first: for\n"
            "                      web pages, players and party video rules (needs ffmpeg)\n"
            "  --out FILE.mkv      lossless FFV1 video, 16-bit PCM sound: for archiving and\n"
            "                      re-editing (needs ffmpeg)\n"
            "  --png DIR           DIR/NNNNNN.png, one per frame numbered from the demo's\n"
            "                      start, and DIR/audio.wav (16-bit stereo); DIR is made\n"
            "                      if missing\n"
            "  --still T FILE.png  the one frame at or after T seconds\n"
            "  --from S            start at the first frame at or after S seconds (default 0)\n"
            "  --to E              stop before E seconds (default N x %.0f, the end of the\n"
            "                      passes)\n"
            "  --passes N          times through the %.0f s demo, 1 to %ld (default 1)\n"
            "  -h, --help          print this and exit\n"
            "  --version           print the version and exit\n"
            "\n"
            "Times are seconds of the demo's clock, from 0 to %.0f. Each file is written as\n"
            "NAME.partial and renamed once complete. On an error, SIGINT (Ctrl-C) or SIGTERM\n"
            "the unfinished files are removed, finished ones kept, and the status is 2, 130\n"
            "or 143.\n",
            USAGE, AUDIO_BLOCK_FRAMES, AUDIO_RATE, PICTURE_WIDTH, PICTURE_HEIGHT,
            (double)PASS_LENGTH, (double)PASS_LENGTH, MAX_PASSES, MAX_CAPTURE_SECONDS);
}

const char* capture_version()
{
    return "ruce-capture " RUCE_VERSION;
}

static bool refuse(const char* what, const char* detail)
{
    fprintf(stderr, "ruce-capture: %s%s\n", what, detail);
    return false;
}

bool ends_with(const char* s, const char* tail)
{
    size_t n = strlen(s), m = strlen(tail);
    return n >= m && strcmp(s + n - m, tail) == 0;
}

// A time in seconds: a whole decimal number from 0 to MAX_CAPTURE_SECONDS.
static bool read_seconds(const char* option, const char* text, double* out)
{
    char* end;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !(v >= 0.0) || v > MAX_CAPTURE_SECONDS) {
        fprintf(stderr, "ruce-capture: %s needs seconds from 0 to %.0f, not \"%s\"\n", option,
                MAX_CAPTURE_SECONDS, text);
        return false;
    }
    *out = v;
    return true;
}

static bool read_passes(const char* text, long* out)
{
    char* end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < 1 || v > MAX_PASSES) {
        fprintf(stderr, "ruce-capture: --passes needs a whole number from 1 to %ld, not \"%s\"\n",
                MAX_PASSES, text);
        return false;
    }
    *out = v;
    return true;
}

struct raw_args {
    capture_kind asked = CAPTURE_VIDEO;  // CAPTURE_HELP or CAPTURE_VERSION when asked for
    const char* out = nullptr;
    const char* png = nullptr;
    const char* still = nullptr;
    const char* still_file = nullptr;
    const char* from = nullptr;
    const char* to = nullptr;
    const char* passes = nullptr;
};

// Sorts argv into options; false on an unknown option or a missing value. A request
// for the help or the version ends the reading: what follows it is not looked at.
static bool read_options(int argc, char** argv, raw_args* a)
{
    struct option_slot {
        const char* name;
        const char** value;
    };
    const option_slot slots[] = {
        {"--out", &a->out}, {"--png", &a->png},   {"--still", &a->still},
        {"--from", &a->from}, {"--to", &a->to}, {"--passes", &a->passes},
    };
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0 ||
            strcmp(argv[i], "--version") == 0) {
            a->asked = argv[i][2] == 'v' ? CAPTURE_VERSION : CAPTURE_HELP;
            return true;
        }
        const option_slot* slot = nullptr;
        for (const option_slot& s : slots)
            if (strcmp(argv[i], s.name) == 0)
                slot = &s;
        if (!slot)
            return refuse("unknown argument: ", argv[i]);
        int values = slot->value == &a->still ? 2 : 1;
        if (i + values >= argc)
            return refuse(values == 2 ? "--still needs a time and a file name"
                                      : "a value is missing after ", values == 2 ? "" : argv[i]);
        if (*slot->value)
            return refuse("given twice: ", argv[i]);
        *slot->value = argv[i + 1];
        if (values == 2)
            a->still_file = argv[i + 2];
        i += values;
    }
    return true;
}

bool parse_capture_args(int argc, char** argv, capture_request* out)
{
    raw_args a;
    if (!read_options(argc, argv, &a))
        return false;
    if (a.asked == CAPTURE_HELP || a.asked == CAPTURE_VERSION) {
        out->kind = a.asked;
        out->path = nullptr;
        out->first_frame = out->end_frame = 0;
        return true;
    }
    int kinds = (a.out != nullptr) + (a.png != nullptr) + (a.still != nullptr);
    if (kinds != 1)
        return refuse(kinds == 0 ? "nothing to capture; " : "one output at a time; ", USAGE);

    if (a.still) {
        if (a.from || a.to || a.passes)
            return refuse("--still takes no --from, --to or --passes", "");
        if (!ends_with(a.still_file, ".png"))
            return refuse("--still writes a .png file, not ", a.still_file);
        double t;
        if (!read_seconds("--still", a.still, &t))
            return false;
        out->kind = CAPTURE_STILL;
        out->path = a.still_file;
        out->first_frame = frame_at_or_after(t);
        out->end_frame = out->first_frame + 1;
        return true;
    }

    if (a.out && !ends_with(a.out, ".mp4") && !ends_with(a.out, ".mkv"))
        return refuse("--out makes a .mp4 or a .mkv file, not ", a.out);
    long passes = 1;
    if (a.passes && !read_passes(a.passes, &passes))
        return false;
    double from = 0.0, to = passes * (double)PASS_LENGTH;
    if (a.from && !read_seconds("--from", a.from, &from))
        return false;
    if (a.to && !read_seconds("--to", a.to, &to))
        return false;
    out->kind = a.out ? CAPTURE_VIDEO : CAPTURE_PNG;
    out->path = a.out ? a.out : a.png;
    out->first_frame = frame_at_or_after(from);
    out->end_frame = frame_at_or_after(to);
    if (!(from < to) || out->first_frame >= out->end_frame)
        return refuse("--from must come before --to, with a frame between them", "");
    return true;
}

double frame_seconds(long n)
{
    return (double)n * AUDIO_BLOCK_FRAMES / AUDIO_RATE;
}

float frame_elapsed(long n)
{
    double seconds = frame_seconds(n);
    double whole = floor(seconds);
    timespec start = {0, 0};
    timespec now;
    now.tv_sec = (time_t)whole;
    now.tv_nsec = (long)((seconds - whole) * 1e9);
    return elapsed_seconds(start, now);
}

long frame_at_or_after(double seconds)
{
    long n = (long)ceil(seconds * AUDIO_RATE / AUDIO_BLOCK_FRAMES);
    // The product can round across a frame's time; settle on the frame times themselves.
    while (n > 0 && frame_seconds(n - 1) >= seconds)
        n--;
    while (frame_seconds(n) < seconds)
        n++;
    return n;
}
