// Frames in which the GL layer must draw the triangles it held back in the fog into
// the depth buffer before drawing on (webgl_immediate.h), which the demo's own frames
// never ask of it. Built twice, with the layer's choice to hold them back and without
// (tests/doubles/webgl_fog_hold_never.cpp): test_web.py's fog_release compares the two.
//
//   index.html?case=1  a fogged wall lost in the fog, then an unfogged white wall behind
//                      it under the depth test: hidden, as natively
//   index.html?case=2  the lost wall, a red square drawn without the depth test, then
//                      the same fog's wall behind the lost one: the square stays red
//
// Sets document.body.dataset.ready = "1" once the frame is drawn.
#include <emscripten.h>
#include <emscripten/html5.h>
#include <GL/gl.h>
#include <GL/glu.h>

#include "picture.h"
#include "webgl_immediate.h"

// The demo's fog and projection: lost beyond about 102 units.
static const float FOG_DENSITY = 0.025f;
static const float LOST_WALL_DEPTH = 150.0f;
static const float BEHIND_WALL_DEPTH = 300.0f;
// Half the wall's width and height in units of its depth: it fills the view.
static const float WALL_SPREAD = 2.0f;

EM_JS(int, query_case, (), {
    return Number(new URLSearchParams(window.location.search).get("case")) | 0;
});

EM_JS(void, mark_ready, (), { document.body.dataset.ready = "1"; });

// The page's gesture handler (page.js) calls this; the fixture has no sound to start.
extern "C" EMSCRIPTEN_KEEPALIVE void ruce_web_start() {}

// A wall facing the eye at `depth`, as a strip of 16 columns.
static void wall(float depth, float grey)
{
    float half = WALL_SPREAD * depth;
    glBegin(GL_TRIANGLE_STRIP);
    glColor3f(grey, grey, grey);
    for (int k = 0; k <= 16; k++) {
        float x = -half + 2.0f * half * (float)k / 16.0f;
        glVertex3f(x, -half, -depth);
        glVertex3f(x, half, -depth);
    }
    glEnd();
}

static void fog_on()
{
    static const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    glEnable(GL_FOG);
    glFogfv(GL_FOG_COLOR, black);
    glFogi(GL_FOG_MODE, GL_EXP2);
    glFogf(GL_FOG_DENSITY, FOG_DENSITY);
}

static void draw_case(int which)
{
    fog_on();
    wall(LOST_WALL_DEPTH, 1.0f);
    if (which == 1) {
        glDisable(GL_FOG);
        wall(BEHIND_WALL_DEPTH, 1.0f);
    } else {
        glDisable(GL_DEPTH_TEST);
        glDisable(GL_FOG);
        glColor3f(1.0f, 0.0f, 0.0f);
        glBegin(GL_QUADS);
        glVertex3f(-1.0f, -1.0f, -5.0f);
        glVertex3f(1.0f, -1.0f, -5.0f);
        glVertex3f(1.0f, 1.0f, -5.0f);
        glVertex3f(-1.0f, 1.0f, -5.0f);
        glEnd();
        glEnable(GL_DEPTH_TEST);
        fog_on();
        wall(BEHIND_WALL_DEPTH, 1.0f);
        glDisable(GL_FOG);
    }
}

int main()
{
    if (!webgl_immediate_open_canvas(true) || !webgl_immediate_init())
        return 0;
    glViewport(0, 0, PICTURE_WIDTH, PICTURE_HEIGHT);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(60.0, (double)PICTURE_WIDTH / PICTURE_HEIGHT, 0.1, 1000.0);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glEnable(GL_DEPTH_TEST);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    draw_case(query_case());
    webgl_immediate_flush();
    mark_ready();
    return 0;
}
