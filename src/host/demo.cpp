#include "demo.h"

#include <GL/gl.h>
#include <GL/glu.h>
#include <math.h>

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

// The pass the previous frame lay in; a change marks the first frame of a new one.
static long current_pass = 0;
// The instant the live demo's elapsed time counts from, once it is started.
static timespec clock_origin = {0, 0};
static bool clock_started = false;
// A pass in whole seconds, for moving the clock's origin exactly.
static const long PASS_SECONDS = (long)PASS_LENGTH;
static_assert((float)(long)PASS_LENGTH == PASS_LENGTH, "a pass is a whole number of seconds");
// The pass whose song plays, or played last; ahead of current_pass from a song's
// early start to its pass's first frame.
static long music_pass = 0;

float elapsed_seconds(const timespec& start, const timespec& now)
{
    long long ns = (long long)now.tv_nsec - (long long)start.tv_nsec;
    long long s = (long long)now.tv_sec - (long long)start.tv_sec;
    return (float)ns / 1000000000.0f + (float)s;
}

demo_time wrap_demo_time(float elapsed)
{
    if (!(elapsed > PASS_LENGTH))
        return demo_time{elapsed, 0};
    float t = fmodf(elapsed, PASS_LENGTH);
    // elapsed - t is an exact multiple of 77, so the pass number agrees with t even
    // where elapsed / 77 would round up to the next whole number.
    long pass = lrintf((elapsed - t) / PASS_LENGTH);
    return demo_time{t, pass};
}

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

// Scene i of the table draws with the ith function here, in TIMELINE_WINDOWS' window i.
static constexpr timeline_scene scheduled(int i, scene_draw_fn draw)
{
    return timeline_scene{TIMELINE_WINDOWS[i].name, draw, TIMELINE_WINDOWS[i].start, TIMELINE_WINDOWS[i].end};
}

const timeline_scene timeline_scenes[TIMELINE_SCENES] = {
    scheduled(0, scene_title),          scheduled(1, scene_pillars),        scheduled(2, scene_tunnel),
    scheduled(3, scene_ribbons_across), scheduled(4, scene_ribbons_rising), scheduled(5, scene_star_rush),
    scheduled(6, scene_star_drift),     scheduled(7, scene_line_wave),      scheduled(8, scene_dot_title),
};
static_assert(TIMELINE_WINDOWS[TIMELINE_SCENES - 1].end == PASS_LENGTH, "the closing title ends the pass");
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
    draw_demo_frame(0.0f);
    draw_demo_frame(0.0f);
    glFinish();
    glDisable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ZERO);
}

void start_demo_clock(const timespec& start)
{
    clock_origin = start;
    clock_started = true;
}

float demo_elapsed(const timespec& now)
{
    return elapsed_seconds(clock_origin, now);
}

// The song's pass's t = 0 becomes the moment its first block is heard.
static void count_pass_from(const timespec& heard)
{
    clock_origin = heard;
    clock_origin.tv_sec -= PASS_SECONDS * music_pass;
}

// Where the device queues blocks ahead, the block heard as a pass begins is written
// a few frames before that pass's first frame: the song that has just played a
// whole pass of sound starts the next one there. A song that lags the pictures, or
// runs far ahead of them, never meets that block in time and is left to the rule of
// the pass's first frame.
static void start_next_song_on_its_block(const demo_time& now)
{
    if (music_playing && music_pass == now.pass && now.t >= PASS_LENGTH - EARLY_RESTART_WINDOW &&
        music_blocks_played() == PASS_BLOCKS) {
        music_pass = now.pass + 1;
        restart_music();
    }
}

float advance_clock_and_restart_song(float elapsed)
{
    demo_time now = wrap_demo_time(elapsed);
    if (now.t < 0.0f || now.pass < current_pass)
        return 0.0f;
    start_next_song_on_its_block(now);
    if (now.pass == 0)
        return now.t;
    if (now.pass != current_pass) {
        current_pass = now.pass;
        if (music_pass < current_pass)
            music_playing = false;
    }
    if (now.t < RESTART_WINDOW && !music_playing) {
        music_pass = current_pass;
        restart_music();
    }
    return now.t;
}

void demo_frame(float elapsed)
{
    float t = advance_clock_and_restart_song(elapsed);
    demo_clock = t;

    if (clock_started) {
        timespec song_from = clock_origin;
        song_from.tv_sec += PASS_SECONDS * music_pass;
        music_follow(song_from, PASS_BLOCKS);
    }
    audio_step();
    timespec heard;
    if (music_start_heard_at(&heard))
        count_pass_from(heard);
    draw_demo_frame(t);
}

void draw_demo_frame(float t)
{
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glLoadIdentity();
    gluLookAt(0.0, 0.0, 0.0, 0.0, 0.0, -1.0, 0.0, 1.0, 0.0);

    draw_scenes(t);

    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);

    if (overlay_program != 0)
        draw_overlay(t);
}
