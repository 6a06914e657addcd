// Nothing here blocks or fails at opening: the capture runs as fast as it draws,
// and its files are opened (and their failures reported) by the capture itself.
#include "pcm_capture.h"

#include "audio.h"
#include "pcm_out.h"

static const int BLOCK_SAMPLES = AUDIO_BLOCK_FRAMES * PCM_CHANNELS;
static const int BLOCK_BYTES = BLOCK_SAMPLES * PCM_SAMPLE_BYTES;

static struct {
    FILE* file;           // where blocks go, or NULL to drop them
    long blocks_taken;
    bool write_failed;
    unsigned char bytes[BLOCK_BYTES];
} sink = {NULL, 0, false, {0}};

void pcm_capture_to(FILE* file)
{
    sink.file = file;
}

long pcm_capture_blocks()
{
    return sink.blocks_taken;
}

bool pcm_capture_failed()
{
    return sink.write_failed;
}

bool pcm_out_open()
{
    return true;
}

// The capture's clock is the block count: nothing to start.
void pcm_out_start()
{
}

bool pcm_out_write(const short* block)
{
    sink.blocks_taken++;
    if (!sink.file)
        return true;
    for (int i = 0; i < BLOCK_SAMPLES; i++) {
        unsigned short s = (unsigned short)block[i];
        sink.bytes[2 * i] = (unsigned char)(s & 0xff);
        sink.bytes[2 * i + 1] = (unsigned char)(s >> 8);
    }
    if (fwrite(sink.bytes, 1, BLOCK_BYTES, sink.file) != (size_t)BLOCK_BYTES)
        sink.write_failed = true;
    return true;
}

// The capture's clock is the block count, so a block has no moment of its own.
bool pcm_out_heard_at(timespec*)
{
    return false;
}

void pcm_out_close()
{
    sink.file = NULL;
}
