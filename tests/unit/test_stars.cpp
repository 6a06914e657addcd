/*
 * Runs the two star scenes under a scripted or real random sequence and compares the GL calls they
 * issue with values worked out here, mostly by exact equality. A test describes its calls and a
 * set-up step, runs them in a fresh process, then turns each kept frame into strips: the star
 * points come first and six ribbon strips follow. The star arrays, their ready flags and the
 * random sequence live on from call to call within one run, so the order of calls decides the
 * result, and a new process is what gives a test unfilled fields. Counting random draws beside the
 * picture tells a fill (900 draws) from respawns (2 each).
 */
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <vector>

#include "fresh_process.h"
#include "gl_record.h"
#include "rand_script.h"
#include "random_sequence.h"
#include "ribbon_frames.h"
#include "scene_stars_local.h"
#include "scenes.h"

// Kept in double because the ribbon phases multiply by pi in double; the precision test narrows it
// to float on purpose to get different values.
static const double PI_D = 3.141592653589793;
// Rush ends at the very time drift starts. The fade test measures its times from RUSH_START, and
// 38.5 is exact in float, so start + 1.25 gives back exactly 1.25 when the start is subtracted.
static const float RUSH_START = 38.5f, RUSH_END = 45.0f;
static const float DRIFT_START = 45.0f, DRIFT_END = 50.0f;
// A script base that is a multiple of 2000 and 3000 plus 1000: call k of a script
// started here has random_next() % 2000 = 1000 + k and % 1000 = k (for k < 1000), so
// a fill that took the wrong remainder shows at once.
static const int SCRIPT_BASE = 2000001000;

enum star_scene_id { RUSH, DRIFT };

static void call_star_scene(star_scene_id scene, float t)
{
    if (scene == RUSH)
        scene_star_rush(t, RUSH_START, RUSH_END, 1920.0f, 1080.0f);
    else
        scene_star_drift(t, DRIFT_START, DRIFT_END, 1920.0f, 1080.0f);
}

struct star_call {
    star_scene_id scene;
    float t;
};

// A fresh run making these calls; values[i] = random_next() calls made by call i.
static fresh_result run_calls(const std::vector<star_call>& calls, const std::function<void()>& set_up)
{
    return in_fresh_process([&](fresh_child& child) {
        // The set-up has to run inside the child: the script and the star arrays it changes must
        // be those of the process that draws. It comes before the first count is taken, so nothing
        // it does shows up in values.
        set_up();
        for (const star_call& c : calls) {
            int before = rand_script_calls();
            call_star_scene(c.scene, c.t);
            // A difference rather than the running total, so values[i] belongs to call i alone and
            // lines up with frames[i].
            child.out.values.push_back(rand_script_calls() - before);
            child.keep_frame();
        }
    });
}

// Divides, subtracts, then scales, each as one float step, so results can be compared with ==. The
// range is -spread up to 0.999 * spread: r = 1999 gives 1.999 - 1 = 0.999, and r % 2000 = 0 gives
// exactly -spread.
static float fill_value(int r, float spread) { return ((float)(r % 2000) / 1000.0f - 1.0f) * spread; }
// Depths run from 0 to 99.9 in tenths. They never reach 100, which lets other tests take a star
// drawn at z = -100 as one that has just respawned.
static float fill_depth(int r) { return (float)(r % 1000) / 10.0f; }

// The star batch of one call: the first glBegin/glEnd pair.
static strip points_of(const scene_frame& f) { return f.strips.empty() ? strip{} : f.strips[0]; }

