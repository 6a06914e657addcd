#include "web_sound.h"

#include <emscripten.h>
#include <math.h>
#include <stdio.h>
#include <time.h>

#include "audio.h"
#include "demo.h"
#include "frame_clock.h"
#include "web_sound_pcm.h"

// The page's side of the sound, in web/sound.js.
extern "C" {
int ruce_sound_available(int pass_frames);
void ruce_sound_put_block(int pass, int block, const short* samples);
void ruce_sound_pass_rendered(int pass);
void ruce_sound_resume();
int ruce_sound_heard(double now_ms, double* pass_and_seconds);
void ruce_sound_log(double now_ms, double t, double heard_s);
}

static const double BLOCK_SECONDS = (double)AUDIO_BLOCK_FRAMES / AUDIO_RATE;
// A pass of the song as the native demo plays it: PASS_BLOCKS blocks, 77.021 s.
static const double SONG_PASS_SECONDS = (double)PASS_BLOCKS * BLOCK_SECONDS;
// Passes whose levels are kept: the one heard and the one rendered ahead of it.
static const int MAX_LEVEL_PASSES = 2;
// Render work a frame may take, in milliseconds: before the song is heard, while the
// title stands still at t = 0, most of a 60 Hz frame, so that the first pass is ready
// within a second or two of the page's load (0.3 ms a block here); while a pass plays,
// no more than this cap.
static const double RENDER_MS_WAITING = 30.0;
static const double RENDER_MS_PLAYING = 25.0;
// While a pass plays, the next one is rendered by the time this share of it has been
// heard, each frame rendering up to where that schedule stands: a slow frame renders
// more, a quick one less, and the work stays a small share of every frame.
static const double RENDER_BY_SHARE = 0.5;

static struct {
    bool sound;        // the player is made and the page has Web Audio
    bool started;
    double started_ms; // performance.now() at the start, for the clock without sound
    int render_pass;   // the pass being rendered, and its blocks done
    long render_block;
    float levels[MAX_LEVEL_PASSES][PASS_BLOCKS];  // audio_level after each block, by pass
    bool shown;        // a frame has been shown since the start
    long shown_pass;   // the pass and t shown last, which t never runs back from
    float shown_t;
    double shown_heard_s;
    float shown_level;
} web = {};

bool web_sound_init()
{
    // The player is made as the native audio_init makes it, its sink the page, and
    // rewound as start-up rewinds it; the still mode steps it even without Web Audio.
    if (!audio_init()) {
        music_playing = false;
        return false;
    }
    restart_music();
    web.sound = ruce_sound_available((int)(PASS_BLOCKS * AUDIO_BLOCK_FRAMES)) != 0;
    if (!web.sound)
        fputs("ruce: this browser has no Web Audio; the demo plays without sound\n", stderr);
    return web.sound;
}

void web_sound_start()
{
    if (!web.started) {
        web.started = true;
        web.started_ms = emscripten_get_now();
    }
    if (web.sound)
        ruce_sound_resume();
}

bool web_sound_started()
{
    return web.started;
}

// One block of the pass being rendered: the song restarts at each later pass's first
// block, as the native demo and the capture restart it after PASS_BLOCKS blocks.
static void render_block()
{
    if (web.render_block == 0 && web.render_pass > 0)
        restart_music();
    audio_step();
    web.levels[web.render_pass % MAX_LEVEL_PASSES][web.render_block] = audio_level;
    ruce_sound_put_block(web.render_pass, (int)web.render_block, pcm_web_block());
    web.render_block++;
    if (web.render_block == PASS_BLOCKS) {
        ruce_sound_pass_rendered(web.render_pass);
        web.render_pass++;
        web.render_block = 0;
    }
}

