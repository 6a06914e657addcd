// Music playback: the compiled-in module rendered in 1024-frame blocks and written
// to the ALSA "default" device, and audio_level, the music's smoothed loudness.
//
// Everything runs on the main thread. The blocking write in audio_step is what
// paces the frame loop: once the device buffer is full, one block per frame. The
// device is asked for periods of one block and a buffer of twelve (279 ms), long
// enough to ride over a software renderer's slowest frames. The stream starts only
// with a full buffer, also after a write that ran dry, so the writes block again at
// once.
//
// The live demo gives the song a clock (music_follow): the song then follows the
// picture's time, not the count of frames. After a slow frame the step refills the
// device; after a stall, an underrun or a lost device the song jumps to where the
// clock is, the blocks that were not heard rendered and dropped; a device that goes
// away is looked for again once a second.
//
// The device side sits behind pcm_out.h: the demo links pcm_alsa.cpp, the capture
// links pcm_capture.cpp, which takes every block unpaced and never fails to open.
#pragma once
#include <time.h>

// Stereo frames per block: one block is written per frame, 1024 / 44100 s of sound.
constexpr int AUDIO_BLOCK_FRAMES = 1024;
// The player always renders at this rate.
constexpr int AUDIO_RATE = 44100;

// The smoothed mean absolute sample value of the music, in the player's float scale
// (0.005 in the song's break at 50 s to 0.27 at its render gain); 0 at start, never
// negative.
// Each block rendered: 0.9 x level + 0.1 x block mean, the new share rounded first
// and the sum in one fused multiply-add. Silent blocks leave it. audio_step leaves
// here the level after the block that the device is playing as it returns (from its
// report of what is queued; the block written last where it reports nothing), so
// that the ribbons move with what is heard. Read by the ribbon scenes.
extern float audio_level;

// True at start. While true each step renders music; while false each step writes
// silence and the player stands still. Set by restart_music, cleared by the frame
// loop when a pass of the timeline ends.
extern bool music_playing;

// Opens and configures the ALSA "default" device (blocking, S16_LE, stereo, 44100 Hz)
// and creates the player in one 16-byte-aligned heap pool; prints
// "XM context created: %p" on standard output, flushed at once. On false it has printed its two
// failure lines on standard error, released nothing, and start-up must end with
// status 1.
bool audio_init();

// Starts the device on silence and returns once it plays, with two blocks of silence
// left queued: a sound server can take most of a second (3 s at most) to begin, and
// that wait belongs before the demo clock starts. Call once, after audio_init and
// right before the first frame; nothing happens before the device is open.
void audio_start();

// Renders one block (silence while music_playing is clear), updates audio_level and
// writes the block to the device, blocking while the device buffer is full. Samples
// are clamped to [-1, 1] and scaled by 32767, truncated. Without memory for the
// render the previous block is written again; a failed write is handed to
// snd_pcm_recover and the block is lost. Does nothing before the device is open.
// Once the song has a clock (music_follow) and is playing, except in the step that
// writes its first block:
// - more blocks follow while the device has a whole block of room, never more than
//   32 in a step, and never one that would be heard a block or more before its time;
//   a song a whole queue ahead of its time (a device that never blocks, a loop faster
//   than the sound) writes nothing in that step, so such a device is written at the
//   clock's rate;
// - after a lost write, or a queue that ran out since the last step, the stretch the
//   clock has passed is rendered and dropped first, up to the frame heard next, and
//   half a second later the song's place is mended once more where it is half a
//   block off (a skip, or that much silence);
// - while the device is lost the song is rendered and dropped up to the clock's time,
//   and "default" is opened again at most once a second, without waiting; nothing
//   prints but the one line for the loss and the one for the return;
// - so too while a stream started again (recovered, or opened again) plays the silence
//   it was started on, however long its server puts that off.
// Catching up and jumping stop at the song's end_blocks.
void audio_step();

// The song's clock, set by the live demo before each step: the CLOCK_MONOTONIC instant
// at which the song's first block is heard (or is due to be), and the blocks of it
// after which no step catches up or jumps (where the next pass's song begins). Until
// it is set, and in a sink that reports no queue (the capture), each step writes
// exactly one block.
void music_follow(const timespec& heard_from, long end_blocks);

// Rewinds the player to order 0, row 0 and sets music_playing; with no player it
// changes nothing.
void restart_music();

// The blocks of music rendered since restart_music (or since start-up), each one
// 1024 / 44100 s of the song; 0 with no player.
long music_blocks_played();

// True once, after the audio step that wrote the song's first block since
// restart_music, with the CLOCK_MONOTONIC instant that block begins to be heard, as
// the device reports it. False otherwise: for every other step, when that write
// failed, and when the device reports no delay or one beyond a second.
bool music_start_heard_at(timespec* when);

// Ends the player (libopenmpt's module included) and frees its pool; a second call
// does nothing, and restart_music does nothing afterwards.
void free_music();

// Releases the player, then drains (blocking until the queued sound has played) and
// closes the device. Later steps do nothing.
void audio_shutdown();
