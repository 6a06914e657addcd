// Two star fields of 300 points with twisting ribbons along the view axis: stars
// rushing at the viewer, then a wide grey field drifting to the lower left.
#include <GL/gl.h>
#include <math.h>
#include "random_sequence.h"
#include "scene_common.h"
#include "scenes.h"
#include "scene_stars_local.h"

// The arrays are filled on their scene's first call and live on for the whole run:
// a later pass continues from where the stars were, without a refill.
star rush_stars[MAX_STARS];
int rush_stars_ready = 0;
star drift_stars[MAX_STARS];
int drift_stars_ready = 0;

// The field's half width: the rush field is 60 units across, the drift field 200.
static const float RUSH_SPREAD = 30.0f;
static const float DRIFT_SPREAD = 100.0f;
// Respawned stars start this far out; filled ones anywhere from 0 to 99.9.
static const float FAR_Z = 100.0f;
// Stars nearer than this have passed the viewer's reach and respawn.
static const float NEAR_Z = 1.0f;
// The drift field's stars leave through its lower left edge.
static const float DRIFT_EDGE = -100.0f;
// One unit in the last place above 0.16f, the rush stars' approach per frame.
static const float RUSH_STEP_Z = 0.16000001f;
static const float DRIFT_STEP_X = 0.096f;
static const float DRIFT_STEP_Y = 0.064f;
static const float DRIFT_STEP_Z = 0.032f;
static const float DRIFT_GREY = 0.6f;
// The rush field fades in over its first 5 s to 80 % of full brightness.
static const float RUSH_FADE_IN = 5.0f;
static const float RUSH_BRIGHTNESS = 0.8f;
// The ribbons' opacity pulse: 1.1 half-turns per second, a period of about 1.82 s.
static const float PULSE_RATE = 1.1f;
static const float SCENE_DEPTH = -20.0f;
static const float STAR_POINT_SIZE = 2.0f;
// The ribbons run from the scene's origin 75 units towards (and past) the viewer.
static const float RIBBON_REACH = 75.0f;
static const int STRIPS_PER_GROUP = 3;
static const int RUSH_SEGMENTS = 400;
static const int DRIFT_SEGMENTS = 100;

// A value from -spread to just below spread, in steps of spread / 1000.
static float fill_coordinate(float spread)
{
    return ((float)(random_next() % 2000) / 1000.0f - 1.0f) * spread;
}

static void fill_stars(star* stars, float spread)
{
    for (int i = 0; i < MAX_STARS; i++) {
        stars[i].x = fill_coordinate(spread);
        stars[i].y = fill_coordinate(spread);
        stars[i].z = (float)(random_next() % 1000) / 10.0f;
    }
}

static float pulse_at(float t)
{
    float a = t * PULSE_RATE;
    return (float)((sin((double)a * PI) + 1.0) * 0.5);
}

static float shade_at(float c)
{
    return (float)(sin((double)c) * (double)0.2f + (double)0.8f);
}

// One ribbon vertex: where it lies and its colour.
struct ribbon_point {
    float x, y, z;
    float r, g, b, a;
};
typedef ribbon_point (*ribbon_fn)(float u, float t, float pulse, int strip);

static void draw_ribbon_group(ribbon_fn point_at, int segments, float t, float pulse)
{
    for (int i = 0; i < STRIPS_PER_GROUP; i++) {
        glBegin(GL_LINE_STRIP);
        for (int j = 0; j <= segments; j++) {
            float u = (float)j / (float)segments;
            ribbon_point p = point_at(u, t, pulse, i);
            glColor4f(p.r, p.g, p.b, p.a);
            glVertex3f(p.x, p.y, p.z);
        }
        glEnd();
    }
}

// Rush ribbons: a thin pair of blue spirals twisting at twice the demo time.
static ribbon_point rush_near(float u, float t, float pulse, int)
{
    float ws = (float)((double)(u + u) * PI + (double)(t + t));
    float wc = (float)((double)(u + u) * PI + (double)((t + t) * 0.8f));
    float h = 4.0f * shade_at(u * 0.5f + t * 1.5f) - 1.25f;
    float r = (1.0f - u) * pulse;
    return {sinf(ws) * 0.2f * 0.7f, cosf(wc) * 0.4f * 0.7f, u * RIBBON_REACH,
            h * 0.3f * r, h * 0.7f * r, h * r, r};
}

