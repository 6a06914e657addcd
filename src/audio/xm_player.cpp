#include "xm_player.h"

#include <libopenmpt/libopenmpt.h>
#include <string.h>

// Fixed offsets and sizes of the XM 1.04 layout.
static const char XM_ID[] = "Extended Module: ";
static const size_t XM_ID_LEN = 17;
static const size_t XM_MARK_OFFSET = 37;
static const unsigned char XM_MARK = 0x1A;
static const size_t XM_VERSION_OFFSET = 58;
static const unsigned XM_VERSION = 0x0104;
static const size_t XM_HEADER_SIZE_OFFSET = 60;
// Header size counts from its own field and covers the fields up to the BPM (20
// bytes) and the order entries in use.
static const uint32_t XM_HEADER_FIXED = 20;
static const size_t XM_ORDER_OFFSET = 80;

static const unsigned MAX_SONG_LENGTH = 256;
static const unsigned MIN_CHANNELS = 2;
static const unsigned MAX_CHANNELS = 32;
static const unsigned MAX_PATTERNS = 256;
static const unsigned MAX_INSTRUMENTS = 128;
static const unsigned MAX_ROWS = 256;

// A pattern header holds its length, the packing type, rows and packed size.
static const uint32_t PATTERN_HEADER_MIN = 9;
// An instrument header holds at least its size, name, type and sample count; one
// with samples also the size of its sample headers.
static const uint32_t INSTRUMENT_HEADER_MIN = 29;
static const uint32_t INSTRUMENT_HEADER_WITH_SAMPLES_MIN = 33;
static const uint32_t SAMPLE_HEADER_MIN = 40;
static const unsigned char SAMPLE_16_BIT = 0x10;

// A packed cell's first byte has bit 7 set; bits 0-4 say which of the five fields
// follow. An unpacked cell is five bytes.
static const unsigned char CELL_PACKED = 0x80;
static const unsigned CELL_FIELDS = 5;

// The context estimate: each pattern cell as the player holds it (note,
// instrument, volume command and value, effect and parameter), and each sample
// frame widened to 16 bits with room for the interpolation filter at both ends.
static const uint64_t CELL_BYTES = 6;
static const uint64_t SAMPLE_FRAME_BYTES = 2;
static const uint64_t SAMPLE_GUARD_FRAMES = 2 * 16;
// The pool is taken with aligned_alloc at 16 bytes, which needs a size that is a
// whole number of the alignment.
static const uint64_t CONTEXT_GRAIN = 16;

struct xm_context {
    openmpt_module* module;
};

// Reading position in the module bytes; every read is checked against the end.
struct xm_cursor {
    const unsigned char* data;
    size_t len;
    size_t pos;
};

static bool take(xm_cursor& c, size_t n)
{
    if (n > c.len - c.pos)
        return false;
    c.pos += n;
    return true;
}

static bool read_u8(xm_cursor& c, unsigned& v)
{
    if (c.len - c.pos < 1)
        return false;
    v = c.data[c.pos];
    c.pos += 1;
    return true;
}

static bool read_u16(xm_cursor& c, unsigned& v)
{
    if (c.len - c.pos < 2)
        return false;
    v = c.data[c.pos] | (unsigned)c.data[c.pos + 1] << 8;
    c.pos += 2;
    return true;
}

static bool read_u32(xm_cursor& c, uint32_t& v)
{
    if (c.len - c.pos < 4)
        return false;
    v = c.data[c.pos] | (uint32_t)c.data[c.pos + 1] << 8 | (uint32_t)c.data[c.pos + 2] << 16 |
        (uint32_t)c.data[c.pos + 3] << 24;
    c.pos += 4;
    return true;
}

