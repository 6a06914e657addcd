// The capture's estimate of the time left: the frames still to come, each weighted by
// what its scene costs, at the costs this run has shown so far. Scenes differ in cost
// several times over (the pillar field and the tunnel cost many light frames each),
// so a rate averaged over the frames done swings as the run passes through them.
#pragma once

#include "demo.h"

// Kinds of frame by cost: each timeline scene's (its index in timeline_scenes), the
// black gaps between them (GAP_CLASS), and the closing title once its dots have
// flown in (ASSEMBLED_TITLE_CLASS), drawn; then the same played unseen (before the
// first frame written), SHOWN_CLASSES more.
constexpr int GAP_CLASS = TIMELINE_SCENES;
constexpr int ASSEMBLED_TITLE_CLASS = TIMELINE_SCENES + 1;
constexpr int SHOWN_CLASSES = TIMELINE_SCENES + 2;
constexpr int COST_CLASSES = 2 * SHOWN_CLASSES;

// Demo frame n's kind, in [0, COST_CLASSES).
int frame_cost_class(long n, bool unseen);

// What a frame of each kind costs against a light drawn frame, as measured.
double frame_cost_weight(int cost_class);

// A run that plays demo frames 0 to played - 1, drawing them from first_shown on,
// and with `muxed` then adds the sound to a video: counts the frames of each kind to
// come and forgets earlier runs.
void estimate_start(long first_shown, long played, bool muxed);

// Demo frame n is done; it took `seconds` (its first frame's time, which holds the
// start-up, is best left out by passing a negative value: the frame then counts as
// done but teaches nothing).
void estimate_frame(long n, double seconds);

// Seconds left for the frames still to come and the muxing after them; 0 before any
// frame has been timed.
double estimate_seconds_left();

// Room for "m:ss" with any number of minutes a double can hold.
constexpr int MAX_TIME_TEXT = 32;

// `seconds` left as "m:ss", rounded up to the next whole second, so that it reads
// "0:00" only once nothing is left: with `work_remains` at least "0:01", even before
// there is an estimate (0) or with one that has run out early.
void time_left_text(char (&text)[MAX_TIME_TEXT], double seconds, bool work_remains);
