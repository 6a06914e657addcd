// A scripted stand-in for the module player: answers the prescan and the size
// query from a script, renders blocks from a caller's function, and counts calls.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct xm_script {
    bool prescan_result;      // what xm_prescan_module returns
    uint32_t context_size;    // what xm_context_size reports
    // Fills one block of frames stereo frames; the index counts the blocks rendered
    // since the last reset or seek. Null renders silence.
    void (*render)(float* out, size_t frames, long block);
};

struct xm_script_log {
    int prescans;
    int creates;
    int seeks;
    int generates;
    int releases;
    long block;            // blocks rendered since the last seek
    long frame;            // frames rendered since the last seek
    void* pool;            // the pool handed to the creation
    const void* released;  // the context handed to the last release
};

extern xm_script xm_answers;
extern xm_script_log xm_log;
void xm_script_reset();
