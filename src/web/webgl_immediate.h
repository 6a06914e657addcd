// The web build's GL beneath the scenes: what web/gl/GL/gl.h, glu.h and glew.h
// declare, carried out over the WebGL 1 context current on the page, and the calls of
// its own that the web programs make. Its manual is web/gl/GL/gl.h.
//
// All state is static; nothing is allocated after webgl_immediate_init. A frame's
// vertices are gathered into one vertex buffer of MAX_BATCH_VERTICES and drawn when
// the drawing state changes, the buffer fills, or the frame ends.
#pragma once

// Vertices gathered before a draw: the most that 16-bit indices reach.
constexpr int MAX_BATCH_VERTICES = 65536;

// Whether triangles that EXP2 fog turns wholly into its colour, deep enough that
// everything behind them is too, are held back from the picture (drawn into the depth
// buffer alone, and only when something drawn later could be hidden by them): true in
// the site (webgl_fog_hold.cpp); the web tests link a second site where it is false
// (tests/doubles/webgl_fog_hold_never.cpp), whose pictures must be the same.
extern const bool webgl_holds_lost_triangles;

// Opens a WebGL 1 context on the page's #canvas, sized PICTURE_WIDTH x PICTURE_HEIGHT,
// with a depth buffer and no alpha, stencil or antialiasing, and makes it current;
// keep_drawing_buffer keeps each frame after it is shown, for reading back. False when
// the browser gives no such context.
bool webgl_immediate_open_canvas(bool keep_drawing_buffer);

// Builds the layer's program and its buffers on the current context, and sets GL's
// initial state (identity matrices, white colour, widths 1, fog off). False, with a
// line on standard error, when the program does not build; nothing may be drawn then.
bool webgl_immediate_init();

// While on, every drawing call (glClear and glBegin/glEnd included) is dropped, and
// only the matrices and the state are kept: frames played for their history alone,
// as the still mode plays those before the one it shows. Flushes what is pending
// when it is switched on.
void webgl_immediate_discard(bool on);

// Draws whatever is gathered; called when a frame ends, before the page shows it.
void webgl_immediate_flush();
