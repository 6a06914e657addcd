// A stand-in for the audio subsystem that counts what the frame asks of it.
#pragma once
#include <time.h>

struct audio_fake_log {
    int steps;             // audio_step calls
    int restarts;          // restart_music calls
    int gl_calls_at_step;  // how many GL calls had been recorded when the last step ran
    bool playing_at_step;  // music_playing as the last step saw it
    bool heard_known;      // music_start_heard_at answers heard_at once, then false
    timespec heard_at;
    long blocks_played;    // what music_blocks_played answers
    int follows;           // music_follow calls, and what the last one gave
    timespec follow_from;
    long follow_end;
};
extern audio_fake_log audio_fake;
void audio_fake_reset();
