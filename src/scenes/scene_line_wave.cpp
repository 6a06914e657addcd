#include "scenes.h"

void scene_line_wave(float, float, float, float, float) {}
