#version 120
// The overlay quad: its corners arrive as (+-1, +-1) and are already clip-space
// positions, so the scene's projection and modelview are bypassed. z = 0 puts the
// quad at window depth 0.5, which the demo's perspective (near 0.1) gives to points
// about 0.2 units in front of the eye; no scene draws that near, so the depth test
// never hides the overlay.
//
// Everything of the scanline look that is linear across the screen, or the same for
// the whole frame, is worked out here at the four corners and handed on as varyings:
// interpolating them costs a fragment far less than working them out would.
uniform float spacing;    // pixels from one scanline to the next
uniform float time;       // demo time in seconds
uniform vec2 screenRes;   // picture size in pixels

const float TWO_PI = 6.28318531;
// How dark the middle of a scanline gets.
const float LINE_DARKNESS = 0.45;
// Every motion below repeats a whole number of times per 77 s pass of the timeline,
// so nothing jumps when time wraps to 0.
const float PASS = 77.0;
// The lines creep downwards by one pitch per pass: a slow roll.
// A few percent of flicker, 65 beats per pass (about 0.84 Hz), slow enough not to
// alias against ~43 frames per second.
const float FLICKER = 0.04;
const float FLICKER_BEATS = 65.0;
// A broad band of slightly lighter lines drifts down the screen 11 times per pass.
// It starts above the top and ends below the bottom, so it never pops.
const float BAND_PERIOD = PASS / 11.0;
const float BAND_TOP = 1.25;
const float BAND_TRAVEL = 1.5;
// The band's bell is this many screen heights narrow.
const float BAND_SHARPNESS = 8.0;

varying float pitch_phase;    // scanline pitches from the bottom, roll included
varying float band_distance;  // distance from the band's middle, in band widths
varying vec2 centred;         // from the screen's centre, in screen heights
varying float line_depth;     // the darkness of a line's middle in this frame

void main()
{
    vec2 uv = gl_Vertex.xy * 0.5 + 0.5;
    pitch_phase = uv.y * screenRes.y / spacing + time / PASS;
    float band_y = BAND_TOP - BAND_TRAVEL * fract(time / BAND_PERIOD);
    band_distance = (uv.y - band_y) * BAND_SHARPNESS;
    centred = (uv - 0.5) * vec2(screenRes.x / screenRes.y, 1.0);
    line_depth = LINE_DARKNESS * (1.0 + FLICKER * sin(TWO_PI * FLICKER_BEATS * time / PASS));
    gl_Position = vec4(gl_Vertex.xy, 0.0, 1.0);
}
