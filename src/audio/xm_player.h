// The module player: an XM module checked, loaded and rendered as 44100 Hz float
// stereo, in five operations. Rendering is done by libopenmpt; the checks are ours,
// because libopenmpt loads truncated and inconsistent XM files without complaint.
//
// Memory: the caller supplies one pool of xm_context_size bytes, 16-byte aligned,
// and the player record lives at its start. libopenmpt keeps the loaded module
// (patterns, samples, mixer) in its own heap memory behind that record, allocated
// once at creation and released by xm_release_context; nothing is allocated while
// the song plays. The rest of the pool is the reserve that the context size
// promises for this module, so the 128 MiB limit is judged on an honest figure.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Render settings, applied by xm_apply_render_settings for the player and for the test
// tool that renders the reference, and read by the music tests, so the three cannot
// drift. The gain sets the scale of audio_level.
// At +7 dB the song peaks at 0.94, 0.5 dB under the clamp, and in the ribbon scenes
// the smoothed level swings from about 0.06 to 0.22 (10th to 90th percentile), so
// their height follows the beat well above its floor of 0.1; the module is mixed for
// this gain, and at libopenmpt's default 0 dB the ribbons would barely move.
constexpr int XM_MASTER_GAIN_MILLIBEL = 700;
// libopenmpt's default: the module's own panning, unnarrowed.
constexpr int XM_STEREO_SEPARATION_PERCENT = 100;
// libopenmpt's default 8-tap windowed sinc: the 32-sample chip loops stay clean.
constexpr int XM_INTERPOLATION_TAPS = 8;
// The player's fixed output rate.
constexpr int XM_RATE = 44100;

struct openmpt_module;

// Sets the render settings above on a libopenmpt module and has it repeat for ever, as
// the player does with every module it loads. m must not be null.
void xm_apply_render_settings(openmpt_module* m);

// The largest context a module may ask for.
constexpr uint64_t XM_MAX_CONTEXT_SIZE = 134217728;

// What the prescan learned of a module: kept by the caller for the size query and
// the creation. Counts are as in the module header.
struct xm_prescan {
    uint32_t context_size;   // bytes, a multiple of 16, at most XM_MAX_CONTEXT_SIZE
    uint16_t song_length;    // order entries, 1..256
    uint16_t restart_position;
    uint16_t channels;       // 2..32
    uint16_t patterns;       // 0..256
    uint16_t instruments;    // 0..128
    uint32_t pattern_cells;  // rows x channels over all patterns
    uint32_t samples;        // sample headers over all instruments
    uint64_t sample_frames;  // sample frames over all samples
};

struct xm_context;

// Walks the whole module (header, every pattern cell by cell, every instrument and
// sample header, every sample's data) and then has libopenmpt load it as XM.
// True with *out filled when the module is usable. False for a malformed or
// truncated module, an order entry naming a missing pattern, or one whose context
// would exceed 128 MiB; *out is then not to be read.
bool xm_prescan_module(const unsigned char* data, size_t len, xm_prescan* out);

// The bytes the context needs: the player record, every pattern cell as the player
// holds it (6 bytes), and every sample widened to 16 bits with guard frames for the
// interpolation filter at each end; rounded up to a multiple of 16, so that it can be
// taken with aligned_alloc at 16. Valid only after a true prescan.
uint32_t xm_context_size(const xm_prescan* pre);

// Builds the context at the start of pool (xm_context_size bytes, 16-aligned) from
// the module the prescan accepted, and returns pool. Playback stands at order 0,
// row 0, tick 0 and repeats for ever from the restart position. Should libopenmpt
// refuse the module after all, the context exists and renders silence.
xm_context* xm_create_context(void* pool, const xm_prescan* pre, const unsigned char* data,
                              size_t len);

// The next rendered frame begins the first tick of row 0 of order 0. The first
// 1024 frames after a seek may still hold libopenmpt's smoothing of the voices it
// cut off (below 1e-4); from then on the render is that of a fresh context.
void xm_seek_start(xm_context* ctx);

// Renders frames stereo frames into out (2 x frames floats, left then right),
// unclamped, and advances the song by that much. A short render, which the endless
// repeat never gives, is padded with silence so the caller always gets frames.
void xm_generate_samples(xm_context* ctx, float* out, size_t frames);

// Ends the libopenmpt module behind ctx; the caller then frees the pool. Null is
// allowed and does nothing.
void xm_release_context(xm_context* ctx);
