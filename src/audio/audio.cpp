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

// A frame writes at most this many blocks: a device that never blocks, after a long
// stall, is caught up over a few frames rather than in one long one.
static const int MAX_BLOCKS_PER_STEP = 32;
// The levels of the blocks written last, kept so that the frame draws with the level
// of the block heard: more than the device's queue and the server's latency hold.
static const int MAX_HEARD_LEVELS = 64;
// Half a second after a jump the song's place is looked at once more, and mended
// where it is off by more than half a block: a sound server started again reports
// its queue late for a moment (PulseAudio here put the song 50 ms early at first, 30
// ms after the second look). Looked at steadily, the servers' reports wander by more
// than that half block, and mending them made things worse.
static const long long RECHECK_AFTER_NS = 500000000;
static const double RECHECK_LIMIT_S = 0.5 * AUDIO_BLOCK_FRAMES / AUDIO_RATE;
// A lost device is looked for again this often, at most.
static const long REOPEN_INTERVAL_NS = 1000000000;
static const double BLOCK_S = (double)AUDIO_BLOCK_FRAMES / AUDIO_RATE;
static const long NS_PER_S = 1000000000;

static struct {
    xm_prescan prescan;
    void* pool;          // the player's one heap block, or NULL
    xm_context* ctx;     // at the start of the pool, or NULL
    bool sink_open;
    short block[BLOCK_SAMPLES];  // the block written last, written again after a failed render
    bool song_starting;          // the song's first block is still to be written
    long song_blocks;            // blocks rendered since the song last started
    long song_shift;             // frames a jump rendered beyond whole blocks, below one
    bool start_heard;            // start_heard_at holds news for music_start_heard_at
    timespec start_heard_at;     // when the song's first block begins to sound
    float level;                 // the smoothed level after the last block rendered
    bool following;              // music_follow has given the song a clock
    timespec heard_from;         // when the song's first block is heard, or due to be
    long end_blocks;             // catching up stops at this many blocks of the song
    bool missed;                 // sound was lost since the song was last put in step
    bool recheck;                // the song's place is looked at again at recheck_at
    timespec recheck_at;
    bool queue_known;            // the last step left sound queued, until queue_empty_at
    timespec queue_empty_at;
    timespec next_reopen;        // a lost device is not looked for before this
    float heard_levels[MAX_HEARD_LEVELS];  // the level after each block written, by count
    long blocks_written;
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
    music.song_blocks++;
    measure_level(scratch);
    if (keep)
        convert_block(scratch);
    free(scratch);
    return true;
}

// Renders one block (or silence) and hands it to the device; the song's first
// block asks when it is heard.
static void write_block()
{
    bool rendered = false;
    if (music_playing) {
        rendered = render_music(true);
    } else {
        for (int i = 0; i < BLOCK_SAMPLES; i++)
            music.block[i] = 0;
    }
    pcm_write_result result = pcm_out_write(music.block);
    if (result != PCM_WRITTEN)
        music.missed = true;
    else
        music.heard_levels[music.blocks_written++ % MAX_HEARD_LEVELS] = music.level;
    if (rendered && music.song_starting) {
        music.song_starting = false;
        music.start_heard = result == PCM_WRITTEN && pcm_out_heard_at(&music.start_heard_at);
    }
}

// Seconds of the song that its clock says are heard now.
static double song_clock_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = (long long)(now.tv_sec - music.heard_from.tv_sec) * NS_PER_S +
                   (now.tv_nsec - music.heard_from.tv_nsec);
    return (double)ns / (double)NS_PER_S;
}

// Seconds into the song of the next frame to be rendered.
static double song_position_s()
{
    return (double)(music.song_blocks * AUDIO_BLOCK_FRAMES + music.song_shift) / AUDIO_RATE;
}

