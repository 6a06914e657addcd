// The timeline's schedule: each scene's span of demo time, in drawing order. The one
// place these times are written: demo.cpp builds its scene table from it, and the build
// prints them, with the audio rate, the block size and the pass length, into the
// Python module the tests and tools read (tools/constants_module.cpp). Includes nothing.
#pragma once

struct scene_span {
    const char* name;  // the scene's row in the benchmarks and the pace reports
    float start;       // seconds of demo time; the scene draws while start <= t <= end
    float end;
};

// Spans touch where one scene hands over to the next (both draw in that frame);
// 14-15, 25-26 and 50-51 s draw nothing. The last ends with the pass.
constexpr int TIMELINE_SCENES = 9;
constexpr scene_span TIMELINE_SPANS[TIMELINE_SCENES] = {
    {"title", 0.0f, 6.0f},
    {"pillars", 6.0f, 14.0f},
    {"tunnel", 15.0f, 25.0f},
    {"ribbons_across", 26.0f, 32.0f},
    {"ribbons_rising", 32.0f, 38.5f},
    {"star_rush", 38.5f, 45.0f},
    {"star_drift", 45.0f, 50.0f},
    {"line_wave", 51.0f, 58.0f},
    {"dot_title", 58.0f, 77.0f},
};
