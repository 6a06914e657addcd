#include "scenes.h"

void scene_pillars(float, float, float, float, float) {}
