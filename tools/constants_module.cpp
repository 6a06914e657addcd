// Prints ruce_constants.py, the Python module through which the tests and tools read
// the demo's constants (the audio rate, the block, the pass, the picture's size, the
// scene spans and the player's settings): compiled against the headers that define
// them, so that each is written once, in C++. The build runs it into build/python/
// (see CMakeLists.txt).
//
//     constants_module OUT.py    writes the module; status 1 if OUT.py cannot be written
#include <stdio.h>

#include "audio.h"
#include "demo.h"
#include "pcm_out.h"
#include "timeline_spans.h"
#include "xm_player.h"

// A float as a Python float literal: 17 digits of its double widening, which Python
// reads back as exactly the same value, with ".0" where they would read as an integer.
static const char* python_float(float value, char* text, int size)
{
    int n = snprintf(text, (size_t)size, "%.17g", (double)value);
    bool integral = true;
    for (int i = 0; i < n; i++)
        if (text[i] == '.' || text[i] == 'e')
            integral = false;
    if (integral && n + 2 < size) {
        text[n] = '.';
        text[n + 1] = '0';
        text[n + 2] = 0;
    }
    return text;
}

static void print_span(FILE* out, const char* name, float start, float end)
{
    char a[32], b[32];
    fprintf(out, "    (\"%s\", %s, %s),\n", name, python_float(start, a, 32), python_float(end, b, 32));
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: constants_module OUT.py\n");
        return 1;
    }
    FILE* out = fopen(argv[1], "w");
    if (!out) {
        perror(argv[1]);
        return 1;
    }
    fprintf(out, "\"\"\"The demo's constants, written by the build from its C++ headers "
                 "(tools/constants_module.cpp).\n"
                 "Do not edit: change the headers.\"\"\"\n\n");
    fprintf(out, "# Sample frames per second (audio.h).\nAUDIO_RATE = %d\n", AUDIO_RATE);
    fprintf(out, "# Stereo frames per block; one block is written per frame (audio.h).\n"
                 "BLOCK_FRAMES = %d\n", AUDIO_BLOCK_FRAMES);
    fprintf(out, "# Blocks the sound device queues, one period each (audio.h).\n"
                 "QUEUE_BLOCKS = %d\n", AUDIO_QUEUE_BLOCKS);
    fprintf(out, "# Bytes of one written block, interleaved signed 16-bit stereo (pcm_out.h).\n"
                 "BLOCK_BYTES = %d\n", AUDIO_BLOCK_FRAMES * PCM_CHANNELS * PCM_SAMPLE_BYTES);
    fprintf(out, "# Seconds of one block, and blocks per second.\n"
                 "BLOCK_S = BLOCK_FRAMES / AUDIO_RATE\nBLOCK_RATE = AUDIO_RATE / BLOCK_FRAMES\n");
    fprintf(out, "# The player's render settings (xm_player.h).\n"
                 "XM_MASTER_GAIN_MILLIBEL = %d\nXM_STEREO_SEPARATION_PERCENT = %d\nXM_INTERPOLATION_TAPS = %d\n",
            XM_MASTER_GAIN_MILLIBEL, XM_STEREO_SEPARATION_PERCENT, XM_INTERPOLATION_TAPS);
    char pass[32];
    fprintf(out, "# Seconds of one pass of the timeline (conductor.h).\nPASS_S = %s\n", python_float(PASS_LENGTH, pass, 32));
    char early[32];
    fprintf(out, "# How long before a pass ends a song that keeps up may start the next pass's "
                 "song (conductor.h).\nEARLY_RESTART_S = %s\n",
            python_float(EARLY_RESTART_SPAN, early, 32));
    fprintf(out, "# Blocks of sound in a pass, and so the capture's frames in one (conductor.h).\n"
                 "PASS_BLOCKS = %ld\n", PASS_BLOCKS);
    fprintf(out, "# The picture's size in pixels: the window, the viewport, the capture (picture.h).\n"
                 "PICTURE_WIDTH = %d\nPICTURE_HEIGHT = %d\n", PICTURE_WIDTH, PICTURE_HEIGHT);
    fprintf(out, "\n# The scenes in drawing order: (name, start s, end s), both bounds inclusive\n"
                 "# (timeline_spans.h).\nSCENES = (\n");
    for (const scene_span& w : TIMELINE_SPANS)
        print_span(out, w.name, w.start, w.end);
    fprintf(out, ")\n\n# The pass cut into the scenes' spans and the gaps between them, in order of\n"
                 "# time: a gap is where no scene draws.\nSPANS = (\n");
    float reached = 0.0f;
    for (const scene_span& w : TIMELINE_SPANS) {
        if (w.start > reached)
            print_span(out, "gap", reached, w.start);
        print_span(out, w.name, w.start, w.end);
        if (w.end > reached)
            reached = w.end;
    }
    fprintf(out, ")\n\n# Each scene's (start s, end s) by its name.\n"
                 "SCENE_SPANS = {name: (start, end) for name, start, end in SCENES}\n");
    return fclose(out) == 0 ? 0 : 1;
}
