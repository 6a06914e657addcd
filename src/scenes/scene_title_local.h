// The opening title's stroke font, exported beside the scene for its tests only; the
// scene owns it and nothing else in the program calls it.
#pragma once

// Sets the colour, the letter's line width where it has one, and draws the letter's
// segments as one GL_LINES batch in the current frame (cell: baseline y = 0, top
// y = 1). Knows C E I N R T U W; any other character draws nothing and changes no GL
// state.
void draw_glyph(char letter, float red, float green, float blue, float alpha);
