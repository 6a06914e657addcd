/*
 * Replaces the module player: xm_answers steers the results and xm_log counts the calls. The
 * context is just the caller's pool pointer under another type, so nothing here may dereference
 * it.
 */
#include "xm_script.h"

#include <string.h>

#include "xm_player.h"

xm_script xm_answers;
xm_script_log xm_log;

void xm_script_reset()
{
    xm_answers = xm_script{true, 64, nullptr};
    xm_log = xm_script_log{};
}

bool xm_prescan_module(const unsigned char*, size_t, xm_prescan* out)
{
    xm_log.prescans++;
    // Zeroes the fields the script does not set, so the caller never reads leftovers.
    memset(out, 0, sizeof *out);
    out->context_size = xm_answers.context_size;
    return xm_answers.prescan_result;
}

uint32_t xm_context_size(const xm_prescan* pre)
{
    return pre->context_size;
}

xm_context* xm_create_context(void* pool, const xm_prescan*, const unsigned char*, size_t)
{
    xm_log.creates++;
    xm_log.pool = pool;
    return (xm_context*)pool;
}

void xm_seek_start(xm_context*)
{
    xm_log.seeks++;
    xm_log.block = 0;
    xm_log.frame = 0;
}

void xm_generate_samples(xm_context*, float* out, size_t frames)
{
    xm_log.generates++;
    if (xm_answers.render)
        xm_answers.render(out, frames, xm_log.block);
    else
        memset(out, 0, 2 * frames * sizeof(float));
    // Advanced after rendering, so the first block after a seek has index 0.
    xm_log.block++;
    xm_log.frame += (long)frames;
}

void xm_release_context(xm_context* ctx)
{
    xm_log.releases++;
    xm_log.released = ctx;
}
