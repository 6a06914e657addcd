// ruce-capture's plan and files: its arguments, the frame clock, and the PNG and WAV
// it writes, read back.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "capture.h"
#include "capture_estimate.h"
#include "capture_files.h"
#include "demo.h"
#include "pcm_capture.h"
#include "pcm_out.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

static const double FRAME_S = 1024.0 / 44100.0;

struct parsed {
    bool ok;
    capture_request request;
    std::string err;
};

static parsed parse(std::vector<const char*> args)
{
    args.insert(args.begin(), "ruce-capture");
    parsed p;
    p.request = capture_request{CAPTURE_STILL, nullptr, -1, -1, -1, -1, -1, false};
    CaptureStderr();
    p.ok = parse_capture_args((int)args.size(), (char**)args.data(), &p.request);
    p.err = GetCapturedStderr();
    return p;
}

TEST(CaptureArgs, RangesStartAtTheFirstFrameAtOrAfterFromAndEndBeforeTo)
{
    const long BLOCK = AUDIO_BLOCK_FRAMES, SITE = SITE_FRAME_SAMPLES;
    struct {
        std::vector<const char*> args;
        capture_kind kind;
        long first, end;
        int scale;
        long frame_samples;
    } cases[] = {
        // The frame numbers are worked out by hand on purpose, not taken from the
        // headers: this is the check that the frame clock counts them right.
        // One pass: frames 0 to 3316, the last at 76.99 s.
        {{"--out", "demo.mp4"}, CAPTURE_VIDEO, 0, 3317, 1, BLOCK},
        {{"--png", "d", "--passes", "2"}, CAPTURE_PNG, 0, 6633, 1, BLOCK},
        // 5 s is frame 215.33: 216 is the first after it; 6 s is 258.4, so 258 is the last.
        {{"--png", "d", "--from", "5", "--to", "6"}, CAPTURE_PNG, 216, 259, 1, BLOCK},
        // The passes' end itself is a valid end, and the last frame a valid start.
        {{"--png", "d", "--to", "77"}, CAPTURE_PNG, 0, 3317, 1, BLOCK},
        {{"--png", "d", "--from", "76.99"}, CAPTURE_PNG, 3316, 3317, 1, BLOCK},
        // A range may pass the wrap when the passes hold it: 76 s is frame 3273.05.
        {{"--out", "x.mkv", "--from", "76", "--to", "78", "--passes", "2"}, CAPTURE_VIDEO, 3274, 3360,
         1, BLOCK},
        // A still is the frame on screen at its time, as a player shows it: 40.3 s is
        // frame 1735.57, shown from 1735's start; a frame's own time is that frame.
        {{"--still", "40.3", "s.png"}, CAPTURE_STILL, 1735, 1736, 1, BLOCK},
        {{"--still", "0", "s.png"}, CAPTURE_STILL, 0, 1, 1, BLOCK},
        {{"--still", "80", "s.png", "--passes", "2"}, CAPTURE_STILL, 3445, 3446, 1, BLOCK},
        // The pass's last frame (76.99 s) is on screen at its end, 77 s.
        {{"--still", "77", "s.png"}, CAPTURE_STILL, 3316, 3317, 1, BLOCK},
        {{"--still", "76.995", "s.png", "--fps", "60"}, CAPTURE_STILL, 4619, 4620, 1, SITE},
        // At 60 fps a pass is 4620 frames of 735 samples, exactly 77 s.
        {{"--out", "demo.mp4", "--fps", "60", "--size", "2160"}, CAPTURE_VIDEO, 0, 4620, 2, SITE},
        {{"--png", "d", "--fps", "60", "--from", "5", "--to", "6"}, CAPTURE_PNG, 300, 360, 1, SITE},
        {{"--png", "d", "--fps", "60", "--from", "5.001"}, CAPTURE_PNG, 301, 4620, 1, SITE},
        {{"--still", "40.3", "s.png", "--fps", "60"}, CAPTURE_STILL, 2418, 2419, 1, SITE},
        {{"--still", "1", "s.png", "--size", "1080"}, CAPTURE_STILL, 43, 44, 1, BLOCK},
        // The sound alone is the video's: the same frames, at either rate.
        {{"--out", "s.flac"}, CAPTURE_SOUND, 0, 3317, 1, BLOCK},
        {{"--out", "s.opus", "--passes", "2"}, CAPTURE_SOUND, 0, 6633, 1, BLOCK},
        {{"--out", "s.wav", "--fps", "60", "--from", "5", "--to", "6"}, CAPTURE_SOUND, 300, 360, 1, SITE},
    };
    for (auto& c : cases) {
        parsed p = parse(c.args);
        ASSERT_TRUE(p.ok) << c.args[0] << " " << c.args[1] << ": " << p.err;
        EXPECT_EQ(p.request.kind, c.kind) << c.args[1];
        EXPECT_EQ(p.request.first_frame, c.first) << c.args[1] << " " << c.args.size();
        EXPECT_EQ(p.request.end_frame, c.end) << c.args[1] << " " << c.args.size();
        EXPECT_EQ(p.request.scale, c.scale) << c.args[1];
        EXPECT_EQ(p.request.frame_samples, c.frame_samples) << c.args[1];
        // Pictures have the overlay unless asked otherwise; the sound alone never.
        EXPECT_EQ(p.request.overlay, c.kind != CAPTURE_SOUND) << c.args[1];
        EXPECT_EQ(p.err, "");
    }
    EXPECT_FALSE(parse({"--png", "d", "--no-overlay"}).request.overlay);
}

