// A GL context with no window and no X server: EGL on Mesa's surfaceless platform,
// drawing into a pbuffer of the picture's size with 24 depth bits, a legacy
// (compatibility) context as the demo's scenes need. For programs that render the
// demo without showing it.
#pragma once

// Opens the context, makes it current and initialises GLEW. On failure prints one
// line on standard error and returns false; nothing needs closing then.
bool offscreen_open(int width, int height);

// The GL_RENDERER string of the open context ("" when none is open).
const char* offscreen_renderer();

// Reads the finished picture as packed RGB bytes, width * height * 3 of them, top row
// first (GL's rows are bottom-up; this turns them over). Call after glFinish.
void offscreen_read_rgb(unsigned char* out);

// Releases the context and the display; a second call does nothing.
void offscreen_close();
