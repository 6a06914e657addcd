// The nine scenes of the timeline, in drawing order (their spans are in
// src/host/timeline_spans.h), and the closing title's mask. Each scene is a
// scene_draw_fn: it takes the demo time t, its span's start and end (seconds) and
// the picture size (1920, 1080, unused), and draws in GL immediate mode with the
// fixed-function pipeline. What a scene exports for its tests alone is in its own
// scene_*_local.h beside it.
//
// On entry every scene may count on: the modelview matrix mode, the identity loaded
// for the first scene of a frame, the host's 60-degree perspective, the depth test on
// (GL_LESS, depth writes on) and, from the second frame on, alpha blending. Line
// width, point size, fog and the current colour carry over from scene to scene.
#pragma once

// Opening stroke-letter title "RUCE".
void scene_title(float t, float start, float end, float width, float height);
// Fogged field of 121 x 121 pillars under an orbiting camera.
void scene_pillars(float t, float start, float end, float width, float height);
// Breathing, twisting tube of 140 rings.
void scene_tunnel(float t, float start, float end, float width, float height);
// Horizontal sine ribbons whose height follows audio_level.
void scene_ribbons_across(float t, float start, float end, float width, float height);
// Vertical sine ribbons whose height follows audio_level.
void scene_ribbons_rising(float t, float start, float end, float width, float height);
// Stars flying at the viewer with ribbons along the view axis.
void scene_star_rush(float t, float start, float end, float width, float height);
// A wide field of grey stars drifting to the lower left.
void scene_star_drift(float t, float start, float end, float width, float height);
// 601 rainbow strokes of a travelling wave.
void scene_line_wave(float t, float start, float end, float width, float height);
// The closing title assembled from flying dots.
void scene_dot_title(float t, float start, float end, float width, float height);

// The closing title's dot mask: rows of cells, row 0 at the top; 1 marks a dot.
constexpr int TITLE_MASK_ROWS = 29;
constexpr int TITLE_MASK_COLS = 150;
extern const unsigned char title_mask[TITLE_MASK_ROWS * TITLE_MASK_COLS];
