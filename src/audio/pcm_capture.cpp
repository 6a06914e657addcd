// Nothing here blocks or fails at opening: the capture runs as fast as it draws,
// and its files are opened (and their failures reported) by the capture itself.
#include "pcm_capture.h"

#include "audio.h"
#include "pcm_out.h"

static const int BLOCK_SAMPLES = AUDIO_BLOCK_FRAMES * PCM_CHANNELS;
static const int BLOCK_BYTES = BLOCK_SAMPLES * PCM_SAMPLE_BYTES;

static FILE* capture_file = NULL;
static long blocks_taken = 0;
static bool write_failed = false;
static unsigned char block_bytes[BLOCK_BYTES];

void pcm_capture_to(FILE* file)
{
    capture_file = file;
}

long pcm_capture_blocks()
{
    return blocks_taken;
}

bool pcm_capture_failed()
{
    return write_failed;
}

bool pcm_out_open()
{
    return true;
}

void pcm_out_write(const short* block)
{
    blocks_taken++;
    if (!capture_file)
        return;
    for (int i = 0; i < BLOCK_SAMPLES; i++) {
        unsigned short s = (unsigned short)block[i];
        block_bytes[2 * i] = (unsigned char)(s & 0xff);
        block_bytes[2 * i + 1] = (unsigned char)(s >> 8);
    }
    if (fwrite(block_bytes, 1, BLOCK_BYTES, capture_file) != (size_t)BLOCK_BYTES)
        write_failed = true;
}

void pcm_out_close()
{
    capture_file = NULL;
}
