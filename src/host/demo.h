// The demo clock and the work of one frame, shared by everything that plays the demo.
#pragma once
#include <time.h>

#include "audio.h"
#include "conductor.h"
#include "picture.h"
#include "timeline.h"
#include "timeline_spans.h"

// The demo's title: the live window's name, and the title tag of a captured soundtrack.
constexpr char DEMO_TITLE[] = "valdrinek - ruce";

// The live demo's pause after each swap, less the time the swap took (a driver that
// syncs the swap to the display waits there); with the blocking audio write it holds
// the loop to one frame per audio block.
constexpr long FRAME_PAUSE_NS = 16000000;

// The demo time of the current frame, in [0, 77] seconds.
extern float demo_clock;

// The GL state every scene relies on, set once on a fresh context: the viewport,
// the 60-degree perspective (16:9, near 0.1, far 1000), the modelview matrix mode
// with the identity loaded, and the depth test on.
void init_gl_state();

// The timeline's scenes with their names, in drawing order, in the spans of
// TIMELINE_SPANS (timeline_spans.h): what register_timeline adds, and what the
// benchmarks call their rows.
struct timeline_scene {
    const char* name;
    scene_draw_fn draw;
    float start;
    float end;
};
extern const timeline_scene timeline_scenes[TIMELINE_SCENES];

// Registers the nine scenes of the timeline, in drawing order.
void register_timeline();

// Start-up as every program that plays the demo does it, in this order; the steps in
// brackets are each program's own:
//   [its window or offscreen context, made current]
//   start_scenes()       init_gl_state, then register_timeline;
//   [GLEW, where opening the context did not initialise it]
//   audio_init()         (audio.h) the device and the player; false ends start-up;
//   start_show(overlay)  build_overlay when `overlay` is true, then restart_music.
// The live demo (start_live, live.h) runs warm_up_frames and audio_start (audio.h),
// then starts the conductor's clock (conductor_start_clock, conductor.h), between the
// two halves of start_show: build_overlay, and restart_music.
void start_scenes();
void start_show(bool overlay);

// Draws two frames at t = 0 into the back buffer, never shown, and waits for them:
// a renderer that builds its code for a drawing state when it first draws with it
// (llvmpipe takes 50-120 ms for the overlay and the title's strokes, with blending
// off and then on) does that here, before the clock starts, and not in the first
// frames, where it would outlast the sound queued ahead of the song. Only the title
// draws at t = 0, and it keeps no state; the blending is set back to a fresh
// context's, so the first frame still draws its scenes unblended.
void warm_up_frames();

// One frame after the events and the clock: the conductor's answer for this elapsed
// time (conductor_begin_frame, conductor.h: the live demo's conductor_elapsed, the
// capture's count of its frames) gives demo_clock and the music rule, which this
// carries out: music_playing cleared when a pass has begun, restart_music when the
// song begins its pass; then the audio step, then draw_demo_frame. Leaves the swap
// to the caller.
void demo_frame(float elapsed);

// The clock and sound half of demo_frame, all of it but draw_demo_frame: returns the
// frame's t (demo_clock). For a host that draws in its own way (the web page's still).
float step_demo_frame(float elapsed);

// The drawing half of a frame at demo time t: clear, view, the scenes whose spans
// hold t, blending and the overlay (when there is one). Touches neither the clock
// nor the sound.
void draw_demo_frame(float t);
