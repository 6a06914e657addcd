// A stand-in for the ALSA PCM calls that records them in order, keeps every
// written block and answers from a script.
#pragma once
#include <vector>

enum alsa_op {
    ALSA_OPEN, ALSA_HW_MALLOC, ALSA_HW_ANY, ALSA_SET_ACCESS, ALSA_SET_FORMAT,
    ALSA_SET_CHANNELS, ALSA_SET_RATE_NEAR, ALSA_SET_PERIOD_NEAR, ALSA_SET_BUFFER_NEAR,
    ALSA_HW_PARAMS, ALSA_HW_FREE, ALSA_PREPARE, ALSA_WRITEI, ALSA_RECOVER, ALSA_DRAIN,
    ALSA_CLOSE,
};

struct alsa_call {
    alsa_op op;
    long a;  // open: stream; set_*: value asked for; writei: frames; recover: err
    long b;  // open: mode; rate/period: direction; recover: silent flag
};

struct alsa_script {
    int open_result;               // what snd_pcm_open returns
    std::vector<long> write_results;  // writei results in turn; the frame count once used up
};

extern alsa_script alsa_answers;
extern std::vector<alsa_call> alsa_calls;
// Every block handed to snd_pcm_writei, 2 x frames samples each.
extern std::vector<std::vector<short>> alsa_written;

// Blocks written since the process started; never reset.
extern long alsa_process_writes;

void alsa_record_reset();
int alsa_count(alsa_op op);
