// x_probe: what the end-to-end tests need from the X server, in one small program.
//   x_probe shot FILE.ppm      the root window as a binary PPM (P6)
//   x_probe key KEYSYM         press and release a key through XTEST (e.g. Escape, a)
//   x_probe wait TITLE SECS    wait until a window with that title is mapped
// Exit status 0 on success, 1 on failure (with a line on standard error).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int shot(Display* d, const char* path)
{
    Window root = DefaultRootWindow(d);
    XWindowAttributes wa;
    XGetWindowAttributes(d, root, &wa);
    XImage* img = XGetImage(d, root, 0, 0, wa.width, wa.height, AllPlanes, ZPixmap);
    if (!img) {
        fprintf(stderr, "x_probe: XGetImage failed\n");
        return 1;
    }
    FILE* f = fopen(path, "wb");
    if (!f) {
        perror(path);
        return 1;
    }
    fprintf(f, "P6\n%d %d\n255\n", wa.width, wa.height);
    for (int y = 0; y < wa.height; y++)
        for (int x = 0; x < wa.width; x++) {
            unsigned long p = XGetPixel(img, x, y);
            unsigned char rgb[3] = {(unsigned char)((p & img->red_mask) >> 16),
                                    (unsigned char)((p & img->green_mask) >> 8),
                                    (unsigned char)(p & img->blue_mask)};
            fwrite(rgb, 1, 3, f);
        }
    fclose(f);
    XDestroyImage(img);
    return 0;
}

static int key(Display* d, const char* name)
{
    KeySym sym = XStringToKeysym(name);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (!code) {
        fprintf(stderr, "x_probe: no key for %s\n", name);
        return 1;
    }
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
    return 0;
}

static bool find_mapped(Display* d, Window w, const char* title)
{
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        bool same = strcmp(name, title) == 0;
        XFree(name);
        XWindowAttributes wa;
        if (same && XGetWindowAttributes(d, w, &wa) && wa.map_state == IsViewable)
            return true;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    bool found = false;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !found; i++)
            found = find_mapped(d, children[i], title);
        if (children)
            XFree(children);
    }
    return found;
}

static int wait_window(Display* d, const char* title, double seconds)
{
    for (double waited = 0; waited < seconds; waited += 0.05) {
        if (find_mapped(d, DefaultRootWindow(d), title))
            return 0;
        usleep(50000);
    }
    fprintf(stderr, "x_probe: no window \"%s\" after %.1f s\n", title, seconds);
    return 1;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: x_probe shot FILE | key KEYSYM | wait TITLE SECS\n");
        return 1;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        fprintf(stderr, "x_probe: cannot open display\n");
        return 1;
    }
    int rc = 1;
    if (!strcmp(argv[1], "shot"))
        rc = shot(d, argv[2]);
    else if (!strcmp(argv[1], "key"))
        rc = key(d, argv[2]);
    else if (!strcmp(argv[1], "wait") && argc > 3)
        rc = wait_window(d, argv[2], atof(argv[3]));
    XCloseDisplay(d);
    return rc;
}
