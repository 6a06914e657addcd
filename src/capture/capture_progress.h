// The capture's progress on standard error: nothing for a short capture, then, on a
// terminal, "frame N/M, F fps, m:ss left" a few times a second, rewritten in place;
// elsewhere (a build log, a file) a plain line at every tenth of the run. N counts the
// frames this capture has written, from 0, of the M it writes, at its own rate; F is
// their rate since the first was written.
#pragma once

// Marks the run's start; the rates are taken from here.
void progress_start();

// The run plays demo frames 0 to played - 1 and draws them from first_shown on,
// writes `to_write` frames of its own, and with `muxed` then adds the sound to a
// video: what the estimate of the time left counts.
void progress_plan(long first_shown, long played, long to_write, bool muxed);

// After demo frame played - 1, with `written` of the run's frames written. The time
// left is the demo frames still to come, each at the cost of its kind (see
// capture_estimate.h); the tenths of the run off a terminal are tenths of the demo
// frames played. The last demo frame ends the line.
void progress(long played, long written);

// Ends a line that is showing, so that the next message starts on its own; does
// nothing otherwise.
void progress_end();