// Star i takes draws 3i, 3i + 1 and 3i + 2 for x, y and z. The frame shows a star after its first
// step, so the filled values are moved one step before they are compared.
TEST(star_fill, three_draws_per_star_in_array_order)
{
    for (star_scene_id scene : {RUSH, DRIFT}) {
        const float spread = scene == RUSH ? 30.0f : 100.0f;
        const float t = scene == RUSH ? RUSH_START : DRIFT_START;
        // Star 1 takes the extremes of the ranges instead of the count.
        fresh_result r = run_calls({{scene, t}}, [] {
            // Starting 10 past the base keeps star 0 in range: its depth draw has remainder 12, so
            // z is 1.2 and 1.04 after the rush step. From the base itself z would be 0.2, and a
            // respawn would add two draws to the 900.
            rand_script_count_from(SCRIPT_BASE + 10);
            rand_script_put(3, 1999);
            // Adding 2000 * 7 leaves the remainder at 1999, so x and y must come out equal
            // although the raw draws differ widely.
            rand_script_put(4, 1999 + 2000 * 7);
            rand_script_put(5, 999 + 1000 * 5);
        });
        ASSERT_EQ(r.frames.size(), 1u);
        EXPECT_EQ(r.values[0], 900.0) << "one fill, no respawn";
        strip pts = points_of(read_frame(r.frames[0]));
        ASSERT_EQ(pts.vertices.size(), 300u);

        struct expected_star {
            int index;
            float x, y, z;  // as filled
        } stars[] = {
            {0, fill_value(SCRIPT_BASE + 10, spread), fill_value(SCRIPT_BASE + 11, spread),
             fill_depth(SCRIPT_BASE + 12)},
            {1, fill_value(1999, spread), fill_value(1999, spread), 99.9f},
            {299, fill_value(SCRIPT_BASE + 907, spread), fill_value(SCRIPT_BASE + 908, spread),
             fill_depth(SCRIPT_BASE + 909)},
        };
        // Pins the helpers to hand-worked numbers, so that an error in them cannot agree with the
        // same error in the scene. Draw 897 is SCRIPT_BASE + 907, remainder 1907, hence 1.907;
        // draw 899 has remainder 909 modulo 1000, hence 90.9.
        EXPECT_EQ(stars[0].x, (1.01f - 1.0f) * spread);
        EXPECT_EQ(stars[0].z, 1.2f);
        EXPECT_EQ(stars[2].x, (1.907f - 1.0f) * spread);
        EXPECT_EQ(stars[2].z, 90.9f);
        EXPECT_NEAR(stars[1].x, spread * 0.999f, 1e-5 * spread);
        for (const expected_star& s : stars) {
            const coloured_vertex& v = pts.vertices[s.index];
            if (scene == RUSH) {
                // Rush stars move in depth only, while drift stars move on all three axes. Depth
                // is stored positive and drawn negated, hence the minus sign.
                EXPECT_EQ(v.x, s.x) << "rush star " << s.index;
                EXPECT_EQ(v.y, s.y) << "rush star " << s.index;
                EXPECT_EQ(v.z, -(s.z - 0.16000001f)) << "rush star " << s.index;
            } else {
                EXPECT_EQ(v.x, s.x - 0.096f) << "drift star " << s.index;
                EXPECT_EQ(v.y, s.y - 0.064f) << "drift star " << s.index;
                EXPECT_EQ(v.z, -(s.z - 0.032f)) << "drift star " << s.index;
            }
        }
    }
    // The rush step is the float just above 0.16f. Writing 0.16f in its place would be a different
    // step, and the exact comparisons would notice.
    EXPECT_EQ(0.16000001f, nextafterf(0.16f, 1.0f));
}

TEST(star_fill, lowest_fill_values)
{
    // r % 2000 = 0 gives -S; in the rush field that star stays, in the drift field
    // its first step takes it past -100 and it respawns at once (next test).
    fresh_result r = run_calls({{RUSH, RUSH_START}}, [] {
        // Draws 6 and 7 are star 2's x and y. Its depth draw stays on the count, with remainder
        // 18, so z is 1.8 and the first step does not respawn it.
        rand_script_count_from(SCRIPT_BASE + 10);
        rand_script_put(6, 0);
        rand_script_put(7, 2000 * 3);
    });
    strip pts = points_of(read_frame(r.frames.at(0)));
    ASSERT_EQ(pts.vertices.size(), 300u);
    EXPECT_EQ(pts.vertices[2].x, -30.0);
    EXPECT_EQ(pts.vertices[2].y, -30.0);
}

struct respawn_case {
    const char* what;
    star_scene_id scene;
    int call_index;  // which fill draw is replaced
    int value;
    int star;
};

