// Nothing here blocks or fails at opening: the capture runs as fast as it draws,
// and its files are opened (and their failures reported) by the capture itself.
#include "pcm_capture.h"

#include "audio.h"
#include "pcm_out.h"

static const int BLOCK_SAMPLES = AUDIO_BLOCK_FRAMES * PCM_CHANNELS;
static const int BLOCK_BYTES = BLOCK_SAMPLES * PCM_SAMPLE_BYTES;

static struct {
    FILE* file;           // where samples go, or NULL to drop them
    long first_sample;    // the stretch written, in sample frames of the stream
    long end_sample;
    long fade_first;      // the fade to silence, in sample frames of the stream
    long fade_silent;
    long blocks_taken;
    bool write_failed;
    unsigned char bytes[BLOCK_BYTES];
} sink = {NULL, 0, 0, 0, 0, 0, false, {0}};

void pcm_capture_to(FILE* file, long first_sample, long end_sample)
{
    sink.file = file;
    sink.first_sample = first_sample;
    sink.end_sample = end_sample;
}

void pcm_capture_fade_out(long first_sample, long silent_sample)
{
    sink.fade_first = first_sample;
    sink.fade_silent = silent_sample;
}

// The gain on sample frame `at` of the stream: 1 before the fade, 0 from its end, and
// between them a smoothstep, whose slope is 0 at both ends so that neither edge is
// heard as a step. Plain double arithmetic, the same on every machine.
static double fade_gain(long at)
{
    if (at < sink.fade_first || sink.fade_first >= sink.fade_silent)
        return 1.0;
    if (at >= sink.fade_silent)
        return 0.0;
    double x = (double)(at - sink.fade_first) / (double)(sink.fade_silent - sink.fade_first);
    return 1.0 - x * x * (3.0 - 2.0 * x);
}

static short faded(short sample, long at)
{
    double gain = fade_gain(at);
    if (gain == 1.0)
        return sample;
    double scaled = sample * gain;
    return (short)(scaled < 0 ? -(long)(0.5 - scaled) : (long)(scaled + 0.5));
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

pcm_write_result pcm_out_write(const short* block)
{
    long block_start = sink.blocks_taken * AUDIO_BLOCK_FRAMES;
    sink.blocks_taken++;
    long from = sink.first_sample > block_start ? sink.first_sample - block_start : 0;
    long to = sink.end_sample - block_start < AUDIO_BLOCK_FRAMES ? sink.end_sample - block_start
                                                                 : AUDIO_BLOCK_FRAMES;
    if (!sink.file || from >= to)
        return PCM_WRITTEN;
    for (long i = from * PCM_CHANNELS; i < to * PCM_CHANNELS; i++) {
        unsigned short s = (unsigned short)faded(block[i], block_start + i / PCM_CHANNELS);
        sink.bytes[2 * i] = (unsigned char)(s & 0xff);
        sink.bytes[2 * i + 1] = (unsigned char)(s >> 8);
    }
    size_t first_byte = (size_t)from * PCM_CHANNELS * PCM_SAMPLE_BYTES;
    size_t length = (size_t)(to - from) * PCM_CHANNELS * PCM_SAMPLE_BYTES;
    if (fwrite(sink.bytes + first_byte, 1, length, sink.file) != length)
        sink.write_failed = true;
    return PCM_WRITTEN;
}

pcm_write_result pcm_out_write_silence(long)
{
    return PCM_WRITTEN;
}

// The capture reports neither room nor queue: the audio step writes it exactly one
// block a frame, and it never jumps.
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

// The capture's clock is the block count, so a block has no moment of its own.
bool pcm_out_heard_at(timespec*)
{
    return false;
}

void pcm_out_close()
{
    sink.file = NULL;
}