// Renders and drops the stretch that was not heard, up to the frame that belongs at
// `heard_s` of the song (never past end_blocks): whole blocks, then the part of one
// that puts the next block on its time. The player's state stays exactly what playing
// the stretch would have left.
static void skip_to(double heard_s)
{
    long target = (long)floor(heard_s * AUDIO_RATE + 0.5);
    long end = music.end_blocks * AUDIO_BLOCK_FRAMES;
    if (target > end)
        target = end;
    long at = music.song_blocks * AUDIO_BLOCK_FRAMES + music.song_shift;
    if (at >= target)
        return;
    // The song's first block is not heard, so it tells the clock nothing.
    music.song_starting = false;
    while (at + AUDIO_BLOCK_FRAMES <= target && render_music(false))
        at += AUDIO_BLOCK_FRAMES;
    long part = target - at;
    if (part <= 0 || part >= AUDIO_BLOCK_FRAMES)
        return;
    float* scratch = (float*)malloc(BLOCK_SAMPLES * sizeof(float));
    if (!scratch)
        return;
    xm_generate_samples(music.ctx, scratch, (size_t)part);
    free(scratch);
    music.song_shift += part;
    if (music.song_shift >= AUDIO_BLOCK_FRAMES) {
        music.song_shift -= AUDIO_BLOCK_FRAMES;
        music.song_blocks++;
    }
}

static timespec instant_after(long long ns)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    long long at = (long long)t.tv_nsec + ns;
    t.tv_sec += (time_t)(at / NS_PER_S);
    t.tv_nsec = (long)(at % NS_PER_S);
    return t;
}

static bool passed(const timespec& when)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > when.tv_sec || (now.tv_sec == when.tv_sec && now.tv_nsec >= when.tv_nsec);
}

// Where sound was lost, a song that trails its clock by more than a block jumps to
// the frame heard next. False when the device reports nothing queued; else
// `heard_s` is the song's time at which the next frame written will be heard.
static bool jump_if_behind(double* heard_s)
{
    long queued = 0;
    if (!pcm_out_queued(&queued))
        return false;
    *heard_s = song_clock_now() + (double)queued / AUDIO_RATE;
    if (music.missed && *heard_s - song_position_s() > BLOCK_S) {
        skip_to(*heard_s);
        music.recheck = true;
        music.recheck_at = instant_after(RECHECK_AFTER_NS);
    }
    music.missed = false;
    return true;
}

// The second look after a jump: a song behind skips ahead, one ahead waits behind
// that much silence.
static void recheck_place()
{
    long queued = 0;
    // A device that queues nothing (a file, the null device) plays nothing to mend.
    if (!music.recheck || !passed(music.recheck_at) || !pcm_out_queued(&queued) || queued <= 0)
        return;
    music.recheck = false;
    double heard_s = song_clock_now() + (double)queued / AUDIO_RATE;
    double lag_s = heard_s - song_position_s();
    if (lag_s > RECHECK_LIMIT_S)
        skip_to(heard_s);
    else if (lag_s < -RECHECK_LIMIT_S && pcm_out_write_silence((long)(-lag_s * AUDIO_RATE)) != PCM_WRITTEN)
        music.missed = true;
}

// After the frame's block: while the device has a whole block of room, the blocks
// that keep it full, each heard at its own time. A song left behind by a lost write
// (or trailing far) first jumps to where the clock is. Never ahead of the clock by
// more than what the device has queued: a device that never blocks gets the song at
// the clock's rate.
static void keep_in_step()
{
    for (int n = 1; n < MAX_BLOCKS_PER_STEP && music.song_blocks < music.end_blocks; n++) {
        double heard_s = 0.0;
        if (!jump_if_behind(&heard_s))
            return;
        if (song_position_s() >= heard_s + BLOCK_S ||
            music.song_blocks >= music.end_blocks || pcm_out_room() < AUDIO_BLOCK_FRAMES)
            return;
        write_block();
    }
}

