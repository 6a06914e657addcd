#include "audio.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "module_data.h"
#include "pcm_out.h"
#include "xm_player.h"

float audio_level = 0.0f;
bool music_playing = true;

// The device is opened at the rate the player renders, so no sample is resampled.
static_assert(AUDIO_RATE == XM_RATE, "the player renders at the device's rate");

static const int BLOCK_SAMPLES = AUDIO_BLOCK_FRAMES * PCM_CHANNELS;
// The level's smoothing: 0.9 of the last level and 0.1 of this block's mean.
static const float LEVEL_KEEP = 0.9f;
static const float LEVEL_TAKE = 0.1f;
// The mean over one block's samples, 1 / 2048: a power of two, so exact.
static const float BLOCK_MEAN = 1.0f / (float)BLOCK_SAMPLES;
static const float PCM_FULL_SCALE = 32767.0f;
static const size_t POOL_ALIGNMENT = 16;

static struct {
    xm_prescan prescan;
    void* pool;          // the player's one heap block, or NULL
    xm_context* ctx;     // at the start of the pool, or NULL
    bool sink_open;
    short block[BLOCK_SAMPLES];  // the block written last, written again after a failed render
    bool song_starting;          // the song's first block is still to be written
    long song_blocks;            // blocks rendered since the song last started
    bool start_heard;            // start_heard_at holds news for music_start_heard_at
    timespec start_heard_at;     // when the song's first block begins to sound
} music = {};

// Every start-up failure ends with this line after its own.
static bool fail()
{
    fputs("Failed to initialize audio/music\n", stderr);
    return false;
}

bool audio_init()
{
    if (!pcm_out_open())
        return fail();
    music.sink_open = true;

    if (!xm_prescan_module(module_data, MODULE_DATA_LEN, &music.prescan)) {
        fputs("xm_prescan_module failed\n", stderr);
        return fail();
    }
    music.pool = aligned_alloc(POOL_ALIGNMENT, xm_context_size(&music.prescan));
    if (!music.pool) {
        fputs("Failed to allocate context buffer\n", stderr);
        return fail();
    }
    music.ctx = xm_create_context(music.pool, &music.prescan, module_data, MODULE_DATA_LEN);
    printf("XM context created: %p\n", (void*)music.ctx);
    return true;
}

void audio_start()
{
    if (music.sink_open)
        pcm_out_start();
}

static void measure_level(const float* samples)
{
    float sum = 0.0f;
    for (int i = 0; i < BLOCK_SAMPLES; i++)
        sum += fabsf(samples[i]);
    float mean = sum * BLOCK_MEAN;
    float taken = LEVEL_TAKE * mean;
    audio_level = fmaf(LEVEL_KEEP, audio_level, taken);
}

static void convert_block(const float* samples)
{
    for (int i = 0; i < BLOCK_SAMPLES; i++) {
        float s = samples[i];
        float c = s > 1.0f ? 1.0f : (s > -1.0f ? s : -1.0f);
        float scaled = c * PCM_FULL_SCALE;
        music.block[i] = (short)scaled;
    }
}

// Renders the next block into music.block and returns true; without a scratch block
// the previous samples stand, the player does not advance, and it returns false.
static bool render_music()
{
    float* scratch = (float*)malloc(BLOCK_SAMPLES * sizeof(float));
    if (!scratch)
        return false;
    xm_generate_samples(music.ctx, scratch, AUDIO_BLOCK_FRAMES);
    music.song_blocks++;
    measure_level(scratch);
    convert_block(scratch);
    free(scratch);
    return true;
}

void audio_step()
{
    if (!music.sink_open)
        return;
    bool rendered = false;
    if (music_playing) {
        rendered = render_music();
    } else {
        for (int i = 0; i < BLOCK_SAMPLES; i++)
            music.block[i] = 0;
    }
    bool written = pcm_out_write(music.block);
    if (rendered && music.song_starting) {
        music.song_starting = false;
        music.start_heard = written && pcm_out_heard_at(&music.start_heard_at);
    }
}

void restart_music()
{
    if (!music.ctx)
        return;
    xm_seek_start(music.ctx);
    music_playing = true;
    music.song_starting = true;
    music.start_heard = false;
    music.song_blocks = 0;
}

long music_blocks_played()
{
    return music.song_blocks;
}

bool music_start_heard_at(timespec* when)
{
    if (!music.start_heard)
        return false;
    music.start_heard = false;
    *when = music.start_heard_at;
    return true;
}

void free_music()
{
    if (music.pool) {
        xm_release_context(music.ctx);
        free(music.pool);
    }
    music.pool = NULL;
    music.ctx = NULL;
    music.song_starting = false;
    music.start_heard = false;
    music.song_blocks = 0;
}

void audio_shutdown()
{
    free_music();
    if (!music.sink_open)
        return;
    pcm_out_close();
    free_music();
    music.sink_open = false;
}
