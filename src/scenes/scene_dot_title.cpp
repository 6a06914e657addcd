#include "scenes.h"

void scene_dot_title(float, float, float, float, float) {}
