// The measured frame: what demo_frame does after its audio step, for one scene alone.
#pragma once

// Clears, sets the view, draws scene `scene` of the timeline at demo time t (none for
// -1: the empty frame), turns blending on and draws the overlay when there is one.
// Leaves glFinish to the caller, which knows whether there is a driver to wait for.
void bench_frame(int scene, float t);
