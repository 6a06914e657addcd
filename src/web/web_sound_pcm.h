// The web edition's sink for the audio step (linked in place of the ALSA one): each
// block is kept for the page's sound (web_sound.cpp), which hands it to Web Audio. It
// takes every block at once and reports no queue, as the capture's sink does, so the
// audio step renders exactly one block a call and the song follows the count of
// blocks.
#pragma once

// The block taken last: AUDIO_BLOCK_FRAMES interleaved stereo frames of signed 16-bit
// samples (all zero before the first). Stays valid until the next block is taken.
const short* pcm_web_block();

// Blocks taken since start-up.
long pcm_web_blocks();
