// The module player: our structural prescan of the XM bytes, and libopenmpt's render
// behind the context (its settings, rewind, endless repeat, release, and the level the
// demo's gain gives the committed song).
#include <gtest/gtest.h>
#include <libopenmpt/libopenmpt.h>
#include <math.h>
#include <stdlib.h>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "module_data.h"
#include "xm_fixture.h"
#include "xm_player.h"

static const size_t FRAMES = 1024;
static const size_t SAMPLES = 2 * FRAMES;
// Blocks in one pass of a 76.8 s song: 76.8 x 44100 / 1024 = 3307.5.
static const long SONG_BLOCKS = 3308;
// Blocks per second of sound.
static const double BLOCKS_PER_SECOND = 44100.0 / 1024.0;

static bool prescan(const std::vector<unsigned char>& bytes, xm_prescan* out = nullptr)
{
    xm_prescan pre;
    return xm_prescan_module(bytes.data(), bytes.size(), out ? out : &pre);
}

// A player made the way the demo makes it: pool of the reported size, 16-aligned.
struct player {
    xm_prescan pre;
    void* pool = nullptr;
    xm_context* ctx = nullptr;

    explicit player(const unsigned char* data, size_t len)
    {
        EXPECT_TRUE(xm_prescan_module(data, len, &pre));
        pool = aligned_alloc(16, xm_context_size(&pre));
        ctx = xm_create_context(pool, &pre, data, len);
    }
    ~player()
    {
        xm_release_context(ctx);
        free(pool);
    }
    std::vector<float> render(long blocks)
    {
        std::vector<float> out(blocks * SAMPLES);
        for (long b = 0; b < blocks; b++)
            xm_generate_samples(ctx, out.data() + b * SAMPLES, FRAMES);
        return out;
    }
};

static double mean_abs(const float* s, size_t n)
{
    double sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += fabs(s[i]);
    return sum / n;
}

TEST(Prescan, AcceptsTheCommittedModuleAndTheFixture)
{
    xm_prescan pre;
    ASSERT_TRUE(xm_prescan_module(module_data, MODULE_DATA_LEN, &pre));
    EXPECT_EQ(pre.song_length, 12);
    EXPECT_EQ(pre.restart_position, 0);
    EXPECT_GT(pre.context_size, 0u);
    EXPECT_EQ(pre.context_size % 16, 0u);
    EXPECT_EQ(xm_context_size(&pre), pre.context_size);

    xm_fixture f = build_xm_fixture();
    ASSERT_TRUE(prescan(f.bytes, &pre));
    EXPECT_EQ(pre.song_length, 2);
    EXPECT_EQ(pre.channels, XM_FIXTURE_CHANNELS);
    EXPECT_EQ(pre.patterns, 3);
    EXPECT_EQ(pre.instruments, 3);
    EXPECT_EQ(pre.samples, 3u);
    EXPECT_EQ(pre.pattern_cells, f.cells);
    EXPECT_EQ(pre.sample_frames, f.sample_frames);
}

TEST(Prescan, RejectsEveryTruncation)
{
    // The fixture ends with its last sample's data, so every proper prefix cuts a
    // header, a pattern or some sample data short.
    xm_fixture f = build_xm_fixture();
    for (size_t len = 0; len < f.bytes.size(); len++) {
        std::vector<unsigned char> cut(f.bytes.begin(), f.bytes.begin() + len);
        ASSERT_FALSE(prescan(cut)) << "accepted the first " << len << " of "
                                   << f.bytes.size() << " bytes";
    }
    xm_prescan pre;
    EXPECT_FALSE(xm_prescan_module(nullptr, 0, &pre));
}

