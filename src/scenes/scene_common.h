// What several scenes share and the rest of the program does not use.
#pragma once

// The double the scenes' double-precision steps multiply by.
constexpr double PI = 3.141592653589793;

// Switches on black GL_EXP2 fog of the given density with the nicest fog hint. The
// pillar field leaves it on; the tunnel switches it off again after itself.
void set_fog(float density);
