// The rainbow line wave: a row of short vertical strokes riding a travelling
// sine-times-cosine wave, each tinted by three drifting sines. No state of its own.
#include <GL/gl.h>
#include <GL/glu.h>
#include <math.h>

#include "scenes.h"
#include "timeline.h"

// Strokes at every whole x from -300 to 300; only about the middle third is in view,
// the rest is clipped.
static const int WAVE_HALF_COUNT = 300;
// The eye sits 50 units back and the row another 50 beyond the origin, 100 in front.
static const float EYE_Z = 50.0f;
static const float ROW_Z = -50.0f;
static const float STROKE_LENGTH = 3.0f;
static const float WAVE_HEIGHT = 10.0f;

// One colour channel: a sine of x drifting at its own speed, lifted into [0, 1].
static float rainbow_channel(float x, float t, float speed)
{
    float phase = fmaf(x, 0.05f, t * speed);
    return (float)((sin((double)phase) + 1.0) * 0.5);
}

static void draw_stroke(float x, float t, float alpha)
{
    float wave = sinf(fmaf(x, 0.05f, t)) * cosf(fmaf(t, 0.2f, x * 0.1f));
    float y = wave * WAVE_HEIGHT;
    glColor4f(rainbow_channel(x, t, 0.5f), rainbow_channel(x, t, 0.7f),
              rainbow_channel(x, t, 0.9f), alpha);
    glBegin(GL_LINES);
    glVertex3f(x, y, 0.0f);
    glVertex3f(x, y + STROKE_LENGTH, 0.0f);
    glEnd();
}

void scene_line_wave(float t, float start, float end, float, float)
{
    float alpha = scene_fade(t, start, end);
    glPushMatrix();
    glLoadIdentity();
    gluLookAt(0.0, 0.0, EYE_Z, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0);
    glTranslatef(0.0f, 0.0f, ROW_Z);
    for (int i = -WAVE_HALF_COUNT; i <= WAVE_HALF_COUNT; i++)
        draw_stroke((float)i, t, alpha);
    glPopMatrix();
}