TEST(star_respawn, at_once_when_the_first_step_leaves_the_range)
{
    // Call indices are written as star * 3 + axis. A filled depth of 1.1 is inside the range but
    // 1.1 - 0.16 = 0.94 is not, so the test is on the stepped value; likewise -100 - 0.096 in x
    // and 1.0 - 0.032 in z for drift.
    const respawn_case cases[] = {
        {"rush, filled z 0.5", RUSH, 7 * 3 + 2, 5, 7},
        {"rush, filled z 1.1 (r3 mod 1000 = 11)", RUSH, 40 * 3 + 2, 11, 40},
        {"drift, filled x = -100", DRIFT, 3 * 3, 2000 * 11, 3},
        {"drift, filled y = -100", DRIFT, 8 * 3 + 1, 0, 8},
        {"drift, filled z 1.0", DRIFT, 12 * 3 + 2, 10, 12},
    };
    for (const respawn_case& c : cases) {
        // Five seconds in, the rush fade is complete, so a black star can only come from its
        // depth: 1 - 100 / 100 = 0. At the start of the window every rush star would be black.
        float t = c.scene == RUSH ? RUSH_START + 5.0f : DRIFT_START;
        fresh_result r = run_calls({{c.scene, t}}, [&] {
            rand_script_count_from(SCRIPT_BASE + 10);
            rand_script_put(c.call_index, c.value);
        });
        ASSERT_EQ(r.frames.size(), 1u);
        // A respawn draws twice, for x and y; its depth is set to 100 without a draw.
        EXPECT_EQ(r.values[0], 902.0) << c.what;
        strip pts = points_of(read_frame(r.frames[0]));
        ASSERT_EQ(pts.vertices.size(), 300u);
        const coloured_vertex& v = pts.vertices[c.star];
        // The whole field is filled before any star steps, so the respawn takes draws 900 and 901
        // whichever star it is. Here rx % 3000 is 910, which puts x at -2.7 in the rush field and
        // 91 in the drift field.
        int rx = SCRIPT_BASE + 10 + 900, ry = rx + 1;
        if (c.scene == RUSH) {
            EXPECT_EQ(v.x, ((float)(rx % 3000) / 1000.0f - 1.0f) * 30.0f) << c.what;
            EXPECT_EQ(v.y, ((float)(ry % 3000) / 1000.0f - 1.0f) * 30.0f) << c.what;
            EXPECT_EQ(v.r, 0.0) << c.what << ": a respawned star starts black";
            EXPECT_EQ(v.g, 0.0);
        } else {
            EXPECT_EQ(v.x, (float)(rx % 3000) / 1000.0f * 100.0f) << c.what;
            EXPECT_EQ(v.y, (float)(ry % 3000) / 1000.0f * 100.0f) << c.what;
            EXPECT_EQ(v.r, (double)0.6f);
        }
        EXPECT_EQ(v.z, -100.0) << c.what;
        EXPECT_EQ(v.a, 1.0);
    }
    // The respawn x reaches past the fill's range: mod 3000, no -1 in the drift field.
    EXPECT_EQ(((float)(2999) / 1000.0f - 1.0f) * 30.0f, 59.97f);
}

// The smallest float v whose step v - step does not fall below target, searched among
// the floats next to target + step.
static float lowest_not_below(float target, float step)
{
    // Rounding may put target + step on either side of the edge. The first loop walks down until
    // the step falls below target, and the second walks back up to the first float that does not,
    // so the result is the edge itself wherever the search began.
    float v = target + step;
    while (v - step >= target)
        v = nextafterf(v, -INFINITY);
    while (v - step < target)
        v = nextafterf(v, INFINITY);
    return v;
}

