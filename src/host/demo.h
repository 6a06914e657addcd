// The demo clock and the work of one frame, shared by everything that plays the demo.
#pragma once
#include <time.h>

#include "audio.h"
#include "picture.h"
#include "timeline.h"
#include "timeline_windows.h"

// One pass of the timeline, in seconds. The song is 76.8 s; the last 0.2 s of a
// pass belong to the closing title alone.
constexpr float PASS_LENGTH = 77.0f;
// A pass of sound in whole blocks, and so of the capture's frames, one a block: the
// song's next pass starts on the first block heard at or after 77 s of its own, 3317
// blocks (77.021 s) from its start, and frame 3317 is the second pass's first.
constexpr long PASS_BLOCKS =
    ((long)PASS_LENGTH * AUDIO_RATE + AUDIO_BLOCK_FRAMES - 1) / AUDIO_BLOCK_FRAMES;
// A later pass restarts the music only when its first frame comes this soon after
// the pass began; a later frame would put the music out of step with the pictures.
constexpr float RESTART_WINDOW = 0.05f;
// How close to a pass's end a song that keeps up may start the next pass's song: the
// block heard as the pass begins is written up to what the device and the server
// queue ahead (0.28 s of buffer and some 0.03 s of server, 0.35 s at most measured)
// before it, and a frame later than that is seen.
constexpr float EARLY_RESTART_WINDOW = 0.5f;

// The live demo's pause after each swap, less the time the swap took (a driver that
// syncs the swap to the display waits there); with the blocking audio write it holds
// the loop to one frame per audio block.
constexpr long FRAME_PAUSE_NS = 16000000;

// The demo time of the current frame, in [0, 77] seconds.
extern float demo_clock;

// The live demo's clock: the instant its demo time counts from is set here once, at
// start-up, and moved later each time the device reports when the song's first block
// of a pass is heard, so that the pass's t = 0 is that moment. Elapsed seconds from
// that instant to now, as elapsed_seconds forms them; negative before it. Once it is
// started, each frame gives the song its clock (music_follow, audio.h): the pass of
// the song that plays, from that pass's t = 0, up to a pass of sound.
void start_demo_clock(const timespec& start);
float demo_elapsed(const timespec& now);

// Seconds from start to now, in single precision: the nanosecond and the second
// differences are converted to float separately and summed.
float elapsed_seconds(const timespec& start, const timespec& now);

// The demo time for an elapsed time, and the pass it lies in (0 for the first).
// An elapsed time of exactly 77 still belongs to the first pass, at t = 77.
struct demo_time {
    float t;
    long pass;
};
demo_time wrap_demo_time(float elapsed);

// The GL state every scene relies on, set once on a fresh context: the viewport,
// the 60-degree perspective (16:9, near 0.1, far 1000), the modelview matrix mode
// with the identity loaded, and the depth test on.
void init_gl_state();

// The timeline's scenes with their names, in drawing order, in the windows of
// TIMELINE_WINDOWS (timeline_windows.h): what register_timeline adds, and what the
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
// then starts its clock with start_demo_clock, between the two halves of start_show:
// build_overlay, and restart_music.
void start_scenes();
void start_show(bool overlay);

// Draws two frames at t = 0 into the back buffer, never shown, and waits for them:
// a renderer that builds its code for a drawing state when it first draws with it
// (llvmpipe takes 50-120 ms for the overlay and the title's strokes, with blending
// off and then on) does that here, before the clock starts, and not in the first
// frames, where it would outlast the sound queued ahead of the song. Only the title
// draws at t = 0, and it keeps no state; the blending is set back to a fresh
// context's, so the first frame draws its scenes unblended as before.
void warm_up_frames();

// Wraps the elapsed time into the timeline and applies the music rule: the first
// frame of each later pass clears music_playing, and a frame with t below
// RESTART_WINDOW and the music stopped restarts it. A song that keeps up with the
// pictures starts the next pass's song a few frames sooner, in the last
// EARLY_RESTART_WINDOW of a pass, on the block after a whole pass of its own sound
// (3317 blocks): the one the device plays as the pass begins, as the capture does;
// that pass's first frame then leaves it playing. Returns t. A time before the
// current pass began (its clock was moved to when its first block is heard) holds
// at t = 0 of that pass.
float advance_clock_and_restart_song(float elapsed);

// One frame after the events and the clock: the clock rule above, demo_clock, the
// song's clock once the live clock is started, the audio step, then draw_demo_frame. Leaves the swap to the caller. After the step
// that wrote the song's first block of a pass, the clock counts that pass from when
// the device says the block is heard; without a report it stays as it was.
void demo_frame(float elapsed);

// The drawing half of a frame at demo time t: clear, view, the scenes whose windows
// hold t, blending and the overlay (when there is one). Touches neither the clock
// nor the sound.
void draw_demo_frame(float t);
