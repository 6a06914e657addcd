// A stand-in for the overlay that records when and with which time it was drawn.
#pragma once

struct overlay_fake_log {
    int draws;
    float last_t;
    int gl_calls_at_draw;
};
extern overlay_fake_log overlay_fake;
