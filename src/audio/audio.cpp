#include "audio.h"

#include <alsa/asoundlib.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "module_data.h"
#include "xm_player.h"

float audio_level = 0.0f;
bool music_playing = true;

static const char PCM_DEVICE[] = "default";
static const int PCM_CHANNELS = 2;
static const int BLOCK_SAMPLES = AUDIO_BLOCK_FRAMES * PCM_CHANNELS;
// The device queues a few blocks ahead and no more: the blocking write then holds
// the loop to the audio rate within a short buffer, so the music keeps up with the
// pictures. Left to itself a PulseAudio "default" offers about 24 s of buffer, and
// the music would trail the demo clock by that much.
static const snd_pcm_uframes_t PCM_PERIOD_FRAMES = AUDIO_BLOCK_FRAMES;
static const snd_pcm_uframes_t PCM_BUFFER_FRAMES = 4 * PCM_PERIOD_FRAMES;
// The level's smoothing: 0.9 of the last level and 0.1 of this block's mean.
static const float LEVEL_KEEP = 0.9f;
static const float LEVEL_TAKE = 0.1f;
// 1 / 2048, the mean over one block's samples.
static const float BLOCK_MEAN = 0.00048828125f;
static const float PCM_FULL_SCALE = 32767.0f;
static const size_t POOL_ALIGNMENT = 16;

static xm_prescan music_prescan;
static void* music_pool = NULL;
static xm_context* music_ctx = NULL;

static snd_pcm_t* pcm_handle = NULL;
static bool audio_open = false;
static short pcm_block[BLOCK_SAMPLES];

static void configure_pcm()
{
    snd_pcm_hw_params_t* params;
    unsigned rate = AUDIO_RATE;
    snd_pcm_uframes_t period = PCM_PERIOD_FRAMES;
    snd_pcm_uframes_t buffer = PCM_BUFFER_FRAMES;
    snd_pcm_hw_params_malloc(&params);
    snd_pcm_hw_params_any(pcm_handle, params);
    snd_pcm_hw_params_set_access(pcm_handle, params, SND_PCM_ACCESS_RW_INTERLEAVED);
    snd_pcm_hw_params_set_format(pcm_handle, params, SND_PCM_FORMAT_S16_LE);
    snd_pcm_hw_params_set_channels(pcm_handle, params, PCM_CHANNELS);
    snd_pcm_hw_params_set_rate_near(pcm_handle, params, &rate, 0);
    snd_pcm_hw_params_set_period_size_near(pcm_handle, params, &period, 0);
    snd_pcm_hw_params_set_buffer_size_near(pcm_handle, params, &buffer);
    snd_pcm_hw_params(pcm_handle, params);
    snd_pcm_hw_params_free(params);
    snd_pcm_prepare(pcm_handle);
}

// Every start-up failure ends with this line after its own.
static bool fail()
{
    fputs("Failed to initialize audio/music\n", stderr);
    return false;
}

bool audio_init()
{
    int err = snd_pcm_open(&pcm_handle, PCM_DEVICE, SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        fprintf(stderr, "ALSA open error: %s\n", snd_strerror(err));
        return fail();
    }
    configure_pcm();
    audio_open = true;

    if (!xm_prescan_module(module_data, MODULE_DATA_LEN, &music_prescan)) {
        fputs("xm_prescan_module failed\n", stderr);
        return fail();
    }
    music_pool = aligned_alloc(POOL_ALIGNMENT, xm_context_size(&music_prescan));
    if (!music_pool) {
        fputs("Failed to allocate context buffer\n", stderr);
        return fail();
    }
    music_ctx = xm_create_context(music_pool, &music_prescan, module_data, MODULE_DATA_LEN);
    printf("XM context created: %p\n", (void*)music_ctx);
    return true;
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
        pcm_block[i] = (short)scaled;
    }
}

// Renders the next block into pcm_block; without a scratch block the previous
// samples stand and the player does not advance.
static void render_music()
{
    float* scratch = (float*)malloc(BLOCK_SAMPLES * sizeof(float));
    if (!scratch)
        return;
    xm_generate_samples(music_ctx, scratch, AUDIO_BLOCK_FRAMES);
    measure_level(scratch);
    convert_block(scratch);
    free(scratch);
}

void audio_step()
{
    if (!audio_open)
        return;
    if (music_playing) {
        render_music();
    } else {
        for (int i = 0; i < BLOCK_SAMPLES; i++)
            pcm_block[i] = 0;
    }
    snd_pcm_sframes_t written = snd_pcm_writei(pcm_handle, pcm_block, AUDIO_BLOCK_FRAMES);
    if (written < 0)
        snd_pcm_recover(pcm_handle, (int)written, 0);
}

void restart_music()
{
    if (!music_ctx)
        return;
    xm_seek_start(music_ctx);
    music_playing = true;
}

void free_music()
{
    if (music_pool) {
        xm_release_context(music_ctx);
        free(music_pool);
    }
    music_pool = NULL;
    music_ctx = NULL;
}

void audio_shutdown()
{
    free_music();
    if (!audio_open)
        return;
    snd_pcm_drain(pcm_handle);
    snd_pcm_close(pcm_handle);
    free_music();
    audio_open = false;
}
