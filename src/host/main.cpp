// ruce: opens the window and the GL context, starts the music and the clock, and
// runs the frame loop until Escape.
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "audio.h"
#include "demo.h"
#include "live.h"

static const int WINDOW_WIDTH = PICTURE_WIDTH;
static const int WINDOW_HEIGHT = PICTURE_HEIGHT;
// The instance and class names a taskbar names and groups the window by.
static const char WINDOW_INSTANCE[] = "ruce";
static const char WINDOW_CLASS[] = "Ruce";

// What a desktop reads about the window besides its title and size: WM_CLASS, to
// name and group it; _NET_WM_PID, to offer to end an unresponsive program, and beside
// it WM_CLIENT_MACHINE, the host the process ID belongs to. Set before mapping, so the
// window manager has them from the start.
static void set_desktop_properties(Display* display, Window window)
{
    XClassHint class_hint;
    class_hint.res_name = (char*)WINDOW_INSTANCE;
    class_hint.res_class = (char*)WINDOW_CLASS;
    XSetClassHint(display, window, &class_hint);

    char host[HOST_NAME_MAX + 1] = {0};
    XTextProperty machine;
    char* host_list[1] = {host};
    if (gethostname(host, sizeof host - 1) == 0 && XStringListToTextProperty(host_list, 1, &machine)) {
        XSetWMClientMachine(display, window, &machine);
        XFree(machine.value);
    }

    // Format-32 properties travel as longs.
    long pid = (long)getpid();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, (const unsigned char*)&pid, 1);
}

// Reads the whole event queue; false once an Escape press has been read.
static bool drain_events(Display* display)
{
    bool running = true;
    XEvent event;
    while (XPending(display)) {
        XNextEvent(display, &event);
        if (event.type == KeyPress && XLookupKeysym(&event.xkey, 0) == XK_Escape)
            running = false;
    }
    return running;
}

int main()
{
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        perror("XOpenDisplay");
        return 1;
    }
    Window root = RootWindow(display, DefaultScreen(display));

    int attributes[] = {GLX_RGBA, GLX_DEPTH_SIZE, 24, GLX_DOUBLEBUFFER, None};
    XVisualInfo* visual = glXChooseVisual(display, 0, attributes);
    if (!visual) {
        fprintf(stderr, "No visual\n");
        return 1;
    }
    Colormap colormap = XCreateColormap(display, root, visual->visual, AllocNone);

    XSetWindowAttributes window_attributes;
    memset(&window_attributes, 0, sizeof window_attributes);
    window_attributes.colormap = colormap;
    window_attributes.event_mask = KeyPressMask | ExposureMask;
    Window window = XCreateWindow(display, root, 0, 0, WINDOW_WIDTH, WINDOW_HEIGHT, 0,
                                  visual->depth, InputOutput, visual->visual,
                                  CWColormap | CWEventMask, &window_attributes);
    XStoreName(display, window, DEMO_TITLE);
    set_desktop_properties(display, window);

    XSizeHints* hints = XAllocSizeHints();
    if (!hints) {
        fprintf(stderr, "XAllocSizeHints failed\n");
        return 1;
    }
    hints->flags = PMinSize | PMaxSize;
    hints->min_width = hints->max_width = WINDOW_WIDTH;
    hints->min_height = hints->max_height = WINDOW_HEIGHT;
    XSetWMNormalHints(display, window, hints);
    XFree(hints);

    XMapWindow(display, window);

    GLXContext context = glXCreateContext(display, visual, NULL, True);
    if (!context) {
        fprintf(stderr, "glXCreateContext failed\n");
        return 1;
    }
    if (!glXMakeCurrent(display, window, context)) {
        fprintf(stderr, "glXMakeCurrent failed\n");
        return 1;
    }

    if (!start_live(display, DefaultScreen(display), window))
        return 1;

    bool running = true;
    while (running) {
        running = drain_events(display);
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        demo_frame(conductor_elapsed(now));
        swap_and_pause(display, window);
    }

    audio_shutdown();
    glXDestroyContext(display, context);
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return 0;
}
