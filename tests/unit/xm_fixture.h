// A small XM module built byte by byte, with the offsets of its parts, so that the
// tests can corrupt one field at a time.
//
// Song: speed 5, 125 BPM, 4 channels, orders {0, 1}. Pattern 0 (64 rows, packed)
// starts a looped square wave on channel 0 at row 0; pattern 1 (16 rows, unpacked
// cells) keys it off at its row 0, so the last 1.6 s of the 8 s song are silent
// until the song starts over. Pattern 2 (empty, packed size 0) is not in the order.
// Instrument 1: the 8-bit square loop; instrument 2: a 16-bit and an 8-bit sample;
// instrument 3: no samples.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <vector>

struct xm_fixture {
    std::vector<unsigned char> bytes;
    size_t pattern_at[3];        // each pattern header
    size_t instrument_at[3];     // each instrument header
    size_t sample_header_at[3];  // the samples' headers, in file order
    size_t sample_data_at[3];    // their data
    uint32_t cells;              // rows x channels over the patterns
    uint64_t sample_frames;      // frames over the samples
};

static const unsigned XM_FIXTURE_CHANNELS = 4;
static const unsigned XM_FIXTURE_ROWS[3] = {64, 16, 64};
static const unsigned char XM_KEY_OFF = 97;

static void put_u16(std::vector<unsigned char>& b, unsigned v)
{
    b.push_back(v & 0xff);
    b.push_back((v >> 8) & 0xff);
}

static void put_u32(std::vector<unsigned char>& b, uint32_t v)
{
    put_u16(b, v & 0xffff);
    put_u16(b, v >> 16);
}

static void set_u16(std::vector<unsigned char>& b, size_t at, unsigned v)
{
    b[at] = v & 0xff;
    b[at + 1] = (v >> 8) & 0xff;
}

static void set_u32(std::vector<unsigned char>& b, size_t at, uint32_t v)
{
    set_u16(b, at, v & 0xffff);
    set_u16(b, at + 2, v >> 16);
}

static void put_text(std::vector<unsigned char>& b, const char* s, size_t n)
{
    size_t len = strlen(s);
    for (size_t i = 0; i < n; i++)
        b.push_back(i < len ? (unsigned char)s[i] : 0);
}

// One sample: header then (later) data. Data are deltas of the wave.
struct fixture_sample {
    uint32_t length_bytes;
    bool sixteen_bit;
    bool looped;
};

static void put_instrument_header(std::vector<unsigned char>& b, unsigned samples)
{
    size_t start = b.size();
    put_u32(b, samples ? 263 : 29);
    put_text(b, "fixture", 22);
    b.push_back(0);
    put_u16(b, samples);
    if (!samples)
        return;
    put_u32(b, 40);
    // Keymap: every note plays the instrument's first sample; envelopes off.
    while (b.size() < start + 263)
        b.push_back(0);
}

static void put_sample_header(std::vector<unsigned char>& b, const fixture_sample& s)
{
    put_u32(b, s.length_bytes);
    put_u32(b, 0);
    put_u32(b, s.looped ? s.length_bytes : 0);
    b.push_back(64);                                 // volume
    b.push_back(0);                                  // finetune
    b.push_back((s.looped ? 1 : 0) | (s.sixteen_bit ? 0x10 : 0));
    b.push_back(128);                                // panning
    b.push_back(0);                                  // relative note
    b.push_back(0);
    put_text(b, "wave", 22);
}

// A square wave of 32 frames, delta-encoded; longer samples stay flat after it.
static void put_sample_data(std::vector<unsigned char>& b, const fixture_sample& s)
{
    size_t width = s.sixteen_bit ? 2 : 1;
    size_t frames = s.length_bytes / width;
    size_t wave = frames < 32 ? frames : 32;
    int previous = 0;
    for (size_t i = 0; i < wave; i++) {
        int value = i < 16 ? 48 : -48;
        if (s.sixteen_bit)
            value *= 256;
        int delta = value - previous;
        previous = value;
        if (s.sixteen_bit)
            put_u16(b, (unsigned)delta & 0xffff);
        else
            b.push_back((unsigned char)(delta & 0xff));
    }
    // The rest holds the last value: zero deltas.
    b.resize(b.size() + (s.length_bytes - wave * width), 0);
}

// extra_frames: the 8-bit sample of instrument 2 gets this many frames more, to
// make the context as large as a test wants. channels: 2..32 for a valid module.
static xm_fixture build_xm_fixture(uint32_t extra_frames = 0,
                                   unsigned channels = XM_FIXTURE_CHANNELS)
{
    xm_fixture f;
    std::vector<unsigned char>& b = f.bytes;
    put_text(b, "Extended Module: ", 17);
    put_text(b, "fixture", 20);
    b.push_back(0x1A);
    const char tracker[] = "ruce tests          ";
    b.insert(b.end(), tracker, tracker + 20);
    put_u16(b, 0x0104);
    put_u32(b, 276);
    put_u16(b, 2);   // song length
    put_u16(b, 0);   // restart position
    put_u16(b, channels);
    put_u16(b, 3);   // patterns
    put_u16(b, 3);   // instruments
    put_u16(b, 1);   // linear frequencies
    put_u16(b, 5);   // speed
    put_u16(b, 125); // BPM
    std::vector<unsigned char> orders(256, 0);
    orders[1] = 1;
    b.insert(b.end(), orders.begin(), orders.end());

    f.cells = 0;
    for (unsigned p = 0; p < 3; p++) {
        f.pattern_at[p] = b.size();
        unsigned rows = XM_FIXTURE_ROWS[p];
        f.cells += rows * channels;
        std::vector<unsigned char> data;
        for (unsigned r = 0; r < rows && p != 2; r++) {
            for (unsigned c = 0; c < channels; c++) {
                bool first = r == 0 && c == 0;
                if (p == 0) {
                    if (first) {  // C-4, instrument 1, volume 64
                        data.push_back(0x80 | 0x01 | 0x02 | 0x04);
                        data.push_back(49);
                        data.push_back(1);
                        data.push_back(0x50);
                    } else {
                        data.push_back(0x80);
                    }
                } else {
                    unsigned char cell[5] = {0, 0, 0, 0, 0};
                    if (first)
                        cell[0] = XM_KEY_OFF;
                    data.insert(data.end(), cell, cell + 5);
                }
            }
        }
        put_u32(b, 9);
        b.push_back(0);
        put_u16(b, rows);
        put_u16(b, (unsigned)data.size());
        b.insert(b.end(), data.begin(), data.end());
    }

    const fixture_sample samples[3] = {
        {32, false, true},
        {64, true, true},
        {16 + extra_frames, false, false},
    };
    const unsigned per_instrument[3] = {1, 2, 0};
    unsigned next = 0;
    f.sample_frames = 0;
    for (unsigned i = 0; i < 3; i++) {
        f.instrument_at[i] = b.size();
        put_instrument_header(b, per_instrument[i]);
        for (unsigned s = next; s < next + per_instrument[i]; s++) {
            f.sample_header_at[s] = b.size();
            put_sample_header(b, samples[s]);
            f.sample_frames += samples[s].length_bytes / (samples[s].sixteen_bit ? 2 : 1);
        }
        for (unsigned s = next; s < next + per_instrument[i]; s++) {
            f.sample_data_at[s] = b.size();
            put_sample_data(b, samples[s]);
        }
        next += per_instrument[i];
    }
    return f;
}
