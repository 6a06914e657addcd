#include <gtest/gtest.h>
#include <math.h>

#include "gl_record.h"
#include "scenes.h"
#include "timeline.h"

static const int RINGS = 140;
static const int SEGMENTS = 192;
static const int STRIPS = RINGS - 1;
static const int STRIP_VERTICES = 2 * (SEGMENTS + 1);
// Begin, a colour and a vertex per strip vertex, end.
static const int CALLS_PER_STRIP = 2 + 2 * STRIP_VERTICES;

struct point {
    float x, y, z;
};

// Ring i, segment k at time t, from the tube's formulas: the table angle in double
// then float, everything else in single precision.
static point tube_point(float t, int i, int k)
{
    float angle = (float)(k * 6.283185307179586 / 192);
    float rc = cosf(angle), rs = sinf(angle);
    float fi = (float)i;
    float r = 10.0f + 3.0f * sinf(1.5f * t + 0.05f * fi) + 3.0f * sinf(0.9f * t + 0.02f * fi);
    float twist = 0.5f * t + 0.05f * fi;
    float u = rc * cosf(twist) - rs * sinf(twist);
    float v = rc * sinf(twist) + rs * cosf(twist);
    return {r * u + 3.0f * sinf(t + 0.02f * fi), r * v + 3.0f * cosf(0.7f * t + 0.015f * fi),
            12.0f * t - 6.0f * fi};
}

// One call at t onto a fresh log, with fog switched on as the pillar field leaves it.
// Returns the index of the first strip's begin.
static int draw_tube(float t)
{
    gl_record_reset();
    glEnable(GL_FOG);
    gl_record_clear();
    scene_tunnel(t, 15.0f, 25.0f, 1920.0f, 1080.0f);
    EXPECT_FALSE(gl_state.overflow);
    int first = 0;
    while (first < gl_call_count && gl_calls[first].op != OP_BEGIN)
        first++;
    return first;
}

// The colour and vertex calls of vertex n of strip j.
static const gl_call* strip_vertex(int first, int j, int n)
{
    return &gl_calls[first + j * CALLS_PER_STRIP + 1 + 2 * n];
}

TEST(scene_tunnel, draws_139_closed_strips_of_386_vertices_then_switches_fog_off)
{
    int first = draw_tube(20.0f);
    EXPECT_EQ(gl_count(OP_BEGIN), STRIPS);
    EXPECT_EQ(gl_count(OP_VERTEX), STRIPS * STRIP_VERTICES);
    EXPECT_EQ(gl_count(OP_PUSH_MATRIX) + gl_count(OP_TRANSLATE) + gl_count(OP_LOOK_AT), 0);
    for (int j = 0; j < STRIPS; j++) {
        const gl_call* s = &gl_calls[first + j * CALLS_PER_STRIP];
        ASSERT_EQ(s[0].op, OP_BEGIN) << j;
        ASSERT_EQ(s[0].e, (GLenum)GL_TRIANGLE_STRIP) << j;
        for (int n = 0; n < STRIP_VERTICES; n++) {
            const gl_call* c = strip_vertex(first, j, n);
            ASSERT_EQ(c[0].op, OP_COLOR) << j << " " << n;
            ASSERT_EQ(c[1].op, OP_VERTEX) << j << " " << n;
            ASSERT_EQ(c[1].dims, 3);
            // The grey follows the vertex's own depth only.
            float z = (float)c[1].a[2];
            float grey = expf(-0.02f * fabsf(z)) * 0.6f * 1.0f;
            ASSERT_EQ(c[0].a[0], grey) << j << " " << n;
            ASSERT_EQ(c[0].a[1], grey);
            ASSERT_EQ(c[0].a[2], grey);
            ASSERT_EQ(c[0].a[3], 1.0);
            // Even vertices lie on ring j, odd ones on ring j + 1.
            ASSERT_EQ(z, 12.0f * 20.0f - 6.0f * (float)(j + n % 2)) << j << " " << n;
        }
        // The last pair repeats segment 0, closing the tube.
        for (int side = 0; side < 2; side++)
            for (int a = 0; a < 3; a++)
                ASSERT_EQ(strip_vertex(first, j, STRIP_VERTICES - 2 + side)[1].a[a],
                          strip_vertex(first, j, side)[1].a[a]) << j;
        ASSERT_EQ(s[CALLS_PER_STRIP - 1].op, OP_END) << j;
    }
    const gl_call& last = gl_calls[gl_call_count - 1];
    EXPECT_EQ(first + STRIPS * CALLS_PER_STRIP + 1, gl_call_count);
    EXPECT_EQ(last.op, OP_DISABLE);
    EXPECT_EQ(last.e, (GLenum)GL_FOG);
    EXPECT_FALSE(gl_state.fog);
    EXPECT_EQ(gl_state.matrix_depth, 0);
}

struct vertex_case {
    float t;
    int ring, segment;
};

// The first and last rings, the ring each strip shares, the quarter turns of the
// table, at the scene's start, mid-way and late.
static const vertex_case vertex_cases[] = {
    {15.0f, 0, 0},    {15.0f, 31, 48},   {15.0f, 139, 191}, {17.25f, 1, 1},
    {17.25f, 70, 96}, {20.0f, 50, 144},  {20.0f, 138, 17},  {24.0f, 51, 100},
    {24.9f, 139, 0},  {25.0f, 64, 191},
};

