// The demo's sink: the ALSA "default" device, blocking, S16_LE, stereo.
#include <alsa/asoundlib.h>
#include <time.h>

#include "audio.h"
#include "pcm_out.h"

static const char PCM_DEVICE[] = "default";
// Periods of one block, so that a write wakes with a block's room; the queue's
// length is AUDIO_QUEUE_BLOCKS (audio.h).
static const snd_pcm_uframes_t PCM_PERIOD_FRAMES = AUDIO_BLOCK_FRAMES;
static const snd_pcm_uframes_t PCM_BUFFER_FRAMES = AUDIO_QUEUE_BLOCKS * PCM_PERIOD_FRAMES;
// At start-up the device is brought to play silence before the demo clock starts,
// and this much of it is left queued ahead of the music's first block (46 ms): enough
// to carry the overlay's build between the clock's start and the first frame, little
// enough that the first block is heard within a few hundredths of a second.
static const snd_pcm_uframes_t PRIME_QUEUED_FRAMES = 2 * PCM_PERIOD_FRAMES;
// The device's progress is looked at every millisecond; one that has not drained that
// far within about 3 s is left to go on by itself.
static const long PRIME_POLL_NS = 1000000;
static const int PRIME_MAX_POLLS = 3000;
// A device that says its sound is more than a second away is not believed: the
// servers here report 0.3 s at most.
static const snd_pcm_sframes_t MAX_DELAY_FRAMES = AUDIO_RATE;
static const long NS_PER_S = 1000000000;

static snd_pcm_t* pcm_handle = NULL;
static snd_pcm_uframes_t pcm_buffer_frames = PCM_BUFFER_FRAMES;
// A stream started again (after a recovery, or opened again) is on silence until the
// server takes its samples, as at start-up, but without waiting for it: meanwhile it
// takes no blocks and tells nothing of its queue. PulseAudio begins a stream started
// again some 0.3 s after its buffer is full and does not count that in its delay.
static bool priming = false;
static const short prime_silence[AUDIO_BLOCK_FRAMES * PCM_CHANNELS] = {};

// After every prepare (at start-up, and when a write that ran dry is recovered) the
// stream starts only once the whole buffer is queued, so the writes that follow
// block again and pace the loop. With ALSA's default of starting on the first
// frame, a recovered stream plays out one block, runs dry before the next arrives,
// and never refills. The writes wake once a period is free, one block's room.
static void set_software_params()
{
    snd_pcm_uframes_t period = PCM_PERIOD_FRAMES;
    snd_pcm_get_params(pcm_handle, &pcm_buffer_frames, &period);
    snd_pcm_sw_params_t* params;
    snd_pcm_sw_params_malloc(&params);
    snd_pcm_sw_params_current(pcm_handle, params);
    snd_pcm_sw_params_set_start_threshold(pcm_handle, params, pcm_buffer_frames);
    snd_pcm_sw_params_set_avail_min(pcm_handle, params, period);
    snd_pcm_sw_params(pcm_handle, params);
    snd_pcm_sw_params_free(params);
}

static void configure_pcm()
{
    snd_pcm_hw_params_t* params;
    unsigned rate = AUDIO_RATE;
    snd_pcm_uframes_t period = PCM_PERIOD_FRAMES;
    snd_pcm_uframes_t buffer = PCM_BUFFER_FRAMES;
    snd_pcm_hw_params_malloc(&params);
    snd_pcm_hw_params_any(pcm_handle, params);
    snd_pcm_hw_params_set_access(pcm_handle, params, SND_PCM_ACCESS_RW_INTERLEAVED);
    snd_pcm_hw_params_set_format(pcm_handle, params, SND_PCM_FORMAT_S16_LE);
    snd_pcm_hw_params_set_channels(pcm_handle, params, PCM_CHANNELS);
    snd_pcm_hw_params_set_rate_near(pcm_handle, params, &rate, 0);
    snd_pcm_hw_params_set_period_size_near(pcm_handle, params, &period, 0);
    snd_pcm_hw_params_set_buffer_size_near(pcm_handle, params, &buffer);
    snd_pcm_hw_params(pcm_handle, params);
    snd_pcm_hw_params_free(params);
    set_software_params();
    snd_pcm_prepare(pcm_handle);
}

bool pcm_out_open()
{
    int err = snd_pcm_open(&pcm_handle, PCM_DEVICE, SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) {
        fprintf(stderr, "ALSA open error: %s\n", snd_strerror(err));
        return false;
    }
    configure_pcm();
    return true;
}

// A sound server may take most of a second to begin taking a new stream's samples.
// That wait is spent here, on silence, so that the music's first block is heard
// with the first picture: the buffer is filled, which starts the stream, and left to
// drain while the device plays until PRIME_QUEUED_FRAMES are left.
// Fills the buffer with silence, which starts the stream; false when a write fails.
static bool fill_with_silence()
{
    for (snd_pcm_uframes_t queued = 0; queued < pcm_buffer_frames; queued += AUDIO_BLOCK_FRAMES)
        if (snd_pcm_writei(pcm_handle, prime_silence, AUDIO_BLOCK_FRAMES) < 0)
            return false;
    return true;
}

// Whether the device has played the silence down to PRIME_QUEUED_FRAMES (or fails).
static bool primed()
{
    snd_pcm_sframes_t free_frames = snd_pcm_avail(pcm_handle);
    return free_frames < 0 ||
           free_frames >= (snd_pcm_sframes_t)(pcm_buffer_frames - PRIME_QUEUED_FRAMES);
}

