#include "audio.h"

float audio_level = 0.0f;
bool music_playing = true;

bool audio_init()
{
    return true;
}

void audio_step()
{
}

void restart_music()
{
    music_playing = true;
}

void free_music()
{
}

void audio_shutdown()
{
    free_music();
}
