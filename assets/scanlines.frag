#version 120
// CRT scanlines over the finished picture. The colour is always black and only the
// alpha varies, so under alpha blending the overlay can darken the scene but never
// lift black towards grey.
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
const float BAND_PERIOD = PASS / 11.0;
const float BAND_LIFT = 0.15;
// The corners darken a little, as on a curved tube.
const float VIGNETTE = 0.35;

void main()
{
    vec2 uv = gl_FragCoord.xy / screenRes;

    // Soft-edged: a squared raised cosine across each pitch, darkest at its middle,
    // clear over about half of it.
    float phase = fract(gl_FragCoord.y / spacing + time / PASS);
    float raised = 0.5 - 0.5 * cos(TWO_PI * phase);
    float line = raised * raised;

    // The band starts above the top and ends below the bottom, so it never pops.
    float band_y = 1.25 - 1.5 * fract(time / BAND_PERIOD);
    float band_distance = (uv.y - band_y) * 8.0;
    float band = exp(-band_distance * band_distance);
    float flicker = 1.0 + FLICKER * sin(TWO_PI * FLICKER_BEATS * time / PASS);
    float scan = LINE_DARKNESS * line * flicker * (1.0 - BAND_LIFT * band);

    vec2 centred = (uv - 0.5) * vec2(screenRes.x / screenRes.y, 1.0);
    float vignette = VIGNETTE * smoothstep(0.55, 1.05, length(centred));

    float alpha = 1.0 - (1.0 - scan) * (1.0 - vignette);
    gl_FragColor = vec4(0.0, 0.0, 0.0, clamp(alpha, 0.0, 1.0));
}
