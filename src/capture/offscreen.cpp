/*
 * Keeps a single EGL display, pbuffer and OpenGL context in one static record that every function
 * here shares. Opening fills the record step by step, and a step that fails goes through the same
 * close as a normal shutdown, which releases only what had been made by then. Reading back needs
 * the context current on the calling thread and uses the size stored at the end of a successful
 * open.
 */
#include "offscreen.h"

#include <GL/glew.h>
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <stdio.h>
#include <string.h>

// Rows are turned over one at a time through a buffer; the widest picture it serves.
constexpr int MAX_OFFSCREEN_WIDTH = 8192;

static struct {
    EGLDisplay display;
    EGLSurface surface;
    EGLContext context;
    int width;
    int height;
    unsigned char row_buffer[MAX_OFFSCREEN_WIDTH * 3];
} egl = {EGL_NO_DISPLAY, EGL_NO_SURFACE, EGL_NO_CONTEXT, 0, 0, {0}};

static bool fail(const char* what)
{
    // The error code is read before closing, because the EGL calls made there would replace it.
    fprintf(stderr, "Offscreen GL: %s (EGL error 0x%04x)\n", what, eglGetError());
    offscreen_close();
    return false;
}

bool offscreen_open(int width, int height)
{
    // The width limit keeps a row within row_buffer; height needs no such limit, as rows are
    // turned over in place.
    if (width <= 0 || height <= 0 || width > MAX_OFFSCREEN_WIDTH)
        return fail("unsupported picture size");
    auto get_platform_display =
        (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
    if (!get_platform_display)
        return fail("no eglGetPlatformDisplayEXT");
    egl.display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, NULL);
    EGLint major, minor;
    if (egl.display == EGL_NO_DISPLAY || !eglInitialize(egl.display, &major, &minor))
        return fail("no surfaceless EGL display");

    const EGLint config_attributes[] = {
        EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
        EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_DEPTH_SIZE, 24, EGL_NONE};
    EGLConfig config;
    EGLint configs = 0;
    // eglChooseConfig can succeed with no match, so the count is checked too.
    if (!eglChooseConfig(egl.display, config_attributes, &config, 1, &configs) || configs < 1)
        return fail("no RGB pbuffer configuration with 24 depth bits");
    const EGLint surface_attributes[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    egl.surface = eglCreatePbufferSurface(egl.display, config, surface_attributes);
    if (egl.surface == EGL_NO_SURFACE)
        return fail("cannot create the pbuffer");
    // eglCreateContext makes a context for the bound API, which is OpenGL ES by default, so this
    // must come first.
    if (!eglBindAPI(EGL_OPENGL_API))
        return fail("no desktop OpenGL");
    egl.context = eglCreateContext(egl.display, config, EGL_NO_CONTEXT, NULL);
    if (egl.context == EGL_NO_CONTEXT)
        return fail("cannot create the context");
    if (!eglMakeCurrent(egl.display, egl.surface, egl.surface, egl.context))
        return fail("cannot make the context current");
    egl.width = width;
    egl.height = height;

    // GLEW built for GLX loads every GL entry point, then reports that there is no
    // GLX display, which an EGL context never has.
    GLenum glew = glewInit();
    if (glew != GLEW_OK && glew != GLEW_ERROR_NO_GLX_DISPLAY) {
        fprintf(stderr, "GLEW init failed: %s\n", glewGetErrorString(glew));
        offscreen_close();
        return false;
    }
    return true;
}

const char* offscreen_renderer()
{
    if (egl.context == EGL_NO_CONTEXT)
        return "";
    return (const char*)glGetString(GL_RENDERER);
}

void offscreen_read_rgb(unsigned char* out)
{
    size_t stride = (size_t)egl.width * 3;
    // GL pads rows to 4 bytes by default: a width of 5 would give 16 bytes a row where stride is
    // 15.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, egl.width, egl.height, GL_RGB, GL_UNSIGNED_BYTE, out);
    // Swaps rows from the outside in; with height 5 it swaps 0 with 4 and 1 with 3, and row 2
    // stays.
    for (int top = 0, bottom = egl.height - 1; top < bottom; top++, bottom--) {
        memcpy(egl.row_buffer, out + top * stride, stride);
        memcpy(out + top * stride, out + bottom * stride, stride);
        memcpy(out + bottom * stride, egl.row_buffer, stride);
    }
}

void offscreen_close()
{
    if (egl.display != EGL_NO_DISPLAY) {
        // A context or surface that is still current is not destroyed until it is released, so it
        // is let go first.
        eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (egl.context != EGL_NO_CONTEXT)
            eglDestroyContext(egl.display, egl.context);
        if (egl.surface != EGL_NO_SURFACE)
            eglDestroySurface(egl.display, egl.surface);
        eglTerminate(egl.display);
    }
    egl.display = EGL_NO_DISPLAY;
    egl.surface = EGL_NO_SURFACE;
    egl.context = EGL_NO_CONTEXT;
    egl.width = egl.height = 0;
}
