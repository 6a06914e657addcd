// The star scenes' arrays, exported beside the scenes for their tests only: a star
// exactly on a respawn threshold is out of reach of any call sequence (filled depths
// are tenths, the steps are not), so the tests place such stars directly. The scenes
// own these; nothing else in the program touches them.
#pragma once

// x, y in the scene's translated frame (GL units); the star is drawn at depth -z.
struct star {
    float x, y, z;
};

constexpr int MAX_STARS = 300;

// Filled on their scene's first call (ready flag 0 -> 1), never refilled.
extern star rush_stars[MAX_STARS];
extern int rush_stars_ready;
extern star drift_stars[MAX_STARS];
extern int drift_stars_ready;
