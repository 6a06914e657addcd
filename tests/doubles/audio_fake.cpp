/*
 * Stubs the audio calls for tests without sound: calls bump counters or store their arguments in
 * audio_fake, and the scripted answers are read from that same struct.
 */
#include "audio.h"
#include "audio_fake.h"
#include "gl_record.h"

float audio_level = 0.0f;
bool music_playing = true;
audio_fake_log audio_fake;

void audio_fake_reset()
{
    audio_fake = audio_fake_log{};
    music_playing = true;
}

bool audio_init() { return true; }
void audio_start() {}
void audio_step()
{
    audio_fake.steps++;
    // Snapshot of the GL log's length: entries below this index were recorded before the step,
    // later ones after it.
    audio_fake.gl_calls_at_step = gl_call_count;
    audio_fake.playing_at_step = music_playing;
}
void restart_music()
{
    audio_fake.restarts++;
    music_playing = true;
}
void music_follow(const timespec& heard_from, long end_blocks)
{
    audio_fake.follows++;
    audio_fake.follow_from = heard_from;
    audio_fake.follow_end = end_blocks;
}
long music_blocks_played()
{
    return audio_fake.blocks_played;
}
bool music_start_heard_at(timespec* when)
{
    if (!audio_fake.heard_known)
        return false;
    // Cleared on the first yes, so a start set by the test is reported once.
    audio_fake.heard_known = false;
    *when = audio_fake.heard_at;
    return true;
}
void free_music() {}
void audio_shutdown() {}