// Before the song is heard, the first pass within each frame's budget; then the next
// pass on its schedule, never more than one pass ahead of the pass heard (its levels
// would overwrite that pass's). A pass heard before its successor is done (a page held
// up for long) has its successor rendered at the cap's pace.
static void render_ahead(bool heard, long heard_pass, double heard_s)
{
    long target = PASS_BLOCKS;
    double budget = RENDER_MS_PLAYING;
    if (!heard) {
        if (web.render_pass > 0)
            return;
        budget = RENDER_MS_WAITING;
    } else if (web.render_pass > heard_pass + 1) {
        return;
    } else if (web.render_pass == heard_pass + 1) {
        double share = heard_s / (SONG_PASS_SECONDS * RENDER_BY_SHARE);
        target = share >= 1.0 ? PASS_BLOCKS : (long)ceil(share * PASS_BLOCKS);
    }
    long last_pass = heard ? heard_pass + 1 : 0;
    double began = emscripten_get_now();
    while (web.render_pass <= last_pass && emscripten_get_now() - began < budget) {
        if (heard && web.render_pass == last_pass && web.render_block >= target)
            return;
        render_block();
    }
}

// The level after the block heard: the ribbons move with what is heard.
static float heard_level(long pass, double heard_s)
{
    long block = (long)(heard_s / BLOCK_SECONDS);
    if (block >= PASS_BLOCKS)
        block = PASS_BLOCKS - 1;
    return web.levels[pass % MAX_LEVEL_PASSES][block < 0 ? 0 : block];
}

// The clock without sound: the page's own time since the start, with the native
// demo's wrap.
static web_sound_frame silent_frame()
{
    web_sound_frame f = {0.0f, 0, false, -1.0};
    if (!web.started)
        return f;
    float elapsed = (float)((emscripten_get_now() - web.started_ms) / 1000.0);
    demo_time d = wrap_demo_time(elapsed);
    f.t = d.t;
    f.pass = d.pass;
    f.playing = true;
    return f;
}

// A pass's t never runs back, whatever the output clock's estimate does between two
// frames; nor does the pass.
static void hold_forward(web_sound_frame* f)
{
    if (web.shown && (f->pass < web.shown_pass || (f->pass == web.shown_pass && f->t < web.shown_t))) {
        f->pass = web.shown_pass;
        f->t = web.shown_t;
    }
    web.shown = true;
    web.shown_pass = f->pass;
    web.shown_t = f->t;
}

web_sound_frame web_sound_next_frame()
{
    if (!web.sound) {
        web_sound_frame f = silent_frame();
        hold_forward(&f);
        return f;
    }
    // The render goes first, so that the frame's time is read at the moment it is
    // drawn; its limit is the pass shown last.
    render_ahead(web.shown, web.shown_pass, web.shown_heard_s);
    double now_ms = emscripten_get_now();
    double heard[2] = {0.0, -1.0};
    web_sound_frame f = {0.0f, 0, false, -1.0};
    if (!web.started || ruce_sound_heard(now_ms, heard) == 0) {
        // Before the song is heard the level is the start's 0; a context that stops
        // reporting later (suspended by the browser) keeps the picture where it was.
        audio_level = web.shown ? web.shown_level : 0.0f;
        if (web.shown) {
            f.t = web.shown_t;
            f.pass = web.shown_pass;
        }
        return f;
    }
    f.pass = (long)heard[0];
    f.heard_s = heard[1];
    f.t = heard[1] > (double)PASS_LENGTH ? PASS_LENGTH : (float)heard[1];
    f.playing = true;
    hold_forward(&f);
    web.shown_heard_s = f.heard_s;
    audio_level = heard_level(f.pass, f.heard_s);
    web.shown_level = audio_level;
    music_playing = true;
    ruce_sound_log(now_ms, f.t, f.heard_s);
    return f;
}

float web_sound_still_frame(long n)
{
    return step_demo_frame(frame_elapsed(n));
}

long web_sound_still_frame_at(double seconds)
{
    return written_frame_at_or_before(seconds, AUDIO_BLOCK_FRAMES);
}
