// xm_render MODULE.xm BLOCKS OUT.raw [REWIND...]
// Renders BLOCKS blocks of 1024 frames of a module with libopenmpt itself, at the
// demo's render settings, from a fresh module repeating for ever, converts them to
// 16-bit samples the way the device receives them and writes them raw. Before each
// block index REWIND (ascending) the song is sent back to order 0, row 0, as the
// demo's restart does, so that a rewind from any point of the song has an exact
// reference. Prints one line: the peak absolute float sample, and the smallest and
// largest block mean of absolute values over the blocks that are not silent.
#include <libopenmpt/libopenmpt.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <vector>

#include "audio.h"
#include "xm_player.h"

static const int FRAMES = AUDIO_BLOCK_FRAMES;

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: xm_render MODULE.xm BLOCKS OUT.raw [REWIND...]\n");
        return 2;
    }
    FILE* in = fopen(argv[1], "rb");
    if (!in) {
        perror(argv[1]);
        return 1;
    }
    std::vector<unsigned char> bytes;
    int ch;
    while ((ch = fgetc(in)) != EOF)
        bytes.push_back((unsigned char)ch);
    fclose(in);
    long blocks = atol(argv[2]);

    openmpt_module* m = openmpt_module_create_from_memory2(
        bytes.data(), bytes.size(), openmpt_log_func_silent, NULL, openmpt_error_func_ignore,
        NULL, NULL, NULL, NULL);
    if (!m) {
        fprintf(stderr, "libopenmpt refused %s\n", argv[1]);
        return 1;
    }
    xm_apply_render_settings(m);

    FILE* out = fopen(argv[3], "wb");
    if (!out) {
        perror(argv[3]);
        return 1;
    }
    std::vector<float> f(2 * FRAMES);
    std::vector<short> s(2 * FRAMES);
    float peak = 0.0f, low = INFINITY, high = 0.0f;
    int next_rewind = 4;
    for (long b = 0; b < blocks; b++) {
        while (next_rewind < argc && atol(argv[next_rewind]) <= b) {
            if (atol(argv[next_rewind]) == b)
                openmpt_module_set_position_order_row(m, 0, 0);
            next_rewind++;
        }
        size_t got = openmpt_module_read_interleaved_float_stereo(m, XM_RATE, FRAMES, f.data());
        for (size_t i = 2 * got; i < f.size(); i++)
            f[i] = 0.0f;
        float sum = 0.0f;
        for (size_t i = 0; i < f.size(); i++) {
            float v = f[i];
            sum += fabsf(v);
            if (fabsf(v) > peak)
                peak = fabsf(v);
            // The device's conversion written out again on purpose, not shared with
            // audio.cpp: the captured sound matching this is the check of that one.
            float c = v > 1.0f ? 1.0f : (v > -1.0f ? v : -1.0f);
            float scaled = c * 32767.0f;
            s[i] = (short)scaled;
        }
        float mean = sum / (float)f.size();
        if (mean > 0.0f) {
            low = fminf(low, mean);
            high = fmaxf(high, mean);
        }
        fwrite(s.data(), sizeof(short), s.size(), out);
    }
    fclose(out);
    openmpt_module_destroy(m);
    printf("peak %.6f block_mean_min %.6f block_mean_max %.6f\n", peak, low, high);
    return 0;
}
