// The audio step and its start-up and release, against a scripted player and a
// recording ALSA: the exact samples and calls that reach the device.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string>

#include "alloc_wrap.h"
#include "alsa_record.h"
#include "audio.h"
#include "conductor.h"
#include "xm_script.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

static const size_t SAMPLES = 2 * AUDIO_BLOCK_FRAMES;

// What the scripted player renders: every sample of every block is block_value
// (alternating in sign), unless a table is set, which fills the first samples.
static float block_value = 0.0f;
static const float* table_values = nullptr;
static size_t table_len = 0;

static void render_constant(float* out, size_t frames, long)
{
    for (size_t i = 0; i < 2 * frames; i++)
        out[i] = (i % 2) ? -block_value : block_value;
}

static void render_table(float* out, size_t frames, long)
{
    for (size_t i = 0; i < 2 * frames; i++)
        out[i] = i < table_len ? table_values[i] : 0.0f;
}

// The level after one step from `level` when every sample's magnitude is a, with a
// chosen so that the block's sum and mean are exact.
static float next_level(float level, float a)
{
    return fmaf(0.9f, level, 0.1f * a);
}

class Audio : public testing::Test {
protected:
    void SetUp() override
    {
        alsa_record_reset();
        xm_script_reset();
        conductor_reset();
        alloc_wrap = alloc_wrap_state{};
        audio_level = 0.0f;
        music_playing = true;
        block_value = 0.0f;
        table_values = nullptr;
        table_len = 0;
    }
    void TearDown() override
    {
        alloc_wrap = alloc_wrap_state{};
        audio_shutdown();
    }
    // audio_init that must succeed, then audio_start; returns what they printed on
    // standard output. The silence that start-up wrote moves to startup_written, so
    // that alsa_written holds the audio steps' blocks alone.
    std::string init_ok()
    {
        CaptureStdout();
        bool ok = audio_init();
        audio_start();
        fflush(stdout);
        std::string out = GetCapturedStdout();
        EXPECT_TRUE(ok);
        startup_written.swap(alsa_written);
        alsa_written.clear();
        return out;
    }
    std::vector<std::vector<short>> startup_written;
    void step_with(float a)
    {
        xm_answers.render = render_constant;
        block_value = a;
        audio_step();
    }
};

TEST_F(Audio, StartUpConfiguresTheDeviceThenCreatesThePlayerInItsPool)
{
    xm_answers.context_size = 4112;
    alsa_answers.avail_results = {1000, 2047, 2048};
    CaptureStderr();
    std::string out = init_ok();
    EXPECT_EQ(GetCapturedStderr(), "");

    // The device is configured, then the player is made; then the device is filled
    // with silence, which starts it, and left to play until two blocks are queued.
    const alsa_call expected[] = {
        {ALSA_OPEN, SND_PCM_STREAM_PLAYBACK, 0},
        {ALSA_HW_MALLOC, 0, 0},
        {ALSA_HW_ANY, 0, 0},
        {ALSA_SET_ACCESS, SND_PCM_ACCESS_RW_INTERLEAVED, 0},
        {ALSA_SET_FORMAT, SND_PCM_FORMAT_S16_LE, 0},
        {ALSA_SET_CHANNELS, 2, 0},
        {ALSA_SET_RATE_NEAR, 44100, 0},
        {ALSA_SET_PERIOD_NEAR, 1024, 0},
        {ALSA_SET_BUFFER_NEAR, 12288, 0},
        {ALSA_HW_PARAMS, 0, 0},
        {ALSA_HW_FREE, 0, 0},
        {ALSA_GET_PARAMS, 4096, 1024},
        {ALSA_SW_MALLOC, 0, 0},
        {ALSA_SW_CURRENT, 0, 0},
        {ALSA_SET_START_THRESHOLD, 4096, 0},
        {ALSA_SET_AVAIL_MIN, 1024, 0},
        {ALSA_SW_PARAMS, 0, 0},
        {ALSA_SW_FREE, 0, 0},
        {ALSA_PREPARE, 0, 0},
        {ALSA_WRITEI, 1024, 0},
        {ALSA_WRITEI, 1024, 0},
        {ALSA_WRITEI, 1024, 0},
        {ALSA_WRITEI, 1024, 0},
        {ALSA_AVAIL, 1000, 0},
        {ALSA_AVAIL, 2047, 0},
        {ALSA_AVAIL, 2048, 0},
    };
    ASSERT_EQ(alsa_calls.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < alsa_calls.size(); i++) {
        EXPECT_EQ(alsa_calls[i].op, expected[i].op) << "call " << i;
        EXPECT_EQ(alsa_calls[i].a, expected[i].a) << "call " << i;
        EXPECT_EQ(alsa_calls[i].b, expected[i].b) << "call " << i;
    }

    EXPECT_EQ(alloc_wrap.aligned_alignment, 16u);
    EXPECT_EQ(alloc_wrap.aligned_size, 4112u);
    EXPECT_EQ(xm_log.prescans, 1);
    EXPECT_EQ(xm_log.creates, 1);
    EXPECT_EQ(xm_log.pool, alloc_wrap.aligned_result);
    EXPECT_EQ((uintptr_t)xm_log.pool % 16, 0u);
    char line[64];
    snprintf(line, sizeof line, "XM context created: %p\n", xm_log.pool);
    EXPECT_EQ(out, line);
    EXPECT_TRUE(music_playing);
    EXPECT_EQ(audio_level, 0.0f);
    for (const std::vector<short>& block : startup_written)
        EXPECT_EQ(block, std::vector<short>(SAMPLES, 0));
}

