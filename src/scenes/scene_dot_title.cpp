// The closing title: every set cell of the dot mask is a particle that waits a random
// moment, then flies in from far off screen to its place, slowing exponentially.
#include <GL/gl.h>
#include <GL/glu.h>
#include <math.h>

#include "random_sequence.h"
#include "scene_dot_title_local.h"
#include "scenes.h"

title_particle title_particles[MAX_TITLE_PARTICLES];
int title_particles_built = 0;

// The mask's 150 columns are spread over its aspect ratio (150 / 29 as a float) and
// shrunk to 80 % so the widest letters stay clear of the screen's edges at z = 0.
static const float MASK_ASPECT = (float)TITLE_MASK_COLS / (float)TITLE_MASK_ROWS;
static const float TITLE_SHRINK = 0.8f;
// Starting points are drawn from [-15, 15) in both axes, well beyond the ±5.1 x ±2.9
// units in view, and delays from [0, 2) seconds.
static const int RANDOM_STEPS = 2000;
static const float RANDOM_SCALE = 1000.0f;
static const float START_SPREAD = 15.0f;
// A particle covers 1 - e^-0.8 (55 %) of its way in its first second of flight.
static const float FLIGHT_RATE = -0.8f;
// The whole title fades in over the scene's first two seconds.
static const float FADE_IN_SECONDS = 2.0f;
static const float FADE_IN_RATE = 0.5f;
static const float POINT_SIZE = 2.0f;
static const double EYE_Z = 5.0;

// One value of the scenes' shared random sequence as a float in [0, 1.999].
static float random_unit()
{
    return (float)(random_next() % RANDOM_STEPS) / RANDOM_SCALE;
}

static float random_start()
{
    return (random_unit() - 1.0f) * START_SPREAD;
}

static void build_particle(title_particle& p, int row, int col)
{
    float u = (float)col / (float)TITLE_MASK_COLS;
    p.target_x = fmaf(u, 2.0f, -1.0f) * MASK_ASPECT * TITLE_SHRINK;
    float v = (float)(TITLE_MASK_ROWS - row) / (float)TITLE_MASK_ROWS;
    p.target_y = fmaf(v, 2.0f, -1.0f);
    p.start_x = random_start();
    p.start_y = random_start();
    p.delay = random_unit();
}

static void build_particles()
{
    for (int row = 0; row < TITLE_MASK_ROWS; row++) {
        for (int col = 0; col < TITLE_MASK_COLS; col++) {
            int k = row * TITLE_MASK_COLS + col;
            if (title_mask[k])
                build_particle(title_particles[k], row, col);
            else
                title_particles[k].delay = -1.0f;
        }
    }
    title_particles_built = 1;
}

static float title_alpha(float t, float start)
{
    if (t < start + FADE_IN_SECONDS)
        return fmaxf(0.0f, (t - start) * FADE_IN_RATE);
    return 1.0f;
}

static void draw_particle(const title_particle& p, float since_start, float alpha)
{
    float f = since_start - p.delay;
    if (f <= 0.0f)
        return;
    float travelled = fminf(1.0f, 1.0f - expf(f * FLIGHT_RATE));
    float x = fmaf(p.target_x - p.start_x, travelled, p.start_x);
    float y = fmaf(travelled, p.target_y - p.start_y, p.start_y);
    float across = (x + 1.0f) * 0.5f;
    glColor4f(across, (y + 1.0f) * 0.5f, 1.0f - across, alpha);
    glVertex2f(x, y);
}

void scene_dot_title(float t, float start, float, float, float)
{
    if (!title_particles_built)
        build_particles();
    float alpha = title_alpha(t, start);
    float since_start = t - start;

    glPushMatrix();
    glLoadIdentity();
    gluLookAt(0.0, 0.0, EYE_Z, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0);
    glPointSize(POINT_SIZE);
    glBegin(GL_POINTS);
    for (int k = 0; k < MAX_TITLE_PARTICLES; k++)
        if (title_mask[k])
            draw_particle(title_particles[k], since_start, alpha);
    glEnd();
    glPopMatrix();
}
