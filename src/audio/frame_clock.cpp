/*
 * Turns frame numbers into seconds and back, working each time out afresh from the integer count
 * so that rounding does not build up over a long run.
 */
#include "frame_clock.h"

#include <math.h>
#include <time.h>

#include "audio.h"
#include "conductor.h"

double frame_seconds(long n)
{
    return (double)n * AUDIO_BLOCK_FRAMES / AUDIO_RATE;
}

float frame_elapsed(long n)
{
    double seconds = frame_seconds(n);
    double whole = floor(seconds);
    timespec start = {0, 0};
    timespec now;
    now.tv_sec = (time_t)whole;
    now.tv_nsec = (long)((seconds - whole) * 1e9);
    return elapsed_seconds(start, now);
}

long written_frame_at_or_after(double seconds, long frame_samples)
{
    long n = (long)ceil(seconds * AUDIO_RATE / frame_samples);
    // The product can round across a frame's time; settle on the frame times themselves.
    while (n > 0 && (double)(n - 1) * frame_samples / AUDIO_RATE >= seconds)
        n--;
    while ((double)n * frame_samples / AUDIO_RATE < seconds)
        n++;
    return n;
}

long written_frame_at_or_before(double seconds, long frame_samples)
{
    long n = written_frame_at_or_after(seconds, frame_samples);
    // At 0.03 s with 1024 samples a frame, n is 2, which starts at 0.046 s, so frame 1 is
    // returned; at 0 s n stays 0.
    return (double)n * frame_samples / AUDIO_RATE > seconds ? n - 1 : n;
}
