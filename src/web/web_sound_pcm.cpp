// Nothing here blocks or fails: the page's clock is its audio output, which the
// page's sound reads for itself, so the audio step only renders.
#include "web_sound_pcm.h"

#include <string.h>

#include "audio.h"
#include "pcm_out.h"

static const int BLOCK_SAMPLES = AUDIO_BLOCK_FRAMES * PCM_CHANNELS;

static struct {
    short block[BLOCK_SAMPLES];
    long blocks_taken;
} sink = {{0}, 0};

const short* pcm_web_block()
{
    return sink.block;
}

long pcm_web_blocks()
{
    return sink.blocks_taken;
}

bool pcm_out_open()
{
    return true;
}

void pcm_out_start()
{
}

pcm_write_result pcm_out_write(const short* block)
{
    memcpy(sink.block, block, sizeof sink.block);
    sink.blocks_taken++;
    return PCM_WRITTEN;
}

pcm_write_result pcm_out_write_silence(long)
{
    return PCM_WRITTEN;
}

// No room and no queue: the audio step writes exactly one block a call and never jumps.
long pcm_out_room()
{
    return 0;
}

bool pcm_out_queued(long*)
{
    return false;
}

bool pcm_out_lost()
{
    return false;
}

bool pcm_out_taking()
{
    return true;
}

bool pcm_out_reopen()
{
    return true;
}

bool pcm_out_heard_at(timespec*)
{
    return false;
}

void pcm_out_close()
{
}
