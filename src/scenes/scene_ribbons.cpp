// Two groups of sine ribbons 20 units in front of the viewer, sliding along their
// length, their height following the music's loudness and their opacity a slow pulse.
#include <GL/gl.h>
#include <math.h>

#include "audio.h"
#include "scene_common.h"
#include "scenes.h"

// The ribbons slide at two GL units per second of demo time; the offset lives for
// the whole run and is never reset, so its motion repeats from pass to pass.
struct scroll_state {
    float offset;
    float prev_t;
};
static scroll_state across_scroll = {0.0f, 0.0f};
static scroll_state rising_scroll = {50.0f, 0.0f};

// A quiet passage still shows a wave: loudness below this counts as this.
static const float LEVEL_FLOOR = 0.1f;
// The opacity pulse: 0.65 half-turns per second, a period of about 3.08 s.
static const float PULSE_RATE = 0.65f;
static const float SCROLL_SPEED = 2.0f;
static const float RIBBON_DEPTH = -20.0f;
// Line width the across scene sets and leaves for the rising scene and the stars.
static const float RIBBON_LINE_WIDTH = 4.0f;
static const int STRIPS_PER_GROUP = 3;

// What the two scenes do differently.
struct ribbon_scene {
    float wrap;          // the offset is reduced by this once it passes it
    float shift;         // subtracted from the offset to place the set
    bool along_x;        // ribbons run along x (else along y); scroll follows the run
    bool sets_line_width;
    int segments;        // vertices per strip minus one
    float length;        // GL units from the first vertex to the last
    float shade_gain;    // h = b * gain - bias
    float shade_bias;
    float (*ramp)(float u, float along);  // opacity falling along the ribbon
};

// What the two groups of a scene do differently.
struct ribbon_group {
    double phase;        // added to the wave's position term before the time term
    float height_gain;   // A = max(level, floor) * gain + base
    float height_base;
    float lift;          // subtracted from the wave
    float shade_phase;
    float red, green, blue;
    float alpha;
};

static const ribbon_group groups[2] = {
    {0.0, 2.0f, 0.5f, 0.0f, 0.0f, 0.2f, 0.7f, 1.0f, 4.0f},
    {0.5, 1.5f, 0.3f, 1.0f, 0.5f, 0.2f, 0.4f, 0.8f, 2.7f},
};

// Across: the ribbon starts at full opacity and falls to 0.15 at its end (128 / 128
// down to 19.2 / 128).
static float across_ramp(float, float along) { return (128.0f - along) * 0.0078125f; }
static float rising_ramp(float u, float) { return 1.0f - u; }

static const ribbon_scene across = {108.8f, 116.36363f, true, true, 400, 108.8f, 4.0f, 1.25f, across_ramp};
static const ribbon_scene rising = {96.0f, 64.0f, false, false, 100, 96.0f, 1.0f, 0.0f, rising_ramp};

static void advance_scroll(scroll_state& s, float t, float wrap)
{
    float d = t - s.prev_t;
    s.offset = s.offset + SCROLL_SPEED * d;
    s.prev_t = t;
    if (s.offset > wrap)
        s.offset = s.offset - wrap;
}

static void draw_group(const ribbon_scene& sc, const ribbon_group& g, float t, float pulse)
{
    for (int i = 0; i < STRIPS_PER_GROUP; i++) {
        float k = 1.0f - 0.1f * (float)i;
        glBegin(GL_LINE_STRIP);
        for (int j = 0; j <= sc.segments; j++) {
            float u = (float)j / (float)sc.segments;
            float along = u * sc.length;
            float w = (float)(((double)(u + u) * PI + g.phase) + (double)(t + t));
            float s = sinf(w);
            float height = fmaxf(audio_level, LEVEL_FLOOR) * g.height_gain + g.height_base;
            float wave = height * s - g.lift;
            float c = (u * 0.5f + t * 1.5f) + g.shade_phase;
            float b = (float)(sin((double)c) * (double)0.2f + (double)0.8f);
            float h = b * sc.shade_gain - sc.shade_bias;
            float ramp = sc.ramp(u, along);
            glColor4f(h * g.red * k, h * g.green * k, h * g.blue * k, ramp * pulse * g.alpha);
            if (sc.along_x)
                glVertex3f(along, wave, 0.0f);
            else
                glVertex3f(wave, along, 0.0f);
        }
        glEnd();
    }
}

static void draw_ribbons(const ribbon_scene& sc, scroll_state& scroll, float t)
{
    advance_scroll(scroll, t, sc.wrap);
    float a = t * PULSE_RATE;
    float pulse = (float)((sin((double)a * PI) + 1.0) * 0.5);

    glPushMatrix();
    float slide = scroll.offset - sc.shift;
    if (sc.along_x)
        glTranslatef(slide, 0.0f, RIBBON_DEPTH);
    else
        glTranslatef(0.0f, slide, RIBBON_DEPTH);
    if (sc.sets_line_width)
        glLineWidth(RIBBON_LINE_WIDTH);
    for (const ribbon_group& g : groups)
        draw_group(sc, g, t, pulse);
    glPopMatrix();
}

void scene_ribbons_across(float t, float, float, float, float)
{
    draw_ribbons(across, across_scroll, t);
}

void scene_ribbons_rising(float t, float, float, float, float)
{
    draw_ribbons(rising, rising_scroll, t);
}
