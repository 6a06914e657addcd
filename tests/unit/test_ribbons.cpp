#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "fresh_process.h"
#include "gl_record.h"
#include "ribbon_frames.h"
#include "scenes.h"

// The loudness the ribbons read; this test is its only writer.
float audio_level = 0.0f;

static const double PI_D = 3.141592653589793;

enum ribbon_scene_id { ACROSS, RISING };

struct timed_call {
    ribbon_scene_id scene;
    float t;
    float level;
};

static void call_scene(const timed_call& c)
{
    audio_level = c.level;
    if (c.scene == ACROSS)
        scene_ribbons_across(c.t, 26.0f, 32.0f, 1920.0f, 1080.0f);
    else
        scene_ribbons_rising(c.t, 32.0f, 38.5f, 1920.0f, 1080.0f);
}

// Runs the calls, in order, as the first ones of a fresh run and keeps every frame.
static std::vector<std::vector<gl_call>> run_fresh(const std::vector<timed_call>& calls)
{
    fresh_result r = in_fresh_process([&](fresh_child& child) {
        for (const timed_call& c : calls) {
            call_scene(c);
            child.keep_frame();
        }
    });
    EXPECT_EQ(r.frames.size(), calls.size());
    return r.frames;
}

// Where the scene placed the set: the slide of its one glTranslatef.
static double slide_of(const std::vector<gl_call>& frame, ribbon_scene_id scene)
{
    for (const gl_call& c : frame)
        if (c.op == OP_TRANSLATE)
            return scene == ACROSS ? c.a[0] : c.a[1];
    ADD_FAILURE() << "no translation";
    return NAN;
}

TEST(ribbon_scroll, offsets_over_a_run)
{
    const float just_above_across = nextafterf(54.4f, 100.0f);
    struct scroll_case {
        const char* what;
        std::vector<timed_call> calls;
        float slide;  // of the last call
    } cases[] = {
        {"across, first call at its start: offset 52, no wrap", {{ACROSS, 26.0f, 0}}, 52.0f - 116.36363f},
        {"rising, first call at its start: 114 wraps once to 18", {{RISING, 32.0f, 0}}, -46.0f},
        {"across, the same t twice", {{ACROSS, 27.5f, 0}, {ACROSS, 27.5f, 0}}, 55.0f - 116.36363f},
        {"rising, the same t twice", {{RISING, 33.0f, 0}, {RISING, 33.0f, 0}}, 20.0f - 64.0f},
        {"across, offset exactly 108.8 is kept", {{ACROSS, 54.4f, 0}}, 108.8f - 116.36363f},
        {"across, one step above 108.8 loses 108.8",
         {{ACROSS, just_above_across, 0}},
         (just_above_across + just_above_across - 108.8f) - 116.36363f},
        {"rising, offset exactly 96 is kept", {{RISING, 23.0f, 0}}, 32.0f},
        {"rising, 96.5 becomes 0.5", {{RISING, 23.25f, 0}}, 0.5f - 64.0f},
        {"rising, 250 loses 96 once, not down to 58", {{RISING, 100.0f, 0}}, 154.0f - 64.0f},
        {"rising, a falling offset is never raised", {{RISING, 32.0f, 0}, {RISING, 20.0f, 0}}, -6.0f - 64.0f},
        {"across, ends at 64 and goes back to 52 at the next start",
         {{ACROSS, 26.0f, 0}, {ACROSS, 32.0f, 0}, {ACROSS, 26.0f, 0}},
         52.0f - 116.36363f},
        {"the two records are separate",
         {{ACROSS, 26.0f, 0}, {RISING, 32.0f, 0}, {ACROSS, 27.0f, 0}},
         54.0f - 116.36363f},
    };
    for (const scroll_case& c : cases) {
        std::vector<std::vector<gl_call>> frames = run_fresh(c.calls);
        ASSERT_EQ(frames.size(), c.calls.size()) << c.what;
        EXPECT_EQ(slide_of(frames.back(), c.calls.back().scene), (double)c.slide) << c.what;
    }
}