TEST(star_respawn, thresholds_are_strict)
{
    struct threshold_case {
        const char* what;
        star_scene_id scene;
        star placed;
        bool respawns;
    };
    // The drift field's x and y steps can land exactly on -100. The depth steps
    // cannot land on 1: 1 + 0.16000001f and 1 + 0.032f fall between floats, so the
    // nearest landings are one unit in the last place either side of 1.
    const float rush_on = lowest_not_below(1.0f, 0.16000001f);
    const float drift_x_on = lowest_not_below(-100.0f, 0.096f);
    const float drift_y_on = lowest_not_below(-100.0f, 0.064f);
    const float drift_z_on = lowest_not_below(1.0f, 0.032f);
    // Checks the landings before relying on them. If float arithmetic put them elsewhere, the
    // cases below would no longer sit on either side of the threshold and would prove nothing.
    ASSERT_EQ(rush_on - 0.16000001f, nextafterf(1.0f, 2.0f));
    ASSERT_EQ(nextafterf(rush_on, 0) - 0.16000001f, nextafterf(1.0f, 0.0f));
    ASSERT_EQ(drift_x_on - 0.096f, -100.0f);
    ASSERT_EQ(drift_y_on - 0.064f, -100.0f);
    ASSERT_EQ(drift_z_on - 0.032f, nextafterf(1.0f, 2.0f));
    ASSERT_LT(nextafterf(drift_z_on, 0) - 0.032f, 1.0f);
    const threshold_case cases[] = {
        {"rush, z one unit above 1", RUSH, {5, 6, rush_on}, false},
        {"rush, z one unit below 1", RUSH, {5, 6, nextafterf(rush_on, 0)}, true},
        {"drift, x exactly -100", DRIFT, {drift_x_on, 0, 50}, false},
        {"drift, x just below -100", DRIFT, {nextafterf(drift_x_on, -INFINITY), 0, 50}, true},
        {"drift, y exactly -100", DRIFT, {0, drift_y_on, 50}, false},
        {"drift, y just below -100", DRIFT, {0, nextafterf(drift_y_on, -INFINITY), 50}, true},
        {"drift, z one unit above 1", DRIFT, {0, 0, drift_z_on}, false},
        {"drift, z below 1", DRIFT, {0, 0, nextafterf(drift_z_on, 0)}, true},
    };
    for (const threshold_case& c : cases) {
        float t = c.scene == RUSH ? RUSH_START + 5.0f : DRIFT_START + 1.0f;
        fresh_result r = run_calls({{c.scene, t}}, [&] {
            // Writes the scene's own array in the child and marks it ready, so the call skips its
            // fill and steps exactly these stars. The other 299 sit at depth 50, far from every
            // limit, so any draw made belongs to star 17.
            star* stars = c.scene == RUSH ? rush_stars : drift_stars;
            for (int i = 0; i < MAX_STARS; i++)
                stars[i] = {0, 0, 50};
            stars[17] = c.placed;
            (c.scene == RUSH ? rush_stars_ready : drift_stars_ready) = 1;
            rand_script_count_from(SCRIPT_BASE);
        });
        ASSERT_EQ(r.frames.size(), 1u);
        // With the fill skipped, the draw count alone says whether the star respawned.
        EXPECT_EQ(r.values[0], c.respawns ? 2.0 : 0.0) << c.what;
        strip pts = points_of(read_frame(r.frames[0]));
        ASSERT_EQ(pts.vertices.size(), 300u);
        const coloured_vertex& v = pts.vertices[17];
        if (c.respawns) {
            EXPECT_EQ(v.z, -100.0) << c.what;
        } else if (c.scene == RUSH) {
            float z = nextafterf(1.0f, 2.0f);
            EXPECT_EQ(v.z, -(double)z) << c.what;
            // Full fade-in: B = 0.8, so a star at z = 1 shines at 0.99 * 0.8.
            EXPECT_EQ(v.g, (double)((1.0f - z / 100.0f) * 0.8f));
            EXPECT_NEAR(v.g, 0.792, 1e-7);
        } else {
            // An axis placed at 0 moves by one step, to -0.096 or -0.064; an axis placed at its
            // edge lands exactly on -100 and must stay there.
            EXPECT_EQ(v.x, (double)(c.placed.x == 0 ? -0.096f : -100.0f)) << c.what;
            EXPECT_EQ(v.y, (double)(c.placed.y == 0 ? -0.064f : -100.0f)) << c.what;
        }
    }
}

TEST(star_rush, fades_in_over_five_seconds)
{
    // Brightness rises linearly to 0.8 and is held at both ends: 1.25 s gives 0.25 * 0.8 = 0.2, a
    // second before the start still gives 0, and 6 s gives no more than 5 s.
    struct fade_case {
        float after_start;
        float brightness;  // B
    } cases[] = {
        {-1.0f, 0.0f}, {0.0f, 0.0f}, {1.25f, 1.25f / 5.0f * 0.8f}, {2.5f, 0.5f * 0.8f},
        {5.0f, 0.8f},  {6.0f, 0.8f},
    };
    for (const fade_case& c : cases) {
        fresh_result r = run_calls({{RUSH, RUSH_START + c.after_start}},
                                   [] { rand_script_count_from(SCRIPT_BASE + 10); });
        strip pts = points_of(read_frame(r.frames.at(0)));
        ASSERT_EQ(pts.vertices.size(), 300u);
        int bad = 0;
        for (const coloured_vertex& v : pts.vertices) {
            // Takes the depth from the frame itself, so this checks only the shading by distance
            // and fade, not where the stars are. Mismatches are counted to give one failure per
            // case instead of hundreds.
            float z = (float)-v.z;
            float g = (1.0f - z / 100.0f) * c.brightness;
            bad += v.r != g || v.g != g || v.b != g || v.a != 1.0;
        }
        EXPECT_EQ(bad, 0) << "t = start + " << c.after_start;
    }
}

TEST(star_fields, rand_is_drawn_only_for_fills_and_respawns)
{
    // Across many frames every random_next() call belongs to a respawn (a star drawn at
    // the far depth 100, which the fill never reaches) or to the first call's fill.
    std::vector<star_call> calls;
    for (int k = 0; k < 40; k++)
        calls.push_back({RUSH, RUSH_START + 0.0232f * (float)k});
    for (int k = 0; k < 40; k++)
        calls.push_back({DRIFT, DRIFT_START + 0.0232f * (float)k});
    fresh_result r = run_calls(calls, [] { rand_script_count_from(SCRIPT_BASE + 10); });
    ASSERT_EQ(r.frames.size(), calls.size());
    int respawned_total = 0;
    for (size_t i = 0; i < calls.size(); i++) {
        strip pts = points_of(read_frame(r.frames[i]));
        // A respawned star counts once: it is drawn at 100 in the call that respawns it, and the
        // next call's step already moves it nearer.
        int far = 0;
        for (const coloured_vertex& v : pts.vertices)
            far += v.z == -100.0;
        respawned_total += far;
        // Call 0 is the first rush call and call 40 the first drift call; each field is filled by
        // its own first call.
        double fill = (i == 0 || i == 40) ? 900.0 : 0.0;
        EXPECT_EQ(r.values[i], fill + 2.0 * far) << "call " << i;
    }
    EXPECT_GT(respawned_total, 0) << "the run must exercise respawns";
}

