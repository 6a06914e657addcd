#include <gtest/gtest.h>
#include <math.h>

#include "gl_record.h"
#include "scenes.h"
#include "timeline.h"

static const int SIDE = 121;
static const int BOXES = SIDE * SIDE;
// Push, translate, scale, colour, begin, 24 vertices, end, pop.
static const int CALLS_PER_BOX = 31;

// The cube's faces as the scene must send them: +z, -z, -x, +x, +y, -y.
static const float face_order[24][3] = {
    {-0.5f, -0.5f, 0.5f}, {0.5f, -0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {-0.5f, 0.5f, 0.5f},
    {-0.5f, -0.5f, -0.5f}, {-0.5f, 0.5f, -0.5f}, {0.5f, 0.5f, -0.5f}, {0.5f, -0.5f, -0.5f},
    {-0.5f, -0.5f, -0.5f}, {-0.5f, -0.5f, 0.5f}, {-0.5f, 0.5f, 0.5f}, {-0.5f, 0.5f, -0.5f},
    {0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}, {0.5f, -0.5f, 0.5f},
    {-0.5f, 0.5f, -0.5f}, {-0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, -0.5f},
    {-0.5f, -0.5f, -0.5f}, {0.5f, -0.5f, -0.5f}, {0.5f, -0.5f, 0.5f}, {-0.5f, -0.5f, 0.5f},
};

// One scene call at t, drawn onto a fresh log; returns the index of the first box.
static int draw_field(float t)
{
    gl_record_reset();
    scene_pillars(t, 6.0f, 14.0f, 1920.0f, 1080.0f);
    EXPECT_FALSE(gl_state.overflow);
    int first = 0;
    while (first < gl_call_count && gl_calls[first].op != OP_TRANSLATE)
        first++;
    return first - 1;
}

// Box (i, j) of the log: the outer loop runs over i, the inner over j.
static const gl_call* box(int first, int i, int j)
{
    return &gl_calls[first + ((i + 60) * SIDE + (j + 60)) * CALLS_PER_BOX];
}

// A box's height H and grey, from the field's formulas in single precision.
static float height(float t, int i, int j)
{
    float w = 0.5f * (float)(i + j) + 2.0f * t;
    return fmaxf(2.5f, 8.0f * sinf(3.0f * sinf(0.2f * t) + w) + 5.0f);
}
static float grey(float t, int i, int j, float fade)
{
    float x = 1.3f * (float)i, z = 1.3f * (float)j;
    float g = 0.5f * sinf(t + 0.1f * (float)i) + 0.5f;
    return expf(-0.01f * sqrtf(x * x + z * z)) * 0.8f * fade * g;
}

TEST(scene_pillars, every_box_is_one_batch_of_the_cube_under_its_own_matrix)
{
    int first = draw_field(10.0f);
    ASSERT_GT(first, 0);
    EXPECT_EQ(gl_count(OP_BEGIN), BOXES);
    EXPECT_EQ(gl_count(OP_VERTEX), BOXES * 24);
    for (int b = 0; b < BOXES; b++) {
        const gl_call* c = &gl_calls[first + b * CALLS_PER_BOX];
        ASSERT_EQ(c[0].op, OP_PUSH_MATRIX) << b;
        ASSERT_EQ(c[1].op, OP_TRANSLATE) << b;
        ASSERT_EQ(c[2].op, OP_SCALE) << b;
        ASSERT_EQ(c[3].op, OP_COLOR) << b;
        ASSERT_EQ(c[4].op, OP_BEGIN) << b;
        ASSERT_EQ(c[4].e, (GLenum)GL_QUADS) << b;
        for (int v = 0; v < 24; v++) {
            ASSERT_EQ(c[5 + v].op, OP_VERTEX) << b;
            ASSERT_EQ(c[5 + v].dims, 3);
            ASSERT_EQ(c[5 + v].a[0], face_order[v][0]) << b << " vertex " << v;
            ASSERT_EQ(c[5 + v].a[1], face_order[v][1]) << b << " vertex " << v;
            ASSERT_EQ(c[5 + v].a[2], face_order[v][2]) << b << " vertex " << v;
        }
        ASSERT_EQ(c[29].op, OP_END) << b;
        ASSERT_EQ(c[30].op, OP_POP_MATRIX) << b;
        // The box is half as tall as H: translate y and scale y are the same 0.5 H.
        ASSERT_EQ(c[1].a[1], c[2].a[1]) << b;
        ASSERT_EQ(c[2].a[0], 1.0);
        ASSERT_EQ(c[2].a[2], 1.0);
        // Opaque grey.
        ASSERT_EQ(c[3].dims, 3);
        ASSERT_EQ(c[3].a[0], c[3].a[1]);
        ASSERT_EQ(c[3].a[1], c[3].a[2]);
    }
    const gl_call* last = &gl_calls[first + BOXES * CALLS_PER_BOX];
    EXPECT_EQ(last[0].op, OP_POP_MATRIX);
    EXPECT_EQ(gl_call_count, first + BOXES * CALLS_PER_BOX + 1);
    EXPECT_EQ(gl_state.matrix_depth, 0);
    // The colour left behind is the last pillar's, (60, 60).
    EXPECT_EQ(gl_state.color[0], box(first, 60, 60)[3].a[0]);
}

struct pillar_case {
    float t;
    int i, j;
    float fade;  // about; exactly 0 where it says 0
};

// The field's corners, its centre, the shortest and tallest rows, at the scene's first
// frame (fade 0), on the way in (t = 6.4, fade 0.5), in full light and at the end.
static const pillar_case pillar_cases[] = {
    {6.0f, 0, 0, 0.0f},     {6.0f, -60, 60, 0.0f},  {6.4f, 0, 0, 0.5f},
    {6.4f, 17, -3, 0.5f},   {10.0f, 0, 0, 1.0f},    {10.0f, -60, -60, 1.0f},
    {10.0f, 60, -60, 1.0f}, {10.0f, 25, 13, 1.0f},  {10.0f, -7, 41, 1.0f},
    {13.5f, 5, 5, 0.0f},    {14.0f, 60, 60, 0.0f},
};

TEST(scene_pillars, chosen_boxes_stand_where_and_as_bright_as_their_formulas_say)
{
    for (const pillar_case& p : pillar_cases) {
        float fade = scene_fade(p.t, 6.0f, 14.0f);
        ASSERT_NEAR(fade, p.fade, 1e-6) << p.t;
        int first = draw_field(p.t);
        const gl_call* b = box(first, p.i, p.j);
        float h = height(p.t, p.i, p.j);
        EXPECT_EQ(b[1].a[0], 1.3f * (float)p.i) << p.t << " " << p.i << "," << p.j;
        EXPECT_EQ(b[1].a[1], 0.5f * h) << p.t << " " << p.i << "," << p.j;
        EXPECT_EQ(b[1].a[2], 1.3f * (float)p.j) << p.t << " " << p.i << "," << p.j;
        EXPECT_EQ(b[2].a[1], 0.5f * h);
        float c = grey(p.t, p.i, p.j, fade);
        EXPECT_EQ(b[3].a[0], c) << p.t << " " << p.i << "," << p.j;
        EXPECT_EQ(b[3].a[3], 1.0);
        if (p.fade == 0.0f) {
            EXPECT_EQ(b[3].a[0], 0.0) << "black at fade 0, t = " << p.t;
        } else {
            EXPECT_GT(b[3].a[0], 0.0) << p.t;
        }
    }
}

TEST(scene_pillars, centre_pillar_has_no_distance_falloff)
{
    // At the centre exp(0) = 1, so the grey is 0.8 * fade * g exactly.
    int first = draw_field(10.0f);
    float g = 0.5f * sinf(10.0f) + 0.5f;
    EXPECT_EQ(box(first, 0, 0)[3].a[0], 0.8f * 1.0f * g);
}

TEST(scene_pillars, heights_follow_the_diagonal_and_brightness_the_column)
{
    int first = draw_field(11.3f);
    float lowest = 1e9f, highest = 0.0f;
    for (int i = -60; i <= 60; i++)
        for (int j = -60; j <= 60; j++) {
            const gl_call* b = box(first, i, j);
            float half = (float)b[1].a[1];
            lowest = fminf(lowest, half);
            highest = fmaxf(highest, half);
            // Same i + j, same height: compare with the neighbour one step along the anti-diagonal.
            if (i < 60 && j > -60) {
                ASSERT_EQ(half, box(first, i + 1, j - 1)[1].a[1]) << i << "," << j;
            }
            // Same column, same g: the grey then differs only by the distance factor.
            float x = 1.3f * (float)i, z = 1.3f * (float)j;
            float g = 0.5f * sinf(11.3f + 0.1f * (float)i) + 0.5f;
            ASSERT_EQ(b[3].a[0], expf(-0.01f * sqrtf(x * x + z * z)) * 0.8f * 1.0f * g);
        }
    // Clamped at H = 2.5 below; with crests 0.5 rad apart some row comes within a
    // quarter radian of the top, H = 13.
    EXPECT_EQ(lowest, 1.25f);
    EXPECT_GT(highest, 6.35f);
    EXPECT_LE(highest, 6.5f);
}

TEST(scene_pillars, camera_circles_above_the_field_looking_at_its_centre)
{
    for (float t : {6.0f, 10.0f, 13.7f}) {
        draw_field(t);
        ASSERT_EQ(gl_calls[0].op, OP_PUSH_MATRIX);
        const gl_call& look = gl_calls[1];
        ASSERT_EQ(look.op, OP_LOOK_AT);
        float a = 0.1f * t;
        EXPECT_EQ(look.a[0], 40.0f * sinf(a)) << t;
        EXPECT_EQ(look.a[1], 10.0f * sinf(a) + 30.0f) << t;
        EXPECT_EQ(look.a[2], 40.0f * cosf(a) - 60.0f) << t;
        const double rest[6] = {0, 0, 0, 0, 1, 0};
        for (int k = 0; k < 6; k++)
            EXPECT_EQ(look.a[3 + k], rest[k]) << t;
    }
    // t = 10: a = 1 rad, the eye about (33.66, 38.41, -38.39).
    draw_field(10.0f);
    EXPECT_NEAR(gl_calls[1].a[0], 33.6588, 1e-4);
    EXPECT_NEAR(gl_calls[1].a[1], 38.4147, 1e-4);
    EXPECT_NEAR(gl_calls[1].a[2], -38.3879, 1e-4);
}

TEST(scene_pillars, switches_black_fog_on_before_the_boxes_and_leaves_it_on)
{
    int first = draw_field(8.0f);
    bool enabled = false, colour = false, mode = false, density = false, hint = false;
    for (int i = 0; i < first; i++) {
        const gl_call& c = gl_calls[i];
        if (c.op == OP_ENABLE && c.e == GL_FOG) enabled = true;
        if (c.op == OP_FOG && c.e == GL_FOG_COLOR) {
            colour = true;
            EXPECT_EQ(c.n, 4);
            EXPECT_EQ(c.a[0], 0.0); EXPECT_EQ(c.a[1], 0.0); EXPECT_EQ(c.a[2], 0.0);
            EXPECT_EQ(c.a[3], 1.0);
        }
        if (c.op == OP_FOG && c.e == GL_FOG_MODE) {
            mode = true;
            EXPECT_EQ(c.a[0], (double)GL_EXP2);
        }
        if (c.op == OP_FOG && c.e == GL_FOG_DENSITY) {
            density = true;
            EXPECT_EQ(c.a[0], 0.0175f);
        }
        if (c.op == OP_HINT && c.e == GL_FOG_HINT) {
            hint = true;
            EXPECT_EQ(c.a[0], (double)GL_NICEST);
        }
    }
    EXPECT_TRUE(enabled && colour && mode && density && hint);
    EXPECT_EQ(gl_count(OP_DISABLE), 0);
    EXPECT_TRUE(gl_state.fog);
    EXPECT_EQ(gl_state.fog_density, 0.0175f);
}
