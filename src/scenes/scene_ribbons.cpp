#include "scenes.h"

void scene_ribbons_across(float, float, float, float, float) {}
void scene_ribbons_rising(float, float, float, float, float) {}
