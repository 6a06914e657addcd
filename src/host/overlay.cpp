#include "overlay.h"

unsigned int overlay_program = 0;

unsigned int load_shader(const char*, unsigned int)
{
    return 0;
}

void build_overlay()
{
}

void draw_overlay(float)
{
}
