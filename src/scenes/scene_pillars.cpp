// The pillar field: 121 x 121 grey boxes on a 1.3-unit grid whose heights ripple
// along the diagonal, seen from a camera circling above, in black fog.
#include <GL/gl.h>
#include <GL/glu.h>
#include <math.h>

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

// One box, 0.5 H tall between 0.25 H and 0.75 H; its crests run along i + j.
static void draw_pillar(int i, int j, float t, float fade)
{
    float x = GRID_STEP * (float)i;
    float z = GRID_STEP * (float)j;
    float w = 0.5f * (float)(i + j) + 2.0f * t;
    float h = fmaxf(2.5f, 8.0f * sinf(3.0f * sinf(0.2f * t) + w) + 5.0f);

    glPushMatrix();
    glTranslatef(x, 0.5f * h, z);
    glScalef(1.0f, 0.5f * h, 1.0f);
    float g = 0.5f * sinf(t + 0.1f * (float)i) + 0.5f;
    float c = expf(-0.01f * sqrtf(x * x + z * z)) * 0.8f * fade * g;
    glColor3f(c, c, c);
    draw_cube();
    glPopMatrix();
}

void scene_pillars(float t, float start, float end, float, float)
{
    float fade = scene_fade(t, start, end);
    glPushMatrix();
    look_at_field(t);
    // Left on: the gap after this scene stays fogged until the tunnel's first call.
    set_fog(FOG_DENSITY);
    for (int i = -FIELD_HALF; i <= FIELD_HALF; i++)
        for (int j = -FIELD_HALF; j <= FIELD_HALF; j++)
            draw_pillar(i, j, t, fade);
    glPopMatrix();
}
