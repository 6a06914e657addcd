/*
 * Silent audio whose steps and rewinds only update a log, so a test can tell what a frame asked
 * for and when.
 */
#include "audio.h"
#include "audio_fake.h"
#include "conductor.h"
#include "gl_record.h"

float audio_level = 0.0f;
bool music_playing = true;
audio_fake_log audio_fake;

void audio_fake_reset()
{
    // Zeroes every count; audio_level is not touched and keeps what a test gave it.
    audio_fake = audio_fake_log{};
    music_playing = true;
    conductor_reset();
}

bool audio_init() { return true; }
void audio_start() {}
void audio_step()
{
    audio_fake.steps++;
    audio_fake.gl_calls_at_step = gl_call_count;
    audio_fake.playing_at_step = music_playing;
}
// As the real one: the conductor hears of every rewind.
void restart_music()
{
    audio_fake.restarts++;
    music_playing = true;
    conductor_song_rewound();
}
void free_music() {}
void audio_shutdown() {}
