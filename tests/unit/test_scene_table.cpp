#include <gtest/gtest.h>

#include "timeline.h"

// Each stand-in scene notes the order it was called in and its arguments.
constexpr int MAX_CALLS = 64;
struct scene_call {
    int scene;
    float t, start, end, width, height;
};
static scene_call calls[MAX_CALLS];
static int call_count = 0;

template <int N>
static void scene_stub(float t, float start, float end, float width, float height)
{
    if (call_count < MAX_CALLS)
        calls[call_count++] = scene_call{N, t, start, end, width, height};
}

static const scene_draw_fn stubs[] = {
    scene_stub<0>, scene_stub<1>, scene_stub<2>, scene_stub<3>, scene_stub<4>, scene_stub<5>,
    scene_stub<6>, scene_stub<7>, scene_stub<8>, scene_stub<9>, scene_stub<10>, scene_stub<11>,
    scene_stub<12>, scene_stub<13>, scene_stub<14>, scene_stub<15>, scene_stub<16>,
};

// Nine spans with the timeline's shapes (touching ends, gaps, one span's end the
// next one's start), written here rather than taken from timeline_spans.h: the picks
// below are worked out from these.
static const float spans[9][2] = {{0, 6}, {6, 14}, {15, 25}, {26, 32}, {32, 38.5f},
                                    {38.5f, 45}, {45, 50}, {51, 58}, {58, 77}};

// The table is filled once per process, so one test walks the whole story in order:
// the nine spans, the picking rule, then filling up to and past the limit.
TEST(scene_table, picks_by_inclusive_spans_and_stops_at_sixteen)
{
    ASSERT_EQ(scene_count(), 0);
    for (int i = 0; i < 9; i++)
        add_scene(stubs[i], spans[i][0], spans[i][1]);
    ASSERT_EQ(scene_count(), 9);

    struct pick_case {
        float t;
        int scenes[3];  // expected scenes in call order, -1 terminated
    };
    const pick_case picks[] = {
        {0.0f, {0, -1}},     {6.0f, {0, 1, -1}},  {14.0f, {1, -1}},    {14.5f, {-1}},
        {15.0f, {2, -1}},    {25.5f, {-1}},       {32.0f, {3, 4, -1}}, {38.5f, {4, 5, -1}},
        {45.0f, {5, 6, -1}}, {50.5f, {-1}},       {58.0f, {7, 8, -1}}, {77.0f, {8, -1}},
        {77.01f, {-1}},      {-0.01f, {-1}},
    };
    for (const pick_case& p : picks) {
        call_count = 0;
        draw_scenes(p.t);
        int n = 0;
        while (p.scenes[n] >= 0)
            n++;
        ASSERT_EQ(call_count, n) << "t=" << p.t;
        for (int i = 0; i < n; i++) {
            const scene_call& c = calls[i];
            EXPECT_EQ(c.scene, p.scenes[i]) << "t=" << p.t;
            EXPECT_EQ(c.t, p.t);
            EXPECT_EQ(c.start, spans[c.scene][0]);
            EXPECT_EQ(c.end, spans[c.scene][1]);
            EXPECT_EQ(c.width, 1920.0f);
            EXPECT_EQ(c.height, 1080.0f);
        }
    }

    for (int i = 9; i < 16; i++)
        add_scene(stubs[i], 100.0f + i, 100.0f + i);
    ASSERT_EQ(scene_count(), 16);
    add_scene(stubs[16], 0.0f, 77.0f);
    EXPECT_EQ(scene_count(), 16);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(scene_at(i).draw, stubs[i]) << i;
    call_count = 0;
    draw_scenes(3.0f);
    ASSERT_EQ(call_count, 1);
    EXPECT_EQ(calls[0].scene, 0);
}