void pcm_out_start()
{
    if (!fill_with_silence())
        return;
    const timespec poll = {0, PRIME_POLL_NS};
    for (int i = 0; i < PRIME_MAX_POLLS && !primed(); i++)
        nanosleep(&poll, NULL);
}

// While priming, whether the server has begun: then the stream takes blocks again.
// A frame longer than the silence may find it played out: the stream is recovered
// and goes on with the song, which starts it as it fills.
static bool settled()
{
    if (!priming)
        return true;
    snd_pcm_sframes_t free_frames = snd_pcm_avail(pcm_handle);
    if (free_frames < 0)
        snd_pcm_recover(pcm_handle, (int)free_frames, 1);
    if (free_frames < 0 || free_frames >= (snd_pcm_sframes_t)(pcm_buffer_frames - PRIME_QUEUED_FRAMES))
        priming = false;
    return !priming;
}

static void start_priming()
{
    priming = fill_with_silence();
}

// A recovery that fails leaves a handle that no later write gets through: a killed
// sound server is reached again only by a new open.
static void lose_device(int err)
{
    fprintf(stderr, "sound device lost: %s; retrying\n", snd_strerror(err));
    snd_pcm_close(pcm_handle);
    pcm_handle = NULL;
    priming = false;
}

static pcm_write_result write_frames(const short* samples, long frames)
{
    if (!pcm_handle)
        return PCM_LOST;
    if (!settled())
        return PCM_DROPPED;
    snd_pcm_sframes_t written = snd_pcm_writei(pcm_handle, samples, (snd_pcm_uframes_t)frames);
    if (written >= 0)
        return PCM_WRITTEN;
    int recovered = snd_pcm_recover(pcm_handle, (int)written, 0);
    if (recovered >= 0) {
        start_priming();
        return PCM_DROPPED;
    }
    lose_device(recovered);
    return PCM_LOST;
}

pcm_write_result pcm_out_write(const short* block)
{
    return write_frames(block, AUDIO_BLOCK_FRAMES);
}

pcm_write_result pcm_out_write_silence(long frames)
{
    return write_frames(prime_silence, frames < AUDIO_BLOCK_FRAMES ? frames : AUDIO_BLOCK_FRAMES);
}

long pcm_out_room()
{
    if (!pcm_handle || !settled())
        return 0;
    snd_pcm_sframes_t room = snd_pcm_avail(pcm_handle);
    return room > 0 ? (long)room : 0;
}

// The device's own report of its delay, believed up to a second.
static bool reported_delay(long* frames)
{
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm_handle, &delay) < 0 || delay < 0 || delay > MAX_DELAY_FRAMES)
        return false;
    *frames = (long)delay;
    return true;
}

// The delay, and never less than what the buffer itself holds: after a recovery the
// sound servers' plugins report a delay of 0 (or an error) for a while, the buffer
// full or not.
bool pcm_out_queued(long* frames)
{
    if (!pcm_handle || !settled())
        return false;
    snd_pcm_sframes_t room = snd_pcm_avail(pcm_handle);
    long held = room >= 0 && (snd_pcm_uframes_t)room <= pcm_buffer_frames
                    ? (long)(pcm_buffer_frames - (snd_pcm_uframes_t)room) : -1;
    long delay = 0;
    bool reported = reported_delay(&delay);
    if (!reported && held < 0)
        return false;
    *frames = reported && delay > held ? delay : held;
    return true;
}

// The delay is what is queued ahead of the next frame written, the block just written
// included, so that block begins to sound one block sooner.
bool pcm_out_heard_at(timespec* when)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long delay = 0;
    if (!reported_delay(&delay))
        return false;
    long ahead = delay > AUDIO_BLOCK_FRAMES ? delay - AUDIO_BLOCK_FRAMES : 0;
    long ns = now.tv_nsec + (long)(ahead * NS_PER_S / AUDIO_RATE);
    when->tv_sec = now.tv_sec + ns / NS_PER_S;
    when->tv_nsec = ns % NS_PER_S;
    return true;
}

bool pcm_out_lost()
{
    return pcm_handle == NULL;
}

bool pcm_out_taking()
{
    return pcm_handle && settled();
}

// Opened without blocking, so that a device that is not there fails at once (a sound
// server's plugin refuses at once when nothing listens on its socket); the writes
// then block again, as they pace the loop.
// ALSA's own complaint about each try (a plugin that cannot reach its server prints
// one) is left unsaid: one line tells of the loss, one of the return.
static void say_nothing(const char*, int, const char*, int, const char*, ...)
{
}

bool pcm_out_reopen()
{
    if (pcm_handle)
        return true;
    snd_pcm_t* handle = NULL;
    snd_lib_error_set_handler(say_nothing);
    int err = snd_pcm_open(&handle, PCM_DEVICE, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    snd_lib_error_set_handler(NULL);
    if (err < 0)
        return false;
    pcm_handle = handle;
    configure_pcm();
    snd_pcm_nonblock(pcm_handle, 0);
    fputs("sound device open again\n", stderr);
    start_priming();
    return true;
}

void pcm_out_close()
{
    if (!pcm_handle)
        return;
    snd_pcm_drain(pcm_handle);
    snd_pcm_close(pcm_handle);
    pcm_handle = NULL;
}