TEST(CaptureArgs, EveryOptionTakesItsValueAfterAnEqualsSignAsWell)
{
    struct {
        std::vector<const char*> spaced, joined;
    } cases[] = {
        {{"--out", "x.mp4", "--from", "1", "--to", "2", "--passes", "2", "--size", "2160", "--fps",
          "60"},
         {"--out=x.mp4", "--from=1", "--to=2", "--passes=2", "--size=2160", "--fps=60"}},
        {{"--png", "d", "--from", "3"}, {"--png=d", "--from=3"}},
        {{"--still", "3", "s.png", "--passes", "2"}, {"--still=3", "s.png", "--passes=2"}},
        // Only the first "=" splits.
        {{"--png", "a=b"}, {"--png=a=b"}},
    };
    for (auto& c : cases) {
        parsed a = parse(c.spaced), b = parse(c.joined);
        ASSERT_TRUE(a.ok) << a.err;
        ASSERT_TRUE(b.ok) << c.joined[0] << ": " << b.err;
        EXPECT_EQ(a.request.kind, b.request.kind);
        EXPECT_STREQ(a.request.path, b.request.path);
        EXPECT_EQ(a.request.first_frame, b.request.first_frame) << c.joined[0];
        EXPECT_EQ(a.request.end_frame, b.request.end_frame) << c.joined[0];
        EXPECT_EQ(a.request.scale, b.request.scale) << c.joined[0];
        EXPECT_EQ(a.request.frame_samples, b.request.frame_samples) << c.joined[0];
    }
}

TEST(CaptureArgs, EveryRefusalIsOneLineNamingTheProblem)
{
    struct {
        std::vector<const char*> args;
        const char* says;
    } cases[] = {
        {{}, "nothing to capture"},
        {{"--frobnicate"}, "unknown argument: --frobnicate"},
        {{"--png"}, "missing after --png"},
        {{"--png", "d", "--from"}, "missing after --from"},
        {{"--still", "3"}, "--still needs a time and a file name"},
        {{"--png", "d", "--from", "abc"}, "--from needs seconds"},
        {{"--png", "d", "--to", "5x"}, "--to needs seconds"},
        {{"--png", "d", "--from", "-1"}, "--from needs seconds"},
        {{"--png", "d", "--from", "nan"}, "--from needs seconds"},
        {{"--png", "d", "--passes", "0"}, "--passes needs a whole number"},
        {{"--png", "d", "--passes", "1.5"}, "--passes needs a whole number"},
        // An empty range names both its ends.
        {{"--png", "d", "--from", "6", "--to", "5"}, "--from 6 must come before --to 5"},
        {{"--png", "d", "--from", "5", "--to", "5"}, "--from 5 must come before --to 5"},
        {{"--png", "d", "--to", "0"}, "--from 0 must come before --to 0"},
        // Both round up to frame 216: no frame lies between them.
        {{"--png", "d", "--from", "5.001", "--to", "5.002"}, "--from 5.001 must come before --to 5.002"},
        // Times past what the passes hold name their end and the passes that would.
        {{"--png", "d", "--from", "80"}, "--from 80 is past the end of 1 pass (77 s); add --passes 2"},
        {{"--png", "d", "--from", "77"}, "--from 77 is past the end of 1 pass (77 s); add --passes 2"},
        {{"--png", "d", "--from", "76.9", "--to", "200"},
         "--to 200 is past the end of 1 pass (77 s); add --passes 3"},
        {{"--out", "x.mp4", "--to", "78", "--passes", "1"},
         "--to 78 is past the end of 1 pass (77 s); use --passes 2"},
        {{"--png", "d", "--to", "160", "--passes", "2"},
         "--to 160 is past the end of 2 passes (154 s); use --passes 3"},
        {{"--still", "80", "x.png"}, "--still 80 is past the end of 1 pass (77 s); add --passes 2"},
        // After the last frame's start but before the end: no frame is left at or after it.
        {{"--png", "d", "--from", "76.995", "--fps", "60"},
         "--from 76.995 is past the last frame of 1 pass (76.98 s); add --passes 2"},
        // At 60 fps a frame starts at 77 s exactly: the second pass's first.
        {{"--still", "77", "x.png", "--fps", "60"}, "--still 77 is past the end of 1 pass (77 s); add --passes 2"},
        {{"--png", "d", "--from", "15399.99", "--passes", "200"}, "; at most 200 passes"},
        {{"--out", "demo.avi"}, "--out makes a .mp4, .mkv, .flac, .opus or .wav file, not demo.avi"},
        {{"--out", "demo.ogg"}, "--out makes a .mp4, .mkv, .flac, .opus or .wav file"},
        {{"--out", "demo.flac", "--size", "2160"}, "--size is for pictures, and --out makes the sound alone"},
        {{"--no-overlay=1", "--png", "d"}, "unknown argument: --no-overlay=1"},
        {{"--still", "3", "shot.jpg"}, "--still writes a .png file"},
        {{"--still", "3", "s.png", "--from", "1"}, "--still takes no --from or --to"},
        {{"--out", "x.mp4", "--size", "720"}, "--size takes 1080 or 2160"},
        {{"--still", "3", "s.png", "--size=4320"}, "--size takes 1080 or 2160"},
        {{"--png", "d", "--fps", "30"}, "--fps takes 60"},
        {{"--png", "d", "--out", "x.mp4"}, "one output at a time"},
        {{"--png", "d", "--png", "e"}, "given twice: --png"},
        {{"--png=d", "--png", "e"}, "given twice: --png"},
        {{"--out="}, "a value is missing after --out="},
        {{"--still=3"}, "--still needs a time and a file name"},
        {{"--outfile=x.mp4"}, "unknown argument: --outfile=x.mp4"},
        // Only the exact spellings ask for the help; an unknown argument before one is
        // still refused.
        {{"-help"}, "unknown argument: -help"},
        {{"--version=2"}, "unknown argument: --version=2"},
        {{"--help=1"}, "unknown argument: --help=1"},
        {{"-v"}, "unknown argument: -v"},
        {{"--frobnicate", "--help"}, "unknown argument: --frobnicate"},
    };
    for (auto& c : cases) {
        parsed p = parse(c.args);
        EXPECT_FALSE(p.ok) << c.says;
        EXPECT_EQ(p.err.rfind("ruce-capture: ", 0), 0u) << p.err;
        EXPECT_NE(p.err.find(c.says), std::string::npos) << p.err;
        ASSERT_FALSE(p.err.empty());
        EXPECT_EQ(p.err.find('\n'), p.err.size() - 1) << p.err;
    }
}

