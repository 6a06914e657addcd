/*
 * Draws one frame in a fixed order: clock and camera, at most one scene, then the overlay, blended
 * over it.
 */
#include "bench_frame.h"

#include <GL/gl.h>
#include <GL/glu.h>

#include "demo.h"
#include "overlay.h"
#include "timeline.h"

void bench_frame(int scene, float t)
{
    demo_clock = t;
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glLoadIdentity();
    gluLookAt(0.0, 0.0, 0.0, 0.0, 0.0, -1.0, 0.0, 1.0, 0.0);

    if (scene >= 0) {
        const scene_entry& e = scene_at(scene);
        e.draw(t, e.start, e.end, (float)PICTURE_WIDTH, (float)PICTURE_HEIGHT);
    }

    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);

    // Program 0 means no overlay was built, and the frame ends here.
    if (overlay_program != 0)
        draw_overlay(t);
}
