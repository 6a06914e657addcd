// The live demo's start-up once its window's GL context is current, and the end of
// each of its frames: the swap and the pause.
#pragma once
#include <GL/glx.h>
#include <X11/Xlib.h>

// Asks the driver, once, not to hold the window's swaps for the display's refresh (a
// swap interval of 0): through GLX_EXT_swap_control on the window where the screen's
// GLX extension string offers it, else through GLX_MESA_swap_control on the current
// context. GLX_SGI_swap_control cannot ask for 0 and is not used. Where neither is
// offered, or the entry point is missing, nothing is asked and nothing is printed.
void ask_unsynced_swaps(Display* display, int screen, GLXDrawable window);

// The rest of start-up, in this order: ask_unsynced_swaps, start_scenes, glewInit,
// audio_init, build_overlay, warm_up_frames, audio_start, the clock's start instant
// (the first read of CLOCK_MONOTONIC) and restart_music. False, after the failure's
// line on standard error where one is printed, when GLEW or the audio fails.
bool start_live(Display* display, int screen, GLXDrawable window);

// The pause after a swap that took swap_ns nanoseconds: a driver that syncs the swap
// anyway spends part of the frame waiting there, which counts toward FRAME_PAUSE_NS.
// FRAME_PAUSE_NS less swap_ns, never below 0; FRAME_PAUSE_NS for a swap that took no
// time (or a negative one).
long frame_pause_ns(long long swap_ns);

// Swaps the window's buffers, timed with CLOCK_MONOTONIC, then sleeps frame_pause_ns
// of the swap's duration (a sleep of 0 when the swap took the whole pause).
void swap_and_pause(Display* display, GLXDrawable window);