TEST(CaptureArgs, HelpAndVersionWinOverWhatFollowsThemButNotOverAValue)
{
    struct {
        std::vector<const char*> args;
        capture_kind kind;
    } cases[] = {
        {{"--help"}, CAPTURE_HELP},
        {{"-h"}, CAPTURE_HELP},
        {{"--version"}, CAPTURE_VERSION},
        {{"--out", "x.mp4", "--help"}, CAPTURE_HELP},
        {{"--version", "--help"}, CAPTURE_VERSION},
        // What follows is not read, so it cannot be wrong.
        {{"-h", "--frobnicate"}, CAPTURE_HELP},
        {{"--help", "--out", "x.avi"}, CAPTURE_HELP},
        // A value that looks like the option is the value: a directory named "-h".
        {{"--png", "-h"}, CAPTURE_PNG},
    };
    for (auto& c : cases) {
        parsed p = parse(c.args);
        ASSERT_TRUE(p.ok) << c.args[0] << ": " << p.err;
        EXPECT_EQ(p.request.kind, c.kind) << c.args[0] << " " << c.args.size();
        EXPECT_EQ(p.err, "");
    }
    EXPECT_STREQ(parse({"--png", "-h"}).request.path, "-h");
}

static std::string help_text()
{
    FILE* f = tmpfile();
    print_capture_help(f);
    std::string text;
    rewind(f);
    int c;
    while ((c = fgetc(f)) != EOF)
        text += (char)c;
    fclose(f);
    return text;
}

// The help's line that starts with the option, and the lines that continue it.
static std::string help_entry(const std::string& help, const std::string& option)
{
    size_t at = help.find("\n  " + option);
    if (at == std::string::npos)
        at = help.find(", " + option);
    if (at == std::string::npos)
        return "";
    size_t end = help.find('\n', at + 1);
    while (end != std::string::npos && help.compare(end + 1, 6, "      ") == 0)
        end = help.find('\n', end + 1);
    return help.substr(at, end - at);
}

TEST(CaptureArgs, TheHelpNamesEveryOptionWithItsDefault)
{
    std::string help = help_text();
    // Its first line is the usage that a run with nothing to capture is refused with.
    std::string usage = help.substr(0, help.find('\n'));
    EXPECT_EQ(usage.rfind("usage: ruce-capture ", 0), 0u) << usage;
    EXPECT_NE(parse({}).err.find(usage), std::string::npos);

    struct {
        const char* option;
        const char* says;  // its default, or what it makes
    } entries[] = {
        {"--out FILE.mp4", "AAC-LC"},      {"--out FILE.mkv", "lossless"},
        {"--out FILE.flac", "MB a pass"},  {"--out FILE.opus", "MB a pass"},
        {"--out FILE.wav", "\"valdrinek - ruce\""}, {"--no-overlay", "none found is an error"},
        {"--png DIR", "audio.wav"},        {"--still T FILE.png", "at or before T"},
        {"--from S", "(default 0)"},       {"--to E", "(default N x 77"},
        {"--passes N", "(default 1)"},     {"-h", "--help"},
        {"--size 2160", "(default 1080)"}, {"--fps 60", "(default one per audio block"},
        {"--version", "version"},
    };
    for (auto& e : entries) {
        std::string entry = help_entry(help, e.option);
        ASSERT_NE(entry, "") << e.option << " is missing from:\n" << help;
        EXPECT_NE(entry.find(e.says), std::string::npos) << entry;
    }
    EXPECT_NE(help.find("130"), std::string::npos) << "the interrupted run's status";
    EXPECT_NE(help.find("143"), std::string::npos);
}

TEST(CaptureArgs, TheVersionIsTheProgramsNameAndADottedNumber)
{
    std::string v = capture_version();
    ASSERT_EQ(v.rfind("ruce-capture ", 0), 0u) << v;
    std::string number = v.substr(strlen("ruce-capture "));
    int major = -1, minor = -1, patch = -1, used = 0;
    EXPECT_EQ(sscanf(number.c_str(), "%d.%d.%d%n", &major, &minor, &patch, &used), 3) << v;
    EXPECT_EQ((size_t)used, number.size()) << v;
}

