// Music playback: the compiled-in module rendered in blocks of 1024 sample frames, written
// to the ALSA "default" device, and audio_level, the music's smoothed loudness.
//
// Everything runs on the main thread. The blocking write in audio_step is what
// paces the frame loop: once the device buffer is full, one block per frame. The
// device is asked for periods of one block and a buffer of AUDIO_QUEUE_BLOCKS. The stream starts only
// with a full buffer, also after a write that ran dry, so the writes block again at
// once.
//
// In the live demo the conductor (conductor.h) holds the song to the picture's clock,
// not to the count of pictures: this file is the player and the sink that carry out
// what it answers.
//
// The device side sits behind pcm_out.h: the demo links pcm_alsa.cpp, the capture
// links pcm_capture.cpp, which takes every block unpaced and never fails to open.
#pragma once

// Stereo sample frames per block: one block is written per picture, 1024 / 44100 s of sound.
constexpr int AUDIO_BLOCK_FRAMES = 1024;
// The player always renders at this rate.
constexpr int AUDIO_RATE = 44100;
// The device's queue, in blocks of one period each: 12,288 sample frames, 279 ms. It rides
// over the slowest frames of a software renderer (the pillar field's, up to about
// 0.2 s on two cores) so that the device never runs dry while the pictures lag, and
// no longer: what is queued is what a stall or a lost server throws away. PulseAudio
// and PipeWire both grant exactly that; left to itself a PulseAudio "default" offers
// about 24 s.
constexpr int AUDIO_QUEUE_BLOCKS = 12;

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
// Until the conductor's clock is started (conductor.h), and so always in the capture,
// each step writes exactly that one block. Once it is, the step does what the
// conductor answers, action by action, from what the device reports: the blocks that
// keep the device full, the stretch of the song that was not heard rendered and
// dropped, a short silence, a try to open a lost device again.
void audio_step();

// Rewinds the player to order 0, row 0, sets music_playing and tells the conductor
// that the song begins again; with no player it changes nothing.
void restart_music();

// Ends the player (libopenmpt's module included) and frees its pool; a second call
// does nothing, and restart_music does nothing afterwards.
void free_music();

// Releases the player, then drains (blocking until the queued sound has played) and
// closes the device. Later steps do nothing.
void audio_shutdown();
