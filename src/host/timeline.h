// The scene timeline: which scene draws when, and the fade envelope scenes share.
//
// The table is filled once at start-up and read-only from then on; nothing here
// allocates, locks or touches GL.
#pragma once

// A scene: demo time t, the scene's own start and end (seconds), and the picture
// width and height (1920, 1080). Draws in immediate mode; returns nothing.
typedef void (*scene_draw_fn)(float t, float start, float end, float width, float height);

// One scheduled scene, drawn while start <= t <= end (both bounds inclusive).
struct scene_entry {
    scene_draw_fn draw;
    float start;
    float end;
};

// The table holds at most this many scenes; the timeline uses nine.
constexpr int MAX_SCENES = 16;

// Appends a scene. With the table full the call does nothing and says nothing.
void add_scene(scene_draw_fn draw, float start, float end);

// Calls, in registration order, every scene whose span holds t, with
// (t, start, end, 1920, 1080). Resets no GL state between two scenes.
void draw_scenes(float t);

// The envelope of a scene's span, in [0, 1]: 0 at start, rising to 1 at 0.8 s
// after it, falling from 1.3 s before the end to 0 at 0.5 s before it.
// Single precision throughout; short spans let the fall take over early.
float scene_fade(float t, float start, float end);

// The scenes registered so far (0..MAX_SCENES), and entry i of them (0 <= i < count).
int scene_count();
const scene_entry& scene_at(int i);
