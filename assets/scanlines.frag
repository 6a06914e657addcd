#version 120
// CRT scanlines over the finished picture. The colour is always black and only the
// alpha varies, so under alpha blending the overlay can darken the scene but never
// lift black towards grey.
//
// It runs for every pixel of every frame, on software rasterisers too, so it keeps
// to a handful of multiply-adds: the linear and per-frame terms come interpolated
// from the vertex shader, and the bell curves are polynomials rather than cos and exp.
varying float pitch_phase;
varying float band_distance;
varying vec2 centred;
varying float line_depth;

// The band lifts the lines under it by this share of their darkness.
const float BAND_LIFT = 0.15;
// The corners darken a little, as on a curved tube, from this far out to that far.
const float VIGNETTE = 0.35;
const float VIGNETTE_INNER = 0.55;
const float VIGNETTE_OUTER = 1.05;

void main()
{
    // Soft-edged: 0 at a pitch's edges and 1 at its middle, the smoothstep of a
    // triangle, which follows a raised cosine to within a hundredth; squared so the
    // line stays clear over about half of the pitch.
    float across = 1.0 - abs(2.0 * fract(pitch_phase) - 1.0);
    float raised = across * across * (3.0 - 2.0 * across);
    float line = raised * raised;

    // A bell of width about one, like exp(-d * d), reaching 0 at |d| = 2.
    float bell = max(1.0 - 0.25 * band_distance * band_distance, 0.0);
    bell *= bell;
    float scan = line_depth * line * (1.0 - BAND_LIFT * bell * bell);

    float vignette = VIGNETTE * smoothstep(VIGNETTE_INNER, VIGNETTE_OUTER, length(centred));

    // Two layers of darkening: what the scanline lets through, the vignette dims.
    gl_FragColor = vec4(0.0, 0.0, 0.0, scan + vignette - scan * vignette);
}