static ribbon_point rush_far(float u, float t, float pulse, int)
{
    float ws = (float)(((double)(u + u) * PI + (double)(t + t)) + (double)0.06f);
    float wc = (float)(((double)(u + u) * PI + (double)((t + t) * 0.8f)) + (double)0.06f);
    float h = 4.0f * shade_at((u * 0.5f + t * 1.5f) + 0.5f) - 1.25f;
    float r = (1.0f - u) * pulse * 0.6f;
    return {sinf(ws) * 0.2f * 0.7f * 0.9f, cosf(wc) * 0.4f * 0.7f * 0.6f, u * RIBBON_REACH,
            h * 0.2f * r, h * 0.5f * r, h * 0.9f * r, r};
}

// Drift ribbons: wide, slow loops; the later strips of a group are a little darker.
static ribbon_point drift_near(float u, float t, float pulse, int strip)
{
    float ws = (float)((double)(u + u) * PI + (double)t);
    float wc = (float)((double)(u + u) * PI + (double)(t * 0.8f));
    float s = sinf(ws);
    float h = shade_at(t * 0.65f + u * 0.5f);
    float k = 1.0f - 0.1f * (float)strip;
    return {s + s, cosf(wc) * 1.5f, u * RIBBON_REACH,
            h * 0.2f * k, h * 0.7f * k, h * k, (1.0f - u) * pulse * 4.0f};
}

static ribbon_point drift_far(float u, float t, float pulse, int strip)
{
    float ws = (float)(((double)(u + u) * PI + (double)t) + 1.0);
    float wc = (float)(((double)(u + u) * PI + (double)(t * 0.8f)) + 0.5);
    float h = shade_at((t * 1.5f + u * 0.5f) + 0.5f);
    float k = 1.0f - 0.1f * (float)strip;
    return {sinf(ws) * 1.4f + 0.5f, cosf(wc) * 1.2f - 0.3f, u * RIBBON_REACH,
            h * 0.2f * k, h * 0.4f * k, h * 0.8f * k, (1.0f - u) * pulse * 2.7f};
}

static float rush_coordinate()
{
    return ((float)(random_next() % 3000) / 1000.0f - 1.0f) * RUSH_SPREAD;
}

static float drift_coordinate()
{
    return (float)(random_next() % 3000) / 1000.0f * DRIFT_SPREAD;
}

void scene_star_rush(float t, float start, float, float, float)
{
    if (!rush_stars_ready) {
        fill_stars(rush_stars, RUSH_SPREAD);
        rush_stars_ready = 1;
    }
    float pulse = pulse_at(t);
    float e = t - start;
    if (e < 0.0f)
        e = 0.0f;
    float brightness = fminf(e / RUSH_FADE_IN, 1.0f) * RUSH_BRIGHTNESS;

    glPushMatrix();
    glTranslatef(0.0f, 0.0f, SCENE_DEPTH);
    glPointSize(STAR_POINT_SIZE);
    glBegin(GL_POINTS);
    for (star& s : rush_stars) {
        s.z = s.z - RUSH_STEP_Z;
        if (s.z < NEAR_Z) {
            s.x = rush_coordinate();
            s.y = rush_coordinate();
            s.z = FAR_Z;
        }
        float g = (1.0f - s.z / 100.0f) * brightness;
        glColor4f(g, g, g, 1.0f);
        glVertex3f(s.x, s.y, -s.z);
    }
    glEnd();
    draw_ribbon_group(rush_near, RUSH_SEGMENTS, t, pulse);
    draw_ribbon_group(rush_far, RUSH_SEGMENTS, t, pulse);
    glPopMatrix();
}

void scene_star_drift(float t, float, float, float, float)
{
    if (!drift_stars_ready) {
        fill_stars(drift_stars, DRIFT_SPREAD);
        drift_stars_ready = 1;
    }
    float pulse = pulse_at(t);

    glPushMatrix();
    glTranslatef(-3.0f, -3.0f, SCENE_DEPTH);
    glPointSize(STAR_POINT_SIZE);
    glBegin(GL_POINTS);
    for (star& s : drift_stars) {
        s.x = s.x - DRIFT_STEP_X;
        s.y = s.y - DRIFT_STEP_Y;
        s.z = s.z - DRIFT_STEP_Z;
        if (s.x < DRIFT_EDGE || s.y < DRIFT_EDGE || s.z < NEAR_Z) {
            s.x = drift_coordinate();
            s.y = drift_coordinate();
            s.z = FAR_Z;
        }
        glColor4f(DRIFT_GREY, DRIFT_GREY, DRIFT_GREY, 1.0f);
        glVertex3f(s.x, s.y, -s.z);
    }
    glEnd();
    draw_ribbon_group(drift_near, DRIFT_SEGMENTS, t, pulse);
    draw_ribbon_group(drift_far, DRIFT_SEGMENTS, t, pulse);
    glPopMatrix();
}
