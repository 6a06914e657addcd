// ruce-capture: plays the demo with no window on a clock that advances one audio
// block per frame, and writes what it plays: a video through ffmpeg, a PNG sequence
// with its sound, or a single still. Every error is one line on standard error and
// status 2, with no partial file left behind; SIGINT and SIGTERM leave none either
// and end with 130 and 143.
#include <GL/glew.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "audio.h"
#include "capture.h"
#include "capture_files.h"
#include "capture_output.h"
#include "capture_progress.h"
#include "demo.h"
#include "offscreen.h"
#include "overlay.h"
#include "pcm_capture.h"

// Where each finished picture is read back to before it is written.
static unsigned char frame_rgb[CAPTURE_FRAME_BYTES];

// Where the overlay's shaders were found, as a prefix for their names.
static char shader_prefix[MAX_PATH_LENGTH];

// The first place that holds both shaders, before anything is made: a capture that
// asked for the overlay and would be made without it stops here, with one line naming
// where it looked.
static void find_shaders()
{
    char program[MAX_PATH_LENGTH];
    ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    program[length > 0 ? length : 0] = '\0';
    shader_places places = shader_places_for(program);
    for (int i = 0; i < places.count; i++)
        if (shaders_under(places.prefix[i])) {
            snprintf(shader_prefix, sizeof shader_prefix, "%s", places.prefix[i]);
            return;
        }
    char looked[SHADER_PLACES * (MAX_PATH_LENGTH + 8)] = "the working directory";
    for (int i = 1; i < places.count; i++) {
        size_t at = strlen(looked);
        snprintf(looked + at, sizeof looked - at, "%s%s", i + 1 < places.count ? ", " : " or ",
                 places.prefix[i]);
    }
    capture_fail("no %s and %s in %s; --no-overlay captures without the overlay",
                 OVERLAY_VERTEX_FILE, OVERLAY_FRAGMENT_FILE, looked);
}

// The overlay's shaders found, built as the demo builds them from its working
// directory; one that does not build is an error too, after the overlay's own lines.
static void build_found_overlay()
{
    char vertex[2 * MAX_PATH_LENGTH], fragment[2 * MAX_PATH_LENGTH];
    snprintf(vertex, sizeof vertex, "%s%s", shader_prefix, OVERLAY_VERTEX_FILE);
    snprintf(fragment, sizeof fragment, "%s%s", shader_prefix, OVERLAY_FRAGMENT_FILE);
    build_overlay_from(vertex, fragment);
    if (overlay_program == 0)
        capture_fail("the overlay's shaders %s and %s do not build; --no-overlay captures"
                     " without the overlay", vertex, fragment);
}

static void start_demo(const capture_request& r)
{
    if (!offscreen_open(PICTURE_WIDTH, PICTURE_HEIGHT))
        capture_give_up();
    start_scenes();
    if (!audio_init())
        capture_give_up();
    // start_show's own build of the overlay reads the working directory alone.
    if (r.overlay)
        build_found_overlay();
    start_show(false);
}

// Every demo frame is played, one audio block each; the written frames are those
// whose start falls in a demo frame's time on screen, one or (at 60 fps) two of them.
// Demo frames before the first one shown are played for their history (star fields,
// particles, the music) with the rasteriser off: no scene reads back what it drew.
// The sound alone shows no frame: all of them are played so.
static void play(const capture_request& r)
{
    bool pictures = r.kind != CAPTURE_SOUND;
    long played = demo_frames_played(r);
    long first_shown = pictures ? demo_frame_shown(r.first_frame, r.frame_samples) : played;
    bool skip_drawing = first_shown > 0 && GLEW_VERSION_3_0;
    if (skip_drawing)
        glEnable(GL_RASTERIZER_DISCARD);
    pcm_capture_to(output_sound_file(), r.first_frame * r.frame_samples,
                   r.end_frame * r.frame_samples);
    long fade_first, fade_silent;
    last_pass_fade(r, &fade_first, &fade_silent);
    pcm_capture_fade_out(fade_first, fade_silent);
    progress_plan(first_shown, played, r.end_frame - r.first_frame, r.kind == CAPTURE_VIDEO);
    long next = r.first_frame;
    for (long n = 0; n < played; n++) {
        output_stop_if_interrupted();
        if (n == first_shown && skip_drawing)
            glDisable(GL_RASTERIZER_DISCARD);
        demo_frame(frame_elapsed(n));
        bool read_back = false;
        for (; next < r.end_frame && demo_frame_shown(next, r.frame_samples) == n; next++) {
            if (!pictures)
                continue;
            if (!read_back) {
                glFinish();
                offscreen_read_rgb(frame_rgb);
                read_back = true;
            }
            output_frame(r, next, frame_rgb);
        }
        output_check_sound();
        progress(n + 1, next - r.first_frame);
    }
    audio_shutdown();
}

// The help or the version on standard output; a write that fails (a full disk, a
// closed pipe) is a failure like any other.
static int print_and_exit(capture_kind kind)
{
    if (kind == CAPTURE_HELP)
        print_capture_help(stdout);
    else
        printf("%s\n", capture_version());
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror("ruce-capture: cannot write to standard output");
        return CAPTURE_FAILURE_STATUS;
    }
    return 0;
}

int main(int argc, char** argv)
{
    progress_start();
    // A dead ffmpeg shows as a failed write, reported, instead of ending the run.
    signal(SIGPIPE, SIG_IGN);
    capture_request request;
    if (!parse_capture_args(argc, argv, &request))
        return CAPTURE_FAILURE_STATUS;
    if (request.kind == CAPTURE_HELP || request.kind == CAPTURE_VERSION)
        return print_and_exit(request.kind);
    if (request.overlay)
        find_shaders();
    output_catch_interrupts();
    output_prepare(request);
    start_demo(request);
    play(request);
    output_finish(request);
    if (request.kind == CAPTURE_STILL) {
        print_still_line(stdout, request);
        if (fflush(stdout) != 0 || ferror(stdout)) {
            perror("ruce-capture: cannot write to standard output");
            return CAPTURE_FAILURE_STATUS;
        }
    }
    // The context ends with the process, as the demo's does: releasing it unloads
    // Mesa's driver, whose few remaining allocations would then count as leaks.
    return 0;
}