// The stream starts once the whole buffer is queued and the writes wake with a
// period free, whatever buffer and period the device grants; start-up fills that
// buffer with silence and leaves two blocks of it queued.
TEST_F(Audio, StartUpKeepsWhatTheDeviceGrants)
{
    struct grant {
        long buffer, period;
        int silent_blocks;
        long wait_until_free;
    };
    const grant cases[] = {
        {4096, 1024, 4, 2048},
        {4410, 1102, 5, 2362},
        {8192, 2048, 8, 6144},
    };
    for (const grant& g : cases) {
        alsa_record_reset();
        xm_script_reset();
        alsa_answers.buffer_frames = g.buffer;
        alsa_answers.period_frames = g.period;
        alsa_answers.avail_results = {g.wait_until_free - 1, g.wait_until_free};
        init_ok();
        std::vector<long> thresholds;
        for (const alsa_call& c : alsa_calls)
            if (c.op == ALSA_SET_START_THRESHOLD || c.op == ALSA_SET_AVAIL_MIN)
                thresholds.push_back(c.a);
        EXPECT_EQ(thresholds, (std::vector<long>{g.buffer, g.period})) << g.buffer;
        EXPECT_EQ((int)startup_written.size(), g.silent_blocks) << g.buffer;
        EXPECT_EQ(alsa_count(ALSA_AVAIL), 2) << g.buffer;
        EXPECT_EQ(alsa_calls.back().op, ALSA_AVAIL) << g.buffer;
        audio_shutdown();
    }
}

// A device that fails while it is being started is left to the audio steps, which
// recover it like any failed write: start-up goes on and succeeds.
// Opening leaves the device prepared and silent: it is started only by audio_start,
// which the live demo calls after its first draws are done.
TEST_F(Audio, OpeningWritesNothingUntilTheDeviceIsStarted)
{
    CaptureStdout();
    ASSERT_TRUE(audio_init());
    GetCapturedStdout();
    EXPECT_EQ(alsa_count(ALSA_WRITEI), 0);
    EXPECT_EQ(alsa_count(ALSA_AVAIL), 0);
    EXPECT_EQ(alsa_calls.back().op, ALSA_PREPARE);
    audio_start();
    EXPECT_EQ(alsa_count(ALSA_WRITEI), 4);
}

TEST_F(Audio, StartUpStopsStartingADeviceThatFails)
{
    alsa_answers.write_results = {1024, -EPIPE};
    init_ok();
    EXPECT_EQ(startup_written.size(), 2u);
    EXPECT_EQ(alsa_count(ALSA_AVAIL), 0);
    EXPECT_EQ(alsa_count(ALSA_RECOVER), 0);

    alsa_record_reset();
    alsa_answers.avail_results = {100, -EPIPE, 4096};
    xm_script_reset();
    audio_shutdown();
    init_ok();
    EXPECT_EQ(alsa_count(ALSA_AVAIL), 2);
    EXPECT_EQ(alsa_calls.back().op, ALSA_AVAIL);
}

