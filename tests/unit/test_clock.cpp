#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "audio.h"
#include "audio_fake.h"
#include "demo.h"
#include "gl_record.h"
#include "overlay.h"
#include "overlay_fake.h"
#include "scenes.h"
#include "timeline.h"

TEST(clock, elapsed_time_sums_the_two_differences_in_single_precision)
{
    struct elapsed_case {
        timespec start, now;
        float expected;
    };
    const elapsed_case cases[] = {
        {{100, 0}, {100, 0}, 0.0f},
        {{100, 0}, {100, 16000000}, (float)16000000 / 1e9f},
        // A borrow across the second: the nanosecond difference is negative.
        {{10, 900000000}, {12, 100000000}, (float)-800000000 / 1e9f + 2.0f},
        {{5, 0}, {82, 0}, 77.0f},
        // After a day the float's resolution is 1/128 s.
        {{0, 0}, {86400, 500000000}, 86400.5f},
        {{0, 0}, {86400, 3000000}, 86400.0f},
    };
    for (const elapsed_case& c : cases)
        EXPECT_EQ(elapsed_seconds(c.start, c.now), c.expected) << c.now.tv_sec << "." << c.now.tv_nsec;
}

TEST(clock, wraps_at_77_seconds)
{
    struct wrap_case {
        float elapsed, t;
        long pass;
    };
    const wrap_case cases[] = {
        {0.0f, 0.0f, 0},
        {76.5f, 76.5f, 0},
        {77.0f, 77.0f, 0},  // exactly 77 still ends the first pass
        {77.5f, 0.5f, 1},
        {153.75f, 76.75f, 1},
        {154.0f, 0.0f, 2},
        {231.25f, 0.25f, 3},
        {nextafterf(154.0f, 0.0f), fmodf(nextafterf(154.0f, 0.0f), 77.0f), 1},
        {nextafterf(77.0f, 100.0f), fmodf(nextafterf(77.0f, 100.0f), 77.0f), 1},
    };
    for (const wrap_case& c : cases) {
        demo_time d = wrap_demo_time(c.elapsed);
        EXPECT_EQ(d.t, c.t) << c.elapsed;
        EXPECT_EQ(d.pass, c.pass) << c.elapsed;
    }
    // The pass always agrees with t, also just below a multiple of 77 where
    // elapsed / 77 rounds up to the next whole number.
    for (float e = 77.0f; e < 20000.0f; e = nextafterf(e * 1.0001f, 1e9f)) {
        for (float x : {e, nextafterf(77.0f * roundf(e / 77.0f), 0.0f)}) {
            demo_time d = wrap_demo_time(x);
            if (x > 77.0f) {
                ASSERT_EQ(d.t + 77.0f * (float)d.pass, x) << x;
            }
        }
    }
}

// One frame's clock work at a given elapsed time, as the frame loop would see it.
struct frame_case {
    float elapsed;
    float t;
    bool playing_after;
    int restarts_after;
};

TEST(clock, music_stops_at_each_pass_and_restarts_only_near_its_start)
{
    audio_fake_reset();
    const frame_case frames[] = {
        {0.016f, 0.016f, true, 0},
        {76.99f, 76.99f, true, 0},
        {77.0f, 77.0f, true, 0},           // still the first pass
        {77.02f, fmodf(77.02f, 77.0f), true, 1},  // first frame of pass 2: stop, then restart
        {77.04f, fmodf(77.04f, 77.0f), true, 1},  // later frames of the pass leave it alone
        {120.0f, 43.0f, true, 1},
        {154.0f, 0.0f, true, 2},           // exactly on the multiple: a new pass at t = 0
        {231.06f, fmodf(231.06f, 77.0f), false, 2},  // came too late: the pass stays silent
        {231.08f, fmodf(231.08f, 77.0f), false, 2},
        {300.0f, fmodf(300.0f, 77.0f), false, 2},
        {308.01f, fmodf(308.01f, 77.0f), true, 3},   // and the next pass starts it again
    };
    for (const frame_case& f : frames) {
        float t = advance_clock_and_restart_song(f.elapsed);
        EXPECT_EQ(t, f.t) << f.elapsed;
        EXPECT_EQ(music_playing, f.playing_after) << f.elapsed;
        EXPECT_EQ(audio_fake.restarts, f.restarts_after) << f.elapsed;
    }
}

