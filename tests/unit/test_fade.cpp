#include <gtest/gtest.h>

#include "timeline.h"

struct fade_case {
    float t, start, end, expected;
};

// The worked values, bit for bit: the shape every registered span has, and the
// one-second spans of the title's pulse bars, where the fall starts before the span ends.
static const fade_case fade_cases[] = {
    {-0.1f, 0, 6, 0.0f}, {0.0f, 0, 6, 0.0f}, {0.2f, 0, 6, 0.25f}, {0.4f, 0, 6, 0.5f},
    {0.6f, 0, 6, 0.75f}, {0.8f, 0, 6, 1.0f}, {3.0f, 0, 6, 1.0f}, {4.7f, 0, 6, 1.0f},
    {5.0f, 0, 6, 0.625f}, {5.5f, 0, 6, 0.0f}, {6.0f, 0, 6, 0.0f},
    {-0.3f, 0, 1, 0.0f}, {-0.25f, 0, 1, 0.9375f}, {-0.1f, 0, 1, 0.75f}, {0.0f, 0, 1, 0.625f},
    {0.25f, 0, 1, 0.3125f}, {0.5f, 0, 1, 0.0f}, {1.0f, 0, 1, 0.0f},
};

TEST(scene_fade, worked_values_bit_for_bit)
{
    for (const fade_case& c : fade_cases) {
        float got = scene_fade(c.t, c.start, c.end);
        EXPECT_EQ(got, c.expected) << "t=" << c.t << " span " << c.start << ".." << c.end;
    }
}

TEST(scene_fade, reaches_one_exactly_where_the_rise_ends)
{
    // x = t - start equal to the float 0.8 is past the strict rise test.
    EXPECT_EQ(scene_fade(6.8f, 6.0f, 14.0f) , 1.0f);
    EXPECT_EQ(scene_fade(0.8f, 0.0f, 6.0f), 1.0f);
}

TEST(scene_fade, zero_from_half_a_second_before_the_end)
{
    for (float t = 13.5f; t <= 20.0f; t += 0.125f)
        EXPECT_EQ(scene_fade(t, 6.0f, 14.0f), 0.0f) << t;
}

TEST(scene_fade, never_leaves_zero_to_one)
{
    const float spans[][2] = {{0, 6}, {6, 14}, {15, 25}, {32, 38.5f}, {0, 1}, {0, 0.3f}, {5, 5}};
    for (const auto& w : spans)
        for (float t = w[0] - 2.0f; t < w[1] + 2.0f; t += 0.01f) {
            float v = scene_fade(t, w[0], w[1]);
            EXPECT_GE(v, 0.0f);
            EXPECT_LE(v, 1.0f);
        }
}