TEST(scene_tunnel, chosen_rings_and_segments_lie_on_the_tube)
{
    for (const vertex_case& c : vertex_cases) {
        int first = draw_tube(c.t);
        point p = tube_point(c.t, c.ring, c.segment);
        // Ring 0 appears only as a near edge, ring 139 only as a far edge.
        int strip = c.ring < STRIPS ? c.ring : STRIPS - 1;
        int side = c.ring - strip;
        const gl_call* v = strip_vertex(first, strip, 2 * c.segment + side);
        EXPECT_EQ(v[1].a[0], p.x) << c.t << " ring " << c.ring << " segment " << c.segment;
        EXPECT_EQ(v[1].a[1], p.y) << c.t << " ring " << c.ring << " segment " << c.segment;
        EXPECT_EQ(v[1].a[2], p.z) << c.t << " ring " << c.ring << " segment " << c.segment;
        // A ring that two strips share is sent the same by both.
        if (side == 0 && strip > 0) {
            for (int a = 0; a < 3; a++)
                EXPECT_EQ(strip_vertex(first, strip - 1, 2 * c.segment + 1)[1].a[a], v[1].a[a]);
        }
        float fade = scene_fade(c.t, 15.0f, 25.0f);
        EXPECT_EQ(v[0].a[0], expf(-0.02f * fabsf(p.z)) * 0.6f * fade) << c.t;
    }
}

TEST(scene_tunnel, segment_zero_is_the_ring_turned_by_its_twist)
{
    // cos 0 = 1 and sin 0 = 0, so segment 0 is the centre plus R (cos, sin) of the twist.
    float t = 18.0f;
    int first = draw_tube(t);
    for (int ring : {0, 40, 99, 138}) {
        float fi = (float)ring;
        float r = 10.0f + 3.0f * sinf(1.5f * t + 0.05f * fi) + 3.0f * sinf(0.9f * t + 0.02f * fi);
        float twist = 0.5f * t + 0.05f * fi;
        const gl_call* v = strip_vertex(first, ring, 0);
        EXPECT_EQ(v[1].a[0], r * cosf(twist) + 3.0f * sinf(t + 0.02f * fi)) << ring;
        EXPECT_EQ(v[1].a[1], r * sinf(twist) + 3.0f * cosf(0.7f * t + 0.015f * fi)) << ring;
        // Radius between 4 and 16 about a centre within 3 of the axis.
        EXPECT_GE(r, 4.0f);
        EXPECT_LE(r, 16.0f);
    }
}

struct fog_case {
    float t;
    float density;
    bool black;  // fade 0: every vertex black
};

static const fog_case fog_cases[] = {
    {15.0f, 0.0f, true},
    {15.4f, 0.025f * scene_fade(15.4f, 15.0f, 25.0f), false},
    {20.0f, 0.025f, false},
    {24.0f, 0.025f * scene_fade(24.0f, 15.0f, 25.0f), false},
    {24.5f, 0.0f, true},
    {25.0f, 0.0f, true},
};

TEST(scene_tunnel, fog_density_follows_the_fade)
{
    for (const fog_case& f : fog_cases) {
        int first = draw_tube(f.t);
        bool enabled = false, colour = false, mode = false, density = false, hint = false;
        for (int i = 0; i < first; i++) {
            const gl_call& c = gl_calls[i];
            if (c.op == OP_ENABLE && c.e == GL_FOG) enabled = true;
            if (c.op == OP_FOG && c.e == GL_FOG_COLOR)
                colour = c.a[0] == 0 && c.a[1] == 0 && c.a[2] == 0;
            if (c.op == OP_FOG && c.e == GL_FOG_MODE) mode = c.a[0] == GL_EXP2;
            if (c.op == OP_FOG && c.e == GL_FOG_DENSITY) {
                density = true;
                EXPECT_EQ(c.a[0], f.density) << f.t;
            }
            if (c.op == OP_HINT && c.e == GL_FOG_HINT) hint = c.a[0] == GL_NICEST;
        }
        EXPECT_TRUE(enabled && colour && mode && density && hint) << f.t;
        bool all_black = true;
        for (int i = first; i < gl_call_count; i++)
            if (gl_calls[i].op == OP_COLOR && gl_calls[i].a[0] != 0.0)
                all_black = false;
        EXPECT_EQ(all_black, f.black) << f.t;
        EXPECT_FALSE(gl_state.fog) << f.t;
    }
}

TEST(scene_tunnel, the_fog_the_pillars_leave_lasts_until_the_tube_switches_it_off)
{
    gl_record_reset();
    scene_pillars(13.9f, 6.0f, 14.0f, 1920.0f, 1080.0f);
    EXPECT_TRUE(gl_state.fog);
    // Nothing draws between 14 and 15 s; the tube's first frame ends with fog off.
    gl_record_clear();
    scene_tunnel(15.0f, 15.0f, 25.0f, 1920.0f, 1080.0f);
    EXPECT_FALSE(gl_state.fog);
    EXPECT_EQ(gl_state.fog_density, 0.0f);
}