static timespec at(long s, long ns)
{
    return timespec{s, ns};
}

// Each pass counts its demo time from the moment the device says the song's first
// block of that pass is heard; until then its pictures hold at t = 0, and the music
// rule neither stops nor restarts anything again.
TEST(clock, each_pass_counts_from_when_its_first_block_is_heard)
{
    audio_fake_reset();
    start_demo_clock(at(100, 0));
    EXPECT_EQ(demo_elapsed(at(100, 500000000)), 0.5f);

    // The first frame writes the first block, heard 45 ms later.
    audio_fake.heard_known = true;
    audio_fake.heard_at = at(100, 45000000);
    demo_frame(demo_elapsed(at(100, 1000000)));
    EXPECT_EQ(demo_elapsed(at(100, 45000000)), 0.0f);
    EXPECT_EQ(demo_elapsed(at(101, 45000000)), 1.0f);
    EXPECT_EQ(advance_clock_and_restart_song(demo_elapsed(at(100, 30000000))), 0.0f);

    // The second pass's first frame restarts the song; it is heard 80 ms after that
    // pass began, and the pass is counted from there.
    audio_fake.heard_known = true;
    audio_fake.heard_at = at(177, 125000000);
    demo_frame(demo_elapsed(at(177, 45000000 + 10000000)));
    EXPECT_EQ(audio_fake.restarts, 1);
    EXPECT_EQ(demo_clock, fmodf(77.01f, 77.0f));
    // Held: the pass has begun, its first block is still on its way.
    EXPECT_EQ(advance_clock_and_restart_song(demo_elapsed(at(177, 100000000))), 0.0f);
    EXPECT_TRUE(music_playing);
    EXPECT_EQ(advance_clock_and_restart_song(demo_elapsed(at(177, 125000000))), 0.0f);
    float t = advance_clock_and_restart_song(demo_elapsed(at(178, 125000000)));
    EXPECT_EQ(t, fmodf(demo_elapsed(at(178, 125000000)), 77.0f));
    EXPECT_NEAR(t, 1.0f, 1e-4f);
    EXPECT_EQ(audio_fake.restarts, 1);
    EXPECT_TRUE(music_playing);
}

// Where the device queues blocks ahead, the song that has played a whole pass of
// sound (3317 blocks) starts the next one on its next block, in the pass's last
// moments: that block is the one heard as the next pass begins. Only there, only on
// that block and only while it plays; the pass's first frame then leaves it alone.
struct early_case {
    const char* what;
    float elapsed;
    long blocks_played;
    bool playing_before;
    int restarts_after;
};

TEST(clock, a_song_that_keeps_up_starts_the_next_pass_on_the_block_heard_as_it_begins)
{
    // In order on one clock: each refusal in the first pass before its start, then
    // the start itself and the next pass's. The block counts are written out on
    // purpose rather than taken from PASS_BLOCKS: this is the check that it is 3317.
    const early_case cases[] = {
        {"one block sooner", 76.93f, 3316, true, 0},
        {"a song far ahead of the pictures", 70.0f, 3317, true, 0},
        {"a song ahead by a block", 76.95f, 3318, true, 0},
        {"a song that has stopped", 76.95f, 3317, false, 0},
        {"the block heard as the pass begins", 76.95f, 3317, true, 1},
        {"the same pass once more", 76.97f, 3317, true, 0},
        {"the next pass", 153.95f, 3317, true, 1},
    };
    for (const early_case& c : cases) {
        audio_fake_reset();
        music_playing = c.playing_before;
        audio_fake.blocks_played = c.blocks_played;
        EXPECT_EQ(advance_clock_and_restart_song(c.elapsed), fmodf(c.elapsed, 77.0f)) << c.what;
        EXPECT_EQ(audio_fake.restarts, c.restarts_after) << c.what;
    }
}

