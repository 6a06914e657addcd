// ruce-capture's plan: what to make (from its arguments) and which frames, on a
// clock that advances exactly one audio block per frame.
#pragma once

#include <stdio.h>

#include "audio.h"
#include "demo.h"
#include "frame_clock.h"

// What a run does; the last two only print and capture nothing. CAPTURE_SOUND writes
// the sound alone (--out FILE.flac, .opus or .wav).
enum capture_kind { CAPTURE_VIDEO, CAPTURE_PNG, CAPTURE_STILL, CAPTURE_SOUND, CAPTURE_HELP,
                    CAPTURE_VERSION };

// --size: the demo's own 1080 rows, or 2160, each demo pixel written as a 2x2 block,
// the same picture enlarged, for video sites that give 2160p uploads several times the
// bit rate of 1080p ones, so that single-pixel strokes survive their compression.
constexpr int NATIVE_ROWS = PICTURE_HEIGHT;
constexpr int ENLARGED_ROWS = 2 * PICTURE_HEIGHT;
constexpr int MAX_CAPTURE_SCALE = 2;

// --fps 60 writes a frame every 735 samples (44100 / 60), what a 60 Hz display shows of
// the live demo; the default writes one frame per audio block, 1024 samples.
constexpr int SITE_FPS = 60;
constexpr long SITE_FRAME_SAMPLES = AUDIO_RATE / SITE_FPS;
static_assert(SITE_FRAME_SAMPLES * SITE_FPS == AUDIO_RATE, "a 60 fps frame is whole samples");

struct capture_request {
    capture_kind kind;
    const char* path;   // the video or sound file, the PNG directory or the still's file; NULL
                        // for the help and the version
    long first_frame;   // the first frame written, at the written rate
    long end_frame;     // one past the last frame written; the demo frames before the
                        // first one shown are played unseen
    int scale;          // 1 (1920x1080) or 2 (3840x2160)
    long frame_samples; // samples of sound per written frame: AUDIO_BLOCK_FRAMES (one
                        // per demo frame) or SITE_FRAME_SAMPLES (60 fps)
    long passes;        // times through the demo, 1 to MAX_PASSES
    bool overlay;       // draw the scanline overlay (without --no-overlay; never for
                        // the sound alone)
};

// A sound file is tagged with the demo's title (DEMO_TITLE, demo.h), and as its
// comment the program and version, capture_version().

// True when `path` names a file of the sound alone: .flac, .opus or .wav.
bool is_sound_file(const char* path);

// A capture ends where no next pass follows, so its last pass ends on silence instead
// of on the count-in into a song that never comes: the sound falls away over the
// second before the song wraps (the count-in's two notes at 76.36 and 76.58 s fading
// with it) and is silent from the wrap, 0.2 s before the pass ends, so the wrapped
// first row is never heard. Every earlier pass, and the live demo, keep their seam.
constexpr double LAST_PASS_FADE_SECONDS = 1.0;
constexpr double LAST_PASS_SILENT_SECONDS = 0.2;

// The largest --passes and the latest time taken, so that frame numbers and the
// float clock stay well inside their range (about 4 hours of demo).
constexpr long MAX_PASSES = 200;
constexpr double MAX_CAPTURE_SECONDS = MAX_PASSES * (double)PASS_LENGTH;

// Reads the arguments (argv[0] is the program):
//   --out FILE (.mp4 or .mkv; or .flac, .opus or .wav, the sound alone, which takes no
//   --size) | --png DIR | --still T FILE.png (the frame on screen at T), with --passes
//   N (default 1), --size 1080|2160, --fps 60 and --no-overlay for all three and
//   --from S, --to E (seconds of elapsed time; E defaults to N x 77) for the first
//   two; or --help, -h or --version, which win over what follows them. Every option with a value also
//   takes it as --name=value. Times past the end of the passes are refused. On false
//   it has printed one line on standard error.
bool parse_capture_args(int argc, char** argv, capture_request* out);

// The usage, every option with its default, and what the files are for: several lines
// for standard output.
void print_capture_help(FILE* out);

// "ruce-capture " and the project's version, without a newline.
const char* capture_version();

// The first demo frame whose time is at or after the given seconds (0 or more).
long frame_at_or_after(double seconds);

// The demo frame on screen when written frame k begins: demo frame n is shown from
// n x 1024 / 44100 s until the next one, so it is floor(k x frame_samples / 1024).
long demo_frame_shown(long k, long frame_samples);

// How many demo frames a request plays, from 0: enough for its last written frame
// and for every sample of its sound, [first x frame_samples, end x frame_samples).
long demo_frames_played(const capture_request& r);

// The stretch of the request's sound, in sample frames from the stream's start, over
// which its last pass fades out: [*first_sample, *silent_sample), silent after it.
void last_pass_fade(const capture_request& r, long* first_sample, long* silent_sample);

// The still's line for standard output: its file, its frame at the written rate and
// the time that frame is on screen, [start, next frame's start), in microseconds
// rounded inwards, so that a player at any time printed shows that frame.
void print_still_line(FILE* out, const capture_request& r);

// The written picture's size in pixels.
int capture_width(const capture_request& r);
int capture_height(const capture_request& r);

// True when s ends in tail ("" included).
bool ends_with(const char* s, const char* tail);