TEST(star_fields, a_later_pass_continues_without_a_refill)
{
    // The step is per call, not per second: between calls 9 and 20 t drops from 44.35 back to
    // 38.5, yet each rush star must move exactly one step.
    std::vector<star_call> calls;
    for (int pass = 0; pass < 2; pass++) {
        for (int k = 0; k < 10; k++)
            calls.push_back({RUSH, RUSH_START + 0.65f * (float)k});
        for (int k = 0; k < 10; k++)
            calls.push_back({DRIFT, DRIFT_START + 0.5f * (float)k});
    }
    fresh_result r = run_calls(calls, [] { rand_script_count_from(SCRIPT_BASE + 10); });
    ASSERT_EQ(r.frames.size(), calls.size());
    // The second pass's first rush call (20) follows the first pass's last (9), its
    // first drift call (30) the last drift call (19).
    struct link {
        size_t before, after;
        star_scene_id scene;
    } links[] = {{9, 20, RUSH}, {19, 30, DRIFT}};
    for (const link& l : links) {
        strip was = points_of(read_frame(r.frames[l.before]));
        strip now = points_of(read_frame(r.frames[l.after]));
        ASSERT_EQ(now.vertices.size(), 300u);
        int respawned = 0;
        for (int i = 0; i < 300; i++) {
            const coloured_vertex& a = was.vertices[i];
            const coloured_vertex& b = now.vertices[i];
            // A respawned star has no link to its earlier place, so it is only counted here and
            // checked through the number of draws.
            if (b.z == -100.0) {
                respawned++;
                continue;
            }
            // The recorded doubles were floats when drawn, so narrowing them loses nothing, and
            // repeating the step in float gives the exact next position.
            float x = (float)a.x, y = (float)a.y, z = (float)-a.z;
            if (l.scene == RUSH) {
                z = z - 0.16000001f;
            } else {
                x = x - 0.096f;
                y = y - 0.064f;
                z = z - 0.032f;
            }
            EXPECT_EQ(b.x, x) << "star " << i;
            EXPECT_EQ(b.y, y) << "star " << i;
            EXPECT_EQ(b.z, -z) << "star " << i;
        }
        // A second fill would add 900 to this count.
        EXPECT_EQ(r.values[l.after], 2.0 * respawned) << "no refill";
    }
}

TEST(star_fields, calls_points_strips_and_state)
{
    struct shape_case {
        star_scene_id scene;
        float t;
        size_t ribbon_vertices;
        double tx, ty;
    } cases[] = {
        {RUSH, 40.0f, 401, 0, 0},
        {DRIFT, 46.0f, 101, -3, -3},
    };
    for (const shape_case& c : cases) {
        fresh_result r = in_fresh_process([&](fresh_child& child) {
            rand_script_count_from(SCRIPT_BASE + 10);
            // Values the scenes do not use themselves, so what is left afterwards shows who set
            // it: point size must change from 7 to 2, while line width must stay at 4 with no call
            // recorded. The clear keeps these two calls out of the frame.
            glLineWidth(4.0f);
            glPointSize(7.0f);
            gl_record_clear();
            call_star_scene(c.scene, c.t);
            child.out.values = {gl_state.point_size, gl_state.line_width, (double)gl_state.matrix_depth};
            child.keep_frame();
        });
        scene_frame f = read_frame(r.frames.at(0));
        ASSERT_EQ(f.strips.size(), 7u);
        EXPECT_EQ(f.strips[0].mode, (GLenum)GL_POINTS);
        EXPECT_EQ(f.strips[0].vertices.size(), 300u);
        EXPECT_TRUE(f.strips[0].colour_before_each);
        for (int s = 1; s < 7; s++) {
            EXPECT_EQ(f.strips[s].mode, (GLenum)GL_LINE_STRIP);
            EXPECT_EQ(f.strips[s].vertices.size(), c.ribbon_vertices);
            EXPECT_TRUE(f.strips[s].colour_before_each);
        }
        const std::vector<gl_call>& calls = r.frames[0];
        EXPECT_EQ(calls.front().op, OP_PUSH_MATRIX);
        EXPECT_EQ(calls.back().op, OP_POP_MATRIX);
        EXPECT_EQ(f.max_depth, 1);
        ASSERT_EQ(f.translates.size(), 1u);
        EXPECT_EQ(f.translates[0]->a[0], c.tx);
        EXPECT_EQ(f.translates[0]->a[1], c.ty);
        EXPECT_EQ(f.translates[0]->a[2], -20.0);
        ASSERT_EQ(f.point_sizes.size(), 1u);
        EXPECT_EQ(f.point_sizes[0]->a[0], 2.0);
        EXPECT_TRUE(f.line_widths.empty());
        EXPECT_EQ(f.colours_outside, 0);
        EXPECT_EQ(r.values.at(0), 2.0);
        EXPECT_EQ(r.values.at(1), 4.0);
        EXPECT_EQ(r.values.at(2), 0.0);
        // The point size is set before the batch opens.
        int size_at = -1, points_at = -1;
        for (size_t i = 0; i < calls.size(); i++) {
            if (calls[i].op == OP_POINT_SIZE && size_at < 0)
                size_at = (int)i;
            if (calls[i].op == OP_BEGIN && points_at < 0)
                points_at = (int)i;
        }
        EXPECT_LT(size_at, points_at);
    }
}