TEST(ribbon_scroll, every_pass_repeats_the_first)
{
    // Frame times on an exact grid through both spans, then the same times again as
    // the next pass of the timeline brings them.
    std::vector<timed_call> pass;
    for (int k = 0; k <= 24; k++)
        pass.push_back({ACROSS, 26.0f + 0.25f * (float)k, 0});
    for (int k = 0; k <= 26; k++)
        pass.push_back({RISING, 32.0f + 0.25f * (float)k, 0});
    std::vector<timed_call> run = pass;
    run.insert(run.end(), pass.begin(), pass.end());
    run.insert(run.end(), pass.begin(), pass.end());

    std::vector<std::vector<gl_call>> frames = run_fresh(run);
    ASSERT_EQ(frames.size(), run.size());
    size_t n = pass.size();
    for (size_t i = 0; i < n; i++) {
        double first = slide_of(frames[i], pass[i].scene);
        EXPECT_EQ(slide_of(frames[n + i], pass[i].scene), first) << "call " << i;
        EXPECT_EQ(slide_of(frames[2 * n + i], pass[i].scene), first) << "call " << i;
    }
    // Across slides from -64.36363 to -52.36363, rising from -46 to -33.
    EXPECT_EQ(slide_of(frames[0], ACROSS), (double)(52.0f - 116.36363f));
    EXPECT_EQ(slide_of(frames[24], ACROSS), (double)(64.0f - 116.36363f));
    EXPECT_EQ(slide_of(frames[25], RISING), -46.0);
    EXPECT_EQ(slide_of(frames[n - 1], RISING), -33.0);
}

// The picture, evaluated one rounding at a time, independently of the scene. Double steps
// are written as double arithmetic on widened floats; every other step is one float
// operation, so each line below is exactly one rounding.
struct ribbon_rule {
    ribbon_scene_id scene;
    int group;
    double position_phase;  // added to (u + u) * PI before the time term
    float height_scale, height_base, drop;
    float shade_phase;
    float red, green, blue, alpha_scale;
};

static const ribbon_rule ribbon_rules[] = {
    {ACROSS, 1, 0.0, 2.0f, 0.5f, 0.0f, 0.0f, 0.2f, 0.7f, 1.0f, 4.0f},
    {ACROSS, 2, 0.5, 1.5f, 0.3f, 1.0f, 0.5f, 0.2f, 0.4f, 0.8f, 2.7f},
    {RISING, 1, 0.0, 2.0f, 0.5f, 0.0f, 0.0f, 0.2f, 0.7f, 1.0f, 4.0f},
    {RISING, 2, 0.5, 1.5f, 0.3f, 1.0f, 0.5f, 0.2f, 0.4f, 0.8f, 2.7f},
};

static float reference_pulse(float t)
{
    float a = t * 0.65f;
    double wide = (double)a;
    double p = (sin(wide * PI_D) + 1.0) * 0.5;
    return (float)p;
}

static coloured_vertex reference_vertex(const ribbon_rule& rule, int strip_index, int j, float t, float level)
{
    const bool across = rule.scene == ACROSS;
    const int n = across ? 400 : 100;
    const float length = across ? 108.8f : 96.0f;
    float u = (float)j / (float)n;
    float along = u * length;

    float two_u = u + u;
    float two_t = t + t;
    double w_double = (double)two_u * PI_D;
    if (rule.group == 2)
        w_double = w_double + rule.position_phase;
    w_double = w_double + (double)two_t;
    float s = sinf((float)w_double);

    float floor_level = level > 0.1f ? level : 0.1f;
    float a_scaled = floor_level * rule.height_scale;
    float height = a_scaled + rule.height_base;
    float wave = height * s;
    if (rule.group == 2)
        wave = wave - rule.drop;

    float c_u = u * 0.5f;
    float c_t = t * 1.5f;
    float c = c_u + c_t;
    if (rule.group == 2)
        c = c + rule.shade_phase;
    double b_double = sin((double)c) * (double)0.2f + (double)0.8f;
    float b = (float)b_double;
    float h = across ? 4.0f * b - 1.25f : b;

    float k = 1.0f - 0.1f * (float)strip_index;
    float ramp = across ? (128.0f - along) * 0.0078125f : 1.0f - u;
    float p = reference_pulse(t);

    float red = h * rule.red;
    red = red * k;
    float green = h * rule.green;
    green = green * k;
    float blue = h * rule.blue;
    blue = blue * k;
    float alpha = ramp * p;
    alpha = alpha * rule.alpha_scale;

    coloured_vertex v;
    v.x = across ? along : wave;
    v.y = across ? wave : along;
    v.z = 0.0f;
    v.r = red;
    v.g = green;
    v.b = blue;
    v.a = alpha;
    return v;
}