// While the device is lost the song goes on unheard with the clock, and the device
// is looked for once a second; once it is back the song goes on from the clock's time.
static bool find_lost_device()
{
    if (music.following && music_playing)
        skip_to(song_clock_now());
    if (!passed(music.next_reopen))
        return false;
    music.next_reopen = instant_after(REOPEN_INTERVAL_NS);
    if (!pcm_out_reopen())
        return false;
    music.missed = true;
    return true;
}

// While the device plays the silence it was started again on, it takes no block: the
// song goes on unheard with the clock, as while the device is lost, so that it is not
// rendered a block a frame (the frames then run quicker than the sound, and the song
// would come back ahead of the picture by what they gained). The first block taken
// then jumps to where the clock is.
static bool wait_for_device()
{
    if (!music.following || !music_playing || music.song_starting || pcm_out_taking())
        return false;
    skip_to(song_clock_now());
    music.missed = true;
    return true;
}

// The block heard now is the one the device's queue began with: the level drawn is
// the one after that block.
static void publish_heard_level()
{
    long queued = 0;
    audio_level = music.level;
    if (!music.following || music.blocks_written == 0 || !pcm_out_queued(&queued))
        return;
    long back = (queued + AUDIO_BLOCK_FRAMES - 1) / AUDIO_BLOCK_FRAMES;
    if (back < 1)
        back = 1;
    if (back > music.blocks_written)
        back = music.blocks_written;
    if (back > MAX_HEARD_LEVELS)
        back = MAX_HEARD_LEVELS;
    audio_level = music.heard_levels[(music.blocks_written - back) % MAX_HEARD_LEVELS];
}

// A song a whole queue ahead of its clock waits: only a device that never blocks lets
// it get there, and its frames then write nothing until the clock has caught up.
static bool written_ahead()
{
    long queued = 0;
    if (!music.following || !music_playing || music.song_starting || !pcm_out_queued(&queued))
        return false;
    double ahead_s = song_position_s() - song_clock_now();
    return ahead_s >= (double)(queued + queued + pcm_out_room()) / AUDIO_RATE;
}

// Where the device's queue has run out since the last step, what it played meanwhile
// was not the song: the sound servers here say so by no failed write, only by what
// they then report queued. A device that queues nothing (a file, the null device)
// never runs dry.
static void note_queue_ran_dry()
{
    if (music.queue_known && passed(music.queue_empty_at))
        music.missed = true;
    music.queue_known = false;
}

static void note_queue_left()
{
    long queued = 0;
    if (!music.following || !pcm_out_queued(&queued) || queued <= 0)
        return;
    music.queue_known = true;
    music.queue_empty_at = instant_after((long long)queued * NS_PER_S / AUDIO_RATE);
}

void audio_step()
{
    if (!music.sink_open)
        return;
    if ((pcm_out_lost() && !find_lost_device()) || wait_for_device()) {
        audio_level = music.level;
        return;
    }
    note_queue_ran_dry();
    bool song_began = music_playing && music.song_starting;
    // What the device plays next, after running dry, is the clock's time, not the
    // stretch it missed.
    double heard_s = 0.0;
    if (music.missed && music.following && music_playing && !song_began)
        jump_if_behind(&heard_s);
    else if (music.following && music_playing && !song_began)
        recheck_place();
    if (!written_ahead())
        write_block();
    // The step that began the song leaves the rest to the next, by when the song's
    // clock counts from that block.
    if (music.following && music_playing && !song_began && !pcm_out_lost())
        keep_in_step();
    note_queue_left();
    publish_heard_level();
}

void music_follow(const timespec& heard_from, long end_blocks)
{
    music.following = true;
    music.heard_from = heard_from;
    music.end_blocks = end_blocks;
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
    music.song_shift = 0;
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
    music.song_shift = 0;
}

void audio_shutdown()
{
    free_music();
    if (!music.sink_open)
        return;
    pcm_out_close();
    free_music();
    music.sink_open = false;
    music.following = false;
    music.missed = false;
    music.queue_known = false;
    music.recheck = false;
    music.next_reopen = {};
    music.blocks_written = 0;
}
