/*
 * Turns the command line of ruce-capture into a capture_request and answers the questions of
 * timing and size that follow from one. parse_capture_args first has read_options sort argv into
 * raw texts, then sets the defaults, and parse_still or parse_range reads the values over them and
 * converts seconds to frame numbers. Frame ranges are half-open, and frames are counted from the
 * start of the demo in units of frame_samples, so that value has to be settled before a time is
 * converted. A refusal prints to standard error and comes back as false, which the callers pass
 * straight up. Nothing here opens a file or renders.
 */
#include "capture.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "audio.h"
#include "capture_encoder.h"
#include "demo.h"
#include "frame_clock.h"
#include "picture.h"

// Serves twice: as the head of the help, and as the tail of the error when no output or more than
// one is asked for.
static const char USAGE[] =
    "usage: ruce-capture --out FILE.mp4|.mkv|.flac|.opus|.wav | --png DIR | --still T FILE.png"
    " [--from S] [--to E] [--passes N] [--size 1080|2160] [--fps 60] [--no-overlay]";

void print_capture_help(FILE* out)
{
    // The arguments below follow the conversions in the text one for one. A line of help added or
    // moved with a number in it needs its argument moved too, and each %.0f or %.2f needs a
    // double, hence the casts.
    fprintf(out,
            "%s\n"
            "       ruce-capture --help | --version\n"
            "\n"
            "Plays the demo with no window and no sound device, one frame per audio block\n"
            "(%d samples at %d Hz), and writes what it plays at %dx%d:\n"
            "\n"
            "  --out FILE.mp4      H.264 video, AAC-LC sound at %d kb/s, index first: for\n"
            "                      web pages, players and party video rules (needs ffmpeg)\n"
            "  --out FILE.mkv      lossless FFV1 video, 16-bit PCM sound: for archiving and\n"
            "                      re-editing (needs ffmpeg)\n"
            "  --out FILE.flac     the sound alone, lossless FLAC (about 8.4 MB a pass)\n"
            "  --out FILE.opus     the sound alone, Opus at %d kb/s in Ogg, for web pages\n"
            "                      (about 2.1 MB a pass)\n"
            "  --out FILE.wav      the sound alone, 16-bit PCM (about 13.6 MB a pass)\n"
            "                      The three hold the video's sound, the last pass fading to\n"
            "                      silence, tagged with the title \"%s\" and the\n"
            "                      version; FLAC and Opus need ffmpeg\n"
            "  --png DIR           DIR/NNNNNN.png, one per frame numbered from the demo's\n"
            "                      start, and DIR/audio.wav (16-bit stereo); DIR and the\n"
            "                      folders above it are made if missing\n"
            "  --still T FILE.png  the frame on screen at T seconds, as a player shows it at\n"
            "                      T: the last one starting at or before T; its number and\n"
            "                      time on screen go to standard output\n"
            "  --from S            start at the first frame at or after S seconds (default 0)\n"
            "  --to E              stop before E seconds (default N x %.0f, the end of the\n"
            "                      passes)\n"
            "  --passes N          times through the %.0f s demo, 1 to %ld (default 1)\n"
            "  --size 2160         3840x2160, each pixel a 2x2 block: the same picture\n"
            "                      enlarged, for video sites (default 1080)\n"
            "  --fps 60            60 frames a second, each the demo's frame on screen at\n"
            "                      that moment (default one per audio block, %.2f)\n"
            "  --no-overlay        without the scanline overlay; otherwise its shaders,\n"
            "                      fullscreen.vert and scanlines.frag, are read from the\n"
            "                      working directory, else from beside the program, else\n"
            "                      from %s/ beside it, and none found is an error\n"
            "  -h, --help          print this and exit\n"
            "  --version           print the version and exit\n"
            "\n"
            "Times are seconds of the demo's clock, within the passes (at most %.0f). Every\n"
            "option with a value also takes it as --name=value. Each file is written as\n"
            "NAME.partial and renamed once complete. On an error, SIGINT (Ctrl-C) or SIGTERM\n"
            "the unfinished files are removed, finished ones kept, and the status is 2, 130\n"
            "or 143.\n",
            USAGE, AUDIO_BLOCK_FRAMES, AUDIO_RATE, PICTURE_WIDTH, PICTURE_HEIGHT, SOUND_KBIT_RATE,
            OPUS_KBIT_RATE, DEMO_TITLE,
            (double)PASS_LENGTH, (double)PASS_LENGTH, MAX_PASSES,
            (double)AUDIO_RATE / AUDIO_BLOCK_FRAMES, RUCE_APP_FROM_BIN, MAX_CAPTURE_SECONDS);
}

