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

// Builds overlay_program from the two files; leaves it 0 after any failure.
void build_overlay();

// Draws the quad with the uniforms spacing (8), time (t) and screenRes (1920, 1080).
// Only called while overlay_program is not 0.
void draw_overlay(float t);