TEST(CaptureClock, FrameTimesAreWholeBlocksReadAsTheLiveClockReadsThem)
{
    for (long n : {0L, 1L, 43L, 215L, 3316L, 3317L, 6633L}) {
        double seconds = n * FRAME_S;
        EXPECT_DOUBLE_EQ(frame_seconds(n), seconds);
        // The instant as clock_gettime would report it, through the demo's own conversion.
        timespec start = {0, 0};
        timespec now = {(time_t)floor(seconds), (long)((seconds - floor(seconds)) * 1e9)};
        EXPECT_EQ(frame_elapsed(n), elapsed_seconds(start, now)) << n;
        EXPECT_NEAR(frame_elapsed(n), seconds, 1e-5 * (1.0 + seconds)) << n;
    }
}

TEST(CaptureClock, TheWrapFallsBetweenTheLastFrameOfAPassAndTheFirstOfTheNext)
{
    // Frame 3316 is the first pass's last (t = 76.99 s); 3317 begins the second
    // inside the music's restart span, and is the pass's block count: the frame
    // that shows the second pass first is the one whose block starts its song.
    demo_time last = wrap_demo_time(frame_elapsed(PASS_BLOCKS - 1));
    demo_time first = wrap_demo_time(frame_elapsed(PASS_BLOCKS));
    EXPECT_EQ(last.pass, 0);
    EXPECT_EQ(first.pass, 1);
    EXPECT_LT(first.t, RESTART_WINDOW);
    EXPECT_EQ(frame_at_or_after(PASS_LENGTH), PASS_BLOCKS);
}

// The sound of frames [first, end) of a constant signal at `level`, as the capture's
// sink writes it; the blocks before `first` that the sink has not yet taken are
// played unheard, as a capture plays them.
static std::vector<short> sink_sound(long first, long end, short level)
{
    FILE* f = tmpfile();
    pcm_capture_to(f, first * AUDIO_BLOCK_FRAMES, end * AUDIO_BLOCK_FRAMES);
    std::vector<short> block(AUDIO_BLOCK_FRAMES * PCM_CHANNELS, level);
    for (long n = pcm_capture_blocks(); n < end; n++)
        pcm_out_write(block.data());
    std::vector<short> out((end - first) * AUDIO_BLOCK_FRAMES * PCM_CHANNELS);
    rewind(f);
    EXPECT_EQ(fread(out.data(), sizeof(short), out.size(), f), out.size());
    fclose(f);
    return out;
}

TEST(CaptureSound, TheLastPassEndsOnSilenceWithoutAStepAndEarlierPassesKeepTheirSeam)
{
    // A two-pass capture: from 75.5 s over the seam into the second pass, untouched;
    // then the second pass's end, its last, from 152.5 s.
    const short level = 20000;
    const long ten_ms = AUDIO_RATE / 100;
    capture_request r{};
    r.passes = 2;
    long fade_first, fade_silent;
    last_pass_fade(r, &fade_first, &fade_silent);
    pcm_capture_fade_out(fade_first, fade_silent);
    for (short s : sink_sound(3250, 3320, level))
        ASSERT_EQ(s, level);
    const long first = 6567, end = 6633;
    std::vector<short> last = sink_sound(first, end, level);
    pcm_out_close();
    long pass_end = lround(2 * PASS_LENGTH * AUDIO_RATE) - first * AUDIO_BLOCK_FRAMES;
    long fade_from = lround((2 * PASS_LENGTH - LAST_PASS_SILENT_SECONDS - LAST_PASS_FADE_SECONDS) *
                            AUDIO_RATE) - first * AUDIO_BLOCK_FRAMES;
    ASSERT_GT(fade_from, 0);
    ASSERT_LE(pass_end, (long)last.size() / 2);
    for (long i = 0; i < 2 * fade_from; i++)
        ASSERT_EQ(last[i], level) << "frame " << i / 2 << " before the fade";
    for (long i = 2 * (pass_end - ten_ms); i < 2 * pass_end; i++)
        ASSERT_LE(abs(last[i]), 328) << "frame " << i / 2 << ": louder than -40 dBFS";
    // No step: a constant falls by at most two units a sample, and never rises.
    for (size_t i = 2; i < last.size(); i++) {
        ASSERT_LE(last[i], last[i - 2]) << i / 2;
        ASSERT_LE(last[i - 2] - last[i], 2) << i / 2;
    }
}

TEST(CaptureClock, AFrameTimeItselfStartsAtThatFrame)
{
    // At either rate: a frame's own time is that frame by both rules; just after it,
    // the next frame at or after and this one on screen; just before, this one at or
    // after and the one before on screen.
    for (long fs : {(long)AUDIO_BLOCK_FRAMES, SITE_FRAME_SAMPLES}) {
        for (long n = 0; n < 7000; n += 7) {
            double s = (double)n * fs / AUDIO_RATE;
            EXPECT_EQ(written_frame_at_or_after(s, fs), n) << fs;
            EXPECT_EQ(written_frame_at_or_before(s, fs), n) << fs;
            EXPECT_EQ(written_frame_at_or_after(nextafter(s, 1e9), fs), n + 1) << fs;
            EXPECT_EQ(written_frame_at_or_before(nextafter(s, 1e9), fs), n) << fs;
            if (n > 0) {
                EXPECT_EQ(written_frame_at_or_after(nextafter(s, 0.0), fs), n) << fs;
                EXPECT_EQ(written_frame_at_or_before(nextafter(s, 0.0), fs), n - 1) << fs;
            }
        }
    }
}