TEST(Prescan, RejectsMalformedFields)
{
    using bytes = std::vector<unsigned char>;
    struct corruption {
        const char* what;
        std::function<void(bytes&, const xm_fixture&)> apply;
    };
    const corruption cases[] = {
        {"lower-case id", [](bytes& b, const xm_fixture&) { b[9] = 'm'; }},
        {"no 0x1A mark", [](bytes& b, const xm_fixture&) { b[37] = ' '; }},
        {"version 1.03", [](bytes& b, const xm_fixture&) { set_u16(b, 58, 0x0103); }},
        {"header size short of the orders", [](bytes& b, const xm_fixture&) { set_u32(b, 60, 21); }},
        {"header size beyond the end",
         [](bytes& b, const xm_fixture&) { set_u32(b, 60, (uint32_t)b.size()); }},
        {"song length 0", [](bytes& b, const xm_fixture&) { set_u16(b, 64, 0); }},
        {"song length 257", [](bytes& b, const xm_fixture&) { set_u16(b, 64, 257); }},
        {"restart at the song length", [](bytes& b, const xm_fixture&) { set_u16(b, 66, 2); }},
        {"one channel", [](bytes& b, const xm_fixture&) { set_u16(b, 68, 1); }},
        {"33 channels", [](bytes& b, const xm_fixture&) { set_u16(b, 68, 33); }},
        {"257 patterns", [](bytes& b, const xm_fixture&) { set_u16(b, 70, 257); }},
        {"more patterns than the file holds", [](bytes& b, const xm_fixture&) { set_u16(b, 70, 200); }},
        {"129 instruments", [](bytes& b, const xm_fixture&) { set_u16(b, 72, 129); }},
        {"more instruments than the file holds", [](bytes& b, const xm_fixture&) { set_u16(b, 72, 4); }},
        {"order entry past the patterns", [](bytes& b, const xm_fixture&) { b[81] = 3; }},
        {"pattern header length 8",
         [](bytes& b, const xm_fixture& f) { set_u32(b, f.pattern_at[0], 8); }},
        {"pattern packing type 1", [](bytes& b, const xm_fixture& f) { b[f.pattern_at[0] + 4] = 1; }},
        {"pattern of 0 rows", [](bytes& b, const xm_fixture& f) { set_u16(b, f.pattern_at[1] + 5, 0); }},
        {"pattern of 257 rows",
         [](bytes& b, const xm_fixture& f) { set_u16(b, f.pattern_at[1] + 5, 257); }},
        {"packed data past the end",
         [](bytes& b, const xm_fixture& f) { set_u16(b, f.pattern_at[2] + 7, 0xffff); }},
        {"cells run past the packed data: more rows",
         [](bytes& b, const xm_fixture& f) { set_u16(b, f.pattern_at[0] + 5, 65); }},
        {"cells end before the packed data: fewer rows",
         [](bytes& b, const xm_fixture& f) { set_u16(b, f.pattern_at[1] + 5, 15); }},
        {"a packed cell claims a field more",
         [](bytes& b, const xm_fixture& f) { b[f.pattern_at[0] + 9] |= 0x10; }},
        {"instrument header past the end",
         [](bytes& b, const xm_fixture& f) { set_u32(b, f.instrument_at[2], 0x7ffffff0); }},
        {"instrument header size 28",
         [](bytes& b, const xm_fixture& f) { set_u32(b, f.instrument_at[2], 28); }},
        {"instrument with samples but no room for their header size",
         [](bytes& b, const xm_fixture& f) { set_u32(b, f.instrument_at[0], 29); }},
        {"sample header size 39",
         [](bytes& b, const xm_fixture& f) { set_u32(b, f.instrument_at[0] + 29, 39); }},
        {"sample headers past the end",
         [](bytes& b, const xm_fixture& f) { set_u16(b, f.instrument_at[1] + 27, 200); }},
        {"sample longer than the file",
         [](bytes& b, const xm_fixture& f) { set_u32(b, f.sample_header_at[1], 0x10000000); }},
        {"sample data one byte past the end",
         [](bytes& b, const xm_fixture& f) {
             set_u32(b, f.sample_header_at[2], 17);
         }},
    };
    xm_fixture f = build_xm_fixture();
    ASSERT_TRUE(prescan(f.bytes));
    for (const corruption& c : cases) {
        bytes b = f.bytes;
        c.apply(b, f);
        EXPECT_FALSE(prescan(b)) << c.what;
    }
}

