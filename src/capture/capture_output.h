// What a capture writes, and how a run that cannot finish ends.
//
// Every file is written under "<name>.partial" and renamed only once complete. A
// failure prints one line on standard error, stops the encoder, removes every partial
// file and ends the process with status 2, so that no file that looks finished is
// left behind; so does a SIGINT or SIGTERM, with status 130 or 143.
#pragma once
#include <stddef.h>
#include <stdio.h>

#include "capture.h"
#include "picture.h"

constexpr int CAPTURE_FAILURE_STATUS = 2;
// An interrupted run ends with 128 plus the signal's number, as a shell reports a
// program the signal ended: 130 for SIGINT, 143 for SIGTERM.
constexpr int INTERRUPTED_STATUS_BASE = 128;

// One picture as the capture takes it: packed RGB, top row first.
constexpr size_t CAPTURE_FRAME_BYTES = (size_t)PICTURE_WIDTH * PICTURE_HEIGHT * 3;

// Prints "ruce-capture: " and the formatted message as one line, then gives up.
[[noreturn]] void capture_fail(const char* format, ...);

// Gives up after a failure that has printed its own line.
[[noreturn]] void capture_give_up();

// From here on SIGINT and SIGTERM are caught: the encoder is killed at once, and the
// run stops at the next output_stop_if_interrupted (each frame, and wherever a call
// fails), never once its last file is renamed.
void output_catch_interrupts();

// After a caught signal: ends the progress line, stops and waits for the encoder,
// removes every partial file, says so in one line on standard error and exits with
// INTERRUPTED_STATUS_BASE + the signal. Finished files stay as they are. Does nothing
// when no signal came.
void output_stop_if_interrupted();

// Before anything plays: makes the partial files the request needs and, for a video,
// starts the encoder (ffmpeg must be on the PATH).
void output_prepare(const capture_request& r);

// The sound's WAV, or NULL when the request has no sound (a still).
FILE* output_sound_file();

// Writes frame n's picture (CAPTURE_FRAME_BYTES), enlarged to the request's size: to
// the encoder, as frame n's PNG file, or as the still.
void output_frame(const capture_request& r, long n, const unsigned char* rgb);

// Fails once a write of the sound has come up short.
void output_check_sound();

// After the last frame: completes the sound, muxes a video, and renames what is done.
void output_finish(const capture_request& r);
