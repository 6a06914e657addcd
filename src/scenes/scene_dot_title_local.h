// The closing title's particles, exported beside the scene for its tests only: they
// reset the records to see a build as a newly started program would. The scene owns
// them; nothing else in the program touches them.
#pragma once

#include "scenes.h"

// One dot of the closing title: where it starts (each in [-15, 14.985]), its place in
// the title, and how many seconds after the scene's start it sets off (0 to 1.999;
// -1 for a clear cell, whose other fields stay 0).
struct title_particle {
    float start_x;
    float start_y;
    float target_x;
    float target_y;
    float delay;
};

// One record per mask cell, in the mask's row-major order. Zero at program start;
// the first call of scene_dot_title fills them with three random_next() values per
// set cell and sets title_particles_built to 1. Every later call and pass reuses them.
constexpr int MAX_TITLE_PARTICLES = TITLE_MASK_ROWS * TITLE_MASK_COLS;
extern title_particle title_particles[MAX_TITLE_PARTICLES];
extern int title_particles_built;