TEST(Prescan, AcceptsEveryChannelCountFromTwoToThirtyTwoAndTrailingBytes)
{
    // libopenmpt plays XM files of odd channel counts too.
    for (unsigned channels : {2u, 3u, 17u, 32u}) {
        xm_prescan pre;
        EXPECT_TRUE(prescan(build_xm_fixture(0, channels).bytes, &pre)) << channels;
        EXPECT_EQ(pre.channels, channels);
    }
    // Later trackers append chunks of their own after the last sample.
    std::vector<unsigned char> b = build_xm_fixture().bytes;
    b.insert(b.end(), {'T', 'E', 'X', 'T', 0, 0, 0, 0});
    EXPECT_TRUE(prescan(b));
}

TEST(Prescan, ContextAboveTheLimitIsRejectedAndOneAtTheLimitAccepted)
{
    // The extra frames of the 8-bit sample add 2 bytes each to the context, which is
    // rounded up to 16: find the count that lands exactly on 128 MiB, then ask for 16
    // bytes more.
    xm_prescan small;
    ASSERT_TRUE(prescan(build_xm_fixture().bytes, &small));
    EXPECT_EQ(small.context_size % 16, 0u);
    uint32_t extra = (uint32_t)((XM_MAX_CONTEXT_SIZE - small.context_size) / 2);

    xm_prescan at_limit;
    ASSERT_TRUE(prescan(build_xm_fixture(extra).bytes, &at_limit));
    EXPECT_EQ(at_limit.context_size, XM_MAX_CONTEXT_SIZE);
    EXPECT_FALSE(prescan(build_xm_fixture(extra + 8).bytes));
}

TEST(Player, RendersWhatLibopenmptRendersAtTheDemosSettings)
{
    // The settings are set here one by one on purpose, not through
    // xm_apply_render_settings, which the reference render tool shares with the
    // player: this is the check that the player applies each of them.
    openmpt_module* m = openmpt_module_create_from_memory2(
        module_data, MODULE_DATA_LEN, openmpt_log_func_silent, NULL, openmpt_error_func_ignore,
        NULL, NULL, NULL, NULL);
    ASSERT_NE(m, nullptr);
    openmpt_module_set_repeat_count(m, -1);
    openmpt_module_set_render_param(m, OPENMPT_MODULE_RENDER_MASTERGAIN_MILLIBEL,
                                    XM_MASTER_GAIN_MILLIBEL);
    openmpt_module_set_render_param(m, OPENMPT_MODULE_RENDER_STEREOSEPARATION_PERCENT,
                                    XM_STEREO_SEPARATION_PERCENT);
    openmpt_module_set_render_param(m, OPENMPT_MODULE_RENDER_INTERPOLATIONFILTER_LENGTH,
                                    XM_INTERPOLATION_TAPS);
    // The title and the pillar field's first seconds, then the song's end and its
    // repeat.
    const long blocks = 400;
    std::vector<float> expected((SONG_BLOCKS + blocks) * SAMPLES);
    for (long b = 0; b < SONG_BLOCKS + blocks; b++)
        openmpt_module_read_interleaved_float_stereo(m, XM_RATE, FRAMES, expected.data() + b * SAMPLES);
    openmpt_module_destroy(m);

    player p(module_data, MODULE_DATA_LEN);
    std::vector<float> got = p.render(SONG_BLOCKS + blocks);
    EXPECT_GT(mean_abs(got.data(), blocks * SAMPLES), 0.0);
    EXPECT_TRUE(got == expected);
}

