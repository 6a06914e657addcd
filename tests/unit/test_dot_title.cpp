// The closing title against a sparse stand-in mask (tests/fixtures/dot_mask.txt,
// linked in place of the real one) and a scripted random sequence.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>
#include <vector>

#include "gl_record.h"
#include "rand_script.h"
#include "scene_dot_title_local.h"
#include "scenes.h"

static const float START = 58.0f;
static const float END = 77.0f;
static const int FIXTURE_SET_CELLS = 16;

// The scripted random_next() counts up from here, so the n-th value after a fresh run is
// FIRST_RAND + n: away from 0 so that a remainder taken from the wrong value shows.
static const int FIRST_RAND = 1234;
static int scripted_rand(int n)
{
    return FIRST_RAND + n;
}

static float fused(float a, float b, float c)
{
    return (float)((double)a * (double)b + (double)c);
}

// As at program start: no records, nothing built, the rand script at its first value.
static void fresh_run()
{
    memset(title_particles, 0, sizeof title_particles);
    title_particles_built = 0;
    rand_script_count_from(FIRST_RAND);
}

static std::vector<int> set_cells()
{
    std::vector<int> cells;
    for (int k = 0; k < MAX_TITLE_PARTICLES; k++)
        if (title_mask[k])
            cells.push_back(k);
    return cells;
}

static void draw(float t, float start = START)
{
    gl_record_reset();
    scene_dot_title(t, start, END, 1920, 1080);
}

struct drawn_point {
    float x, y;
    float color[4];
};

// The points of the frame's one GL_POINTS batch, each with the colour set before it.
static std::vector<drawn_point> drawn_points()
{
    std::vector<drawn_point> points;
    EXPECT_EQ(gl_count(OP_BEGIN), 1);
    bool inside = false;
    const gl_call* colour = nullptr;
    for (int i = 0; i < gl_call_count; i++) {
        const gl_call& c = gl_calls[i];
        if (c.op == OP_BEGIN) {
            EXPECT_EQ(c.e, (GLenum)GL_POINTS);
            inside = true;
        }
        if (c.op == OP_END)
            inside = false;
        if (c.op == OP_COLOR)
            colour = &c;
        if (c.op == OP_VERTEX) {
            EXPECT_TRUE(inside);
            EXPECT_EQ(c.dims, 2);
            EXPECT_NE(colour, nullptr);
            drawn_point p = {(float)c.a[0], (float)c.a[1], {}};
            for (int k = 0; k < 4; k++)
                p.color[k] = colour ? (float)colour->a[k] : -1.0f;
            points.push_back(p);
            colour = nullptr;  // every point carries its own colour
        }
    }
    return points;
}

static float spread(int value)
{
    return ((float)(value % 2000) / 1000.0f - 1.0f) * 15.0f;
}

TEST(scene_dot_title, fixture_mask_is_the_one_linked)
{
    EXPECT_EQ((int)set_cells().size(), FIXTURE_SET_CELLS);
}

TEST(scene_dot_title, builds_once_from_three_rand_values_per_set_cell)
{
    fresh_run();
    draw(START);
    ASSERT_EQ(title_particles_built, 1);
    ASSERT_EQ(rand_script_calls(), 3 * FIXTURE_SET_CELLS);

    std::vector<int> cells = set_cells();
    for (size_t j = 0; j < cells.size(); j++) {
        const title_particle& p = title_particles[cells[j]];
        int n = 3 * (int)j;
        EXPECT_EQ(p.start_x, spread(scripted_rand(n))) << "cell " << cells[j];
        EXPECT_EQ(p.start_y, spread(scripted_rand(n + 1))) << "cell " << cells[j];
        EXPECT_EQ(p.delay, (float)(scripted_rand(n + 2) % 2000) / 1000.0f) << "cell " << cells[j];
        EXPECT_GE(p.start_x, -15.0f); EXPECT_LE(p.start_x, 14.985f);
        EXPECT_GE(p.delay, 0.0f); EXPECT_LE(p.delay, 1.999f);
    }
    for (int k = 0; k < MAX_TITLE_PARTICLES; k++) {
        if (title_mask[k])
            continue;
        const title_particle& p = title_particles[k];
        ASSERT_EQ(p.delay, -1.0f) << k;
        ASSERT_EQ(p.start_x, 0.0f); ASSERT_EQ(p.start_y, 0.0f);
        ASSERT_EQ(p.target_x, 0.0f); ASSERT_EQ(p.target_y, 0.0f);
    }

    // The rest of this pass and a later one reuse the records untouched.
    static title_particle built[MAX_TITLE_PARTICLES];
    memcpy(built, title_particles, sizeof built);
    for (float t : {58.5f, 63.0f, 77.0f, 58.0f, 58.02f, 70.0f})
        draw(t);
    EXPECT_EQ(rand_script_calls(), 3 * FIXTURE_SET_CELLS);
    EXPECT_EQ(memcmp(built, title_particles, sizeof built), 0);
}

