// The web edition's entry: the page's WebGL context, the demo's start-up, and its
// frame loop on the browser's animation frames, or, for index.html?still=T, the one
// frame ruce-capture --still T writes.
//
// The live loop draws a new frame when the song heard has moved into a new block of
// 1024 sample frames, one frame a block as the native demo draws (43.07 a second):
// the star fields step once a frame, and so move as fast as natively on a display of
// any rate. A frame that takes longer than a block is drawn on the next animation
// frame, as natively the next block waits for it.
#include <emscripten.h>
#include <emscripten/html5.h>
#include <stdio.h>

#include "audio.h"
#include "demo.h"
#include "overlay.h"
#include "picture.h"
#include "web_sound.h"
#include "webgl_immediate.h"

#ifndef RUCE_VERSION
#define RUCE_VERSION "unknown"
#endif
#ifndef RUCE_BUILD
#define RUCE_BUILD "unknown"
#endif

// The still mode plays its unseen frames in slices of about this many milliseconds,
// so that the page stays responsive while it catches up to T.
static const double STILL_SLICE_MS = 40.0;
// Blocks of song per second, for the block a demo time lies in.
static const double BLOCKS_PER_SECOND = (double)AUDIO_RATE / AUDIO_BLOCK_FRAMES;

static struct {
    bool still;
    long still_frame;   // the frame shown, on the capture's clock
    long next_frame;    // the next one to play
    bool drawn_once;
    long last_block;    // the pass and block of the frame drawn last
    long last_pass;
    bool shown_playing;
} page;

// The page's query: ?still=T gives T in seconds (NaN when absent or not a number).
EM_JS(double, query_still_seconds, (), {
    const v = new URLSearchParams(window.location.search).get("still");
    if (v === null || v.trim() === "") return NaN;
    const t = Number(v);
    return Number.isFinite(t) ? t : NaN;
});

EM_JS(void, mark_still_ready, (), { document.body.dataset.ready = "1"; });

// The page's own script (page.js) is told when the demo can take the gesture that
// starts it, when the song is first heard (to take the start hint away), and when the
// demo cannot run.
EM_JS(void, tell_page_ready, (), {
    if (typeof window.ruceOnReady === "function") window.ruceOnReady();
});

EM_JS(void, tell_page_playing, (), {
    if (typeof window.ruceOnPlaying === "function") window.ruceOnPlaying();
});

EM_JS(void, tell_page_failed, (const char* why), {
    if (typeof window.ruceOnFailed === "function") window.ruceOnFailed(UTF8ToString(why));
});

// window.ruceFrames: for each of the last MAX_LOGGED_FRAMES frames drawn,
// [performance.now() in ms as its drawing began, its demo time t in s].
EM_JS(void, log_drawn_frame, (double t, int most), {
    const log = window.ruceFrames || (window.ruceFrames = []);
    log.push([performance.now(), t]);
    if (log.length > most) log.splice(0, log.length - most);
});
static const int MAX_LOGGED_FRAMES = 4096;

static void draw_frame(float t)
{
    draw_demo_frame(t);
    webgl_immediate_flush();
}

// Frames 0 up to the still's, each as the capture plays it; only the last is drawn.
static EM_BOOL still_step(double, void*)
{
    double began = emscripten_get_now();
    webgl_immediate_discard(true);
    while (page.next_frame < page.still_frame && emscripten_get_now() - began < STILL_SLICE_MS) {
        draw_frame(web_sound_still_frame(page.next_frame));
        page.next_frame++;
    }
    if (page.next_frame < page.still_frame)
        return EM_TRUE;
    webgl_immediate_discard(false);
    draw_frame(web_sound_still_frame(page.still_frame));
    mark_still_ready();
    return EM_FALSE;
}

static EM_BOOL live_step(double, void*)
{
    web_sound_frame f = web_sound_next_frame();
    if (f.playing && !page.shown_playing) {
        page.shown_playing = true;
        tell_page_playing();
    }
    long block = (long)((double)f.t * BLOCKS_PER_SECOND);
    if (page.drawn_once && block == page.last_block && f.pass == page.last_pass)
        return EM_TRUE;
    page.drawn_once = true;
    page.last_block = block;
    page.last_pass = f.pass;
    demo_clock = f.t;
    log_drawn_frame(f.t, MAX_LOGGED_FRAMES);
    draw_frame(f.t);
    return EM_TRUE;
}

// The page's gesture handler (page.js) calls this inside the click, tap or key.
extern "C" EMSCRIPTEN_KEEPALIVE void ruce_web_start()
{
    if (!page.still)
        web_sound_start();
}

int main()
{
    double still_seconds = query_still_seconds();
    page.still = still_seconds == still_seconds;
    printf("ruce %s for the web (build %s, emscripten %d.%d.%d, WebGL 1)%s\n", RUCE_VERSION, RUCE_BUILD,
           __EMSCRIPTEN_major__, __EMSCRIPTEN_minor__, __EMSCRIPTEN_tiny__, page.still ? ", still mode" : "");
    fflush(stdout);
    if (!webgl_immediate_open_canvas(page.still)) {
        tell_page_failed("This browser gives the page no WebGL.");
        return 0;
    }
    if (!webgl_immediate_init()) {
        tell_page_failed("The page's WebGL programs do not build.");
        return 0;
    }
    start_scenes();
    web_sound_init();
    build_overlay();
    if (page.still) {
        double t = still_seconds < 0.0 ? 0.0 : (still_seconds > PASS_LENGTH ? PASS_LENGTH : still_seconds);
        page.still_frame = web_sound_still_frame_at(t);
        emscripten_request_animation_frame_loop(still_step, nullptr);
    } else {
        emscripten_request_animation_frame_loop(live_step, nullptr);
        tell_page_ready();
    }
    return 0;
}
