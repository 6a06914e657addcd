// The tube tunnel: 140 rings of 192 segments sliding towards the viewer down -z,
// breathing, twisting and wandering, drawn as grey strips in black fog.
#include <GL/gl.h>
#include <math.h>

#include "scene_common.h"
#include "scenes.h"
#include "timeline.h"

static const int RING_COUNT = 140;
static const int RING_SEGMENTS = 192;
static const double TWO_PI = 2.0 * PI;
// The fog's density at full strength; it thins out with the scene's fade.
static const float FOG_DENSITY = 0.025f;

// The cosine and sine of each segment's angle, built on the first call and kept.
static float ring_cos[RING_SEGMENTS];
static float ring_sin[RING_SEGMENTS];
static int ring_tables_ready = 0;

// Working storage of one call: ring i, segment k, (x, y, z). Static so the frame
// path allocates nothing.
static float tunnel_grid[RING_COUNT][RING_SEGMENTS][3];
// Every vertex of a ring shares its z, so its grey too: exp(-0.02 |z|) * 0.6 * fade,
// worked out once per ring in each call.
static float ring_shade[RING_COUNT];

static void fill_ring_tables()
{
    for (int k = 0; k < RING_SEGMENTS; k++) {
        float angle = (float)(k * TWO_PI / RING_SEGMENTS);
        ring_cos[k] = cosf(angle);
        ring_sin[k] = sinf(angle);
    }
    ring_tables_ready = 1;
}

// Rings lie 6 units apart and come 12 units nearer every second; each is turned
// 0.05 rad further than the one before.
static void fill_grid(float t)
{
    for (int i = 0; i < RING_COUNT; i++) {
        float fi = (float)i;
        float z = 12.0f * t - 6.0f * fi;
        float r = 10.0f + 3.0f * sinf(1.5f * t + 0.05f * fi) + 3.0f * sinf(0.9f * t + 0.02f * fi);
        float twist = 0.5f * t + 0.05f * fi;
        float cx = 3.0f * sinf(t + 0.02f * fi);
        float cy = 3.0f * cosf(0.7f * t + 0.015f * fi);
        float ct = cosf(twist);
        float st = sinf(twist);
        for (int k = 0; k < RING_SEGMENTS; k++) {
            float u = ring_cos[k] * ct - ring_sin[k] * st;
            float v = ring_cos[k] * st + ring_sin[k] * ct;
            tunnel_grid[i][k][0] = r * u + cx;
            tunnel_grid[i][k][1] = r * v + cy;
            tunnel_grid[i][k][2] = z;
        }
    }
}

// Brightness follows depth alone, so the far end darkens even before the fog.
static void fill_shades(float fade)
{
    for (int i = 0; i < RING_COUNT; i++)
        ring_shade[i] = expf(-0.02f * fabsf(tunnel_grid[i][0][2])) * 0.6f * fade;
}

static void emit(int ring, int segment)
{
    const float* p = tunnel_grid[ring][segment];
    float c = ring_shade[ring];
    glColor3f(c, c, c);
    glVertex3f(p[0], p[1], p[2]);
}

void scene_tunnel(float t, float start, float end, float, float)
{
    float fade = scene_fade(t, start, end);
    if (ring_tables_ready == 0)
        fill_ring_tables();
    fill_grid(t);
    fill_shades(fade);
    set_fog(FOG_DENSITY * fade);
    // Strip j joins ring j to ring j + 1; its last pair repeats segment 0 to close the tube.
    for (int j = 0; j < RING_COUNT - 1; j++) {
        glBegin(GL_TRIANGLE_STRIP);
        for (int k = 0; k <= RING_SEGMENTS; k++) {
            int m = k % RING_SEGMENTS;
            emit(j, m);
            emit(j + 1, m);
        }
        glEnd();
    }
    glDisable(GL_FOG);
}