static const ribbon_rule& rule_for(ribbon_scene_id scene, int group)
{
    for (const ribbon_rule& r : ribbon_rules)
        if (r.scene == scene && r.group == group)
            return r;
    return ribbon_rules[0];
}

// Checks every vertex and colour of one call against the reference; returns the
// number of mismatches.
static int compare_frame(const scene_frame& f, ribbon_scene_id scene, float t, float level)
{
    int bad = 0;
    int n = scene == ACROSS ? 400 : 100;
    for (int s = 0; s < 6 && s < (int)f.strips.size(); s++) {
        const ribbon_rule& rule = rule_for(scene, s / 3 + 1);
        for (int j = 0; j <= n && j < (int)f.strips[s].vertices.size(); j++) {
            coloured_vertex want = reference_vertex(rule, s % 3, j, t, level);
            const coloured_vertex& got = f.strips[s].vertices[j];
            bool same = got.x == want.x && got.y == want.y && got.z == want.z && got.r == want.r &&
                        got.g == want.g && got.b == want.b && got.a == want.a;
            if (!same && bad++ < 5)
                ADD_FAILURE() << "scene " << scene << " t " << t << " strip " << s << " vertex " << j
                              << ": got (" << got.x << ", " << got.y << ") rgba " << got.r << " "
                              << got.g << " " << got.b << " " << got.a << ", want (" << want.x << ", "
                              << want.y << ") rgba " << want.r << " " << want.g << " " << want.b
                              << " " << want.a;
        }
    }
    return bad;
}

TEST(ribbon_picture, every_vertex_and_colour_as_evaluated_step_by_step)
{
    const timed_call cases[] = {
        {ACROSS, 26.0f, 0.0f},        {ACROSS, 27.3f, 0.0312f},   {ACROSS, 29.71f, 0.5f},
        {ACROSS, 32.0f, 0.2f},        {RISING, 32.0f, 0.0f},      {RISING, 34.977f, 0.081f},
        {RISING, 38.5f, 1.75f},
    };
    for (const timed_call& c : cases) {
        std::vector<std::vector<gl_call>> frames = run_fresh({c});
        ASSERT_EQ(frames.size(), 1u);
        scene_frame f = read_frame(frames[0]);
        ASSERT_EQ(f.strips.size(), 6u);
        EXPECT_EQ(compare_frame(f, c.scene, c.t, c.level), 0) << "t " << c.t;
    }
}

TEST(ribbon_picture, the_precision_rules_are_visible_in_the_frame)
{
    // The reference is only worth trusting if the rounding it insists on shows: a
    // wave phase rounded step by step in float, or a shade kept in double to the end,
    // must land on other values for some vertices of the same call.
    const float t = 29.71f;
    std::vector<std::vector<gl_call>> frames = run_fresh({{ACROSS, t, 0.0f}});
    scene_frame f = read_frame(frames.at(0));
    ASSERT_EQ(f.strips.size(), 6u);
    int phase_differs = 0, shade_differs = 0;
    for (int j = 0; j <= 400; j++) {
        float u = (float)j / 400.0f;
        float all_float_w = (u + u) * (float)PI_D + (t + t);
        float wave = 0.7f * sinf(all_float_w);
        phase_differs += wave != (float)f.strips[0].vertices[j].y;
        double b_kept = sin((double)(u * 0.5f + t * 1.5f)) * 0.2 + 0.8;
        float h = (float)(4.0 * b_kept - 1.25);
        shade_differs += h * 1.0f * 1.0f != (float)f.strips[0].vertices[j].b;
    }
    EXPECT_GT(phase_differs, 0);
    EXPECT_GT(shade_differs, 0);
}