TEST(CaptureClock, TheStillsLineGivesItsFramesTimeOnScreenRoundedInwards)
{
    struct {
        std::vector<const char*> args;
        const char* line;
    } cases[] = {
        // A browser at 54 s shows frame 2325, from 53.9863945... s to 54.0096145... s.
        {{"--still", "54", "s.png"},
         "ruce-capture: s.png: frame 2325, on screen from 53.986395 s until 54.009614 s\n"},
        {{"--still", "0", "a b.png"}, "ruce-capture: a b.png: frame 0, on screen from 0.000000 s until 0.023219 s\n"},
        // 60 fps frames start on whole sixtieths: 1 s is frame 60's start exactly.
        {{"--still", "1", "s.png", "--fps", "60"},
         "ruce-capture: s.png: frame 60, on screen from 1.000000 s until 1.016666 s\n"},
    };
    for (auto& c : cases) {
        parsed p = parse(c.args);
        ASSERT_TRUE(p.ok) << p.err;
        FILE* f = tmpfile();
        print_still_line(f, p.request);
        rewind(f);
        char line[256] = {0};
        ASSERT_NE(fgets(line, sizeof line, f), nullptr);
        fclose(f);
        EXPECT_STREQ(line, c.line);
    }
}

TEST(CaptureClock, ASixtyFpsFrameShowsTheDemoFrameOnScreenWhenItBegins)
{
    const long SITE = SITE_FRAME_SAMPLES;
    // Demo frame n is on screen from n x 1024 to (n + 1) x 1024 samples; written
    // frame k begins at k x 735.
    struct {
        long k, shown;
    } cases[] = {
        {0, 0}, {1, 0}, {2, 1}, {3, 2}, {59, 42}, {60, 43}, {1024, 735}, {4619, 3315},
        {4620, 3316}, {9240, 6632},
    };
    for (auto& c : cases)
        EXPECT_EQ(demo_frame_shown(c.k, SITE), c.shown) << c.k;
    // Over three passes every demo frame is shown once or twice, in order, each
    // exactly while its time holds the written frame's start.
    long last = -1;
    int times = 0;
    for (long k = 0; k < 3 * 4620; k++) {
        long n = demo_frame_shown(k, SITE);
        ASSERT_LE(n * 1024, k * 735) << k;
        ASSERT_LT(k * 735, (n + 1) * 1024) << k;
        if (n == last) {
            times++;
            ASSERT_LE(times, 2) << k;
        } else {
            ASSERT_EQ(n, last + 1) << k;
            last = n;
            times = 1;
        }
    }
    // At the block rate written frames are the demo's frames.
    for (long k : {0L, 1L, 3316L, 6633L})
        EXPECT_EQ(demo_frame_shown(k, AUDIO_BLOCK_FRAMES), k);
}

TEST(CaptureClock, ARequestPlaysTheDemoFramesItsSoundReaches)
{
    struct {
        long end, frame_samples, played;
    } cases[] = {
        {3317, AUDIO_BLOCK_FRAMES, 3317},
        {1, AUDIO_BLOCK_FRAMES, 1},
        // A pass at 60 fps: 4620 x 735 samples end inside demo frame 3316.
        {4620, SITE_FRAME_SAMPLES, 3317},
        // 30 frames are 22050 samples: 21 whole blocks and part of a 22nd.
        {30, SITE_FRAME_SAMPLES, 22},
        // 1024 frames are 735 whole blocks.
        {1024, SITE_FRAME_SAMPLES, 735},
    };
    for (auto& c : cases) {
        capture_request r{CAPTURE_VIDEO, "x.mp4", 0, c.end, 1, c.frame_samples, 1, true};
        EXPECT_EQ(demo_frames_played(r), c.played) << c.end << " x " << c.frame_samples;
    }
}

// ----- files ------------------------------------------------------------------------

static std::vector<unsigned char> slurp(const char* path)
{
    std::vector<unsigned char> bytes;
    FILE* f = fopen(path, "rb");
    if (!f)
        return bytes;
    int c;
    while ((c = fgetc(f)) != EOF)
        bytes.push_back((unsigned char)c);
    fclose(f);
    return bytes;
}

static unsigned long be32(const unsigned char* p)
{
    return (unsigned long)p[0] << 24 | (unsigned long)p[1] << 16 | (unsigned long)p[2] << 8 | p[3];
}