TEST_F(Audio, StartUpFailuresPrintTwoLinesOnStandardErrorAndNothingOnStandardOutput)
{
    struct failure {
        const char* what;
        int open_result;
        bool prescan_result;
        bool pool_fails;
        const char* stderr_text;
        int prescans;
    };
    const failure cases[] = {
        {"no device", -2, true, false,
         "ALSA open error: No such file or directory\nFailed to initialize audio/music\n", 0},
        {"module rejected", 0, false, false,
         "xm_prescan_module failed\nFailed to initialize audio/music\n", 1},
        {"no pool", 0, true, true,
         "Failed to allocate context buffer\nFailed to initialize audio/music\n", 1},
    };
    for (const failure& c : cases) {
        SCOPED_TRACE(c.what);
        alsa_record_reset();
        xm_script_reset();
        alsa_answers.open_result = c.open_result;
        xm_answers.prescan_result = c.prescan_result;
        alloc_wrap.fail_aligned_alloc = c.pool_fails;

        CaptureStdout();
        CaptureStderr();
        bool ok = audio_init();
        fflush(stdout);
        fflush(stderr);
        std::string err = GetCapturedStderr();
        std::string out = GetCapturedStdout();

        EXPECT_FALSE(ok);
        EXPECT_EQ(err, c.stderr_text);
        EXPECT_EQ(out, "");
        EXPECT_EQ(xm_log.prescans, c.prescans);
        EXPECT_EQ(xm_log.creates, 0);
        // Nothing made so far is released on the way out.
        EXPECT_EQ(alsa_count(ALSA_CLOSE), 0);
        EXPECT_EQ(alsa_count(ALSA_DRAIN), 0);
        // The device is configured only once it is open.
        EXPECT_EQ(alsa_count(ALSA_HW_PARAMS), c.open_result < 0 ? 0 : 1);
        // With no player there is nothing to restart.
        music_playing = false;
        restart_music();
        EXPECT_FALSE(music_playing);
        EXPECT_EQ(xm_log.seeks, 0);
        alloc_wrap.fail_aligned_alloc = false;
        audio_shutdown();
    }
}

TEST_F(Audio, StepsDoNothingWhenTheDeviceIsNotOpen)
{
    alsa_answers.open_result = -2;
    CaptureStderr();
    EXPECT_FALSE(audio_init());
    GetCapturedStderr();
    step_with(0.5f);
    EXPECT_EQ(alsa_count(ALSA_WRITEI), 0);
    EXPECT_EQ(xm_log.generates, 0);
    EXPECT_EQ(audio_level, 0.0f);
}

