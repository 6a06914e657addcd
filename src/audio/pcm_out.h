// Where the audio step's blocks go, chosen at link time: pcm_alsa.cpp plays them on
// the ALSA "default" device (the demo), pcm_capture.cpp hands them to the capture.
// Internal to the audio subsystem; called from audio.cpp only.
#pragma once
#include <time.h>

// A block is interleaved stereo, each sample a signed 16-bit value.
constexpr int PCM_CHANNELS = 2;
constexpr int PCM_SAMPLE_BYTES = 2;

// Opens the sink for stereo S16_LE at AUDIO_RATE. On false it has printed one line
// on standard error and nothing needs closing.
bool pcm_out_open();

// Brings the sink to the point where it takes samples in real time, on silence,
// leaving a short queue of it ahead of the first block; called once, before the
// demo clock starts. A sink that takes everything at once returns at once.
void pcm_out_start();

// Takes one block of AUDIO_BLOCK_FRAMES interleaved stereo frames, blocking while
// the sink is full. A failed write loses the block and returns false.
bool pcm_out_write(const short* block);

// The CLOCK_MONOTONIC instant at which the block written last begins to be heard, from
// the sink's own report of its delay. False, with `when` untouched, when the sink
// reports none or one beyond a second: nothing is retried.
bool pcm_out_heard_at(timespec* when);

// Waits until everything written has been taken, then closes the sink.
void pcm_out_close();
