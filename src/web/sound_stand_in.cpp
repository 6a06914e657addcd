// A silent stand-in for the web edition's sound (web_sound.h) and the audio step the
// frame code links against, for building the picture alone: the clock follows
// performance.now() from the start, and the still mode's clock is the capture's, with
// audio_level left at 0.
#include <emscripten.h>
#include <math.h>
#include <time.h>

#include "audio.h"
#include "demo.h"
#include "web_sound.h"

float audio_level = 0.0f;
bool music_playing = true;

void audio_step() {}
void music_follow(const timespec&, long) {}
void restart_music() { music_playing = true; }
long music_blocks_played() { return 0; }
bool music_start_heard_at(timespec*) { return false; }

static bool started = false;
static double started_at_ms = 0.0;

bool web_sound_init() { return false; }

void web_sound_start()
{
    if (started)
        return;
    started = true;
    started_at_ms = emscripten_get_now();
}

bool web_sound_started() { return started; }

web_sound_frame web_sound_next_frame()
{
    web_sound_frame f = {0.0f, 0, false, -1.0};
    if (!started)
        return f;
    double s = (emscripten_get_now() - started_at_ms) / 1000.0;
    f.pass = (long)(s / PASS_LENGTH);
    f.t = (float)(s - (double)f.pass * PASS_LENGTH);
    f.playing = true;
    f.heard_s = f.t;
    return f;
}

static const double BLOCK_SECONDS = (double)AUDIO_BLOCK_FRAMES / AUDIO_RATE;

float web_sound_still_frame(long n)
{
    double seconds = (double)n * BLOCK_SECONDS;
    double whole = floor(seconds);
    timespec zero = {0, 0};
    timespec now;
    now.tv_sec = (time_t)whole;
    now.tv_nsec = (long)((seconds - whole) * 1e9);
    return elapsed_seconds(zero, now);
}

long web_sound_still_frame_at(double seconds)
{
    return (long)ceil(seconds / BLOCK_SECONDS - 1e-9);
}