TEST(Player, RenderAfterSeekingToTheStartEqualsAFreshRender)
{
    const long blocks = 200;
    player fresh(module_data, MODULE_DATA_LEN);
    std::vector<float> first = fresh.render(blocks);
    ASSERT_GT(mean_abs(first.data(), first.size()), 0.0);

    // Seek from the middle of a pass and from just past its end. The first block
    // after a seek still carries libopenmpt's smoothing of the sound it cut off, a
    // few parts in 100000; every block after it is bit for bit a fresh render.
    for (long played : {1234L, SONG_BLOCKS + 3}) {
        SCOPED_TRACE(played);
        player used(module_data, MODULE_DATA_LEN);
        used.render(played);
        xm_seek_start(used.ctx);
        std::vector<float> again = used.render(blocks);
        for (size_t i = 0; i < SAMPLES; i++)
            ASSERT_NEAR(again[i], first[i], 1e-4f) << "sample " << i;
        EXPECT_TRUE(std::equal(again.begin() + SAMPLES, again.end(), first.begin() + SAMPLES));
    }
}

TEST(Player, TheSongGoesOnFromItsRestartPositionAfterItsEnd)
{
    // The fixture's song lasts 8 s and is keyed off for its last 1.6 s: silence just
    // before the end, the note again just after it.
    xm_fixture f = build_xm_fixture();
    player p(f.bytes.data(), f.bytes.size());
    const long song = (long)(8.0 * BLOCKS_PER_SECOND);
    std::vector<float> out = p.render(3 * song);
    for (int pass = 1; pass <= 2; pass++) {
        SCOPED_TRACE(pass);
        const float* before = out.data() + (pass * song - 20) * SAMPLES;
        const float* after = out.data() + (pass * song + 2) * SAMPLES;
        EXPECT_EQ(mean_abs(before, 10 * SAMPLES), 0.0);
        EXPECT_GT(mean_abs(after, 10 * SAMPLES), 0.01);
    }

    // The committed song: past 76.8 s the music carries on.
    player song_player(module_data, MODULE_DATA_LEN);
    song_player.render(SONG_BLOCKS);
    std::vector<float> next = song_player.render((long)(2 * BLOCKS_PER_SECOND));
    EXPECT_GT(mean_abs(next.data(), next.size()), 0.01);
}

TEST(Player, ReleasingEndsTheModuleAndTheContextThenRendersNothing)
{
    player p(module_data, MODULE_DATA_LEN);
    p.render(10);
    xm_release_context(p.ctx);
    std::vector<float> after = p.render(1);
    EXPECT_EQ(mean_abs(after.data(), after.size()), 0.0);
    xm_release_context(p.ctx);
    xm_release_context(nullptr);
}

TEST(Player, AtTheDemoGainTheSongStaysUnderTheClampAndMovesTheRibbons)
{
    // One pass, the level followed as the audio step does; the ribbon scenes run from
    // 26 to 38.5 s and scale their height by max(level, 0.1) x 2 + 0.5.
    player p(module_data, MODULE_DATA_LEN);
    std::vector<float> out = p.render(SONG_BLOCKS);
    float peak = 0.0f;
    for (float s : out)
        peak = fmaxf(peak, fabsf(s));
    EXPECT_LT(peak, 0.95f);

    float level = 0.0f, low = INFINITY, high = 0.0f;
    for (long b = 0; b < SONG_BLOCKS; b++) {
        float sum = 0.0f;
        for (size_t i = 0; i < SAMPLES; i++)
            sum += fabsf(out[b * SAMPLES + i]);
        level = fmaf(0.9f, level, 0.1f * (sum * 0.00048828125f));
        double t = b / BLOCKS_PER_SECOND;
        if (t >= 26.0 && t < 38.5) {
            low = fminf(low, fmaxf(level, 0.1f));
            high = fmaxf(high, fmaxf(level, 0.1f));
        }
    }
    // Height factors differ by at least a fifth between quiet and loud moments.
    EXPECT_GT((high * 2 + 0.5f) / (low * 2 + 0.5f), 1.2f);
}
