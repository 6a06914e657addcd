// A stand-in for the ALSA PCM calls that records them in order, keeps every
// written block and answers from a script.
#pragma once
#include <vector>

enum alsa_op {
    ALSA_OPEN, ALSA_HW_MALLOC, ALSA_HW_ANY, ALSA_SET_ACCESS, ALSA_SET_FORMAT,
    ALSA_SET_CHANNELS, ALSA_SET_RATE_NEAR, ALSA_SET_PERIOD_NEAR, ALSA_SET_BUFFER_NEAR,
    ALSA_HW_PARAMS, ALSA_HW_FREE, ALSA_GET_PARAMS, ALSA_SW_MALLOC, ALSA_SW_CURRENT,
    ALSA_SET_START_THRESHOLD, ALSA_SET_AVAIL_MIN, ALSA_SW_PARAMS, ALSA_SW_FREE, ALSA_PREPARE,
    ALSA_WRITEI, ALSA_AVAIL, ALSA_DELAY, ALSA_RECOVER, ALSA_DRAIN, ALSA_CLOSE, ALSA_NONBLOCK,
};

struct alsa_call {
    alsa_op op;
    long a;  // open: stream; set_*: value asked for; writei: frames; recover: err;
             // get_params: buffer granted; avail, delay: the answer
    long b;  // open: mode; rate/period: direction; recover: silent flag;
             // get_params: period granted
};

struct alsa_script {
    int open_result;               // what snd_pcm_open returns
    std::vector<long> write_results;  // writei results in turn; the frame count once used up
    long buffer_frames = 4096;     // the buffer and period that the device grants
    long period_frames = 1024;
    std::vector<long> avail_results;  // snd_pcm_avail results in turn; the whole buffer once used up
    int delay_result = 0;          // what snd_pcm_delay returns, and the delay it reports
    long delay_frames = 3072;
    std::vector<int> recover_results;  // snd_pcm_recover results in turn; 0 once used up
    std::vector<int> open_results;     // snd_pcm_open results after the first, in turn;
                                       // open_result once used up
    // A device of its own instead of the scripted avail and delay: it holds
    // buffer_frames, plays at 44100 Hz on the scripted clock from the write that fills
    // it, and a write into a full device waits on that clock for a period's room. A
    // write that finds it run dry fails with -EPIPE; a recover empties it. Unless
    // reports_xrun is clear: then, as the sound servers' plugins do, it just plays on
    // from empty.
    bool simulate = false;
    bool reports_xrun = true;
    // The simulated device, once filled, begins to play only this long after (a sound
    // server just started may put a new stream off for seconds).
    long long start_late_ns = 0;
};

// A CLOCK_MONOTONIC of the test's own while clock_scripted is set: clock_gettime
// answers clock_ns, which the test moves (and the simulated device's writes move).
extern bool clock_scripted;
extern long long clock_ns;

extern alsa_script alsa_answers;
extern std::vector<alsa_call> alsa_calls;
// Every block handed to snd_pcm_writei, 2 x frames samples each.
extern std::vector<std::vector<short>> alsa_written;

// Blocks written since the process started; never reset.
extern long alsa_process_writes;

// Each block the simulated device took: the scripted instant it went in and what was
// queued ahead of it, so when it is heard.
struct alsa_device_write {
    long long at_ns;
    long queued_before;
    short first_samples[2];  // the block's first two, which a test may number it by
};
extern std::vector<alsa_device_write> alsa_device_writes;

void alsa_record_reset();
// Puts the simulated device at this many frames queued, playing or not, from now.
void alsa_device_reset(long queued, bool running);
long alsa_device_queued();
int alsa_count(alsa_op op);
