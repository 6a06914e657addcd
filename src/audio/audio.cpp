#include "audio.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "conductor.h"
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
    float level;                 // the smoothed level after the last block rendered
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
    music.level = 0.0f;
    audio_level = 0.0f;
    // The line is read by whoever watches the demo start, also through a pipe.
    printf("XM context created: %p\n", (void*)music.ctx);
    fflush(stdout);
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
    music.level = fmaf(LEVEL_KEEP, music.level, taken);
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

// Renders the next block and returns true, converting it into music.block when
// `keep`; without a scratch block the previous samples stand, the player does not
// advance, and it returns false.
static bool render_music(bool keep)
{
    float* scratch = (float*)malloc(BLOCK_SAMPLES * sizeof(float));
    if (!scratch)
        return false;
    xm_generate_samples(music.ctx, scratch, AUDIO_BLOCK_FRAMES);
    measure_level(scratch);
    if (keep)
        convert_block(scratch);
    free(scratch);
    return true;
}

static conductor_write outcome_of(pcm_write_result result)
{
    return result == PCM_WRITTEN ? CONDUCTOR_WRITTEN : result == PCM_DROPPED ? CONDUCTOR_DROPPED : CONDUCTOR_GONE;
}

// Renders one block (or silence) and hands it to the device; the song's first block
// asks when it is heard.
static void write_block(bool begins_song)
{
    bool rendered = false;
    if (music_playing) {
        rendered = render_music(true);
    } else {
        for (int i = 0; i < BLOCK_SAMPLES; i++)
            music.block[i] = 0;
    }
    pcm_write_result result = pcm_out_write(music.block);
    timespec heard_at = {0, 0};
    bool heard_known = rendered && begins_song && result == PCM_WRITTEN && pcm_out_heard_at(&heard_at);
    conductor_wrote(outcome_of(result), rendered, music.level, heard_known, heard_at);
}

// Renders and drops `frames` of the song: whole blocks (each measured, as if heard),
// then the part of one that puts the next block on its time, so that the player's
// state stays exactly what playing the stretch would have left. Without a scratch
// block it stops there.
static void skip_frames(long frames)
{
    long done = 0;
    while (done + AUDIO_BLOCK_FRAMES <= frames && render_music(false))
        done += AUDIO_BLOCK_FRAMES;
    long part = frames - done;
    if (part > 0 && part < AUDIO_BLOCK_FRAMES) {
        float* scratch = (float*)malloc(BLOCK_SAMPLES * sizeof(float));
        if (scratch) {
            xm_generate_samples(music.ctx, scratch, (size_t)part);
            free(scratch);
            done += part;
        }
    }
    conductor_skipped(done);
}

// What the device says before each of the conductor's answers. A step without a clock
// asks it nothing: one block a step needs no report.
static conductor_device device_report()
{
    conductor_device device = {};
    device.lost = pcm_out_lost();
    if (device.lost || conductor_current_state() == CONDUCTOR_FREE)
        return device;
    device.taking = pcm_out_taking();
    device.queue_known = pcm_out_queued(&device.queued);
    device.room = pcm_out_room();
    return device;
}

void audio_step()
{
    if (!music.sink_open)
        return;
    for (;;) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        conductor_device device = device_report();
        conductor_action action = conductor_next(now, device, music_playing);
        switch (action.kind) {
        case CONDUCT_DONE:
            audio_level = conductor_heard_level(device, music.level);
            return;
        case CONDUCT_WRITE:
            write_block(action.begins_song);
            break;
        case CONDUCT_SKIP:
            skip_frames(action.frames);
            break;
        case CONDUCT_SILENCE:
            conductor_wrote_silence(outcome_of(pcm_out_write_silence(action.frames)));
            break;
        case CONDUCT_REOPEN:
            conductor_reopened(pcm_out_reopen());
            break;
        }
    }
}

void restart_music()
{
    if (!music.ctx)
        return;
    xm_seek_start(music.ctx);
    music_playing = true;
    conductor_song_rewound();
}

void free_music()
{
    if (music.pool) {
        xm_release_context(music.ctx);
        free(music.pool);
    }
    music.pool = NULL;
    music.ctx = NULL;
}

void audio_shutdown()
{
    free_music();
    if (!music.sink_open)
        return;
    pcm_out_close();
    free_music();
    music.sink_open = false;
    conductor_reset();
}