TEST(ribbon_picture, height_follows_the_loudness_above_its_floor)
{
    // The floor's 0.1f carries its representation error: 0.1f * 1.5f + 0.3f rounds
    // to one unit in the last place above 0.45f, while 0.1f * 2 + 0.5f lands on 0.7f.
    const float quiet_a2 = nextafterf(0.45f, 1.0f);
    struct height_case {
        float level;
        float a1, a2;  // the two groups' height factors
    } cases[] = {
        {0.0f, 0.7f, quiet_a2},
        {0.05f, 0.7f, quiet_a2},
        {0.1f, 0.7f, quiet_a2},
        {0.5f, 1.5f, 1.05f},
    };
    for (ribbon_scene_id scene : {ACROSS, RISING}) {
        for (const height_case& hc : cases) {
            float t = scene == ACROSS ? 28.0f : 35.0f;
            std::vector<std::vector<gl_call>> frames = run_fresh({{scene, t, hc.level}});
            scene_frame f = read_frame(frames.at(0));
            ASSERT_EQ(f.strips.size(), 6u);
            int n = scene == ACROSS ? 400 : 100;
            int bad = 0;
            for (int s = 0; s < 6; s++) {
                bool second = s >= 3;
                for (int j = 0; j <= n; j++) {
                    float u = (float)j / (float)n;
                    double w = (double)(u + u) * PI_D;
                    if (second)
                        w = w + 0.5;
                    w = w + (double)(t + t);
                    float sine = sinf((float)w);
                    float want = second ? hc.a2 * sine - 1.0f : hc.a1 * sine;
                    const coloured_vertex& v = f.strips[s].vertices[j];
                    bad += (scene == ACROSS ? v.y : v.x) != (double)want;
                }
            }
            EXPECT_EQ(bad, 0) << "scene " << scene << " level " << hc.level;
        }
    }
}

TEST(ribbon_picture, opacity_pulses_with_the_demo_time)
{
    // At the ribbon's first vertex the across ramp is exactly 1, so the first group's
    // alpha is 4 P and the second's 2.7 P.
    for (float t : {26.0f, 26.77f, 28.3077f, 29.0f, 31.999f}) {
        std::vector<std::vector<gl_call>> frames = run_fresh({{ACROSS, t, 0.0f}});
        scene_frame f = read_frame(frames.at(0));
        ASSERT_EQ(f.strips.size(), 6u);
        float p = reference_pulse(t);
        EXPECT_GE(p, 0.0f);
        EXPECT_LE(p, 1.0f);
        EXPECT_EQ(f.strips[0].vertices[0].a, (double)(p * 4.0f)) << t;
        EXPECT_EQ(f.strips[3].vertices[0].a, (double)(p * 2.7f)) << t;
    }
    // One period is 2 / 0.65 s: the pulse is near its crest a quarter period after a
    // rising zero crossing of the sine, and near 0 three quarters after.
    float crest = reference_pulse(2.0f / 0.65f * 9.25f);
    float trough = reference_pulse(2.0f / 0.65f * 9.75f);
    EXPECT_NEAR(crest, 1.0f, 1e-5);
    EXPECT_NEAR(trough, 0.0f, 1e-5);
}

