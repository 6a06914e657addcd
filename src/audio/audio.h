// Music playback: the compiled-in module rendered in 1024-frame blocks and written
// to the ALSA "default" device, and audio_level, the music's smoothed loudness.
//
// Everything runs on the main thread. The blocking write in audio_step is what
// paces the frame loop: once the device buffer is full, one block per frame.
#pragma once

// Stereo frames per block: one block is written per frame, 1024 / 44100 s of sound.
constexpr int AUDIO_BLOCK_FRAMES = 1024;
// The player always renders at this rate.
constexpr int AUDIO_RATE = 44100;

// The smoothed mean absolute sample value of the music, in the player's float scale;
// 0 at start, never negative. Written by audio_step, read by the ribbon scenes.
extern float audio_level;

// True at start. While true each step renders music; while false each step writes
// silence and the player stands still. Set by restart_music, cleared by the frame
// loop when a pass of the timeline ends.
extern bool music_playing;

// Opens and configures the device and creates the player; prints
// "XM context created: %p" on standard output. On false it has printed its two
// failure lines on standard error and start-up must end with status 1.
bool audio_init();

// Renders one block (silence while music_playing is clear), updates audio_level and
// writes the block to the device, blocking while the device buffer is full.
void audio_step();

// Rewinds the player to order 0, row 0 and sets music_playing; with no player it
// changes nothing.
void restart_music();

// Releases the player's memory; a second call does nothing.
void free_music();

// Releases the player, then drains and closes the device.
void audio_shutdown();