TEST(scene_dot_title, targets_span_the_mask_from_top_left_to_bottom_right)
{
    struct target_case {
        int row, col;
        float x, y;
    };
    const target_case cases[] = {
        {0, 0, -4.1379313f, 1.0f},
        {0, 149, 4.0827589f, 1.0f},
        {28, 0, -4.1379313f, -0.9310345f},
        {28, 149, 4.0827589f, -0.9310345f},
    };
    fresh_run();
    draw(START);
    for (const target_case& c : cases) {
        const title_particle& p = title_particles[c.row * 150 + c.col];
        EXPECT_EQ(p.target_x, c.x) << c.row << "," << c.col;
        EXPECT_EQ(p.target_y, c.y) << c.row << "," << c.col;
    }
    // Every other set cell, step by step: column over 150, then x 2 - 1, the aspect
    // and the 80 % shrink; rows count up from the bottom.
    for (int k : set_cells()) {
        int row = k / 150, col = k % 150;
        float u = (float)col / 150.0f;
        float x = fused(u, 2.0f, -1.0f) * 5.1724138f * 0.8f;
        float v = (float)(29 - row) / 29.0f;
        EXPECT_EQ(title_particles[k].target_x, x) << k;
        EXPECT_EQ(title_particles[k].target_y, fused(v, 2.0f, -1.0f)) << k;
    }
}

TEST(scene_dot_title, nothing_moves_before_its_delay)
{
    fresh_run();
    draw(START);
    EXPECT_EQ(gl_count(OP_VERTEX), 0) << "at the start every particle waits";
    ASSERT_EQ(gl_calls[0].op, OP_PUSH_MATRIX);
    EXPECT_EQ(gl_calls[1].op, OP_LOAD_IDENTITY);
    ASSERT_EQ(gl_calls[2].op, OP_LOOK_AT);
    const double eye[9] = {0, 0, 5, 0, 0, 0, 0, 1, 0};
    for (int k = 0; k < 9; k++)
        EXPECT_EQ(gl_calls[2].a[k], eye[k]) << k;
    EXPECT_EQ(gl_calls[3].op, OP_POINT_SIZE);
    EXPECT_EQ(gl_calls[3].a[0], 2.0);
    EXPECT_EQ(gl_calls[4].op, OP_BEGIN);
    EXPECT_EQ(gl_calls[4].e, (GLenum)GL_POINTS);
    EXPECT_EQ(gl_calls[5].op, OP_END);
    EXPECT_EQ(gl_calls[6].op, OP_POP_MATRIX);
    EXPECT_EQ(gl_call_count, 7);
    EXPECT_EQ(gl_state.matrix_depth, 0);
    EXPECT_EQ(gl_state.point_size, 2.0f) << "the point size stays set";

    // A delay of 0 still waits for t to pass the start; others wait for their own.
    std::vector<int> cells = set_cells();
    title_particles[cells[3]].delay = 0.0f;
    title_particles[cells[7]].delay = 0.5f;
    for (int k : cells)
        if (k != cells[3] && k != cells[7])
            title_particles[k].delay = 1.0f;
    struct wait_case {
        float t;
        int points;
    };
    for (wait_case c : {wait_case{58.0f, 0}, {58.001f, 1}, {58.5f, 1}, {58.51f, 2}, {59.0f, 2},
                        {59.01f, FIXTURE_SET_CELLS}}) {
        draw(c.t);
        EXPECT_EQ((int)drawn_points().size(), c.points) << c.t;
    }
}

TEST(scene_dot_title, clear_cells_never_draw_whatever_their_record_holds)
{
    fresh_run();
    draw(START);
    const float stray = 3.25f;
    for (int k = 0; k < MAX_TITLE_PARTICLES; k++)
        if (!title_mask[k])
            title_particles[k] = {stray, stray, stray, stray, 0.0f};
    draw(70.0f);
    std::vector<drawn_point> points = drawn_points();
    EXPECT_EQ((int)points.size(), FIXTURE_SET_CELLS);
    for (const drawn_point& p : points)
        EXPECT_FALSE(p.x == stray && p.y == stray);
}

