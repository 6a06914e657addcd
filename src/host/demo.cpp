/*
 * Turns an elapsed time into one frame: the conductor's answer sets the demo time and the music,
 * the sound advances, then scenes and overlay are drawn for that same time. Clock and sound are
 * kept apart from drawing, so either half can run alone. Set-up must come first, since drawing
 * sets neither projection nor matrix mode.
 */
#include "demo.h"

#include <GL/gl.h>
#include <GL/glu.h>

#include "audio.h"
#include "overlay.h"
#include "scenes.h"
#include "timeline.h"

float demo_clock = 0.0f;

// 16:9 in single precision, widened for GLU: 1.7777777910232544.
static const float ASPECT = 16.0f / 9.0f;
static const double FIELD_OF_VIEW = 60.0;
static const double NEAR_PLANE = 0.1;
static const double FAR_PLANE = 1000.0;

void init_gl_state()
{
    glViewport(0, 0, PICTURE_WIDTH, PICTURE_HEIGHT);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(FIELD_OF_VIEW, (double)ASPECT, NEAR_PLANE, FAR_PLANE);
    // The matrix mode stays GL_MODELVIEW for the rest of the run.
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    // The depth test stays on with GL's defaults (GL_LESS, clear depth 1).
    glEnable(GL_DEPTH_TEST);
}

// Scene i of the table draws with the ith function here, in TIMELINE_SPANS' span i.
static constexpr timeline_scene scheduled(int i, scene_draw_fn draw)
{
    return timeline_scene{TIMELINE_SPANS[i].name, draw, TIMELINE_SPANS[i].start, TIMELINE_SPANS[i].end};
}

// Pairing is by index alone: entry 2 joins scene_tunnel to the name and times of
// TIMELINE_SPANS[2], so reordering the spans means reordering these too.
const timeline_scene timeline_scenes[TIMELINE_SCENES] = {
    scheduled(0, scene_title),          scheduled(1, scene_pillars),        scheduled(2, scene_tunnel),
    scheduled(3, scene_ribbons_across), scheduled(4, scene_ribbons_rising), scheduled(5, scene_star_rush),
    scheduled(6, scene_star_drift),     scheduled(7, scene_line_wave),      scheduled(8, scene_dot_title),
};
static_assert(TIMELINE_SPANS[TIMELINE_SCENES - 1].end == PASS_LENGTH, "the closing title ends the pass");
static_assert(TIMELINE_SCENES <= MAX_SCENES, "the scene table holds the whole timeline");

void register_timeline()
{
    for (const timeline_scene& s : timeline_scenes)
        add_scene(s.draw, s.start, s.end);
}

void start_scenes()
{
    init_gl_state();
    register_timeline();
}

void start_show(bool overlay)
{
    if (overlay)
        build_overlay();
    restart_music();
}

void warm_up_frames()
{
    // This frame leaves blending on, so the second one draws its scenes blended.
    draw_demo_frame(0.0f);
    draw_demo_frame(0.0f);
    glFinish();
    glDisable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ZERO);
}

float step_demo_frame(float elapsed)
{
    conductor_frame frame = conductor_begin_frame(elapsed, music_playing);
    // The stop comes before the restart, so when both are set the restart acts last.
    if (frame.stop_song)
        music_playing = false;
    if (frame.restart_song)
        restart_music();
    demo_clock = frame.t;
    audio_step();
    return frame.t;
}

void demo_frame(float elapsed)
{
    draw_demo_frame(step_demo_frame(elapsed));
}

void draw_demo_frame(float t)
{
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // gluLookAt multiplies the current matrix, so without this reset each frame's view would build
    // on what the last one left.
    glLoadIdentity();
    gluLookAt(0.0, 0.0, 0.0, 0.0, 0.0, -1.0, 0.0, 1.0, 0.0);

    draw_scenes(t);

    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);

    // Drawn last, to blend over the scenes; program 0 skips it.
    if (overlay_program != 0)
        draw_overlay(t);
}