// Two string literals joined by the compiler, so RUCE_VERSION has to be defined as a quoted
// string.
const char* capture_version()
{
    return "ruce-capture " RUCE_VERSION;
}

// Returns false whatever it is given, so that a check can print and fail in one return statement.
// Nothing is put between the two texts: a `what` that is followed by a detail ends in its own
// space.
static bool refuse(const char* what, const char* detail)
{
    fprintf(stderr, "ruce-capture: %s%s\n", what, detail);
    return false;
}

bool ends_with(const char* s, const char* tail)
{
    // The length test comes first because s + n - m would point before the string when the tail is
    // the longer one. The comparison minds case, so "A.PNG" does not end with ".png".
    size_t n = strlen(s), m = strlen(tail);
    return n >= m && strcmp(s + n - m, tail) == 0;
}

// A time in seconds: a whole decimal number from 0 to MAX_CAPTURE_SECONDS.
static bool read_seconds(const char* option, const char* text, double* out)
{
    char* end;
    // strtod sets errno on a range error but never clears it, so an old value would be taken for a
    // failure of this call.
    errno = 0;
    double v = strtod(text, &end);
    // end == text means no number was read, and a character left at end means something follows
    // it, as in "12s". Writing !(v >= 0.0) rather than v < 0.0 also turns away "nan", which fails
    // every comparison; "inf" falls to the upper limit.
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
    // The same tests as for seconds: "2x" leaves the x unread, "" reads nothing, and a number too
    // large for long sets errno.
    if (end == text || *end != '\0' || errno != 0 || v < 1 || v > MAX_PASSES) {
        fprintf(stderr, "ruce-capture: --passes needs a whole number from 1 to %ld, not \"%s\"\n",
                MAX_PASSES, text);
        return false;
    }
    *out = v;
    return true;
}

// The option values as typed, not yet checked. The pointers lead into argv, so nothing is owned or
// freed here, and null means the option was not given.
struct raw_args {
    capture_kind asked = CAPTURE_VIDEO;  // CAPTURE_HELP or CAPTURE_VERSION when asked for
    const char* out = nullptr;
    const char* png = nullptr;
    const char* still = nullptr;
    // Set together with still by read_options, so it is not null whenever still is not.
    const char* still_file = nullptr;
    const char* from = nullptr;
    const char* to = nullptr;
    const char* passes = nullptr;
    const char* size = nullptr;
    const char* fps = nullptr;
    bool no_overlay = false;
};

// The longest option name with its "=", for splitting "--name=value".
constexpr size_t MAX_OPTION_NAME = 16;

