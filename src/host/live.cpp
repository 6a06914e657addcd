// GLEW before anything that includes gl.h.
#include <GL/glew.h>

#include "live.h"

#include <GL/glx.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "audio.h"
#include "demo.h"
#include "overlay.h"

static const long long NS_PER_S = 1000000000LL;

// Whether a space-separated extension list holds this name as a whole word: a name
// may be the start of a longer one (GLX_EXT_swap_control_tear).
static bool offers(const char* list, const char* name)
{
    if (!list)
        return false;
    size_t length = strlen(name);
    for (const char* at = strstr(list, name); at; at = strstr(at + 1, name)) {
        bool starts = at == list || at[-1] == ' ';
        bool ends = at[length] == ' ' || at[length] == '\0';
        if (starts && ends)
            return true;
    }
    return false;
}

void ask_unsynced_swaps(Display* display, int screen, GLXDrawable window)
{
    const char* extensions = glXQueryExtensionsString(display, screen);
    if (offers(extensions, "GLX_EXT_swap_control")) {
        PFNGLXSWAPINTERVALEXTPROC ext = (PFNGLXSWAPINTERVALEXTPROC)glXGetProcAddress(
            (const GLubyte*)"glXSwapIntervalEXT");
        if (ext) {
            ext(display, window, 0);
            return;
        }
    }
    if (offers(extensions, "GLX_MESA_swap_control")) {
        PFNGLXSWAPINTERVALMESAPROC mesa = (PFNGLXSWAPINTERVALMESAPROC)glXGetProcAddress(
            (const GLubyte*)"glXSwapIntervalMESA");
        if (mesa)
            mesa(0);
    }
}

bool start_live(Display* display, int screen, GLXDrawable window)
{
    ask_unsynced_swaps(display, screen, window);
    start_scenes();

    GLenum glew_status = glewInit();
    if (glew_status != GLEW_OK) {
        fprintf(stderr, "GLEW init failed: %s\n", glewGetErrorString(glew_status));
        return false;
    }

    if (!audio_init())
        return false;

    // The overlay is built and every first draw is done before the device starts and
    // before the clock does: none of it delays the song behind the pictures.
    build_overlay();
    warm_up_frames();
    audio_start();

    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    conductor_start_clock(start);

    restart_music();
    return true;
}

long frame_pause_ns(long long swap_ns)
{
    if (swap_ns <= 0)
        return FRAME_PAUSE_NS;
    if (swap_ns >= FRAME_PAUSE_NS)
        return 0;
    return FRAME_PAUSE_NS - (long)swap_ns;
}

static long long nanoseconds(const timespec& ts)
{
    return (long long)ts.tv_sec * NS_PER_S + ts.tv_nsec;
}

void swap_and_pause(Display* display, GLXDrawable window)
{
    timespec before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    glXSwapBuffers(display, window);
    clock_gettime(CLOCK_MONOTONIC, &after);
    timespec pause = {0, frame_pause_ns(nanoseconds(after) - nanoseconds(before))};
    nanosleep(&pause, NULL);
}