TEST(clock, after_an_early_start_the_pass_counts_from_its_first_block_without_a_hold)
{
    audio_fake_reset();
    start_demo_clock(at(100, 0));
    // Block 3317 is written 70 ms before the pass ends and heard 21 ms after it.
    audio_fake.blocks_played = 3317;
    audio_fake.heard_known = true;
    audio_fake.heard_at = at(177, 20900000);
    demo_frame(demo_elapsed(at(176, 930000000)));
    EXPECT_EQ(audio_fake.restarts, 1);
    EXPECT_NEAR(demo_clock, 76.93f, 1e-4f);
    EXPECT_EQ(demo_elapsed(at(177, 20900000)), 77.0f);
    // The closing title runs on to its end, then the second pass begins, with the
    // song already playing: no stop, no second start.
    audio_fake.blocks_played = 3;
    EXPECT_NEAR(advance_clock_and_restart_song(demo_elapsed(at(177, 0))), 76.979f, 1e-3f);
    float t = advance_clock_and_restart_song(demo_elapsed(at(177, 40900000)));
    EXPECT_NEAR(t, 0.02f, 1e-3f);
    EXPECT_TRUE(music_playing);
    EXPECT_EQ(audio_fake.restarts, 1);
    audio_fake.heard_known = false;
    demo_frame(demo_elapsed(at(178, 0)));
    EXPECT_EQ(audio_fake.restarts, 1);
    EXPECT_TRUE(audio_fake.playing_at_step);
}

// Without a report (the device said nothing, or nothing believable) the clock stays
// where it was started and the passes follow it 77 s apart.
TEST(clock, without_a_report_the_clock_keeps_its_start)
{
    audio_fake_reset();
    start_demo_clock(at(50, 0));
    demo_frame(demo_elapsed(at(50, 2000000)));
    EXPECT_EQ(demo_elapsed(at(51, 0)), 1.0f);
    demo_frame(demo_elapsed(at(127, 10000000)));
    EXPECT_EQ(audio_fake.restarts, 1);
    EXPECT_EQ(demo_elapsed(at(128, 0)), 78.0f);
    EXPECT_NEAR(advance_clock_and_restart_song(demo_elapsed(at(127, 20000000))), 0.02f, 1e-5f);
}

// The warm-up draws two whole frames at t = 0 and waits for them, steps no audio,
// and leaves blending as a fresh context has it.
TEST(frame, warm_up_draws_two_frames_at_zero_and_sets_blending_back)
{
    audio_fake_reset();
    gl_record_reset();
    overlay_program = 7;
    overlay_fake = overlay_fake_log{};
    draw_demo_frame(0.0f);
    int one_frame = gl_call_count;
    std::vector<gl_call> frame(gl_calls, gl_calls + one_frame);
    gl_record_clear();

    warm_up_frames();
    EXPECT_EQ(audio_fake.steps, 0);
    EXPECT_EQ(overlay_fake.draws, 3);
    EXPECT_EQ(overlay_fake.last_t, 0.0f);
    ASSERT_EQ(gl_call_count, 2 * one_frame + 3);
    for (int i = 0; i < 2 * one_frame; i++) {
        EXPECT_EQ(gl_calls[i].op, frame[i % one_frame].op) << i;
        EXPECT_EQ(gl_calls[i].e, frame[i % one_frame].e) << i;
    }
    const gl_call* end = gl_calls + 2 * one_frame;
    EXPECT_EQ(end[0].op, OP_FINISH);
    EXPECT_EQ(end[1].op, OP_DISABLE);
    EXPECT_EQ(end[1].e, (GLenum)GL_BLEND);
    EXPECT_EQ(end[2].op, OP_BLEND_FUNC);
    EXPECT_EQ(end[2].e, (GLenum)GL_ONE);
    EXPECT_EQ(end[2].a[0], (double)GL_ZERO);
    overlay_program = 0;
}