static bool walk_header(xm_cursor& c, xm_prescan& pre)
{
    if (c.len < XM_ORDER_OFFSET || memcmp(c.data, XM_ID, XM_ID_LEN) != 0 ||
        c.data[XM_MARK_OFFSET] != XM_MARK)
        return false;
    c.pos = XM_VERSION_OFFSET;
    unsigned version, song_length, restart, channels, patterns, instruments, skip;
    uint32_t header_size;
    if (!read_u16(c, version) || version != XM_VERSION)
        return false;
    if (!read_u32(c, header_size) || !read_u16(c, song_length) || !read_u16(c, restart) ||
        !read_u16(c, channels) || !read_u16(c, patterns) || !read_u16(c, instruments))
        return false;
    if (song_length < 1 || song_length > MAX_SONG_LENGTH || restart >= song_length ||
        channels < MIN_CHANNELS || channels > MAX_CHANNELS || patterns > MAX_PATTERNS ||
        instruments > MAX_INSTRUMENTS || header_size < XM_HEADER_FIXED + song_length)
        return false;
    for (unsigned i = 0; i < 3; i++)
        if (!read_u16(c, skip))
            return false;
    for (unsigned i = 0; i < song_length; i++) {
        unsigned entry;
        if (!read_u8(c, entry) || entry >= patterns)
            return false;
    }
    c.pos = XM_HEADER_SIZE_OFFSET;
    if (!take(c, header_size))
        return false;
    pre.song_length = (uint16_t)song_length;
    pre.restart_position = (uint16_t)restart;
    pre.channels = (uint16_t)channels;
    pre.patterns = (uint16_t)patterns;
    pre.instruments = (uint16_t)instruments;
    return true;
}

// One cell; false if it would run past the end of the pattern's packed data.
static bool walk_cell(xm_cursor& c)
{
    unsigned first;
    if (!read_u8(c, first))
        return false;
    if (!(first & CELL_PACKED))
        return take(c, CELL_FIELDS - 1);
    unsigned fields = 0;
    for (unsigned bit = 0; bit < CELL_FIELDS; bit++)
        fields += (first >> bit) & 1;
    return take(c, fields);
}

static bool walk_pattern(xm_cursor& c, xm_prescan& pre)
{
    size_t start = c.pos;
    uint32_t header_len;
    unsigned packing, rows, packed_size;
    if (!read_u32(c, header_len) || !read_u8(c, packing) || !read_u16(c, rows) ||
        !read_u16(c, packed_size))
        return false;
    if (header_len < PATTERN_HEADER_MIN || packing != 0 || rows < 1 || rows > MAX_ROWS)
        return false;
    c.pos = start;
    if (!take(c, header_len))
        return false;
    size_t data_start = c.pos;
    if (!take(c, packed_size))
        return false;
    pre.pattern_cells += rows * pre.channels;
    if (packed_size == 0)
        return true;
    // Walk the cells inside the packed data alone: they must fill it exactly.
    xm_cursor cells = {c.data, data_start + packed_size, data_start};
    for (unsigned n = 0; n < rows * pre.channels; n++)
        if (!walk_cell(cells))
            return false;
    return cells.pos == cells.len;
}

static bool walk_instrument(xm_cursor& c, xm_prescan& pre, uint64_t& sample_bytes)
{
    size_t start = c.pos;
    uint32_t header_size, sample_header_size = 0;
    unsigned type, samples;
    if (!read_u32(c, header_size) || !take(c, 22) || !read_u8(c, type) || !read_u16(c, samples))
        return false;
    if (header_size < INSTRUMENT_HEADER_MIN)
        return false;
    if (samples > 0) {
        if (header_size < INSTRUMENT_HEADER_WITH_SAMPLES_MIN || !read_u32(c, sample_header_size) ||
            sample_header_size < SAMPLE_HEADER_MIN)
            return false;
    }
    c.pos = start;
    if (!take(c, header_size))
        return false;
    uint64_t data_bytes = 0;
    for (unsigned s = 0; s < samples; s++) {
        size_t sample_start = c.pos;
        uint32_t length, loop_start, loop_length;
        unsigned volume, finetune, flags;
        if (!read_u32(c, length) || !read_u32(c, loop_start) || !read_u32(c, loop_length) ||
            !read_u8(c, volume) || !read_u8(c, finetune) || !read_u8(c, flags))
            return false;
        c.pos = sample_start;
        if (!take(c, sample_header_size))
            return false;
        uint64_t frames = (flags & SAMPLE_16_BIT) ? length / 2 : length;
        pre.sample_frames += frames;
        sample_bytes += (frames + SAMPLE_GUARD_FRAMES) * SAMPLE_FRAME_BYTES;
        data_bytes += length;
    }
    pre.samples += samples;
    return data_bytes <= c.len - c.pos && take(c, (size_t)data_bytes);
}