// Sorts argv into options; false on an unknown option or a missing value. A request
// for the help or the version ends the reading: what follows it is not looked at.
// "--name=value" is "--name value"; for --still the time may follow the "=" and the
// file comes next.
static bool read_options(int argc, char** argv, raw_args* a)
{
    // Ties an option name to the raw_args field its value goes to; a new option with one value
    // needs only a field and a row in the table.
    struct option_slot {
        const char* name;
        const char** value;
    };
    const option_slot slots[] = {
        {"--out", &a->out},   {"--png", &a->png},       {"--still", &a->still},
        {"--from", &a->from}, {"--to", &a->to},         {"--passes", &a->passes},
        {"--size", &a->size}, {"--fps", &a->fps},
    };
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0 ||
            strcmp(argv[i], "--version") == 0) {
            // The third character tells the three spellings apart: 'v' in "--version", 'h' in
            // "--help", and the terminating zero in "-h".
            a->asked = argv[i][2] == 'v' ? CAPTURE_VERSION : CAPTURE_HELP;
            return true;
        }
        if (strcmp(argv[i], "--no-overlay") == 0) {
            a->no_overlay = true;
            continue;
        }
        char name[MAX_OPTION_NAME + 1];
        const char* joined = strchr(argv[i], '=');
        size_t name_length = joined ? (size_t)(joined - argv[i]) : strlen(argv[i]);
        // snprintf cuts a longer name to fit the buffer. The length test in the loop below then
        // keeps a cut name from matching an option.
        snprintf(name, sizeof name, "%.*s", (int)name_length, argv[i]);
        const option_slot* slot = nullptr;
        for (const option_slot& s : slots)
            if (name_length < sizeof name && strcmp(name, s.name) == 0)
                slot = &s;
        // Plain words end here, and so does a flag with a value joined to it, such as
        // "--no-overlay=1", since the flags are not in the table.
        if (!slot)
            return refuse("unknown argument: ", argv[i]);
        bool still = slot->value == &a->still;
        // How many arguments after this one belong to it: "--out F" takes 1, "--out=F" 0, "--still
        // T F" 2 and "--still=T F" 1. The check that follows makes sure they exist before they are
        // read.
        int taken = (joined ? 0 : 1) + (still ? 1 : 0);
        if (i + taken >= argc || (joined && joined[1] == '\0'))
            return refuse(still ? "--still needs a time and a file name"
                                : "a value is missing after ", still ? "" : argv[i]);
        // The fields start as null, so one already set means a second use, whichever of the two
        // forms each was written in.
        if (*slot->value)
            return refuse("given twice: ", name);
        *slot->value = joined ? joined + 1 : argv[i + 1];
        if (still)
            a->still_file = argv[i + taken];
        i += taken;
    }
    return true;
}

static bool read_size(const char* text, int* scale)
{
    // Only these two exact texts get through, so atoi cannot fail. The division turns rows into
    // the enlargement factor: with 1080 native rows, 2160 gives 2.
    if (strcmp(text, "1080") == 0 || strcmp(text, "2160") == 0) {
        *scale = atoi(text) / NATIVE_ROWS;
        return true;
    }
    fprintf(stderr, "ruce-capture: --size takes %d or %d (rows), not \"%s\"\n", NATIVE_ROWS,
            ENLARGED_ROWS, text);
    return false;
}

static bool read_fps(const char* text, long* frame_samples)
{
    // The one accepted rate is printed from SITE_FPS and compared as text, so the constant stays
    // the single source and "60.0" is refused where "60" is taken.
    char expected[16];
    snprintf(expected, sizeof expected, "%d", SITE_FPS);
    if (strcmp(text, expected) == 0) {
        *frame_samples = SITE_FRAME_SAMPLES;
        return true;
    }
    fprintf(stderr,
            "ruce-capture: --fps takes %d (without it, one frame per audio block, %.2f a"
            " second), not \"%s\"\n",
            SITE_FPS, (double)AUDIO_RATE / AUDIO_BLOCK_FRAMES, text);
    return false;
}

// "1 pass" or "N passes".
static const char* passes_noun(long passes)
{
    return passes == 1 ? "pass" : "passes";
}

// The fewest passes that hold the frame `first` (or that reach `seconds`, for an end),
// or MAX_PASSES + 1 when none do.
static long passes_holding(double seconds, long first, long frame_samples, bool is_end)
{
    for (long n = 1; n <= MAX_PASSES; n++) {
        double end = n * (double)PASS_LENGTH;
        // An end may fall exactly on the end of the passes. A start needs a frame of its own
        // there, so its frame number must be strictly below the first one at or after that end.
        if (is_end ? seconds <= end : first < written_frame_at_or_after(end, frame_samples))
            return n;
    }
    return MAX_PASSES + 1;
}

// One line for a time past what the passes hold: their end, or for a start their last
// frame, and the --passes that would hold it.
static bool refuse_past_end(const char* option, const char* text, double seconds, long first,
                            long passes, bool passes_given, long frame_samples, bool is_end)
{
    double end = passes * (double)PASS_LENGTH;
    // A start can lie before the end in seconds and still have no frame, since it is rounded up to
    // the next one. The message then names the last frame's time, as the end of the passes would
    // seem to contradict the refusal.
    long last = written_frame_at_or_after(end, frame_samples) - 1;
    char where[96];
    if (is_end || seconds >= end)
        snprintf(where, sizeof where, "the end of %ld %s (%.0f s)", passes, passes_noun(passes),
                 end);
    else
        snprintf(where, sizeof where, "the last frame of %ld %s (%.2f s)", passes,
                 passes_noun(passes), (double)last * frame_samples / AUDIO_RATE);
    long needed = passes_holding(seconds, first, frame_samples, is_end);
    if (needed > MAX_PASSES)
        fprintf(stderr, "ruce-capture: %s %s is past %s; at most %ld passes\n", option, text,
                where, MAX_PASSES);
    else
        fprintf(stderr, "ruce-capture: %s %s is past %s; %s --passes %ld\n", option, text, where,
                passes_given ? "use" : "add", needed);
    return false;
}

