#include "scenes.h"

void scene_tunnel(float, float, float, float, float) {}
