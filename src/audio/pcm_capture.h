// The capture's sink for the audio step (linked in place of the ALSA one): the
// samples of a chosen stretch of the stream are appended to a file of the capture's
// choosing as 16-bit little-endian stereo; every block is counted.
#pragma once
#include <stdio.h>

// Where the samples go, and which: the sample frames from first_sample up to (not
// including) end_sample, counted from the start of the process's first block; the
// rest are dropped, as everything is with a NULL file. A stretch may begin and end
// inside a block. The file stays the caller's.
void pcm_capture_to(FILE* file, long first_sample, long end_sample);

// From first_sample on, the samples written fall smoothly to silence, reached at
// silent_sample and kept from there on (sample frames, counted as for pcm_capture_to).
// Before first_sample nothing changes; an empty stretch (first >= silent, as at
// start-up) fades nothing.
void pcm_capture_fade_out(long first_sample, long silent_sample);

// Blocks taken since the start of the process, dropped ones included.
long pcm_capture_blocks();

// True once a write to a file came up short (a full disk); stays true.
bool pcm_capture_failed();