class CaptureFiles : public testing::Test {
protected:
    char dir[64];
    void SetUp() override
    {
        snprintf(dir, sizeof dir, "/tmp/ruce-capture-test-XXXXXX");
        ASSERT_NE(mkdtemp(dir), nullptr);
    }
    void TearDown() override
    {
        partial_remove_all();
        std::string cmd = std::string("rm -rf ") + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string in_dir(const char* name) { return std::string(dir) + "/" + name; }
};

// Reads back every chunk, checking each CRC, and inflates the picture data.
static std::vector<unsigned char> decode_png(const std::vector<unsigned char>& png, int* w, int* h)
{
    static const unsigned char SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_EQ(memcmp(png.data(), SIGNATURE, 8), 0);
    std::vector<unsigned char> idat;
    std::string order;
    for (size_t at = 8; at + 12 <= png.size();) {
        unsigned long length = be32(&png[at]);
        std::string type((const char*)&png[at + 4], 4);
        unsigned long crc = crc32(0L, &png[at + 4], (uInt)(4 + length));
        EXPECT_EQ(crc, be32(&png[at + 8 + length])) << type;
        if (type == "IHDR") {
            *w = (int)be32(&png[at + 8]);
            *h = (int)be32(&png[at + 12]);
            EXPECT_EQ(png[at + 16], 8);
            EXPECT_EQ(png[at + 17], 2);
        }
        if (type == "IDAT")
            idat.insert(idat.end(), &png[at + 8], &png[at + 8 + length]);
        if (order.empty() || order.substr(order.size() - 4) != type)
            order += type;
        at += 12 + length;
    }
    EXPECT_EQ(order, "IHDRIDATIEND");
    std::vector<unsigned char> raw((size_t)*h * (1 + *w * 3));
    uLongf raw_len = raw.size();
    EXPECT_EQ(uncompress(raw.data(), &raw_len, idat.data(), idat.size()), Z_OK);
    EXPECT_EQ(raw_len, raw.size());
    std::vector<unsigned char> rgb;
    for (int y = 0; y < *h; y++) {
        EXPECT_EQ(raw[y * (1 + *w * 3)], 0) << "filter of row " << y;
        rgb.insert(rgb.end(), raw.begin() + y * (1 + *w * 3) + 1, raw.begin() + (y + 1) * (1 + *w * 3));
    }
    return rgb;
}

TEST_F(CaptureFiles, APngReadsBackAsThePixelsItWasGivenTopRowFirst)
{
    // Full-size noise: it fills many IDAT chunks and compresses badly.
    const int w = PICTURE_WIDTH, h = PICTURE_HEIGHT;
    std::vector<unsigned char> rgb((size_t)w * h * 3);
    unsigned state = 12345;
    for (auto& b : rgb) {
        state = state * 1103515245u + 12345u;
        b = (unsigned char)(state >> 16);
    }
    std::string path = in_dir("noise.png");
    int slot = partial_create(path.c_str());
    ASSERT_GE(slot, 0);
    ASSERT_TRUE(write_png(partial_file(slot), rgb.data(), w, h));
    ASSERT_TRUE(partial_commit(slot));
    int rw = 0, rh = 0;
    std::vector<unsigned char> back = decode_png(slurp(path.c_str()), &rw, &rh);
    EXPECT_EQ(rw, w);
    EXPECT_EQ(rh, h);
    EXPECT_TRUE(back == rgb);
}

TEST_F(CaptureFiles, APartialHasItsOwnNameUntilCommittedAndIsRemovedOtherwise)
{
    std::string done = in_dir("done.png"), dropped = in_dir("dropped.wav");
    int a = partial_create(done.c_str());
    int b = partial_create(dropped.c_str());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(std::string(partial_path(b)), dropped + ".partial");
    EXPECT_EQ(access((done + ".partial").c_str(), F_OK), 0);
    EXPECT_NE(access(done.c_str(), F_OK), 0);
    ASSERT_TRUE(partial_commit(a));
    partial_remove_all();
    EXPECT_EQ(access(done.c_str(), F_OK), 0);
    EXPECT_NE(access((done + ".partial").c_str(), F_OK), 0);
    EXPECT_NE(access(dropped.c_str(), F_OK), 0);
    EXPECT_NE(access((dropped + ".partial").c_str(), F_OK), 0);
}

TEST_F(CaptureFiles, APartialInAMissingDirectoryFailsWithItsReason)
{
    std::string path = in_dir("no/such/dir/x.png");
    EXPECT_EQ(partial_create(path.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(CaptureFiles, AnEnlargedPictureIsEveryPixelAsABlockOfItsOwnColour)
{
    // Three by two distinct pixels.
    const int w = 3, h = 2;
    unsigned char rgb[w * h * 3];
    for (int i = 0; i < w * h * 3; i++)
        rgb[i] = (unsigned char)(i * 7 + 1);
    for (int scale : {1, 2, 3}) {
        std::vector<unsigned char> out((size_t)w * h * scale * scale * 3, 0);
        enlarge_rgb(rgb, w, h, scale, out.data());
        for (int y = 0; y < h * scale; y++)
            for (int x = 0; x < w * scale; x++)
                for (int c = 0; c < 3; c++)
                    ASSERT_EQ(out[((size_t)y * w * scale + x) * 3 + c], rgb[((y / scale) * w + x / scale) * 3 + c])
                        << scale << ": " << x << "," << y;
    }
}

TEST_F(CaptureFiles, MakingADirectoryMakesEveryMissingFolderAboveIt)
{
    std::string file = in_dir("a_file");
    fclose(fopen(file.c_str(), "w"));
    struct {
        std::string path;
        bool ok;
        int error;
    } cases[] = {
        {in_dir("a/b/c"), true, 0},
        {in_dir("a/b/c"), true, 0},  // already there
        {in_dir("d/e/"), true, 0},
        {in_dir("f//g"), true, 0},
        {in_dir("a_file"), false, ENOTDIR},
        {in_dir("a_file/h"), false, ENOTDIR},
    };
    for (auto& c : cases) {
        errno = 0;
        EXPECT_EQ(make_directories(c.path.c_str()), c.ok) << c.path;
        struct stat st;
        if (c.ok) {
            EXPECT_TRUE(stat(c.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << c.path;
        } else {
            EXPECT_EQ(errno, c.error) << c.path;
        }
    }
}

TEST_F(CaptureFiles, AWavHeaderCountsTheSamplesWrittenAfterIt)
{
    // Untagged, as --png writes it: the 44-byte header and the samples alone. Tagged,
    // as --out FILE.wav writes it: a LIST INFO chunk after them, each text ended by a
    // NUL and padded to an even length, counted in the RIFF size.
    struct {
        const char* title;
        const char* comment;
        std::vector<std::string> info;  // the chunks' ids and texts, in order
    } cases[] = {
        {nullptr, nullptr, {}},
        {"valdrinek - ruce", "ruce-capture 1.0.0", {"INAM", "valdrinek - ruce", "ICMT", "ruce-capture 1.0.0"}},
        {"odd", "even", {"INAM", "odd", "ICMT", "even"}},
    };
    for (auto& c : cases) {
        std::string path = in_dir("a.wav");
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_TRUE(wav_begin(f, 44100));
        const short samples[6] = {1, -1, 32767, -32768, 256, 0};
        fwrite(samples, sizeof samples[0], 6, f);
        ASSERT_TRUE(wav_finish(f, c.title, c.comment));
        fclose(f);
        std::vector<unsigned char> w = slurp(path.c_str());
        auto le32 = [&](size_t at) { return w[at] | w[at + 1] << 8 | w[at + 2] << 16 | w[at + 3] << 24; };
        auto le16 = [&](size_t at) { return w[at] | w[at + 1] << 8; };
        ASSERT_GE(w.size(), 44u + 12u);
        EXPECT_EQ(std::string((const char*)&w[0], 4), "RIFF");
        EXPECT_EQ(le32(4), (int)w.size() - 8);
        EXPECT_EQ(std::string((const char*)&w[8], 8), "WAVEfmt ");
        EXPECT_EQ(le16(20), 1);            // integer PCM
        EXPECT_EQ(le16(22), 2);            // stereo
        EXPECT_EQ(le32(24), 44100);
        EXPECT_EQ(le32(28), 44100 * 4);    // bytes per second
        EXPECT_EQ(le16(32), 4);            // bytes per frame
        EXPECT_EQ(le16(34), 16);
        EXPECT_EQ(std::string((const char*)&w[36], 4), "data");
        EXPECT_EQ(le32(40), 12);
        EXPECT_EQ(memcmp(&w[44], samples, 12), 0);
        std::vector<std::string> info;
        size_t at = 56;
        if (c.title) {
            ASSERT_EQ(std::string((const char*)&w[at], 4), "LIST");
            EXPECT_EQ((size_t)le32(at + 4), w.size() - at - 8);
            EXPECT_EQ(std::string((const char*)&w[at + 8], 4), "INFO");
            for (at += 12; at + 8 <= w.size();) {
                size_t length = (size_t)le32(at + 4);
                info.push_back(std::string((const char*)&w[at], 4));
                ASSERT_LE(at + 8 + length, w.size());
                EXPECT_EQ(w[at + 8 + length - 1], 0) << info.back();
                info.push_back(std::string((const char*)&w[at + 8], length - 1));
                at += 8 + length + (length & 1);
            }
        }
        EXPECT_EQ(at, w.size());
        EXPECT_EQ(info, c.info);
    }
}

// ----- the estimate of the time left ------------------------------------------------

TEST(CaptureEstimate, EachFrameIsOfTheKindOfTheSceneOnScreen)
{
    const int GAP = GAP_CLASS, ASSEMBLED = ASSEMBLED_TITLE_CLASS;
    struct {
        double seconds;
        int kind;
    } cases[] = {
        {0.0, 0},   {5.97, 0}, {6.0, 1},  {13.97, 1}, {14.5, GAP}, {15.0, 2}, {24.97, 2},
        {25.5, GAP}, {26.0, 3}, {40.0, 5}, {50.5, GAP}, {57.9, 7},  {58.0, 8}, {61.97, 8},
        {62.0, ASSEMBLED}, {76.99, ASSEMBLED},
        // The second pass begins with the title again.
        {77.01, 0}, {84.0, 1},
    };
    for (auto& c : cases) {
        long n = frame_at_or_after(c.seconds);
        EXPECT_EQ(frame_cost_class(n, false), c.kind) << c.seconds;
        EXPECT_EQ(frame_cost_class(n, true), c.kind + SHOWN_CLASSES) << c.seconds;
    }
    // The heavy scenes weigh several light frames, drawn and unseen alike.
    EXPECT_GT(frame_cost_weight(1), 3 * frame_cost_weight(0));
    EXPECT_GT(frame_cost_weight(2), 1.5 * frame_cost_weight(0));
    EXPECT_GT(frame_cost_weight(1 + SHOWN_CLASSES), 50 * frame_cost_weight(SHOWN_CLASSES));
}

// Plays `played` frames drawn from first_shown with the given cost per frame and
// returns the largest relative error of the estimate against the true time left,
// over the frames from `judged_from` on.
template <typename Cost>
static double worst_estimate(long first_shown, long played, long judged_from, Cost cost)
{
    std::vector<double> each((size_t)played);
    for (long n = 0; n < played; n++)
        each[(size_t)n] = cost(frame_cost_class(n, n < first_shown));
    std::vector<double> left((size_t)played + 1, 0.0);
    for (long n = played - 1; n >= 0; n--)
        left[(size_t)n] = left[(size_t)n + 1] + each[(size_t)n];
    estimate_start(first_shown, played, false);
    double worst = 0.0;
    for (long n = 0; n < played - 1; n++) {
        estimate_frame(n, n == 0 ? -1.0 : each[(size_t)n]);
        if (n + 1 >= judged_from)
            worst = fmax(worst, fabs(estimate_seconds_left() - left[(size_t)n + 1]) / left[(size_t)n + 1]);
    }
    return worst;
}

TEST(CaptureEstimate, FramesCostingWhatTheirWeightsSayAreEstimatedExactly)
{
    // A fixed cost per written frame (an encoder's) and the drawing's, by weight:
    // once a light and a heavy kind are timed (10 % into a pass: the title and the
    // pillar field's first 1.7 s), every remaining frame is priced right.
    const long PASS = PASS_BLOCKS, TENTH = PASS / 10;
    for (double fixed : {0.0, 0.005, 0.03}) {
        auto cost = [&](int c) { return (c < SHOWN_CLASSES ? fixed : 0.0) + 0.015 * frame_cost_weight(c); };
        EXPECT_LT(worst_estimate(0, PASS, TENTH, cost), 1e-9) << fixed;
        // A range from 5 s plays its first 216 frames unseen, then the title and the
        // pillar field from 6 s, frame 259.
        EXPECT_LT(worst_estimate(216, PASS, 259 + 10, cost), 1e-9) << fixed;
    }
}

TEST(CaptureEstimate, AKindsOwnCostTakesOverOnceTimed)
{
    // Costs that the weights get wrong by half: from the second pass on, when every
    // kind has been timed a hundred frames or more, the estimate is within a few per
    // cent of the truth (the weights alone would be 67 % off).
    const long PASS = PASS_BLOCKS;
    auto cost = [](int c) { return 0.01 * frame_cost_weight(c) * (c % 2 ? 1.5 : 0.7); };
    EXPECT_LT(worst_estimate(0, 2 * PASS, PASS, cost), 0.08);
    // With the costs a PNG pass measured, the estimate holds within 25 % from 10 %
    // into the pass on (the title timed, and the pillar field's first 1.7 s); a rate
    // averaged over the frames done is up to 180 % off there.
    auto measured = [](int c) { return c == 1 ? 0.078 : c == 2 ? 0.030 : 0.016; };
    EXPECT_LT(worst_estimate(0, PASS, PASS / 10, measured), 0.25);
}

TEST(CaptureEstimate, AVideoCountsItsMuxingAfterTheLastFrame)
{
    // Drawing at 15 ms a weight: the sound of a pass's 3317 frames is muxed in 110 units.
    const long PASS = PASS_BLOCKS;
    for (bool muxed : {false, true}) {
        estimate_start(0, PASS, muxed);
        for (long n = 0; n < PASS; n++)
            estimate_frame(n, 0.015 * frame_cost_weight(frame_cost_class(n, false)));
        EXPECT_NEAR(estimate_seconds_left(), muxed ? PASS * 0.033 * 0.015 : 0.0, 1e-9) << muxed;
    }
}

TEST(CaptureEstimate, TheTimeLeftReadsZeroOnlyWhenNothingIsLeft)
{
    const double NOT_A_NUMBER = nan("");
    struct {
        double seconds;
        bool work_remains;
        const char* text;
    } cases[] = {
        // An estimate under half a second once read "0:00" with frames to come.
        {0.3, true, "0:01"},    {0.3, false, "0:01"},  {0.0, true, "0:01"},
        {-2.0, true, "0:01"},   {NOT_A_NUMBER, true, "0:01"},
        {0.0, false, "0:00"},   {-2.0, false, "0:00"}, {NOT_A_NUMBER, false, "0:00"},
        // Up to the next second, across the minutes.
        {1.0, true, "0:01"},    {1.01, true, "0:02"},  {59.2, true, "1:00"},
        {60.0, true, "1:00"},   {60.5, true, "1:01"},  {119.01, false, "2:00"},
        {3599.4, true, "60:00"}, {7261.0, true, "121:01"},
    };
    for (auto& c : cases) {
        char text[MAX_TIME_TEXT];
        time_left_text(text, c.seconds, c.work_remains);
        EXPECT_STREQ(text, c.text) << c.seconds << " s, work remains " << c.work_remains;
    }
}

// ----- where the overlay's shaders are looked for ------------------------------------

TEST_F(CaptureFiles, TheShadersAreLookedForHereThenBesideTheProgramThenInTheInstallsAppFolder)
{
    shader_places places = shader_places_for("/opt/x/bin/ruce-capture");
    ASSERT_EQ(places.count, 3);
    EXPECT_STREQ(places.prefix[0], "");
    EXPECT_STREQ(places.prefix[1], "/opt/x/bin/");
    EXPECT_STREQ(places.prefix[2], "/opt/x/bin/" RUCE_APP_FROM_BIN "/");
    // A name with no folder (never /proc/self/exe's) leaves the working directory alone.
    EXPECT_EQ(shader_places_for("ruce-capture").count, 1);

    // Both files must be regular files under the one prefix.
    struct {
        const char* vertex;    // "file", "dir" or nullptr (missing)
        const char* fragment;
        bool found;
    } cases[] = {
        {"file", "file", true}, {"file", nullptr, false}, {nullptr, "file", false},
        {"dir", "file", false}, {"file", "dir", false},
    };
    int k = 0;
    for (auto& c : cases) {
        std::string prefix = in_dir(std::to_string(k++).c_str()) + "/";
        ASSERT_EQ(mkdir(prefix.c_str(), 0755), 0);
        const char* names[2] = {"fullscreen.vert", "scanlines.frag"};
        const char* kinds[2] = {c.vertex, c.fragment};
        for (int i = 0; i < 2; i++) {
            std::string path = prefix + names[i];
            if (kinds[i] && strcmp(kinds[i], "dir") == 0)
                ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
            else if (kinds[i])
                fclose(fopen(path.c_str(), "w"));
        }
        EXPECT_EQ(shaders_under(prefix.c_str()), c.found) << k;
    }
}
