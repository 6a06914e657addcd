// ruce-capture's plan: what to make (from its arguments) and which frames, on a
// clock that advances exactly one audio block per frame.
#pragma once

#include <stdio.h>

#include "demo.h"

// What a run does; the last two only print and capture nothing.
enum capture_kind { CAPTURE_VIDEO, CAPTURE_PNG, CAPTURE_STILL, CAPTURE_HELP, CAPTURE_VERSION };

struct capture_request {
    capture_kind kind;
    const char* path;   // the video file, the PNG directory or the still's file; NULL
                        // for the help and the version
    long first_frame;   // the first frame written
    long end_frame;     // one past the last frame written; frames 0..first-1 are played unseen
};

// The largest --passes and the latest time taken, so that frame numbers and the
// float clock stay well inside their range (about 4 hours of demo).
constexpr long MAX_PASSES = 200;
constexpr double MAX_CAPTURE_SECONDS = MAX_PASSES * (double)PASS_LENGTH;

// Reads the arguments (argv[0] is the program):
//   --out FILE (.mp4 or .mkv) | --png DIR | --still T FILE.png, with --from S, --to E
//   (seconds of elapsed time; E defaults to N x 77) and --passes N (default 1) for the
//   first two; or --help, -h or --version, which win over what follows them. On false
//   it has printed one line on standard error.
bool parse_capture_args(int argc, char** argv, capture_request* out);

// The usage, every option with its default, and what the files are for: several lines
// for standard output.
void print_capture_help(FILE* out);

// "ruce-capture " and the project's version, without a newline.
const char* capture_version();

// Frame n's elapsed time, n x 1024 / 44100 s, in double.
double frame_seconds(long n);

// Frame n's elapsed time as the live clock would deliver it: the double time read as
// whole seconds and nanoseconds (truncated) and summed in float by elapsed_seconds.
float frame_elapsed(long n);

// The first frame whose time is at or after the given seconds (0 or more).
long frame_at_or_after(double seconds);

// True when s ends in tail ("" included).
bool ends_with(const char* s, const char* tail);
