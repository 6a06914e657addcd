// The ffmpeg process behind a video capture: looked up on the PATH, started in a
// process group of its own with its messages in a temporary file, fed raw pictures
// through a pipe, and waited for. One process at a time.
//
// Nothing here prints or exits: a failure returns false and leaves its one-line
// reason in encoder_error(); the process, if any, is then still there for
// encoder_stop.
#pragma once
#include <stddef.h>

// The MP4's AAC-LC sound in kb/s, for the web and party rules, which ask for 320 kb/s
// or more. ffmpeg's own encoder spends fewer bits than asked where the music is thin:
// asked for 320 kb/s it made 323 kb/s over the demo's first 2 s and 328 kb/s over a
// pass; asked for 384, it makes 332 and 355.
constexpr int SOUND_KBIT_RATE = 384;

// True when an executable regular file "ffmpeg" is on the PATH.
bool encoder_available();

// Starts encoding raw RGB pictures of width x height, one per frame_samples samples
// (an audio block, or 735 for 60 fps), into the video file `path` without sound,
// enlarged `scale` times with every pixel a block of its own colour: with `matroska`
// lossless FFV1 (RGB, every frame a keyframe, tagged as sRGB at full range) in
// Matroska, otherwise H.264 (yuv420p by the BT.709 matrix at limited range, tagged
// bt709/tv) in MP4 with one tick per sample, so that every frame lasts exactly
// frame_samples ticks. Any path is taken as a file's name, even one starting with "-".
bool encoder_start_video(const char* path, int width, int height, int scale, long frame_samples,
                         bool matroska);

// Hands the encoder one picture's bytes; false once it has stopped taking them.
bool encoder_feed(const unsigned char* bytes, size_t size);

// Closes the encoder's input and waits for it. False unless it ended with status 0
// and took everything; the reason is then "ffmpeg failed while <step>: " and the last
// line ffmpeg printed.
bool encoder_finish(const char* step);

// Muxes the pictures of `video` (copied) with the sound of the WAV `audio` into
// `path`, and waits for it: 16-bit PCM in Matroska; AAC-LC at SOUND_KBIT_RATE in MP4,
// its index ahead of its data.
bool encoder_mux(const char* video, const char* audio, const char* path, bool matroska);

// Opus's bit rate in kb/s for the sound alone, for web pages. libopus takes it as the
// mean of its variable rate and spent more on this dense module: 216 kb/s over a pass,
// 2.1 MB against the WAV's 13.6 MB.
constexpr int OPUS_KBIT_RATE = 160;

// Encodes the WAV `audio` into the sound file `path`, and waits for it: with `opus`
// Opus at OPUS_KBIT_RATE in Ogg (resampled to Opus's 48 kHz), otherwise lossless FLAC;
// tagged with `title` and `comment`.
bool encoder_sound(const char* audio, const char* path, bool opus, const char* title,
                   const char* comment);

// Ends a running encoder at once (SIGKILL to its group), for a capture that gives up,
// and waits for it. Safe at any time.
void encoder_stop();

// For a signal handler: kills the running encoder's group, if any, and nothing else,
// so that a write to its pipe or a wait for it returns. Async-signal-safe; the
// encoder is still to be reaped by encoder_stop.
void encoder_kill_from_signal();

// Why the last call that returned false failed.
const char* encoder_error();