TEST(frame, audio_first_then_clear_view_scenes_blend_overlay)
{
    audio_fake_reset();
    gl_record_reset();
    overlay_program = 0;
    demo_frame(14.5f);  // a gap of the timeline: no scene draws
    EXPECT_EQ(audio_fake.steps, 1);
    EXPECT_EQ(audio_fake.gl_calls_at_step, 0);
    EXPECT_EQ(demo_clock, 14.5f);

    const gl_op expected[] = {OP_CLEAR_COLOR, OP_CLEAR, OP_LOAD_IDENTITY, OP_LOOK_AT, OP_ENABLE, OP_BLEND_FUNC};
    ASSERT_EQ(gl_call_count, 6);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(gl_calls[i].op, expected[i]) << i;
    const gl_call* c = gl_calls;
    EXPECT_EQ(c[0].a[0], 0.0); EXPECT_EQ(c[0].a[1], 0.0); EXPECT_EQ(c[0].a[2], 0.0); EXPECT_EQ(c[0].a[3], 1.0);
    EXPECT_EQ(c[1].e, (GLenum)(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT));
    const double look[9] = {0, 0, 0, 0, 0, -1, 0, 1, 0};
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(c[3].a[i], look[i]);
    EXPECT_EQ(c[4].e, (GLenum)GL_BLEND);
    EXPECT_EQ(c[5].e, (GLenum)GL_SRC_ALPHA);
    EXPECT_EQ(c[5].a[0], (double)GL_ONE_MINUS_SRC_ALPHA);
    EXPECT_EQ(overlay_fake.draws, 0);

    // With a program the overlay comes last, after blending, with the frame's t.
    overlay_program = 7;
    gl_record_clear();
    demo_frame(20.25f);
    EXPECT_EQ(overlay_fake.draws, 1);
    EXPECT_EQ(overlay_fake.last_t, 20.25f);
    EXPECT_EQ(overlay_fake.gl_calls_at_draw, gl_call_count);
    overlay_program = 0;
}

TEST(frame, gl_state_every_scene_relies_on)
{
    gl_record_reset();
    init_gl_state();
    const gl_op expected[] = {OP_VIEWPORT, OP_MATRIX_MODE, OP_LOAD_IDENTITY, OP_PERSPECTIVE,
                              OP_MATRIX_MODE, OP_LOAD_IDENTITY, OP_ENABLE};
    ASSERT_EQ(gl_call_count, 7);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(gl_calls[i].op, expected[i]) << i;
    const gl_call* c = gl_calls;
    EXPECT_EQ(c[0].a[2], 1920.0); EXPECT_EQ(c[0].a[3], 1080.0);
    EXPECT_EQ(c[1].e, (GLenum)GL_PROJECTION);
    EXPECT_EQ(c[3].a[0], 60.0);
    EXPECT_EQ(c[3].a[1], 1.7777777910232544);  // 16/9 rounded to float, then widened
    EXPECT_EQ(c[3].a[2], 0.1);
    EXPECT_EQ(c[3].a[3], 1000.0);
    EXPECT_EQ(c[4].e, (GLenum)GL_MODELVIEW);
    EXPECT_EQ(c[6].e, (GLenum)GL_DEPTH_TEST);
}

TEST(timeline, nine_scenes_in_drawing_order)
{
    ASSERT_EQ(scene_count(), 0);
    register_timeline();
    // The timeline's windows written out again on purpose: this is the check that the
    // one table they are written in, timeline_windows.h, holds the right times.
    const scene_entry expected[] = {
        {scene_title, 0, 6},           {scene_pillars, 6, 14},        {scene_tunnel, 15, 25},
        {scene_ribbons_across, 26, 32}, {scene_ribbons_rising, 32, 38.5f}, {scene_star_rush, 38.5f, 45},
        {scene_star_drift, 45, 50},    {scene_line_wave, 51, 58},     {scene_dot_title, 58, 77},
    };
    ASSERT_EQ(scene_count(), 9);
    for (int i = 0; i < 9; i++) {
        EXPECT_EQ(scene_at(i).draw, expected[i].draw) << i;
        EXPECT_EQ(scene_at(i).start, expected[i].start) << i;
        EXPECT_EQ(scene_at(i).end, expected[i].end) << i;
    }
}
