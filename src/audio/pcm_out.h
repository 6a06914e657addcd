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

// What became of a block handed to pcm_out_write.
enum pcm_write_result {
    PCM_WRITTEN,  // taken whole (or in part: the rest is not written again)
    PCM_DROPPED,  // the write failed (an underrun, a suspend) and the stream was
                  // recovered: the block is lost, the queue is empty
    PCM_LOST,     // the device is gone and closed: pcm_out_reopen brings it back
};

// Takes one block of AUDIO_BLOCK_FRAMES interleaved stereo sample frames, blocking while
// the sink is full. A failed write is handed to snd_pcm_recover once; when that
// recovery fails, the device is closed and one line is printed on standard error.
// Returns PCM_LOST, touching nothing, while the device is lost.
pcm_write_result pcm_out_write(const short* block);

// Writes `frames` sample frames (fewer than a block) of silence, blocking while the sink is full;
// a failure is handled as pcm_out_write's. The capture never gets one.
pcm_write_result pcm_out_write_silence(long frames);

// Sample frames the sink would take now without blocking: the room in its queue. 0
// for a sink that cannot tell (the capture, which the audio step then never writes
// more than one block a picture to), for a lost device and on an error.
long pcm_out_room();

// The sample frames queued ahead of the next one written, so the time until it is
// heard; false, with `frames` untouched, when the sink cannot tell (the capture), the
// device reports none or one beyond a second, or it is lost.
bool pcm_out_queued(long* frames);

// The CLOCK_MONOTONIC instant at which the block written last begins to be heard, from
// the sink's own report of its delay. False, with `when` untouched, when the sink
// reports none or one beyond a second: nothing is retried.
bool pcm_out_heard_at(timespec* when);

// True while the device is lost (after PCM_LOST) and not yet open again.
bool pcm_out_lost();

// False while a stream started again (after a recovery, or opened again) is still on
// its silence: until the server plays it, which a server just started may put off for
// seconds, every block handed over is dropped. True otherwise, and for the capture.
bool pcm_out_taking();

// While the device is lost: tries once to open "default" again, without waiting for
// a device that is not there. True when it is open again, configured as at start-up
// and prepared, with one line printed on standard error; false, printing nothing,
// when it is still missing. The caller spaces the tries.
bool pcm_out_reopen();

// Waits until everything written has been taken, then closes the sink; a lost device
// is only forgotten.
void pcm_out_close();
