// The fixed clock of a program that plays the demo frame by frame rather than on the
// wall clock (ruce-capture, the web page's still): frame n starts at n x 1024 / 44100 s,
// one audio block a frame. Plain functions of their arguments; no state.
#pragma once

// Frame n's elapsed time, n x 1024 / 44100 s, in double.
double frame_seconds(long n);

// Frame n's elapsed time as the live clock would deliver it: the double time read as
// whole seconds and nanoseconds (truncated) and summed in float by elapsed_seconds.
float frame_elapsed(long n);

// For frames of frame_samples samples each: the first whose start,
// n x frame_samples / 44100 s, is at or after the given seconds (0 or more).
long written_frame_at_or_after(double seconds, long frame_samples);

// The frame on screen at the given seconds (0 or more), as a player shows a video at
// that position: the last of frame_samples samples each whose start is at or before
// them, floor(seconds x 44100 / frame_samples) with the frame times themselves settling
// the rounding.
long written_frame_at_or_before(double seconds, long frame_samples);