TEST(scene_dot_title, late_in_the_scene_every_dot_sits_in_the_title_coloured_by_place)
{
    fresh_run();
    draw(START);
    draw(END);
    std::vector<drawn_point> points = drawn_points();
    std::vector<int> cells = set_cells();
    ASSERT_EQ(points.size(), cells.size());
    for (size_t j = 0; j < points.size(); j++) {
        const drawn_point& p = points[j];
        const title_particle& r = title_particles[cells[j]];
        // 17 s and more of flight leave under a millionth of the way to go.
        EXPECT_NEAR(p.x, r.target_x, 1e-4) << cells[j];
        EXPECT_NEAR(p.y, r.target_y, 1e-4) << cells[j];
        float across = (p.x + 1.0f) * 0.5f;
        EXPECT_EQ(p.color[0], across) << cells[j];
        EXPECT_EQ(p.color[1], (p.y + 1.0f) * 0.5f) << cells[j];
        EXPECT_EQ(p.color[2], 1.0f - across) << cells[j];
        EXPECT_EQ(p.color[3], 1.0f);
    }
    // The corners lie beyond ±1, so their colours leave [0, 1] and are passed on as they are.
    EXPECT_LT(points.front().color[0], 0.0f);
    EXPECT_GT(points.front().color[1], 0.99f);
    EXPECT_GT(points.back().color[0], 1.0f);
}

// One particle's flight, step by step. The fixture checks itself: the chosen times must
// include ones where each fused step differs from the same sum rounded twice, and
// where t - (start + delay) differs from (t - start) - delay.
TEST(scene_dot_title, particles_fly_in_and_slow_down_exponentially)
{
    fresh_run();
    draw(START);
    const title_particle flyer = {-13.47f, 11.22f, 2.0965517f, 0.31034482f, 0.733f};
    int k = set_cells()[0];
    title_particles[k] = flyer;
    for (int other : set_cells())
        if (other != k)
            title_particles[other].delay = 100.0f;

    bool telling_x = false, telling_y = false, telling_f = false;
    float last_p = 0.0f;
    for (float t : {58.8f, 59.3f, 60.1f, 61.7f, 63.25f, 66.6f, 70.0f, 76.9f}) {
        draw(t);
        std::vector<drawn_point> points = drawn_points();
        ASSERT_EQ(points.size(), 1u) << t;
        float f = (t - START) - flyer.delay;
        float p = fminf(1.0f, 1.0f - expf(f * -0.8f));
        float dx = flyer.target_x - flyer.start_x;
        float dy = flyer.target_y - flyer.start_y;
        float x = fused(dx, p, flyer.start_x);
        float y = fused(p, dy, flyer.start_y);
        EXPECT_EQ(points[0].x, x) << t;
        EXPECT_EQ(points[0].y, y) << t;
        EXPECT_GT(p, last_p) << "always closing in";
        last_p = p;
        telling_x |= x != dx * p + flyer.start_x;
        telling_y |= y != p * dy + flyer.start_y;
        telling_f |= f != t - (START + flyer.delay);
    }
    EXPECT_TRUE(telling_x);
    EXPECT_TRUE(telling_y);
    EXPECT_TRUE(telling_f);

    // 63 % of the way 1.25 s into the flight.
    draw(START + flyer.delay + 1.25f);
    std::vector<drawn_point> points = drawn_points();
    ASSERT_EQ(points.size(), 1u);
    float covered = (points[0].x - flyer.start_x) / (flyer.target_x - flyer.start_x);
    EXPECT_NEAR(covered, 1.0f - expf(-1.0f), 1e-4);
}

TEST(scene_dot_title, fades_in_over_the_first_two_seconds)
{
    struct alpha_case {
        float t, start;
        float alpha;
    };
    const alpha_case cases[] = {
        {58.5f, 58.0f, 0.25f}, {59.0f, 58.0f, 0.5f}, {59.5f, 58.0f, 0.75f},
        {59.999f, 58.0f, (59.999f - 58.0f) * 0.5f}, {60.0f, 58.0f, 1.0f}, {77.0f, 58.0f, 1.0f},
        {21.0f, 20.0f, 0.5f},  // measured from the window's own start
    };
    fresh_run();
    draw(START);
    for (int k : set_cells())
        title_particles[k].delay = 0.0f;
    for (const alpha_case& c : cases) {
        draw(c.t, c.start);
        std::vector<drawn_point> points = drawn_points();
        ASSERT_EQ((int)points.size(), FIXTURE_SET_CELLS) << c.t;
        for (const drawn_point& p : points)
            ASSERT_EQ(p.color[3], c.alpha) << c.t;
    }
}
