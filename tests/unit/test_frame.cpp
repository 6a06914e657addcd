// The frame: the conductor's answer carried out, the audio step, then the drawing in
// its order; the warm-up frames; the GL state; the timeline's scenes.
#include <gtest/gtest.h>

#include <vector>

#include "audio.h"
#include "audio_fake.h"
#include "demo.h"
#include "gl_record.h"
#include "overlay.h"
#include "overlay_fake.h"
#include "scenes.h"
#include "timeline.h"

// The frame carries out the conductor's music rule around its audio step: the first
// frame of a later pass clears music_playing before the step and, near the pass's
// start, restarts the song; the step sees the song playing.
TEST(frame, the_frame_stops_and_restarts_the_song_as_the_conductor_says)
{
    audio_fake_reset();
    gl_record_reset();
    overlay_program = 0;
    struct frame_case {
        float elapsed;
        bool playing_at_step;
        int restarts;
    };
    const frame_case frames[] = {
        {0.016f, true, 0},
        {77.02f, true, 1},
        {100.0f, true, 1},
        {154.07f, false, 1},  // too late for the restart: the pass is silent
        {160.0f, false, 1},
    };
    for (const frame_case& f : frames) {
        demo_frame(f.elapsed);
        EXPECT_EQ(demo_clock, wrap_demo_time(f.elapsed).t) << f.elapsed;
        EXPECT_EQ(audio_fake.playing_at_step, f.playing_at_step) << f.elapsed;
        EXPECT_EQ(audio_fake.restarts, f.restarts) << f.elapsed;
    }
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
    // The timeline's spans written out again on purpose: this is the check that the
    // one table they are written in, timeline_spans.h, holds the right times.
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