// The ribbons, evaluated one rounding at a time, independently of the scene: each
// statement below rounds once, double steps are double arithmetic on widened floats.
enum ribbon_group_id { RUSH_1, RUSH_2, DRIFT_1, DRIFT_2 };

// Recomputes vertex j of one strip. Products are taken left to right, one float rounding each:
// multiplying constants such as 0.2f * 0.7f together first could change the last bit and fail the
// exact comparison.
static coloured_vertex reference_ribbon(ribbon_group_id g, int strip_index, int j, float t)
{
    const bool rush = g == RUSH_1 || g == RUSH_2;
    const int n = rush ? 400 : 100;
    float u = (float)j / (float)n;
    float two_u = u + u;
    float two_t = t + t;
    double spin = (double)two_u * PI_D;

    double ws, wc;
    float c;
    switch (g) {
    case RUSH_1:
        ws = spin + (double)two_t;
        // The time product is rounded to float before it is widened. Multiplying by 0.8 in double
        // instead gives another phase for some vertices, which the precision test demonstrates.
        wc = spin + (double)(two_t * 0.8f);
        c = u * 0.5f + t * 1.5f;
        break;
    case RUSH_2:
        // 0.06f is widened from float because it is not the same number as the double 0.06. The
        // 1.0 and 0.5 of the drift case are exact in both types and need no cast.
        ws = (spin + (double)two_t) + (double)0.06f;
        wc = (spin + (double)(two_t * 0.8f)) + (double)0.06f;
        c = (u * 0.5f + t * 1.5f) + 0.5f;
        break;
    case DRIFT_1:
        ws = spin + (double)t;
        wc = spin + (double)(t * 0.8f);
        c = t * 0.65f + u * 0.5f;
        break;
    default:
        ws = (spin + (double)t) + 1.0;
        wc = (spin + (double)(t * 0.8f)) + 0.5;
        c = (t * 1.5f + u * 0.5f) + 0.5f;
        break;
    }
    float sw = sinf((float)ws);
    float cw = cosf((float)wc);
    // The shade stays in double through sine, product and sum and is rounded once at the end. It
    // ranges from about 0.6 to 1, so the h used for rush runs from about 1.15 to 2.75.
    float b = (float)(sin((double)c) * (double)0.2f + (double)0.8f);
    float a = t * 1.1f;
    float p = (float)((sin((double)a * PI_D) + 1.0) * 0.5);
    // Gives 1, 0.9 and 0.8 for strips 0, 1 and 2. Only the drift colours use it, so the three rush
    // strips of a group are identical.
    float k = 1.0f - 0.1f * (float)strip_index;
    float fade = 1.0f - u;

    coloured_vertex v{};
    v.z = u * 75.0f;
    if (g == RUSH_1 || g == RUSH_2) {
        float h = 4.0f * b - 1.25f;
        // In the rush groups this one factor is both the alpha and a multiplier on the colour. The
        // drift groups fade through alpha alone, which can exceed 1: at u = 0 with a full pulse it
        // is 4.
        float r = fade * p;
        if (g == RUSH_1) {
            v.x = sw * 0.2f * 0.7f;
            v.y = cw * 0.4f * 0.7f;
            v.r = h * 0.3f * r;
            v.g = h * 0.7f * r;
            v.b = h * r;
        } else {
            // Must come before the colours, so the second group is dimmed to 0.6 in colour as well
            // as in alpha.
            r = r * 0.6f;
            v.x = sw * 0.2f * 0.7f * 0.9f;
            v.y = cw * 0.4f * 0.7f * 0.6f;
            v.r = h * 0.2f * r;
            v.g = h * 0.5f * r;
            v.b = h * 0.9f * r;
        }
        v.a = r;
    } else if (g == DRIFT_1) {
        v.x = sw + sw;
        v.y = cw * 1.5f;
        v.r = b * 0.2f * k;
        v.g = b * 0.7f * k;
        v.b = b * k;
        v.a = fade * p * 4.0f;
    } else {
        v.x = sw * 1.4f + 0.5f;
        v.y = cw * 1.2f - 0.3f;
        v.r = b * 0.2f * k;
        v.g = b * 0.4f * k;
        v.b = b * 0.8f * k;
        v.a = fade * p * 2.7f;
    }
    return v;
}

