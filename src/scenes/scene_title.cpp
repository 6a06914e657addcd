// The opening title: "RUCE" in white stroke letters that bob, sway, tilt and swell,
// each behind an enlarged grey copy, with white bars pulsing above them.
#include <GL/gl.h>
#include <math.h>

#include "scene_title_local.h"
#include "scenes.h"
#include "timeline.h"

// The word, drawn left to right.
static const char title_word[5] = "RUCE";
// The moments, in seconds after the title's start, at which its pulse bars fire;
// entry j belongs to letter j mod 4.
constexpr int PULSE_COUNT = 10;
static const float pulse_times[PULSE_COUNT] = {0.0f, 0.8f, 1.6f, 2.4f, 3.2f, 4.0f, 4.8f, 5.12f, 5.38f, 5.64f};

// A letter's segments are pairs of end points in its own cell.
struct glyph_point {
    float x, y;
};

// Most letters are 0.6 wide from x = 0; N, I and T sit further right in their cells.
// A width of 0 means the letter draws with whatever width is current.
constexpr int MAX_GLYPH_POINTS = 10;
struct glyph {
    char letter;
    float line_width;
    int point_count;
    glyph_point points[MAX_GLYPH_POINTS];
};

static const glyph glyphs[] = {
    {'C', 1.0f, 6, {{0.0f, 0.0f}, {0.6f, 0.0f}, {0.0f, 1.0f}, {0.6f, 1.0f}, {0.0f, 0.0f}, {0.0f, 1.0f}}},
    {'E', 1.0f, 8,
     {{0.0f, 0.0f}, {0.0f, 1.0f}, {0.0f, 1.0f}, {0.6f, 1.0f}, {0.0f, 0.5f}, {0.5f, 0.5f},
      {0.0f, 0.0f}, {0.6f, 0.0f}}},
    {'I', 2.0f, 6, {{1.6f, 0.0f}, {2.0f, 0.0f}, {1.6f, 1.0f}, {2.0f, 1.0f}, {1.8f, 0.0f}, {1.8f, 1.0f}}},
    {'N', 0.0f, 6, {{0.8f, 0.0f}, {0.8f, 1.0f}, {0.8f, 1.0f}, {1.4f, 0.0f}, {1.4f, 0.0f}, {1.4f, 1.0f}}},
    {'R', 1.0f, 10,
     {{0.0f, 0.0f}, {0.0f, 1.0f}, {0.0f, 1.0f}, {0.6f, 1.0f}, {0.6f, 1.0f}, {0.6f, 0.5f},
      {0.6f, 0.5f}, {0.0f, 0.5f}, {0.0f, 0.5f}, {0.6f, 0.0f}}},
    {'T', 2.0f, 4, {{2.2f, 1.0f}, {2.8f, 1.0f}, {2.5f, 1.0f}, {2.5f, 0.0f}}},
    {'U', 0.0f, 6, {{0.0f, 1.0f}, {0.0f, 0.0f}, {0.6f, 1.0f}, {0.6f, 0.0f}, {0.0f, 0.0f}, {0.6f, 0.0f}}},
    {'W', 1.0f, 8,
     {{0.0f, 1.0f}, {0.2f, 0.0f}, {0.2f, 0.0f}, {0.4f, 0.7f}, {0.4f, 0.7f}, {0.6f, 0.0f},
      {0.6f, 0.0f}, {0.8f, 1.0f}}},
};

// The word sits 30 units in front of the viewer, its first letter 6 units left of centre.
static const float WORD_X = -6.0f;
static const float WORD_Y = -2.0f;
static const float WORD_Z = -30.0f;
static const float LETTER_SPACING = 3.0f;
static const float LETTER_SCALE = 2.5f;
// The grey copy behind each letter is 5 % larger, grown about the cell's corner.
static const float COPY_SCALE = 1.05f;
// A bar is 0.3 wide, centred over a 0.6-wide letter, rising from just above its top.
static const float BAR_X = 0.3f;
static const float BAR_Y = 1.3f;
static const float BAR_HALF_WIDTH = 0.15f;
// A bar's envelope is a one-second window, so it springs up 0.3 s early and shrinks
// to nothing 0.5 s after its time.
static const float BAR_WINDOW = 1.0f;

static const glyph* find_glyph(char letter)
{
    for (const glyph& g : glyphs)
        if (g.letter == letter)
            return &g;
    return nullptr;
}

void draw_glyph(char letter, float red, float green, float blue, float alpha)
{
    const glyph* g = find_glyph(letter);
    if (!g)
        return;
    glColor4f(red, green, blue, alpha);
    if (g->line_width > 0.0f)
        glLineWidth(g->line_width);
    glBegin(GL_LINES);
    for (int i = 0; i < g->point_count; i++)
        glVertex2f(g->points[i].x, g->points[i].y);
    glEnd();
}

static void draw_pulse_bar(float height)
{
    glPushMatrix();
    glTranslatef(BAR_X, BAR_Y, 0.0f);
    glColor4f(1.0f, 1.0f, 1.0f, height);
    glBegin(GL_QUADS);
    glVertex2f(-BAR_HALF_WIDTH, 0.0f);
    glVertex2f(BAR_HALF_WIDTH, 0.0f);
    glVertex2f(BAR_HALF_WIDTH, height);
    glVertex2f(-BAR_HALF_WIDTH, height);
    glEnd();
    glPopMatrix();
}

static void draw_letter(int i, float t, float start, float fade, float xo)
{
    char letter = title_word[i];
    float fi = (float)i;
    float bob = sinf(2.0f * t + 0.5f * fi);
    float sway = sinf(1.5f * t + 0.3f * fi);
    float swell = sinf(1.1f * t + 0.7f * fi);
    float tilt = sinf(2.5f * t + 0.6f * fi);

    glPushMatrix();
    glTranslatef(xo + 1.5f * sway, 0.2f * bob, 0.0f);
    glRotatef(5.0f * tilt, 0.0f, 0.0f, 1.0f);
    float s = (1.0f + 0.1f * swell) * LETTER_SCALE;
    glScalef(s, s, 1.0f);

    glPushMatrix();
    glScalef(COPY_SCALE, COPY_SCALE, 1.0f);
    draw_glyph(letter, 0.2f, 0.2f, 0.2f, 0.8f * fade);
    glPopMatrix();

    draw_glyph(letter, 1.0f, 1.0f, 1.0f, fade);

    for (int j = i; j < PULSE_COUNT; j += 4) {
        float r = pulse_times[j];
        float b = scene_fade(t - start, r, r + BAR_WINDOW);
        if (b > 0.0f)
            draw_pulse_bar(b);
    }
    glPopMatrix();
}

void scene_title(float t, float start, float end, float, float)
{
    float fade = scene_fade(t, start, end);
    glPushMatrix();
    glTranslatef(WORD_X, WORD_Y, WORD_Z);
    float xo = 0.0f;
    for (int i = 0; i < 4; i++) {
        draw_letter(i, t, start, fade, xo);
        xo += LETTER_SPACING;
    }
    glPopMatrix();
}