TEST_F(Audio, SamplesBecomeSixteenBitsClampedScaledAndTruncated)
{
    struct conversion {
        float in;
        short out;
    };
    const conversion cases[] = {
        {1.0f, 32767},        {-1.0f, -32767},     {1.0000001f, 32767}, {-1.0000001f, -32767},
        {7.5f, 32767},        {-300.0f, -32767},   {INFINITY, 32767},   {-INFINITY, -32767},
        {0.5f, 16383},        {-0.5f, -16383},     {0.25f, 8191},       {-0.25f, -8191},
        {0.0f, 0},            {-0.0f, 0},          {1e-6f, 0},          {-1e-6f, 0},
        // Either side of 1/32767 = 3.05185e-5: the step from 0 to one unit.
        {3.0518e-5f, 0},      {3.0519e-5f, 1},     {-3.0519e-5f, -1},
        {0.999f, 32734},      {-0.999f, -32734},   {0.99999994f, 32766},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    float inputs[n];
    for (size_t i = 0; i < n; i++)
        inputs[i] = cases[i].in;
    table_values = inputs;
    table_len = n;
    init_ok();
    xm_answers.render = render_table;
    audio_step();

    ASSERT_EQ(alsa_written.size(), 1u);
    ASSERT_EQ(alsa_written[0].size(), SAMPLES);
    for (size_t i = 0; i < n; i++)
        EXPECT_EQ(alsa_written[0][i], cases[i].out) << "sample " << cases[i].in;
    for (size_t i = n; i < SAMPLES; i++)
        ASSERT_EQ(alsa_written[0][i], 0) << "sample index " << i;
    EXPECT_EQ(alsa_calls.back().op, ALSA_WRITEI);
    EXPECT_EQ(alsa_calls.back().a, AUDIO_BLOCK_FRAMES);
}

TEST_F(Audio, LevelClimbsTowardAConstantLoudnessOneFusedStepPerBlock)
{
    // 0.5 and 0.75 sum exactly over a block, so each block's mean is a itself.
    for (float a : {0.5f, 0.75f}) {
        SCOPED_TRACE(a);
        audio_shutdown();
        alsa_record_reset();
        xm_script_reset();
        init_ok();
        EXPECT_EQ(audio_level, 0.0f) << "start-up begins the level at 0";
        float expected = 0.0f;
        const float fractions[] = {0.1f, 0.19f, 0.271f, 0.3439f, 0.40951f};
        for (float fraction : fractions) {
            step_with(a);
            expected = next_level(expected, a);
            EXPECT_EQ(audio_level, expected);
            EXPECT_NEAR(audio_level, fraction * a, 1e-6f * a);
        }
        for (int i = 0; i < 300; i++)
            step_with(a);
        EXPECT_NEAR(audio_level, a, 1e-5f);
    }
}

TEST_F(Audio, LevelRoundsTheNewShareFirstAndAddsTheOldShareInOneRounding)
{
    // Two steps from 0 with exact means n1/1024 and n2/1024: the second step is the
    // only one where the order of rounding shows. Find a pair where the fused result
    // differs from both other readings, so the check below can tell them apart.
    float a1 = 0, a2 = 0, fused = 0;
    bool found = false;
    for (int n1 = 1; n1 < 1024 && !found; n1++) {
        for (int n2 = 1; n2 < 1024 && !found; n2++) {
            float l1 = 0.1f * (n1 / 1024.0f);
            float m2 = n2 / 1024.0f;
            float f = fmaf(0.9f, l1, 0.1f * m2);
            float twice = 0.9f * l1 + 0.1f * m2;
            float other = fmaf(0.1f, m2, 0.9f * l1);
            if (f != twice && f != other) {
                a1 = n1 / 1024.0f;
                a2 = m2;
                fused = f;
                found = true;
            }
        }
    }
    ASSERT_TRUE(found);
    init_ok();
    step_with(a1);
    EXPECT_EQ(audio_level, 0.1f * a1);
    step_with(a2);
    EXPECT_EQ(audio_level, fused);
}

TEST_F(Audio, LevelSumsTheBlockInIndexOrderInSinglePrecision)
{
    // 1 followed by 2047 values of 2^-25: added in index order each tiny value is
    // lost against 1, so the sum stays 1; any other order or a double sum keeps them.
    static float block[SAMPLES];
    block[0] = 1.0f;
    for (size_t i = 1; i < SAMPLES; i++)
        block[i] = (i % 2) ? -0x1p-25f : 0x1p-25f;
    table_values = block;
    table_len = SAMPLES;
    init_ok();
    xm_answers.render = render_table;
    audio_step();
    EXPECT_EQ(audio_level, 0.1f * 0x1p-11f);
}

TEST_F(Audio, WhileStoppedEachStepWritesSilenceAndTheLevelAndPlayerStandStill)
{
    init_ok();
    step_with(0.5f);
    step_with(0.5f);
    float level = audio_level;
    ASSERT_GT(level, 0.0f);
    ASSERT_NE(alsa_written.back()[0], 0);
    int generated = xm_log.generates;

    music_playing = false;
    for (int i = 0; i < 3; i++)
        step_with(0.5f);
    ASSERT_EQ(alsa_written.size(), 5u);
    for (size_t b = 2; b < 5; b++) {
        ASSERT_EQ(alsa_written[b].size(), SAMPLES);
        for (short s : alsa_written[b])
            ASSERT_EQ(s, 0) << "block " << b;
    }
    EXPECT_EQ(audio_level, level);
    EXPECT_EQ(xm_log.generates, generated);
    EXPECT_FALSE(music_playing);
}

TEST_F(Audio, WithoutAScratchBlockTheStepWritesThePreviousBlockAgain)
{
    init_ok();
    step_with(0.25f);
    float level = audio_level;
    std::vector<short> previous = alsa_written.back();
    ASSERT_EQ(previous[0], 8191);

    alloc_wrap.fail_malloc = true;
    step_with(0.75f);
    alloc_wrap.fail_malloc = false;
    EXPECT_EQ(alsa_written.back(), previous);
    EXPECT_EQ(audio_level, level);
    EXPECT_EQ(xm_log.generates, 1);
    EXPECT_EQ(xm_log.block, 1);

    // The next step tries again and renders the block the failed one skipped.
    step_with(0.75f);
    EXPECT_EQ(alsa_written.back()[0], 24575);
    EXPECT_EQ(xm_log.generates, 2);
    EXPECT_EQ(audio_level, next_level(level, 0.75f));
}

TEST_F(Audio, BeforeAnyRenderAFailedScratchBlockWritesSilence)
{
    // pcm_block lives for the whole process; ctest runs each test in a process of
    // its own, where this is the first block ever written.
    if (alsa_process_writes != 0)
        GTEST_SKIP() << "an earlier test in this process has written a block";
    init_ok();
    alloc_wrap.fail_malloc = true;
    step_with(0.5f);
    alloc_wrap.fail_malloc = false;
    ASSERT_EQ(alsa_written.size(), 1u);
    EXPECT_EQ(alsa_written[0], std::vector<short>(SAMPLES, 0));
    EXPECT_EQ(audio_level, 0.0f);
    EXPECT_EQ(xm_log.generates, 0);
}

// A failed write is recovered once and its block is lost; the recovered stream is
// started again on a buffer of silence, as at start-up, and the next step, once the
// device has played that down to two blocks, writes the next block.
TEST_F(Audio, AFailedWriteIsRecoveredOnceAndNotRepeated)
{
    init_ok();
    alsa_answers.write_results = {-EPIPE};
    alsa_answers.avail_results = {2047, 2048};
    size_t before = alsa_calls.size();
    step_with(0.5f);
    std::vector<alsa_call> calls(alsa_calls.begin() + before, alsa_calls.end());
    ASSERT_EQ(calls.size(), 2u + 4u);
    EXPECT_EQ(calls[0].op, ALSA_WRITEI);
    EXPECT_EQ(calls[1].op, ALSA_RECOVER);
    EXPECT_EQ(calls[1].a, -EPIPE);
    EXPECT_EQ(calls[1].b, 0);
    for (size_t i = 2; i < calls.size(); i++)
        EXPECT_EQ(calls[i].op, ALSA_WRITEI) << i;
    for (size_t b = 1; b < alsa_written.size(); b++)
        EXPECT_EQ(alsa_written[b], std::vector<short>(SAMPLES, 0)) << b;
    // Still playing its silence down: the step writes nothing and the block is lost.
    size_t silent = alsa_written.size();
    step_with(0.25f);
    EXPECT_EQ(alsa_written.size(), silent);
    EXPECT_EQ(alsa_count(ALSA_RECOVER), 1);
    step_with(0.75f);
    ASSERT_EQ(alsa_written.size(), silent + 1);
    EXPECT_EQ(alsa_written.back()[0], 24575) << "the next block, not a lost one again";
    EXPECT_EQ(xm_log.generates, 3);
    EXPECT_EQ(alsa_count(ALSA_RECOVER), 1);
}

TEST_F(Audio, RestartRewindsThePlayerAndSetsTheFlagButLeavesTheLevel)
{
    music_playing = false;
    restart_music();
    EXPECT_FALSE(music_playing);
    EXPECT_EQ(xm_log.seeks, 0);

    init_ok();
    step_with(0.5f);
    float level = audio_level;
    music_playing = false;
    restart_music();
    EXPECT_TRUE(music_playing);
    EXPECT_EQ(xm_log.seeks, 1);
    EXPECT_EQ(xm_log.block, 0);
    EXPECT_EQ(audio_level, level);
}

TEST_F(Audio, TheBlocksPlayedAreTheRendersSinceTheLastRestart)
{
    init_ok();
    restart_music();
    step_with(0.5f);
    step_with(0.5f);
    EXPECT_EQ(conductor_song_blocks(), 2);
    alloc_wrap.fail_malloc = true;
    step_with(0.5f);
    alloc_wrap.fail_malloc = false;
    music_playing = false;
    step_with(0.5f);
    EXPECT_EQ(conductor_song_blocks(), 2) << "a failed render and silence play no song";
    restart_music();
    EXPECT_EQ(conductor_song_blocks(), 0);
    step_with(0.5f);
    EXPECT_EQ(conductor_song_blocks(), 1);
    audio_shutdown();
    EXPECT_EQ(conductor_song_blocks(), 0);
}

TEST_F(Audio, ReleasingTwiceEndsThePlayerOnceAndLeavesNothingToRestart)
{
    init_ok();
    void* pool = xm_log.pool;
    free_music();
    EXPECT_EQ(xm_log.releases, 1);
    EXPECT_EQ(xm_log.released, pool);
    free_music();
    EXPECT_EQ(xm_log.releases, 1);
    music_playing = false;
    restart_music();
    EXPECT_FALSE(music_playing);
    EXPECT_EQ(xm_log.seeks, 0);
}

TEST_F(Audio, ShutdownReleasesThePlayerThenDrainsAndClosesTheDevice)
{
    init_ok();
    step_with(0.5f);
    size_t before = alsa_calls.size();
    audio_shutdown();
    EXPECT_EQ(xm_log.releases, 1);
    ASSERT_EQ(alsa_calls.size(), before + 2);
    EXPECT_EQ(alsa_calls[before].op, ALSA_DRAIN);
    EXPECT_EQ(alsa_calls[before + 1].op, ALSA_CLOSE);
    // Closed: later steps and a second shutdown touch nothing.
    step_with(0.5f);
    audio_shutdown();
    EXPECT_EQ(alsa_calls.size(), before + 2);
    EXPECT_EQ(xm_log.releases, 1);
}

static timespec instant(long long ns)
{
    return timespec{(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
}

// Whether the pass now counts from `ns`: its t = 0 is that instant.
static bool counts_from(long long ns)
{
    return conductor_elapsed(instant(ns)) == 0.0f;
}

// On the conductor's clock, after the step that writes the song's first block, the
// device's delay says when that block is heard: what is queued ahead of it, the block
// itself left out, and the pass counts from there. No report, or one beyond a second,
// leaves the clock where it was; the next step does not ask again.
TEST_F(Audio, TheSongsFirstBlockIsHeardWhenTheDeviceSays)
{
    struct report {
        const char* what;
        int result;
        long frames;
        bool known;
        long ahead_frames;
    };
    const report cases[] = {
        {"two blocks queued ahead", 0, 3072, true, 2048},
        {"nothing ahead", 0, 1024, true, 0},
        {"less than the block itself", 0, 500, true, 0},
        {"a second ahead at most", 0, 44100, true, 44100 - 1024},
        {"more than a second", 0, 44101, false, 0},
        {"far beyond", 0, 441000000, false, 0},
        {"a negative delay", 0, -5, false, 0},
        {"no report", -EIO, 0, false, 0},
        {"a device in an underrun", -EPIPE, 0, false, 0},
    };
    for (const report& c : cases) {
        SCOPED_TRACE(c.what);
        alsa_record_reset();
        xm_script_reset();
        init_ok();
        clock_scripted = true;
        clock_ns = 1000 * 1000000000LL;
        long long started = clock_ns - 5000000000LL;
        conductor_start_clock(instant(started));
        alsa_answers.delay_result = c.result;
        alsa_answers.delay_frames = c.frames;
        restart_music();
        step_with(0.25f);
        long long ahead = (long long)c.ahead_frames * 1000000000LL / 44100;
        EXPECT_TRUE(counts_from(c.known ? clock_ns + ahead : started));
        // Told once: a later step with the same report moves nothing.
        clock_ns += 20000000;
        step_with(0.25f);
        EXPECT_TRUE(counts_from(c.known ? clock_ns - 20000000 + ahead : started));
        EXPECT_EQ(alsa_count(ALSA_RECOVER), 0);
        audio_shutdown();
    }
}

// The report belongs to the block that begins the song: a step without a render
// writes the previous block again and waits for the next, a step whose write failed
// tells nothing, silent steps tell nothing, and every restart asks again.
TEST_F(Audio, OnlyTheWrittenFirstBlockOfEachRestartIsReported)
{
    init_ok();
    clock_scripted = true;
    clock_ns = 1000 * 1000000000LL;
    long long started = clock_ns;
    conductor_start_clock(instant(started));
    // Two blocks queued ahead of the first block when it is written.
    const long long ahead = 2048LL * 1000000000LL / 44100;
    alsa_answers.delay_frames = 3072;
    step_with(0.25f);
    EXPECT_TRUE(counts_from(started)) << "no restart, no report";

    clock_ns += 1000000000LL;
    restart_music();
    alloc_wrap.fail_malloc = true;
    audio_step();
    alloc_wrap.fail_malloc = false;
    EXPECT_TRUE(counts_from(started)) << "no render, no report";
    clock_ns += 1000000000LL;
    step_with(0.25f);
    long long heard = clock_ns + ahead;
    EXPECT_TRUE(counts_from(heard));

    clock_ns += 1000000000LL;
    restart_music();
    alsa_answers.write_results = {-EPIPE};
    step_with(0.25f);
    EXPECT_TRUE(counts_from(heard)) << "a failed write tells nothing";
    clock_ns += 1000000000LL;
    step_with(0.25f);
    EXPECT_TRUE(counts_from(heard)) << "nor the block after it";

    music_playing = false;
    clock_ns += 1000000000LL;
    audio_step();
    EXPECT_TRUE(counts_from(heard)) << "nor silence";
    clock_ns += 1000000000LL;
    restart_music();
    step_with(0.25f);
    EXPECT_TRUE(counts_from(clock_ns + ahead));
}

// The live loop's steps on a device of the double's own (twelve blocks of buffer,
// playing on a clock of the test's own), with the song's clock given as the demo
// gives it. Each block carries its place in the song, in frames, in its first two
// samples: whole blocks, and frames beyond them.
static const long long NS = 1000000000LL;
static const long QUEUE_FRAMES = 12 * 1024;

static void render_place(float* out, size_t frames, long)
{
    for (size_t i = 0; i < 2 * frames; i++)
        out[i] = 0.0f;
    out[0] = ((float)(xm_log.frame / 1024) + 0.5f) / 32767.0f;
    out[1] = ((float)(xm_log.frame % 1024) + 0.5f) / 32767.0f;
}

class InStep : public Audio {
protected:
    long long song_zero_ns = 0;
    void SetUp() override
    {
        Audio::SetUp();
        alsa_answers.buffer_frames = QUEUE_FRAMES;
        init_ok();
        xm_answers.render = render_place;
        clock_scripted = true;
        clock_ns = 1000 * NS;
        alsa_answers.simulate = true;
        // As audio_start leaves it: playing, two blocks of silence queued.
        alsa_device_reset(2048, true);
        alsa_written.clear();
        conductor_start_clock(instant(clock_ns));
        restart_music();
        frame(0);
        // The pass counts from when the device says the first block is heard.
        ASSERT_EQ(alsa_device_writes.size(), 1u);
        const alsa_device_write& first = alsa_device_writes[0];
        song_zero_ns = first.at_ns + (long long)first.queued_before * NS / 44100;
        ASSERT_TRUE(counts_from(song_zero_ns));
    }
    // One frame that draws for draw_ns, then its audio step; the blocks it handed over.
    int frame(long long draw_ns)
    {
        clock_ns += draw_ns;
        size_t before = alsa_written.size();
        audio_step();
        return (int)(alsa_written.size() - before);
    }
    // Frames that draw for draw_ns until `seconds` have passed; the most blocks any
    // of them wrote after the first `settle` frames.
    int frames_for(double seconds, long long draw_ns, int settle = 0)
    {
        long long end = clock_ns + (long long)(seconds * NS);
        int most = 0;
        for (int n = 0; clock_ns < end; n++) {
            int wrote = frame(draw_ns);
            if (n >= settle && wrote > most)
                most = wrote;
        }
        return most;
    }
    // Every block the device took is heard within a millisecond of its place in the
    // song, and the song's blocks come in order, each once.
    void expect_in_step()
    {
        long last = -1;
        for (const alsa_device_write& w : alsa_device_writes) {
            long place = 1024L * w.first_samples[0] + w.first_samples[1];
            if (place == 0 && last >= 0)
                continue;  // silence that starts the device again
            long long heard = w.at_ns + (long long)w.queued_before * NS / 44100;
            long long due = song_zero_ns + (long long)place * NS / 44100;
            ASSERT_NEAR((double)(heard - due), 0.0, 1e6) << "frame " << place << " of the song";
            ASSERT_GT(place, last);
            last = place;
        }
    }
};

TEST_F(InStep, FramesThatKeepUpWriteOneBlockEach)
{
    EXPECT_EQ(frames_for(2.0, 15000000, 3), 1);
    EXPECT_EQ(alsa_count(ALSA_RECOVER), 0);
    EXPECT_EQ(xm_log.generates, (int)alsa_written.size()) << "nothing skipped";
    expect_in_step();
}

// After a slow frame the device is filled again: the blocks it has room for follow
// the frame's own, so it never runs dry while the pictures lag.
TEST_F(InStep, ASlowFrameIsFollowedByTheBlocksTheDeviceHasRoomFor)
{
    frames_for(1.0, 15000000);
    for (long long slow : {60000000LL, 120000000LL, 250000000LL}) {
        SCOPED_TRACE(slow);
        int wrote = frame(slow);
        EXPECT_GE(wrote, (int)(slow * 44100 / NS / 1024));
        EXPECT_LT(QUEUE_FRAMES - alsa_device_queued(), 1024) << "the device is full again";
        EXPECT_EQ(frames_for(0.5, 15000000, 2), 1);
    }
    EXPECT_EQ(alsa_count(ALSA_RECOVER), 0);
    EXPECT_EQ(xm_log.generates, (int)alsa_written.size()) << "nothing skipped";
    expect_in_step();
}

// A stall longer than the queue runs the device dry: the song jumps to where the clock
// is, rendering and dropping what was not heard, and is never heard late; also where
// the device says so only by what it then has queued, as the sound servers do.
TEST_F(InStep, AfterAStallTheSongJumpsToTheClock)
{
    for (bool reported : {true, false}) {
        SCOPED_TRACE(reported ? "the write fails" : "no write fails");
        TearDown();
        SetUp();
        alsa_answers.reports_xrun = reported;
        frames_for(1.0, 15000000);
        int written = (int)alsa_written.size();
        frame(3 * NS);
        EXPECT_EQ(alsa_count(ALSA_RECOVER), reported ? 1 : 0);
        if (reported) {
            // The recovered stream is started again on a buffer of silence, and takes
            // no song until the device has played it down to two blocks.
            EXPECT_EQ((int)alsa_written.size() - written, 1 + 12);
            EXPECT_EQ(frames_for(0.2, 15000000), 0);
        } else {
            // The skipped stretch (what the stall and the queue's 279 ms left
            // unheard), then a full queue.
            int dropped = xm_log.generates - (int)alsa_written.size();
            long long unheard_ns = 3 * NS - QUEUE_FRAMES * NS / 44100;
            EXPECT_NEAR(dropped, (double)unheard_ns * 44100 / NS / 1024, 2.0);
            EXPECT_EQ((int)alsa_written.size() - written, 12);
        }
        EXPECT_EQ(frames_for(1.0, 15000000, 4), 1);
        expect_in_step();
    }
}

// A recovery that fails means the device is gone: it is closed, looked for once a
// second without waiting, and once it opens the song goes on at the clock's time.
TEST_F(InStep, ALostDeviceIsOpenedAgainOnceASecondAndTheSongGoesOnInStep)
{
    frames_for(1.0, 15000000);
    alsa_answers.recover_results = {-EIO};
    alsa_answers.open_results = {-ECONNREFUSED, -ECONNREFUSED, 0};
    CaptureStderr();
    frame(500000000);
    EXPECT_EQ(alsa_count(ALSA_CLOSE), 1);
    size_t lost_at = alsa_calls.size();
    int written = (int)alsa_written.size();
    // Frames go on at the picture's pace, without a device to wait for.
    long long before = clock_ns;
    // The tries come in the first of them and every tenth; the third opens the device
    // and starts it on a buffer of silence; once that has played down to two blocks
    // the song goes on.
    for (int n = 0; n < 25; n++) {
        int wrote = frame(100000000);
        if (n < 20) {
            EXPECT_EQ(wrote, 0) << n;
        } else if (n == 20) {
            EXPECT_EQ(wrote, 12) << n;
        } else if (n > 22) {
            EXPECT_GE(wrote, 4) << n;
        }
    }
    ASSERT_EQ(clock_ns - before, 2500000000LL);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err, "sound device lost: scripted error; retrying\nsound device open again\n");
    std::vector<alsa_call> opens;
    for (size_t i = lost_at; i < alsa_calls.size(); i++)
        if (alsa_calls[i].op == ALSA_OPEN || alsa_calls[i].op == ALSA_NONBLOCK)
            opens.push_back(alsa_calls[i]);
    ASSERT_EQ(opens.size(), 4u) << "three tries a second apart, the last one opens";
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(opens[i].b, SND_PCM_NONBLOCK) << i;
    EXPECT_EQ(opens[3].op, ALSA_NONBLOCK);
    EXPECT_EQ(opens[3].a, 0) << "the writes block again";
    EXPECT_GT((int)alsa_written.size(), written);
    EXPECT_EQ(frames_for(1.0, 15000000, 2), 1);
    expect_in_step();
}

// A sound server just started may put off playing a new stream for seconds (a
// PulseAudio null sink: 2 s), and meanwhile the frames, with no write to wait for, run
// quicker than the sound: the song comes back at the picture's time all the same,
// not ahead by what those frames gained.
TEST_F(InStep, ADeviceOpenedAgainThatStartsLateComesBackInStep)
{
    frames_for(1.0, 15000000);
    alsa_answers.recover_results = {-EIO};
    alsa_answers.open_results = {0};
    alsa_answers.start_late_ns = 2 * NS;
    CaptureStderr();
    frame(500000000);
    frames_for(2.5, 15000000);
    EXPECT_EQ(GetCapturedStderr(), "sound device lost: scripted error; retrying\nsound device open again\n");
    EXPECT_EQ(alsa_count(ALSA_RECOVER), 1) << "the stream opened again never ran dry";
    EXPECT_EQ(frames_for(1.0, 15000000, 2), 1);
    expect_in_step();
}

// A device that never blocks and queues nothing (a file, the null device) is written
// at the clock's rate, whether the frames are quicker or slower than the sound.
TEST_F(Audio, ADeviceThatNeverBlocksGetsTheSongAtTheClocksRate)
{
    for (long long draw : {10000000LL, 100000000LL}) {
        SCOPED_TRACE(draw);
        audio_shutdown();
        alsa_record_reset();
        xm_script_reset();
        alsa_answers.buffer_frames = QUEUE_FRAMES;
        alsa_answers.delay_frames = 0;
        init_ok();
        clock_scripted = true;
        clock_ns = 1000 * NS;
        conductor_start_clock(instant(clock_ns));
        restart_music();
        for (long long end = clock_ns + 2 * NS; clock_ns < end; clock_ns += draw)
            audio_step();
        // The last frame came one frame before the 2 s were up.
        double blocks = (2.0 - (double)draw / NS) * 44100 / 1024;
        EXPECT_GE((double)alsa_written.size(), blocks);
        EXPECT_LE((double)alsa_written.size(), blocks + 12 + 2);
        EXPECT_EQ(xm_log.generates, (int)alsa_written.size()) << "nothing skipped";
    }
}

// The level a frame draws with is the one after the block the device is playing, not
// after the block just written, which the queue holds back by up to 279 ms.
static float loudness_of(long block)
{
    return 0.125f * (float)(1 + block % 5);
}

static void render_loudness(float* out, size_t frames, long block)
{
    for (size_t i = 0; i < 2 * frames; i++)
        out[i] = (i % 2) ? -loudness_of(block) : loudness_of(block);
}

TEST_F(InStep, TheLevelDrawnIsTheOneOfTheBlockHeard)
{
    xm_answers.render = render_loudness;
    frames_for(1.0, 15000000);
    std::vector<float> after;  // the level after each block rendered
    float level = 0.0f;
    for (long b = 0; b < xm_log.block + 200; b++) {
        level = next_level(level, b == 0 ? 0.0f : loudness_of(b));
        after.push_back(level);
    }
    int checked = 0;
    for (int n = 0; n < 100; n++) {
        frame(15000000);
        long queued = alsa_device_queued();
        long back = (queued + 1023) / 1024;
        long heard = xm_log.block - back;
        ASSERT_GE(back, 11) << "a full queue holds the written block back";
        EXPECT_EQ(audio_level, after[heard]) << n;
        EXPECT_NE(audio_level, after[xm_log.block - 1]) << n;
        checked++;
    }
    EXPECT_EQ(checked, 100);
}