TEST(star_ribbons, every_vertex_and_colour_as_evaluated_step_by_step)
{
    // Both ends of each window plus times in between that are not round, where a different order
    // of rounding is most likely to show.
    const star_call cases[] = {
        {RUSH, 38.5f}, {RUSH, 40.123f}, {RUSH, 44.99f}, {DRIFT, 45.0f}, {DRIFT, 47.77f}, {DRIFT, 50.0f},
    };
    for (const star_call& c : cases) {
        fresh_result r = run_calls({c}, [] { rand_script_count_from(SCRIPT_BASE + 10); });
        scene_frame f = read_frame(r.frames.at(0));
        ASSERT_EQ(f.strips.size(), 7u);
        int bad = 0, n = c.scene == RUSH ? 400 : 100;
        for (int s = 0; s < 6; s++) {
            ribbon_group_id g = c.scene == RUSH ? (s < 3 ? RUSH_1 : RUSH_2) : (s < 3 ? DRIFT_1 : DRIFT_2);
            // Skips strip 0, the star points. Of the six that follow, the first three are the
            // first group and the last three the second, with s % 3 as the place within the group.
            const strip& st = f.strips[s + 1];
            ASSERT_EQ(st.vertices.size(), (size_t)n + 1);
            for (int j = 0; j <= n; j++) {
                coloured_vertex want = reference_ribbon(g, s % 3, j, c.t);
                const coloured_vertex& got = st.vertices[j];
                bool same = got.x == want.x && got.y == want.y && got.z == want.z && got.r == want.r &&
                            got.g == want.g && got.b == want.b && got.a == want.a;
                // The counter advances only on a mismatch, because && stops when the vertex
                // matches. Five are printed in detail and the rest just counted.
                if (!same && bad++ < 5)
                    ADD_FAILURE() << "t " << c.t << " strip " << s << " vertex " << j << ": got (" << got.x
                                  << ", " << got.y << ", " << got.z << ") rgba " << got.r << " " << got.g
                                  << " " << got.b << " " << got.a << ", want (" << want.x << ", " << want.y
                                  << ", " << want.z << ") rgba " << want.r << " " << want.g << " "
                                  << want.b << " " << want.a;
            }
        }
        EXPECT_EQ(bad, 0) << "t " << c.t;
        // In the rush field the three strips of a group agree in colour too; in the
        // drift field only the strip factor tells them apart.
        const coloured_vertex& first = f.strips[1].vertices[n / 2];
        const coloured_vertex& third = f.strips[3].vertices[n / 2];
        EXPECT_EQ(first.x, third.x);
        if (c.scene == RUSH) {
            EXPECT_EQ(first.g, third.g);
        } else {
            EXPECT_NE(first.g, third.g);
        }
    }
}

TEST(star_ribbons, the_precision_rules_are_visible_in_the_frame)
{
    // A phase summed in float, or a time term widened before its product, lands on
    // other values for some vertices: the exact comparison above can tell.
    const float t = 40.123f;
    fresh_result r = run_calls({{RUSH, t}}, [] { rand_script_count_from(SCRIPT_BASE + 10); });
    scene_frame f = read_frame(r.frames.at(0));
    ASSERT_EQ(f.strips.size(), 7u);
    int float_phase = 0, wide_product = 0;
    for (int j = 0; j <= 400; j++) {
        float u = (float)j / 400.0f;
        // The same formula with pi and the sum in float: only the phase's rounding differs from
        // the reference.
        float x = sinf((u + u) * (float)PI_D + (t + t)) * 0.2f * 0.7f;
        float_phase += x != (float)f.strips[1].vertices[j].x;
        // Here the phase is in double as it should be, but 0.8 multiplies after widening, which
        // isolates the other rule.
        float y = cosf((float)((double)(u + u) * PI_D + (double)(t + t) * 0.8)) * 0.4f * 0.7f;
        wide_product += y != (float)f.strips[1].vertices[j].y;
    }
    EXPECT_GT(float_phase, 0);
    EXPECT_GT(wide_product, 0);
}

