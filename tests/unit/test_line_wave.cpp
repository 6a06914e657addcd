#include <gtest/gtest.h>
#include <math.h>

#include "gl_record.h"
#include "scenes.h"

static const float START = 51.0f;
static const float END = 58.0f;
static const int STROKES = 601;

// A fused multiply-add rounded once: the float product is exact in double, so only
// the final narrowing rounds (a tie in double is far too rare to meet here).
static float fused(float a, float b, float c)
{
    return (float)((double)a * (double)b + (double)c);
}

static float wave_height(float x, float t)
{
    float sine = sinf(fused(x, 0.05f, t));
    float cosine = cosf(fused(t, 0.2f, x * 0.1f));
    float product = sine * cosine;
    return product * 10.0f;
}

static float channel(float phase)
{
    double s = sin((double)phase);
    return (float)((s + 1.0) * 0.5);
}

// The five calls of stroke i (0..600) in the log, after the push, identity, look-at
// and translation that open the scene.
static const gl_call* stroke(int i)
{
    return &gl_calls[4 + 5 * i];
}

static void draw(float t)
{
    gl_record_reset();
    glLineWidth(4.0f);  // what the ribbons leave behind
    gl_record_clear();
    scene_line_wave(t, START, END, 1920, 1080);
}

TEST(scene_line_wave, every_stroke_is_its_own_batch_in_the_wave_frame)
{
    draw(53.0f);
    ASSERT_EQ(gl_call_count, 4 + 5 * STROKES + 1);
    EXPECT_EQ(gl_calls[0].op, OP_PUSH_MATRIX);
    EXPECT_EQ(gl_calls[1].op, OP_LOAD_IDENTITY);
    ASSERT_EQ(gl_calls[2].op, OP_LOOK_AT);
    const double eye[9] = {0, 0, 50, 0, 0, 0, 0, 1, 0};
    for (int k = 0; k < 9; k++)
        EXPECT_EQ(gl_calls[2].a[k], eye[k]) << k;
    ASSERT_EQ(gl_calls[3].op, OP_TRANSLATE);
    EXPECT_EQ(gl_calls[3].a[0], 0.0); EXPECT_EQ(gl_calls[3].a[1], 0.0);
    EXPECT_EQ(gl_calls[3].a[2], -50.0);

    for (int i = 0; i < STROKES; i++) {
        const gl_call* s = stroke(i);
        ASSERT_EQ(s[0].op, OP_COLOR) << i;
        EXPECT_EQ(s[0].dims, 4);
        ASSERT_EQ(s[1].op, OP_BEGIN) << i;
        EXPECT_EQ(s[1].e, (GLenum)GL_LINES);
        ASSERT_EQ(s[2].op, OP_VERTEX) << i;
        ASSERT_EQ(s[3].op, OP_VERTEX) << i;
        ASSERT_EQ(s[4].op, OP_END) << i;
        EXPECT_EQ(s[2].dims, 3);
        EXPECT_EQ(s[2].a[0], i - 300.0) << "strokes run from x = -300 up";
        EXPECT_EQ(s[3].a[0], s[2].a[0]);
        EXPECT_EQ(s[2].a[2], 0.0); EXPECT_EQ(s[3].a[2], 0.0);
        EXPECT_EQ(s[3].a[1], (double)((float)s[2].a[1] + 3.0f)) << i;
        EXPECT_LE(fabs(s[2].a[1]), 10.0) << i;
    }
    EXPECT_EQ(gl_calls[gl_call_count - 1].op, OP_POP_MATRIX);
    EXPECT_EQ(gl_state.matrix_depth, 0);
    EXPECT_EQ(gl_count(OP_LINE_WIDTH), 0);
    EXPECT_EQ(gl_state.line_width, 4.0f);
}

