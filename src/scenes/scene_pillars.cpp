// The pillar field: 121 x 121 grey boxes on a 1.3-unit grid whose heights ripple
// along the diagonal, seen from a camera circling above, in black fog.
#include <GL/gl.h>
#include <GL/glu.h>
#include <math.h>
#include <stdlib.h>

#include "scene_common.h"
#include "scenes.h"
#include "timeline.h"

// Grid indices run from -FIELD_HALF to FIELD_HALF along x (i) and z (j).
static const int FIELD_HALF = 60;
static const float GRID_STEP = 1.3f;

// The unit cube about the origin as six quads: +z, -z, -x, +x, +y, -y.
static const int CUBE_VERTICES = 24;
static const float cube[CUBE_VERTICES][3] = {
    {-0.5f, -0.5f, 0.5f}, {0.5f, -0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {-0.5f, 0.5f, 0.5f},
    {-0.5f, -0.5f, -0.5f}, {-0.5f, 0.5f, -0.5f}, {0.5f, 0.5f, -0.5f}, {0.5f, -0.5f, -0.5f},
    {-0.5f, -0.5f, -0.5f}, {-0.5f, -0.5f, 0.5f}, {-0.5f, 0.5f, 0.5f}, {-0.5f, 0.5f, -0.5f},
    {0.5f, -0.5f, -0.5f}, {0.5f, 0.5f, -0.5f}, {0.5f, 0.5f, 0.5f}, {0.5f, -0.5f, 0.5f},
    {-0.5f, 0.5f, -0.5f}, {-0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, -0.5f},
    {-0.5f, -0.5f, -0.5f}, {0.5f, -0.5f, -0.5f}, {0.5f, -0.5f, 0.5f}, {-0.5f, -0.5f, 0.5f},
};

// Thick enough to swallow the far corners of the field (about 110 units away).
static const float FOG_DENSITY = 0.0175f;

// The eye circles (0, -60) with radius 40 once every 2 pi / 0.1 s, rising and
// sinking between heights 20 and 40 with its x coordinate.
static void look_at_field(float t)
{
    float a = 0.1f * t;
    float eye_x = 40.0f * sinf(a);
    float eye_y = 10.0f * sinf(a) + 30.0f;
    float eye_z = 40.0f * cosf(a) - 60.0f;
    gluLookAt(eye_x, eye_y, eye_z, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0);
}

static void draw_cube()
{
    glBegin(GL_QUADS);
    for (int v = 0; v < CUBE_VERTICES; v++)
        glVertex3f(cube[v][0], cube[v][1], cube[v][2]);
    glEnd();
}

// Per frame, every value the formulas make equal along a line of the grid: the
// height for each diagonal i + j, the brightness factor for each column i, and the
// distance shade 0.8 * fade * exp(-0.01 * distance) for each |i|, |j|. Each is
// rounded exactly as the per-pillar formula would round it, so the GL values are
// those of the plain double loop at a fraction of the sines and exponentials.
static const int FIELD_SIDE = 2 * FIELD_HALF + 1;
static const int DIAGONALS = 2 * FIELD_SIDE - 1;
static float diagonal_height[DIAGONALS];    // index i + j + 2 * FIELD_HALF
static float column_brightness[FIELD_SIDE]; // index i + FIELD_HALF
static float distance_shade[FIELD_HALF + 1][FIELD_HALF + 1];  // index |i|, |j|

// Crests run along i + j: H = max(2.5, 8 sin(3 sin(0.2 t) + w) + 5).
static void fill_heights(float t)
{
    float sway = 3.0f * sinf(0.2f * t);
    for (int d = 0; d < DIAGONALS; d++) {
        float w = 0.5f * (float)(d - 2 * FIELD_HALF) + 2.0f * t;
        diagonal_height[d] = fmaxf(2.5f, 8.0f * sinf(sway + w) + 5.0f);
    }
}

static void fill_brightness(float t)
{
    for (int i = -FIELD_HALF; i <= FIELD_HALF; i++)
        column_brightness[i + FIELD_HALF] = 0.5f * sinf(t + 0.1f * (float)i) + 0.5f;
}

// x * x and z * z depend on the magnitudes of i and j alone, and their sum is the
// same in either order, so the quarter field's table serves all four quarters.
static void fill_distance_shade(float fade)
{
    for (int a = 0; a <= FIELD_HALF; a++)
        for (int b = 0; b <= FIELD_HALF; b++) {
            float x = GRID_STEP * (float)a;
            float z = GRID_STEP * (float)b;
            distance_shade[a][b] = expf(-0.01f * sqrtf(x * x + z * z)) * 0.8f * fade;
        }
}

// One box, 0.5 H tall between 0.25 H and 0.75 H.
static void draw_pillar(int i, int j)
{
    float x = GRID_STEP * (float)i;
    float z = GRID_STEP * (float)j;
    float h = diagonal_height[i + j + 2 * FIELD_HALF];

    glPushMatrix();
    glTranslatef(x, 0.5f * h, z);
    glScalef(1.0f, 0.5f * h, 1.0f);
    float c = distance_shade[abs(i)][abs(j)] * column_brightness[i + FIELD_HALF];
    glColor3f(c, c, c);
    draw_cube();
    glPopMatrix();
}

void scene_pillars(float t, float start, float end, float, float)
{
    float fade = scene_fade(t, start, end);
    fill_heights(t);
    fill_brightness(t);
    fill_distance_shade(fade);
    glPushMatrix();
    look_at_field(t);
    // Left on: the gap after this scene stays fogged until the tunnel's first call.
    set_fog(FOG_DENSITY);
    for (int i = -FIELD_HALF; i <= FIELD_HALF; i++)
        for (int j = -FIELD_HALF; j <= FIELD_HALF; j++)
            draw_pillar(i, j);
    glPopMatrix();
}
