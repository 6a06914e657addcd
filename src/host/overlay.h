// The scanline overlay: a full-screen quad drawn with the GLSL program built from
// "fullscreen.vert" and "scanlines.frag" in the working directory.
//
// Optional at run time: every failure is reported on standard error and the demo
// runs on without the overlay. Needs a current GL context with GLEW initialised.
#pragma once

// The overlay's GL program; 0 while there is none. Set once by build_overlay.
extern unsigned int overlay_program;

// Reads, creates and compiles one shader of the given GL stage from the file at
// path. Returns the shader id, or 0 after a failure it has reported. Anything but a
// regular file whose size seeking finds (a directory, a pipe) counts as unopenable.
unsigned int load_shader(const char* path, unsigned int type);

// The two shader files' names.
constexpr const char OVERLAY_VERTEX_FILE[] = "fullscreen.vert";
constexpr const char OVERLAY_FRAGMENT_FILE[] = "scanlines.frag";

// Builds overlay_program from the two files in the working directory; leaves it 0
// after any failure.
void build_overlay();

// The same from the shader files at the two paths, each named as given in the
// messages.
void build_overlay_from(const char* vertex_path, const char* fragment_path);

// Draws the quad with the uniforms spacing (8), time (t) and screenRes (1920, 1080).
// Only called while overlay_program is not 0.
void draw_overlay(float t);
