// The demo's sink: the ALSA "default" device, blocking, S16_LE, stereo.
#include <alsa/asoundlib.h>

#include "audio.h"
#include "pcm_out.h"

static const char PCM_DEVICE[] = "default";
// The device queues a few blocks ahead and no more: the blocking write then holds
// the loop to the audio rate within a short buffer, so the music keeps up with the
// pictures. Left to itself a PulseAudio "default" offers about 24 s of buffer, and
// the music would trail the demo clock by that much.
static const snd_pcm_uframes_t PCM_PERIOD_FRAMES = AUDIO_BLOCK_FRAMES;
static const snd_pcm_uframes_t PCM_BUFFER_FRAMES = 4 * PCM_PERIOD_FRAMES;

static snd_pcm_t* pcm_handle = NULL;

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

void pcm_out_write(const short* block)
{
    snd_pcm_sframes_t written = snd_pcm_writei(pcm_handle, block, AUDIO_BLOCK_FRAMES);
    if (written < 0)
        snd_pcm_recover(pcm_handle, (int)written, 0);
}

void pcm_out_close()
{
    snd_pcm_drain(pcm_handle);
    snd_pcm_close(pcm_handle);
}
