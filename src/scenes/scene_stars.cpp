#include "scenes.h"

void scene_star_rush(float, float, float, float, float) {}
void scene_star_drift(float, float, float, float, float) {}