TEST(scene_line_wave, the_middle_stroke_rides_sine_times_cosine_of_t)
{
    for (float t : {51.0f, 52.37f, 54.0f, 55.5f, 58.0f}) {
        draw(t);
        const gl_call* s = stroke(300);
        ASSERT_EQ(s[2].a[0], 0.0);
        float y0 = sinf(t) * cosf(t * 0.2f) * 10.0f;
        EXPECT_EQ(s[2].a[1], y0) << t;
        EXPECT_EQ(s[3].a[1], y0 + 3.0f) << t;
        EXPECT_EQ(s[0].a[0], channel(t * 0.5f)) << t;
        EXPECT_EQ(s[0].a[1], channel(t * 0.7f)) << t;
        EXPECT_EQ(s[0].a[2], channel(t * 0.9f)) << t;
    }
}

// Each stroke against a step-by-step reference. The fixture checks itself: across the
// chosen times every fused step must somewhere give a different picture from the same
// formula rounded twice, so a scene that dropped one fmaf cannot pass.
TEST(scene_line_wave, heights_and_colours_round_once_where_fused)
{
    enum { SINE_ARG, COSINE_ARG, RED, GREEN, BLUE, KINDS };
    bool telling[KINDS] = {};
    const float speeds[3] = {0.5f, 0.7f, 0.9f};
    for (float t : {51.0f, 54.7f, 57.0f}) {
        draw(t);
        for (int i = 0; i < STROKES; i++) {
            const gl_call* s = stroke(i);
            float x = (float)(i - 300);
            float y = wave_height(x, t);
            ASSERT_EQ(s[2].a[1], y) << "t=" << t << " x=" << x;
            ASSERT_EQ(s[3].a[1], y + 3.0f) << "t=" << t << " x=" << x;
            for (int c = 0; c < 3; c++) {
                float v = channel(fused(x, 0.05f, t * speeds[c]));
                ASSERT_EQ(s[0].a[c], v) << "t=" << t << " x=" << x << " channel " << c;
                if (v != channel(x * 0.05f + t * speeds[c]))
                    telling[RED + c] = true;
            }
            float twice_sine = sinf(x * 0.05f + t) * cosf(fused(t, 0.2f, x * 0.1f)) * 10.0f;
            float twice_cosine = sinf(fused(x, 0.05f, t)) * cosf(t * 0.2f + x * 0.1f) * 10.0f;
            telling[SINE_ARG] |= twice_sine != y;
            telling[COSINE_ARG] |= twice_cosine != y;
        }
    }
    for (int k = 0; k < KINDS; k++)
        EXPECT_TRUE(telling[k]) << "no stroke tells fused from twice-rounded for step " << k;
}

TEST(scene_line_wave, strokes_fade_with_the_scene_span)
{
    struct alpha_case {
        float t;
        float alpha;
        float tolerance;
    };
    // 51.8 as a float lies just below 0.8 s into the window, a hair short of 1.
    const alpha_case cases[] = {
        {51.0f, 0.0f, 0.0f},  {51.4f, 0.5f, 2e-6f}, {51.8f, 1.0f, 2e-6f}, {52.0f, 1.0f, 0.0f},
        {56.7f, 1.0f, 2e-6f}, {57.1f, 0.5f, 2e-6f}, {57.5f, 0.0f, 0.0f},  {58.0f, 0.0f, 0.0f},
    };
    for (const alpha_case& c : cases) {
        draw(c.t);
        ASSERT_EQ(gl_count(OP_BEGIN), STROKES) << "strokes are drawn even when clear";
        float first = (float)stroke(0)->a[3];
        EXPECT_NEAR(first, c.alpha, c.tolerance) << c.t;
        for (int i = 0; i < STROKES; i++)
            ASSERT_EQ(stroke(i)->a[3], first) << c.t << " stroke " << i;
    }
}

TEST(scene_line_wave, the_same_time_draws_the_same_picture)
{
    static gl_call first[4 + 5 * STROKES + 1];
    draw(55.25f);
    int n = gl_call_count;
    std::copy(gl_calls, gl_calls + n, first);
    draw(53.0f);
    draw(55.25f);
    ASSERT_EQ(gl_call_count, n);
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(gl_calls[i].op, first[i].op) << i;
        for (int k = 0; k < first[i].n; k++)
            ASSERT_EQ(gl_calls[i].a[k], first[i].a[k]) << i;
    }
}
