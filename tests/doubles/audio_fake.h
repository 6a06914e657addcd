// A stand-in for the audio subsystem that counts what the frame asks of it.
#pragma once

struct audio_fake_log {
    int steps;             // audio_step calls
    int restarts;          // restart_music calls
    int gl_calls_at_step;  // how many GL calls had been recorded when the last step ran
    bool playing_at_step;  // music_playing as the last step saw it
};
extern audio_fake_log audio_fake;
// Also puts the conductor back to program start.
void audio_fake_reset();
