// The capture's progress line on standard error: nothing for a short capture, then a
// few times a second "frame N/M, F fps, m:ss left", rewritten in place.
#pragma once

// Marks the run's start; the rates are taken from here.
void progress_start();

// After frame `done` of `total`. The rate is averaged over the whole run: scenes differ
// in cost tenfold, and a steady figure says more than the last quarter second did.
// The last frame ends the line.
void progress(long done, long total);

// Ends a line that is showing, so that the next message starts on its own; does
// nothing otherwise.
void progress_end();
