#include "timeline.h"

#include "picture.h"

// The fade rises over 0.8 s and ends 0.5 s before the span does.
static const float FADE_RAMP = 0.8f;
static const float FADE_TAIL = 0.5f;

static struct {
    scene_entry entries[MAX_SCENES];
    int count;
} scene_table;

void add_scene(scene_draw_fn draw, float start, float end)
{
    if (scene_table.count > MAX_SCENES - 1)
        return;
    scene_table.entries[scene_table.count] = scene_entry{draw, start, end};
    scene_table.count++;
}

void draw_scenes(float t)
{
    for (int i = 0; i < scene_table.count; i++) {
        const scene_entry& e = scene_table.entries[i];
        if (e.start <= t && t <= e.end)
            e.draw(t, e.start, e.end, (float)PICTURE_WIDTH, (float)PICTURE_HEIGHT);
    }
}

float scene_fade(float t, float start, float end)
{
    float x = t - start;
    float d = (end - start) - FADE_TAIL;
    float a = 1.0f;
    if (x < FADE_RAMP)
        a = x / FADE_RAMP;
    // Tested after the rise and winning over it: in a short span the fall takes over.
    if (x > d - FADE_RAMP)
        a = (d - x) / FADE_RAMP;
    if (a < 0.0f)
        return 0.0f;
    return a < 1.0f ? a : 1.0f;
}

int scene_count()
{
    return scene_table.count;
}

const scene_entry& scene_at(int i)
{
    return scene_table.entries[i];
}
