// The capture's progress on standard error: nothing for a short capture, then, on a
// terminal, "frame N/M, F fps, m:ss left" a few times a second, rewritten in place;
// elsewhere (a build log, a file) a plain line at every tenth of the run.
#pragma once

// Marks the run's start; the rates are taken from here.
void progress_start();

// The run plays demo frames 0 to played - 1 and draws them from first_shown on, and
// with `muxed` then adds the sound to a video: what the estimate of the time left
// counts.
void progress_plan(long first_shown, long played, bool muxed);

// After demo frame done - 1 of `total` (= played). The time left is the frames still
// to come, each at the cost of its kind of frame (see capture_estimate.h). The last
// frame ends the line.
void progress(long done, long total);

// Ends a line that is showing, so that the next message starts on its own; does
// nothing otherwise.
void progress_end();
