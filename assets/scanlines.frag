#version 120
// CRT scanlines over the finished picture. The colour is always black and only the
// alpha varies, so under alpha blending the overlay can darken the scene but never
// lift black towards grey.
uniform float spacing;    // pixels from one scanline to the next
uniform float time;       // demo time in seconds
uniform vec2 screenRes;   // picture size in pixels

const float TWO_PI = 6.28318531;
// How dark the middle of a scanline gets, and how much of the pitch it covers.
const float LINE_DARKNESS = 0.45;
const float LINE_SHARPNESS = 2.0;
// The lines creep downwards by a quarter of a pixel per second: a slow roll.
const float ROLL_SPEED = 0.25;
// A few percent of flicker, slow enough not to alias against ~43 frames per second.
const float FLICKER = 0.04;
const float FLICKER_RATE = 5.3;
// A broad band of slightly lighter lines drifts down the screen every 7 s.
const float BAND_PERIOD = 7.0;
const float BAND_LIFT = 0.15;
// The corners darken a little, as on a curved tube.
const float VIGNETTE = 0.35;

void main()
{
    vec2 uv = gl_FragCoord.xy / screenRes;

    // Soft-edged: a raised cosine across each pitch, darkest at its middle.
    float phase = fract((gl_FragCoord.y + ROLL_SPEED * time) / spacing);
    float line = pow(0.5 - 0.5 * cos(TWO_PI * phase), LINE_SHARPNESS);

    float band_y = 1.0 - fract(time / BAND_PERIOD);
    float band = exp(-pow((uv.y - band_y) * 8.0, 2.0));
    float flicker = 1.0 + FLICKER * sin(FLICKER_RATE * time);
    float scan = LINE_DARKNESS * line * flicker * (1.0 - BAND_LIFT * band);

    vec2 centred = (uv - 0.5) * vec2(screenRes.x / screenRes.y, 1.0);
    float vignette = VIGNETTE * smoothstep(0.55, 1.05, length(centred));

    float alpha = 1.0 - (1.0 - scan) * (1.0 - vignette);
    gl_FragColor = vec4(0.0, 0.0, 0.0, clamp(alpha, 0.0, 1.0));
}