// libopenmpt must take the bytes as an XM module too.
static bool player_accepts(const unsigned char* data, size_t len)
{
    int error = 0;
    const char* message = NULL;
    openmpt_module* m = openmpt_module_create_from_memory2(
        data, len, openmpt_log_func_silent, NULL, openmpt_error_func_ignore, NULL, &error,
        &message, NULL);
    openmpt_free_string(message);
    if (!m)
        return false;
    const char* type = openmpt_module_get_metadata(m, "type");
    bool xm = type && strcmp(type, "xm") == 0;
    openmpt_free_string(type);
    openmpt_module_destroy(m);
    return xm;
}

bool xm_prescan_module(const unsigned char* data, size_t len, xm_prescan* out)
{
    xm_prescan pre;
    memset(&pre, 0, sizeof pre);
    xm_cursor c = {data, len, 0};
    if (!data || !walk_header(c, pre))
        return false;
    for (unsigned p = 0; p < pre.patterns; p++)
        if (!walk_pattern(c, pre))
            return false;
    uint64_t sample_bytes = 0;
    for (unsigned i = 0; i < pre.instruments; i++)
        if (!walk_instrument(c, pre, sample_bytes))
            return false;
    uint64_t size = sizeof(xm_context) + pre.pattern_cells * CELL_BYTES + sample_bytes;
    size = (size + CONTEXT_GRAIN - 1) / CONTEXT_GRAIN * CONTEXT_GRAIN;
    if (size > XM_MAX_CONTEXT_SIZE)
        return false;
    pre.context_size = (uint32_t)size;
    if (!player_accepts(data, len))
        return false;
    *out = pre;
    return true;
}

uint32_t xm_context_size(const xm_prescan* pre)
{
    return pre->context_size;
}

void xm_apply_render_settings(openmpt_module* m)
{
    openmpt_module_set_repeat_count(m, -1);
    openmpt_module_set_render_param(m, OPENMPT_MODULE_RENDER_MASTERGAIN_MILLIBEL,
                                    XM_MASTER_GAIN_MILLIBEL);
    openmpt_module_set_render_param(m, OPENMPT_MODULE_RENDER_STEREOSEPARATION_PERCENT,
                                    XM_STEREO_SEPARATION_PERCENT);
    openmpt_module_set_render_param(m, OPENMPT_MODULE_RENDER_INTERPOLATIONFILTER_LENGTH,
                                    XM_INTERPOLATION_TAPS);
}

// The prescan's figures went into the pool's size; libopenmpt needs only the bytes.
xm_context* xm_create_context(void* pool, const xm_prescan*, const unsigned char* data,
                              size_t len)
{
    xm_context* ctx = (xm_context*)pool;
    int error = 0;
    const char* message = NULL;
    ctx->module = openmpt_module_create_from_memory2(data, len, openmpt_log_func_silent, NULL,
                                                     openmpt_error_func_ignore, NULL, &error,
                                                     &message, NULL);
    openmpt_free_string(message);
    if (ctx->module)
        xm_apply_render_settings(ctx->module);
    return ctx;
}

void xm_seek_start(xm_context* ctx)
{
    if (ctx->module)
        openmpt_module_set_position_order_row(ctx->module, 0, 0);
}

void xm_generate_samples(xm_context* ctx, float* out, size_t frames)
{
    size_t got = 0;
    if (ctx->module)
        got = openmpt_module_read_interleaved_float_stereo(ctx->module, XM_RATE, frames, out);
    memset(out + 2 * got, 0, (frames - got) * 2 * sizeof(float));
}

void xm_release_context(xm_context* ctx)
{
    if (!ctx || !ctx->module)
        return;
    openmpt_module_destroy(ctx->module);
    ctx->module = NULL;
}
