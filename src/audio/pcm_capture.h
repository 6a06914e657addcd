// The capture's sink for the audio step (linked in place of the ALSA one): every
// block is appended to a file of the capture's choosing as 16-bit little-endian
// stereo, or counted and dropped while no file is set.
#pragma once
#include <stdio.h>

// Where the next blocks go; NULL drops them. The file stays the caller's.
void pcm_capture_to(FILE* file);

// Blocks taken since the start of the process, dropped ones included.
long pcm_capture_blocks();

// True once a write to a file came up short (a full disk); stays true.
bool pcm_capture_failed();