TEST(ribbon_calls, strips_line_width_and_matrix)
{
    struct shape_case {
        ribbon_scene_id scene;
        float t;
        size_t vertices;
        bool sets_width;
    } cases[] = {
        {ACROSS, 26.5f, 401, true},
        {RISING, 33.5f, 101, false},
    };
    for (const shape_case& c : cases) {
        fresh_result r = in_fresh_process([&](fresh_child& child) {
            glLineWidth(9.0f);
            glColor4f(0.5f, 0.5f, 0.5f, 0.5f);
            gl_record_clear();
            call_scene({c.scene, c.t, 0.25f});
            child.out.values = {gl_state.line_width, (double)gl_state.matrix_depth,
                                gl_state.color[0], gl_state.color[1], gl_state.color[2],
                                gl_state.color[3]};
            child.keep_frame();
        });
        ASSERT_EQ(r.frames.size(), 1u);
        scene_frame f = read_frame(r.frames[0]);
        ASSERT_EQ(f.strips.size(), 6u) << c.scene;
        for (const strip& s : f.strips) {
            EXPECT_EQ(s.mode, (GLenum)GL_LINE_STRIP);
            EXPECT_EQ(s.vertices.size(), c.vertices);
            EXPECT_TRUE(s.colour_before_each);
        }
        const std::vector<gl_call>& calls = r.frames[0];
        EXPECT_EQ(calls.front().op, OP_PUSH_MATRIX);
        EXPECT_EQ(calls.back().op, OP_POP_MATRIX);
        EXPECT_EQ(f.max_depth, 1);
        EXPECT_EQ(f.colours_outside, 0);
        ASSERT_EQ(f.translates.size(), 1u);
        EXPECT_EQ(f.translates[0]->a[c.scene == ACROSS ? 1 : 0], 0.0);
        EXPECT_EQ(f.translates[0]->a[2], -20.0);
        EXPECT_EQ(f.line_widths.size(), c.sets_width ? 1u : 0u);
        if (c.sets_width) {
            EXPECT_EQ(f.line_widths[0]->a[0], 4.0);
        }
        EXPECT_TRUE(f.point_sizes.empty());
        // Width left for what follows; matrix restored; colour left at the last vertex.
        EXPECT_EQ(r.values.at(0), c.sets_width ? 4.0 : 9.0);
        EXPECT_EQ(r.values.at(1), 0.0);
        const coloured_vertex& last = f.strips.back().vertices.back();
        EXPECT_EQ(r.values.at(2), last.r);
        EXPECT_EQ(r.values.at(5), last.a);
        // Everything at z = 0 of the translated frame, 20 units in front of the viewer.
        for (const strip& s : f.strips)
            for (const coloured_vertex& v : s.vertices)
                ASSERT_EQ(v.z, 0.0);
    }
}

TEST(ribbon_calls, each_call_reads_the_current_loudness)
{
    // The level is not kept from an earlier call: quiet, loud, quiet at the same t.
    std::vector<std::vector<gl_call>> frames =
        run_fresh({{ACROSS, 27.0f, 0.0f}, {ACROSS, 27.0f, 0.5f}, {ACROSS, 27.0f, 0.0f}});
    ASSERT_EQ(frames.size(), 3u);
    scene_frame quiet = read_frame(frames[0]);
    scene_frame loud = read_frame(frames[1]);
    scene_frame quiet_again = read_frame(frames[2]);
    EXPECT_EQ(compare_frame(quiet, ACROSS, 27.0f, 0.0f), 0);
    EXPECT_EQ(compare_frame(loud, ACROSS, 27.0f, 0.5f), 0);
    EXPECT_EQ(compare_frame(quiet_again, ACROSS, 27.0f, 0.0f), 0);
}

TEST(ribbon_calls, both_scenes_in_the_frame_at_32)
{
    // At t = 32 both spans hold t; across runs first and leaves width 4 for rising.
    fresh_result r = in_fresh_process([&](fresh_child& child) {
        glLineWidth(1.0f);
        gl_record_clear();
        call_scene({ACROSS, 32.0f, 0.0f});
        call_scene({RISING, 32.0f, 0.0f});
        child.out.values = {gl_state.line_width};
        child.keep_frame();
    });
    scene_frame f = read_frame(r.frames.at(0));
    ASSERT_EQ(f.strips.size(), 12u);
    EXPECT_EQ(f.strips[0].vertices.size(), 401u);
    EXPECT_EQ(f.strips[6].vertices.size(), 101u);
    ASSERT_EQ(f.translates.size(), 2u);
    EXPECT_EQ(f.translates[0]->a[0], (double)(64.0f - 116.36363f));
    EXPECT_EQ(f.translates[1]->a[1], -46.0);
    EXPECT_EQ(r.values.at(0), 4.0);
    EXPECT_EQ(f.depth_after, 0);
}