// The options every output takes: --passes, --size and --fps, over the defaults that
// parse_capture_args has set.
static bool read_shared(const raw_args& a, long* passes, capture_request* out)
{
    *passes = 1;
    // An option not given leaves its default alone, and the && stops at the first bad value, so
    // just one error line is printed.
    bool ok = (!a.passes || read_passes(a.passes, passes)) && (!a.size || read_size(a.size, &out->scale)) &&
              (!a.fps || read_fps(a.fps, &out->frame_samples));
    out->passes = *passes;
    return ok;
}

static bool parse_still(const raw_args& a, capture_request* out)
{
    if (a.from || a.to)
        return refuse("--still takes no --from or --to", "");
    if (!ends_with(a.still_file, ".png"))
        return refuse("--still writes a .png file, not ", a.still_file);
    long passes;
    double t;
    // read_shared goes first because --fps decides frame_samples, which the conversion of t below
    // depends on.
    if (!read_shared(a, &passes, out) || !read_seconds("--still", a.still, &t))
        return false;
    out->kind = CAPTURE_STILL;
    out->path = a.still_file;
    // Rounds down, unlike the ends of a range: the frame wanted is the one already on screen at t.
    out->first_frame = written_frame_at_or_before(t, out->frame_samples);
    out->end_frame = out->first_frame + 1;
    long passes_end = written_frame_at_or_after(passes * (double)PASS_LENGTH, out->frame_samples);
    // The frame is tested rather than t, so a time is accepted as long as the frame shown at it
    // belongs to the passes.
    if (out->first_frame >= passes_end)
        return refuse_past_end("--still", a.still, t, out->first_frame, passes, a.passes,
                               out->frame_samples, false);
    return true;
}

bool is_sound_file(const char* path)
{
    return ends_with(path, ".flac") || ends_with(path, ".opus") || ends_with(path, ".wav");
}

static bool parse_range(const raw_args& a, capture_request* out)
{
    // With --png, a.out is null and sound stays false; the check of the file ending is skipped
    // too.
    bool sound = a.out && is_sound_file(a.out);
    if (a.out && !sound && !ends_with(a.out, ".mp4") && !ends_with(a.out, ".mkv"))
        return refuse("--out makes a .mp4, .mkv, .flac, .opus or .wav file, not ", a.out);
    if (sound && a.size)
        return refuse("--size is for pictures, and --out makes the sound alone: ", a.out);
    long passes;
    if (!read_shared(a, &passes, out))
        return false;
    double end = passes * (double)PASS_LENGTH;
    double from = 0.0, to = end;
    if (a.from && !read_seconds("--from", a.from, &from))
        return false;
    if (a.to && !read_seconds("--to", a.to, &to))
        return false;
    long fs = out->frame_samples;
    out->kind = sound ? CAPTURE_SOUND : a.out ? CAPTURE_VIDEO : CAPTURE_PNG;
    if (sound)
        out->overlay = false;
    out->path = a.out ? a.out : a.png;
    // Both ends round up, so a capture with --to 10 and another with --from 10 meet with no frame
    // missing or repeated.
    out->first_frame = written_frame_at_or_after(from, fs);
    out->end_frame = written_frame_at_or_after(to, fs);
    // Compared in seconds, so an end just past the passes is refused even if it rounds to the same
    // frame. Without --to the two are equal, so a.to is not null when this fires.
    if (to > end)
        return refuse_past_end("--to", a.to, to, out->end_frame, passes, a.passes, fs, true);
    if (out->first_frame >= written_frame_at_or_after(end, fs))
        return refuse_past_end("--from", a.from, from, out->first_frame, passes, a.passes, fs, false);
    // Two times in the right order may still have no frame between them: at 60 frames a second,
    // 0.001 and 0.010 both round up to frame 1. Without --to the check above has already ensured a
    // frame, so a.to is not null in the message.
    if (!(from < to) || out->first_frame >= out->end_frame) {
        fprintf(stderr, "ruce-capture: --from %s must come before --to %s, with a frame between"
                        " them\n", a.from ? a.from : "0", a.to);
        return false;
    }
    return true;
}

