// The web edition's frame benchmark: the page's program with another entry, which
// draws draw_demo_frame(t) on every animation frame, t stepping one block a frame
// from ?from= to ?to= (seconds) and round again, with neither sound nor clock, so
// that a span of the demo can be timed on its own (tools/web_bench.py). Only scenes
// that keep no state between frames draw as in the demo: the tunnel, the pillar
// field, the ribbons, the wave and the titles; the star fields start afresh.
//
// window.benchFrames: for each frame, [performance.now() in ms as it began, its t in
// s, the milliseconds the program spent in the frame's drawing calls].
#include <emscripten.h>
#include <emscripten/html5.h>
#include <stdio.h>

#include "audio.h"
#include "demo.h"
#include "overlay.h"
#include "picture.h"
#include "webgl_immediate.h"

// The span drawn when the query names none: the tunnel, clear of its fades.
static const double DEFAULT_FROM_S = 15.5;
static const double DEFAULT_TO_S = 24.5;
static const double BLOCK_S = (double)AUDIO_BLOCK_FRAMES / AUDIO_RATE;

static struct {
    double from;
    double to;
    double t;
} bench;

EM_JS(double, query_seconds, (const char* name, double fallback), {
    const v = new URLSearchParams(window.location.search).get(UTF8ToString(name));
    const t = v === null ? NaN : Number(v);
    return Number.isFinite(t) ? t : fallback;
});

EM_JS(void, log_bench_frame, (double t, double drawing_ms), {
    (window.benchFrames || (window.benchFrames = [])).push([performance.now(), t, drawing_ms]);
});

static EM_BOOL bench_step(double, void*)
{
    double began = emscripten_get_now();
    demo_clock = (float)bench.t;
    draw_demo_frame((float)bench.t);
    webgl_immediate_flush();
    log_bench_frame(bench.t, emscripten_get_now() - began);
    bench.t += BLOCK_S;
    if (bench.t > bench.to)
        bench.t = bench.from;
    return EM_TRUE;
}

// The page's gesture handler (page.js) calls this; the benchmark has no sound to start.
extern "C" EMSCRIPTEN_KEEPALIVE void ruce_web_start() {}

int main()
{
    bench.from = query_seconds("from", DEFAULT_FROM_S);
    bench.to = query_seconds("to", DEFAULT_TO_S);
    if (bench.to < bench.from)
        bench.to = bench.from;
    bench.t = bench.from;
    printf("ruce web frame benchmark, %.2f to %.2f s\n", bench.from, bench.to);
    fflush(stdout);
    if (!webgl_immediate_open_canvas(false) || !webgl_immediate_init()) {
        fprintf(stderr, "web bench: no WebGL, or the layer's program does not build\n");
        return 0;
    }
    start_scenes();
    build_overlay();
    emscripten_request_animation_frame_loop(bench_step, nullptr);
    return 0;
}