// The libc sequence as a plain program sees it: the first `count` rand() results.
static std::vector<int> libc_sequence(int count)
{
    fresh_result r = in_fresh_process([&](fresh_child& child) {
        rand_script_use_libc();
        for (int i = 0; i < count; i++)
            child.out.values.push_back(rand());
    });
    // Every int fits a double exactly, so the trip through values and back returns the same
    // numbers.
    return std::vector<int>(r.values.begin(), r.values.end());
}

TEST(star_fields, one_rand_sequence_shared_in_call_order)
{
    // Run A: rush then drift. Run B: as many draws by hand as A's rush took,
    // then drift. The drift fields must agree; one call more or less must not.
    auto drift_after = [](int burn, bool rush_first) {
        // Either the rush scene or the burn loop advances the sequence, and the count is stored
        // before drift runs, so values[0] of the first run is what rush alone used.
        return in_fresh_process([&](fresh_child& child) {
            rand_script_use_libc();
            if (rush_first)
                call_star_scene(RUSH, RUSH_START);
            for (int i = 0; i < burn; i++)
                random_next();
            child.out.values.push_back(rand_script_calls());
            // Drops the rush calls, so that the first strip of the kept frame is the drift stars
            // and not the rush ones.
            gl_record_clear();
            call_star_scene(DRIFT, DRIFT_START);
            child.keep_frame();
        });
    };
    fresh_result a = drift_after(0, true);
    int rush_calls = (int)a.values.at(0);
    EXPECT_GE(rush_calls, 900);
    // Whatever goes beyond the 900 fill draws comes from respawns, in pairs.
    EXPECT_EQ((rush_calls - 900) % 2, 0);
    fresh_result b = drift_after(rush_calls, false);
    // One extra draw shifts every star's triple by one, so almost no star should match. This shows
    // that the agreement of the first two runs depends on the exact count.
    fresh_result c = drift_after(rush_calls + 1, false);
    strip pa = points_of(read_frame(a.frames.at(0)));
    strip pb = points_of(read_frame(b.frames.at(0)));
    strip pc = points_of(read_frame(c.frames.at(0)));
    ASSERT_EQ(pa.vertices.size(), 300u);
    ASSERT_EQ(pb.vertices.size(), 300u);
    ASSERT_EQ(pc.vertices.size(), 300u);
    int same_ab = 0, same_ac = 0;
    for (int i = 0; i < 300; i++) {
        same_ab += pa.vertices[i].x == pb.vertices[i].x && pa.vertices[i].y == pb.vertices[i].y &&
                   pa.vertices[i].z == pb.vertices[i].z;
        same_ac += pa.vertices[i].x == pc.vertices[i].x && pa.vertices[i].y == pc.vertices[i].y &&
                   pa.vertices[i].z == pc.vertices[i].z;
    }
    EXPECT_EQ(same_ab, 300);
    EXPECT_LT(same_ac, 10);

    // And run A's rush stars are the unseeded libc sequence taken three at a time,
    // respawns taking the results after the fill in array order.
    std::vector<int> seq = libc_sequence(rush_calls);
    fresh_result rush = in_fresh_process([&](fresh_child& child) {
        rand_script_use_libc();
        call_star_scene(RUSH, RUSH_START);
        child.keep_frame();
    });
    strip pr = points_of(read_frame(rush.frames.at(0)));
    ASSERT_EQ(pr.vertices.size(), 300u);
    // Respawn draws begin after the complete fill, and the cursor moves on by two for each star
    // that respawns, in array order.
    size_t next = 900;
    int bad = 0;
    for (int i = 0; i < 300; i++) {
        float x = fill_value(seq[3 * i], 30.0f);
        float y = fill_value(seq[3 * i + 1], 30.0f);
        float z = fill_depth(seq[3 * i + 2]) - 0.16000001f;
        if (z < 1.0f) {
            // Stops before reading past the sequence if this replay finds more respawns than the
            // scene made.
            ASSERT_LT(next + 1, seq.size());
            x = ((float)(seq[next] % 3000) / 1000.0f - 1.0f) * 30.0f;
            y = ((float)(seq[next + 1] % 3000) / 1000.0f - 1.0f) * 30.0f;
            z = 100.0f;
            next += 2;
        }
        const coloured_vertex& v = pr.vertices[i];
        bad += v.x != x || v.y != y || v.z != -z;
    }
    EXPECT_EQ(bad, 0);
    // Together with the guard above, this proves that the scene's draws are accounted for one by
    // one, with none left over.
    EXPECT_EQ(next, seq.size());
}