bool parse_capture_args(int argc, char** argv, capture_request* out)
{
    raw_args a;
    if (!read_options(argc, argv, &a))
        return false;
    // Set before any option is interpreted, because the readers write to a field only when their
    // option is present.
    out->scale = 1;
    out->frame_samples = AUDIO_BLOCK_FRAMES;
    out->overlay = !a.no_overlay;
    // Answered before the outputs are counted, so asking for help or the version needs no output
    // option. The range is left empty and the path null.
    if (a.asked == CAPTURE_HELP || a.asked == CAPTURE_VERSION) {
        out->kind = a.asked;
        out->path = nullptr;
        out->first_frame = out->end_frame = 0;
        out->passes = 1;
        return true;
    }
    int kinds = (a.out != nullptr) + (a.png != nullptr) + (a.still != nullptr);
    if (kinds != 1)
        return refuse(kinds == 0 ? "nothing to capture; " : "one output at a time; ", USAGE);
    return a.still ? parse_still(a, out) : parse_range(a, out);
}

void print_still_line(FILE* out, const capture_request& r)
{
    const long long US_PER_SECOND = 1000000;
    // Kept as samples times a million, not yet divided by the rate, so that no fraction is lost.
    // The cast comes before the product so that it is computed in long long.
    long long start = (long long)r.first_frame * r.frame_samples * US_PER_SECOND;
    long long next = start + (long long)r.frame_samples * US_PER_SECOND;
    // The start rounds up and the end rounds down, which keeps both printed times inside the
    // frame's stay on screen. With 735 samples a frame at 44100 Hz, frame 1 prints 0.016667 to
    // 0.033333.
    long long from_us = (start + AUDIO_RATE - 1) / AUDIO_RATE, until_us = next / AUDIO_RATE;
    fprintf(out, "ruce-capture: %s: frame %ld, on screen from %lld.%06lld s until %lld.%06lld s\n",
            r.path, r.first_frame, from_us / US_PER_SECOND, from_us % US_PER_SECOND,
            until_us / US_PER_SECOND, until_us % US_PER_SECOND);
}

// Counts in the demo's own frames, one per audio block, whatever --fps says.
long frame_at_or_after(double seconds)
{
    return written_frame_at_or_after(seconds, AUDIO_BLOCK_FRAMES);
}

long demo_frame_shown(long k, long frame_samples)
{
    // Rounds down to the demo frame during which written frame k begins. If a written frame were
    // 735 samples and a block 1024, k = 3 would begin at sample 2205 and show demo frame 2, while
    // k = 0 and 1 would both show frame 0. With frame_samples equal to a block the result is k
    // itself.
    return k * frame_samples / AUDIO_BLOCK_FRAMES;
}

long demo_frames_played(const capture_request& r)
{
    // Rounds up, so the blocks cover the last written frame's sound to its end. The count runs
    // from the demo's start, not from first_frame.
    return (r.end_frame * r.frame_samples + AUDIO_BLOCK_FRAMES - 1) / AUDIO_BLOCK_FRAMES;
}

void last_pass_fade(const capture_request& r, long* first_sample, long* silent_sample)
{
    // Taken from the passes and not from end_frame, so a capture that stops early with --to does
    // not pull the fade forward. The fade is laid backwards from the silent point, and its length
    // is rounded by itself, so it is the same number of samples for any count of passes.
    double end = r.passes * (double)PASS_LENGTH;
    *silent_sample = lround((end - LAST_PASS_SILENT_SECONDS) * AUDIO_RATE);
    *first_sample = *silent_sample - lround(LAST_PASS_FADE_SECONDS * AUDIO_RATE);
}

int capture_width(const capture_request& r)
{
    return PICTURE_WIDTH * r.scale;
}

int capture_height(const capture_request& r)
{
    return PICTURE_HEIGHT * r.scale;
}
