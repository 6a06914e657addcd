// The conductor alone, on a scripted clock and a scripted device: the frame's time and
// pass, the music rule at each pass, and every transition of the audio step's states.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "conductor.h"

static const long long NS = 1000000000LL;
static const long BLOCK = AUDIO_BLOCK_FRAMES;
static const long QUEUE = 12 * BLOCK;

static timespec at_ns(long long ns)
{
    return timespec{(time_t)(ns / NS), (long)(ns % NS)};
}

TEST(clock, elapsed_time_sums_the_two_differences_in_single_precision)
{
    struct elapsed_case {
        timespec start, now;
        float expected;
    };
    const elapsed_case cases[] = {
        {{100, 0}, {100, 0}, 0.0f},
        {{100, 0}, {100, 16000000}, (float)16000000 / 1e9f},
        // A borrow across the second: the nanosecond difference is negative.
        {{10, 900000000}, {12, 100000000}, (float)-800000000 / 1e9f + 2.0f},
        {{5, 0}, {82, 0}, 77.0f},
        // After a day the float's resolution is 1/128 s.
        {{0, 0}, {86400, 500000000}, 86400.5f},
        {{0, 0}, {86400, 3000000}, 86400.0f},
    };
    for (const elapsed_case& c : cases)
        EXPECT_EQ(elapsed_seconds(c.start, c.now), c.expected) << c.now.tv_sec << "." << c.now.tv_nsec;
}

TEST(clock, wraps_at_77_seconds)
{
    struct wrap_case {
        float elapsed, t;
        long pass;
    };
    const wrap_case cases[] = {
        {0.0f, 0.0f, 0},
        {76.5f, 76.5f, 0},
        {77.0f, 77.0f, 0},  // exactly 77 still ends the first pass
        {77.5f, 0.5f, 1},
        {153.75f, 76.75f, 1},
        {154.0f, 0.0f, 2},
        {231.25f, 0.25f, 3},
        {nextafterf(154.0f, 0.0f), fmodf(nextafterf(154.0f, 0.0f), 77.0f), 1},
        {nextafterf(77.0f, 100.0f), fmodf(nextafterf(77.0f, 100.0f), 77.0f), 1},
    };
    for (const wrap_case& c : cases) {
        demo_time d = wrap_demo_time(c.elapsed);
        EXPECT_EQ(d.t, c.t) << c.elapsed;
        EXPECT_EQ(d.pass, c.pass) << c.elapsed;
    }
    // The pass always agrees with t, also just below a multiple of 77 where
    // elapsed / 77 rounds up to the next whole number.
    for (float e = 77.0f; e < 20000.0f; e = nextafterf(e * 1.0001f, 1e9f)) {
        for (float x : {e, nextafterf(77.0f * roundf(e / 77.0f), 0.0f)}) {
            demo_time d = wrap_demo_time(x);
            if (x > 77.0f) {
                ASSERT_EQ(d.t + 77.0f * (float)d.pass, x) << x;
            }
        }
    }
}

// The frame loop's part, as demo.cpp plays it: the flag, and the rewinds it asks for.
static struct {
    bool playing;
    int restarts;
} loop;

static void reset_all()
{
    conductor_reset();
    loop.playing = true;
    loop.restarts = 0;
}

static conductor_frame frame_at(float elapsed)
{
    conductor_frame f = conductor_begin_frame(elapsed, loop.playing);
    if (f.stop_song)
        loop.playing = false;
    if (f.restart_song) {
        loop.playing = true;
        loop.restarts++;
        conductor_song_rewound();
    }
    return f;
}

// The song's blocks as the audio step renders them, each one written.
static void render_blocks(long blocks)
{
    for (long i = 0; i < blocks; i++)
        conductor_wrote(CONDUCTOR_WRITTEN, true, 0.0f, false, timespec{0, 0});
}

TEST(pass, music_stops_at_each_pass_and_restarts_only_near_its_start)
{
    reset_all();
    struct frame_case {
        float elapsed;
        float t;
        long pass;
        bool playing_after;
        int restarts_after;
    };
    const frame_case frames[] = {
        {0.016f, 0.016f, 0, true, 0},
        {76.99f, 76.99f, 0, true, 0},
        {77.0f, 77.0f, 0, true, 0},                     // still the first pass
        {77.02f, fmodf(77.02f, 77.0f), 1, true, 1},     // first frame of pass 2: stop, then restart
        {77.04f, fmodf(77.04f, 77.0f), 1, true, 1},     // later frames of the pass leave it alone
        {120.0f, 43.0f, 1, true, 1},
        {154.0f, 0.0f, 2, true, 2},                     // exactly on the multiple: a new pass at t = 0
        {231.06f, fmodf(231.06f, 77.0f), 3, false, 2},  // came too late: the pass stays silent
        {231.08f, fmodf(231.08f, 77.0f), 3, false, 2},
        {300.0f, fmodf(300.0f, 77.0f), 3, false, 2},
        {308.01f, fmodf(308.01f, 77.0f), 4, true, 3},   // and the next pass starts it again
    };
    for (const frame_case& f : frames) {
        conductor_frame got = frame_at(f.elapsed);
        EXPECT_EQ(got.t, f.t) << f.elapsed;
        EXPECT_EQ(got.pass, f.pass) << f.elapsed;
        EXPECT_EQ(loop.playing, f.playing_after) << f.elapsed;
        EXPECT_EQ(loop.restarts, f.restarts_after) << f.elapsed;
    }
}

// Where the device queues blocks ahead, the song that has played a whole pass of
// sound (3317 blocks) starts the next one on its next block, in the pass's last
// moments: that block is the one heard as the next pass begins. Only there, only on
// that block and only while it plays; the pass's first frame then leaves it alone.
TEST(pass, a_song_that_keeps_up_starts_the_next_pass_on_the_block_heard_as_it_begins)
{
    struct early_case {
        const char* what;
        float elapsed;
        long blocks_played;
        bool playing_before;
        int restarts_after;
    };
    // The block counts are written out on purpose rather than taken from PASS_BLOCKS:
    // this is the check that it is 3317.
    const early_case cases[] = {
        {"one block sooner", 76.93f, 3316, true, 0},
        {"a song far ahead of the pictures", 70.0f, 3317, true, 0},
        {"a song ahead by a block", 76.95f, 3318, true, 0},
        {"a song that has stopped", 76.95f, 3317, false, 0},
        {"the block heard as the pass begins", 76.95f, 3317, true, 1},
    };
    for (const early_case& c : cases) {
        reset_all();
        loop.playing = c.playing_before;
        render_blocks(c.blocks_played);
        EXPECT_EQ(frame_at(c.elapsed).t, fmodf(c.elapsed, 77.0f)) << c.what;
        EXPECT_EQ(loop.restarts, c.restarts_after) << c.what;
    }
    // Once started, the same pass does not start it again, and the next pass's last
    // moments do.
    reset_all();
    render_blocks(3317);
    frame_at(76.95f);
    render_blocks(3317);
    frame_at(76.97f);
    EXPECT_EQ(loop.restarts, 1) << "the same pass once more";
    frame_at(77.01f);
    EXPECT_EQ(loop.restarts, 1) << "the pass's first frame leaves the song that leads";
    frame_at(153.95f);
    EXPECT_EQ(loop.restarts, 2) << "the next pass";
}

// Each pass counts its demo time from the moment the device says the song's first
// block of that pass is heard; until then its pictures hold at t = 0, and the music
// rule neither stops nor restarts anything again.
TEST(pass, each_pass_counts_from_when_its_first_block_is_heard)
{
    reset_all();
    conductor_start_clock(at_ns(100 * NS));
    EXPECT_EQ(conductor_elapsed(at_ns(100 * NS + 500000000)), 0.5f);
    conductor_song_rewound();
    EXPECT_EQ(conductor_current_state(), CONDUCTOR_STARTING);

    // The first frame writes the first block, heard 45 ms later.
    conductor_wrote(CONDUCTOR_WRITTEN, true, 0.0f, true, at_ns(100 * NS + 45000000));
    EXPECT_EQ(conductor_current_state(), CONDUCTOR_PLAYING);
    EXPECT_EQ(conductor_elapsed(at_ns(100 * NS + 45000000)), 0.0f);
    EXPECT_EQ(conductor_elapsed(at_ns(101 * NS + 45000000)), 1.0f);
    EXPECT_EQ(frame_at(conductor_elapsed(at_ns(100 * NS + 30000000))).t, 0.0f);

    // The second pass's first frame restarts the song; it is heard 80 ms after that
    // pass began, and the pass is counted from there.
    conductor_frame first = frame_at(conductor_elapsed(at_ns(177 * NS + 55000000)));
    EXPECT_EQ(loop.restarts, 1);
    EXPECT_EQ(first.t, fmodf(77.01f, 77.0f));
    conductor_wrote(CONDUCTOR_WRITTEN, true, 0.0f, true, at_ns(177 * NS + 125000000));
    // Held: the pass has begun, its first block is still on its way.
    conductor_frame held = frame_at(conductor_elapsed(at_ns(177 * NS + 100000000)));
    EXPECT_EQ(held.t, 0.0f);
    EXPECT_EQ(held.pass, 1);
    EXPECT_TRUE(loop.playing);
    EXPECT_EQ(frame_at(conductor_elapsed(at_ns(177 * NS + 125000000))).t, 0.0f);
    float e = conductor_elapsed(at_ns(178 * NS + 125000000));
    float t = frame_at(e).t;
    EXPECT_EQ(t, fmodf(e, 77.0f));
    EXPECT_NEAR(t, 1.0f, 1e-4f);
    EXPECT_EQ(loop.restarts, 1);
    EXPECT_TRUE(loop.playing);
}

TEST(pass, after_an_early_start_the_pass_counts_from_its_first_block_without_a_hold)
{
    reset_all();
    conductor_start_clock(at_ns(100 * NS));
    render_blocks(3317);
    // Block 3317 is written 70 ms before the pass ends and heard 21 ms after it.
    conductor_frame f = frame_at(conductor_elapsed(at_ns(176 * NS + 930000000)));
    EXPECT_EQ(loop.restarts, 1);
    EXPECT_NEAR(f.t, 76.93f, 1e-4f);
    conductor_wrote(CONDUCTOR_WRITTEN, true, 0.0f, true, at_ns(177 * NS + 20900000));
    EXPECT_EQ(conductor_elapsed(at_ns(177 * NS + 20900000)), 77.0f);
    // The closing title runs on to its end, then the second pass begins, with the
    // song already playing: no stop, no second start.
    render_blocks(2);
    EXPECT_NEAR(frame_at(conductor_elapsed(at_ns(177 * NS))).t, 76.979f, 1e-3f);
    conductor_frame next = frame_at(conductor_elapsed(at_ns(177 * NS + 40900000)));
    EXPECT_NEAR(next.t, 0.02f, 1e-3f);
    EXPECT_EQ(next.pass, 1);
    EXPECT_FALSE(next.stop_song);
    EXPECT_TRUE(loop.playing);
    EXPECT_EQ(loop.restarts, 1);
}

// Without a report (the device said nothing, or nothing believable) the clock stays
// where it was started and the passes follow it 77 s apart.
TEST(pass, without_a_report_the_clock_keeps_its_start)
{
    reset_all();
    conductor_start_clock(at_ns(50 * NS));
    conductor_song_rewound();
    conductor_wrote(CONDUCTOR_WRITTEN, true, 0.0f, false, timespec{0, 0});
    EXPECT_EQ(conductor_elapsed(at_ns(51 * NS)), 1.0f);
    frame_at(conductor_elapsed(at_ns(127 * NS + 10000000)));
    EXPECT_EQ(loop.restarts, 1);
    conductor_wrote(CONDUCTOR_WRITTEN, true, 0.0f, false, timespec{0, 0});
    EXPECT_EQ(conductor_elapsed(at_ns(128 * NS)), 78.0f);
    EXPECT_NEAR(frame_at(conductor_elapsed(at_ns(127 * NS + 20000000))).t, 0.02f, 1e-5f);
}

// A host that reads where the song is heard from its own output clock (a web page)
// says so every frame: t is then the song's heard place, pass after pass.
TEST(pass, a_host_that_hears_the_song_itself_draws_at_its_heard_place)
{
    reset_all();
    conductor_start_clock(at_ns(10 * NS));
    conductor_song_rewound();
    const long long heard_song_ns[] = {0, 16000000, 1000000000, 76900000000LL};
    for (long long song_ns : heard_song_ns) {
        long long now = 20 * NS + song_ns;
        conductor_heard_from(at_ns(now - song_ns));
        EXPECT_NEAR(frame_at(conductor_elapsed(at_ns(now))).t, (double)song_ns / NS, 1e-5) << song_ns;
    }
}

// ---- The audio step's states, on a scripted clock and device ---------------------

// A device that holds QUEUE frames and plays on the scripted clock; a write into a full
// device waits there for a block's room. It can be lost, or be on its silence. Or it
// is a sound server's: its server takes a block each cycle of a block's length, and
// it counts its fill, and so its room, as of the last cycle, while its delay report
// runs on with the clock in between.
static struct {
    long long now_ns;
    long long played_to_ns;  // the clock up to which its playing is counted (the last cycle)
    bool cycles;             // a server takes its samples a block each cycle
    long queued;             // what it holds (a server's: as of the last cycle)
    bool queue_known;
    bool lost;
    bool taking;
    std::vector<conductor_write> outcomes;  // the writes' outcomes in turn, then WRITTEN
    bool reopen_opens;
    long song_frames;     // the song's frames rendered since the device was set up
    long report_offset;   // how far its reports of the queue run beyond what it holds
    long full_offset;     // and beyond that while its buffer is full
} dev;

struct step_log {
    std::string actions;  // one letter an action: W write, S skip, Q silence, R reopen
    long skipped;
    int writes;
};

static void reset_device(long queued)
{
    dev.played_to_ns = dev.now_ns;
    dev.cycles = false;
    dev.queued = queued;
    dev.queue_known = true;
    dev.lost = false;
    dev.taking = true;
    dev.outcomes.clear();
    dev.reopen_opens = false;
    dev.song_frames = 0;
    dev.report_offset = 0;
    dev.full_offset = 0;
}

static const long long CYCLE_NS = BLOCK * NS / AUDIO_RATE;

static void play_device()
{
    if (dev.cycles) {
        long long cycles = (dev.now_ns - dev.played_to_ns) / CYCLE_NS;
        long taken = cycles * BLOCK;
        dev.queued = taken >= dev.queued ? 0 : dev.queued - taken;
        dev.played_to_ns += cycles * CYCLE_NS;
        return;
    }
    long played = (long)((dev.now_ns - dev.played_to_ns) * AUDIO_RATE / NS);
    if (played >= dev.queued) {
        dev.queued = 0;
        dev.played_to_ns = dev.now_ns;
    } else {
        // Only whole frames are played; the rest of the time counts toward the next.
        dev.queued -= played;
        dev.played_to_ns += (long long)played * NS / AUDIO_RATE;
    }
}

// When the next frame written is heard: a server takes it with the block after what
// it holds, at the cycle after the ones that take those.
static long long heard_next_ns()
{
    if (dev.cycles)
        return dev.played_to_ns + CYCLE_NS + dev.queued * NS / AUDIO_RATE;
    return dev.now_ns + dev.queued * NS / AUDIO_RATE;
}

// What the device says is queued ahead of the next frame written, before its excess.
static long delay_frames()
{
    if (!dev.cycles)
        return dev.queued;
    return (long)((heard_next_ns() - dev.now_ns) * AUDIO_RATE / NS);
}

static conductor_device report()
{
    play_device();
    conductor_device d = {};
    d.lost = dev.lost;
    if (dev.lost)
        return d;
    d.taking = dev.taking;
    d.queue_known = dev.queue_known && dev.taking;
    d.queued = d.queue_known ? delay_frames() + dev.report_offset : 0;
    if (d.queue_known && dev.queued > QUEUE - BLOCK)
        d.queued += dev.full_offset;
    // As the ALSA sink reports it: never less than what the buffer holds.
    if (d.queue_known && d.queued < dev.queued)
        d.queued = dev.queued;
    d.room = dev.taking ? QUEUE - dev.queued : 0;
    return d;
}

static conductor_write next_outcome()
{
    if (dev.outcomes.empty())
        return CONDUCTOR_WRITTEN;
    conductor_write o = dev.outcomes.front();
    dev.outcomes.erase(dev.outcomes.begin());
    return o;
}

// One audio step as audio.cpp runs it, the song playing or not.
static step_log step(bool playing = true)
{
    step_log log = {"", 0, 0};
    for (int guard = 0; guard < 200; guard++) {
        conductor_device d = report();
        conductor_action a = conductor_next(at_ns(dev.now_ns), d, playing);
        switch (a.kind) {
        case CONDUCT_DONE:
            return log;
        case CONDUCT_WRITE: {
            log.actions += 'W';
            log.writes++;
            if (dev.queued + BLOCK > QUEUE) {
                dev.now_ns += dev.cycles ? dev.played_to_ns + CYCLE_NS - dev.now_ns
                                         : (dev.queued + BLOCK - QUEUE) * NS / AUDIO_RATE + 1;
                play_device();
            }
            conductor_write o = next_outcome();
            if (o == CONDUCTOR_WRITTEN)
                dev.queued += BLOCK;
            if (playing)
                dev.song_frames += BLOCK;
            // The device's report of when the block is heard, from its delay: what is
            // truly queued ahead.
            timespec heard = at_ns(heard_next_ns() - BLOCK * NS / AUDIO_RATE);
            conductor_wrote(o, playing, 0.0f, a.begins_song && o == CONDUCTOR_WRITTEN, heard);
            break;
        }
        case CONDUCT_SKIP:
            log.actions += 'S';
            log.skipped += a.frames;
            dev.song_frames += a.frames;
            conductor_skipped(a.frames);
            break;
        case CONDUCT_SILENCE:
            log.actions += 'Q';
            dev.queued += a.frames;
            conductor_wrote_silence(CONDUCTOR_WRITTEN);
            break;
        case CONDUCT_REOPEN:
            log.actions += 'R';
            conductor_reopened(dev.reopen_opens);
            if (dev.reopen_opens) {
                dev.lost = false;
                dev.taking = false;
                dev.queued = 0;
            }
            break;
        }
    }
    ADD_FAILURE() << "the step never ended";
    return log;
}

// Frames of draw_ns each until `seconds` have passed, the device steady.
static void frames_for(double seconds, long long draw_ns)
{
    long long end = dev.now_ns + (long long)(seconds * NS);
    while (dev.now_ns < end) {
        dev.now_ns += draw_ns;
        step();
    }
}

// The song's place against where its clock says it is heard next, in sample frames
// (positive: the song is behind).
static long behind_frames()
{
    conductor_device d = report();
    double heard_s = (double)(dev.now_ns) / NS - 0.0;
    (void)heard_s;
    float elapsed = conductor_elapsed(at_ns(dev.now_ns));
    double heard_next = (double)elapsed + (double)d.queued / AUDIO_RATE;
    return (long)lround(heard_next * AUDIO_RATE) - dev.song_frames;
}

// The song's place against where its clock is when the next frame written is truly
// heard, in sample frames (positive: the song is behind).
static long truly_behind_frames()
{
    play_device();
    double elapsed = (double)conductor_elapsed(at_ns(dev.now_ns));
    double heard_next = elapsed + (double)(heard_next_ns() - dev.now_ns) / NS;
    return (long)lround(heard_next * AUDIO_RATE) - dev.song_frames;
}

// A live start: the clock started, the song rewound, its first block written on a
// device that has two blocks of silence queued, and a second of frames that keep up.
static void start_playing()
{
    conductor_reset();
    dev.now_ns = 1000 * NS;
    reset_device(2 * BLOCK);
    conductor_start_clock(at_ns(dev.now_ns));
    conductor_song_rewound();
    step();
    frames_for(1.0, 15000000);
}

TEST(step, free_writes_one_block_a_step_and_asks_nothing)
{
    conductor_reset();
    dev.now_ns = 5 * NS;
    reset_device(0);
    conductor_song_rewound();
    EXPECT_EQ(conductor_current_state(), CONDUCTOR_FREE);
    for (int i = 0; i < 3; i++) {
        conductor_device d = {};
        conductor_action a = conductor_next(at_ns(dev.now_ns), d, true);
        EXPECT_EQ(a.kind, CONDUCT_WRITE);
        EXPECT_FALSE(a.begins_song) << "a step without a clock asks nothing of the device";
        conductor_wrote(CONDUCTOR_WRITTEN, true, 0.0f, false, timespec{0, 0});
        EXPECT_EQ(conductor_next(at_ns(dev.now_ns), d, true).kind, CONDUCT_DONE);
    }
    // A failed write is the device's business: still FREE, one block the next step.
    conductor_next(at_ns(dev.now_ns), conductor_device{}, true);
    conductor_wrote(CONDUCTOR_DROPPED, true, 0.0f, false, timespec{0, 0});
    EXPECT_EQ(conductor_next(at_ns(dev.now_ns), conductor_device{}, true).kind, CONDUCT_DONE);
    EXPECT_EQ(conductor_current_state(), CONDUCTOR_FREE);
    EXPECT_EQ(conductor_song_blocks(), 4);
}

// Each transition of the step's states, from the state it leaves, on what the device
// reports, with what the step does and the state it ends in.
TEST(step, every_transition)
{
    struct transition {
        const char* name;
        void (*arrange)();  // brings the conductor to the state left and sets the device
        bool playing;
        const char* actions;  // what the step does, in order (a prefix where it goes on)
        conductor_state after;
        bool stepped_until_it_leaves = false;  // the step is the first to leave the state arranged,
                                               // or to do more than write
    };
    const transition cases[] = {
        {"FREE -> PLAYING: the clock starts",
         [] {
             conductor_reset();
             dev.now_ns = 1000 * NS;
             reset_device(2 * BLOCK);
             conductor_start_clock(at_ns(dev.now_ns));
         },
         true, "W", CONDUCTOR_PLAYING},
        {"PLAYING -> STARTING -> PLAYING: the song rewound writes its first block alone",
         [] {
             start_playing();
             conductor_song_rewound();
         },
         true, "W", CONDUCTOR_PLAYING},
        {"PLAYING: a frame that keeps up writes one block",
         [] {
             start_playing();
             dev.now_ns += 15000000;
         },
         true, "W", CONDUCTOR_PLAYING},
        {"PLAYING: a slow frame is followed by the blocks the device has room for",
         [] {
             start_playing();
             dev.now_ns += 120000000;
         },
         true, "WWWWW", CONDUCTOR_PLAYING},
        {"PLAYING: a song stopped writes silence, one block",
         [] {
             start_playing();
             dev.now_ns += 120000000;
         },
         false, "W", CONDUCTOR_PLAYING},
        {"PLAYING -> MISSED: the write fails",
         [] {
             start_playing();
             dev.now_ns += 15000000;
             dev.outcomes = {CONDUCTOR_DROPPED};
             dev.queue_known = false;
         },
         true, "W", CONDUCTOR_MISSED},
        {"PLAYING -> MISSED -> SETTLING: the queue ran out since the last step, the song jumps",
         [] {
             start_playing();
             dev.now_ns += 3 * NS;
         },
         true, "SW", CONDUCTOR_SETTLING},
        {"MISSED -> PLAYING: the song is not behind",
         [] {
             start_playing();
             dev.now_ns += 15000000;
             dev.outcomes = {CONDUCTOR_DROPPED};
             dev.queue_known = false;
             step();
             dev.queue_known = true;
             dev.now_ns += 15000000;
         },
         true, "W", CONDUCTOR_PLAYING},
        {"SETTLING -> SETTLING: looked at first after the jump, the song behind, a skip",
         [] {
             start_playing();
             dev.now_ns += 3 * NS;
             step();
             dev.queued += BLOCK;  // the server played a block of its own silence first
             dev.now_ns += 15000000;
         },
         true, "SW", CONDUCTOR_SETTLING, true},
        {"SETTLING -> SETTLING: looked at first after the jump, the song ahead, silence",
         [] {
             start_playing();
             dev.now_ns += 3 * NS;
             step();
             dev.queued -= BLOCK;  // the server dropped a block it had taken
             dev.now_ns += 15000000;
         },
         true, "QW", CONDUCTOR_SETTLING, true},
        {"SETTLING -> PLAYING: looked at again, in its place, nothing mended",
         [] {
             start_playing();
             dev.now_ns += 3 * NS;
             step();
             dev.queued += BLOCK;
             dev.now_ns += 15000000;
             for (int i = 0; i < 200 && conductor_current_state() == CONDUCTOR_SETTLING && step().actions[0] != 'S'; i++)
                 dev.now_ns += 15000000;
             dev.now_ns += 15000000;
         },
         true, "W", CONDUCTOR_PLAYING, true},
        {"SETTLING -> PLAYING: looked at twice, in its place, nothing mended",
         [] {
             start_playing();
             dev.now_ns += 3 * NS;
             step();
             dev.now_ns += 15000000;
         },
         true, "W", CONDUCTOR_PLAYING, true},
        {"PLAYING -> LOST: the write finds the device gone",
         [] {
             start_playing();
             dev.now_ns += 15000000;
             dev.outcomes = {CONDUCTOR_GONE};
         },
         true, "W", CONDUCTOR_LOST},
        {"LOST: the song goes on unheard with the clock and the device is looked for",
         [] {
             start_playing();
             dev.now_ns += 15000000;
             dev.outcomes = {CONDUCTOR_GONE};
             step();
             dev.lost = true;
             dev.now_ns += 500000000;
         },
         true, "SR", CONDUCTOR_LOST},
        {"LOST: not looked for again within the second",
         [] {
             start_playing();
             dev.now_ns += 15000000;
             dev.outcomes = {CONDUCTOR_GONE};
             step();
             dev.lost = true;
             dev.now_ns += 500000000;
             step();
             dev.now_ns += 500000000;
         },
         true, "S", CONDUCTOR_LOST},
        {"LOST -> MISSED -> WAITING: open again, on its silence",
         [] {
             start_playing();
             dev.now_ns += 15000000;
             dev.outcomes = {CONDUCTOR_GONE};
             step();
             dev.lost = true;
             dev.reopen_opens = true;
             dev.now_ns += 500000000;
         },
         true, "SR", CONDUCTOR_WAITING},
        {"WAITING: the song goes on unheard while the stream plays its silence",
         [] {
             start_playing();
             dev.taking = false;
             step();
             dev.now_ns += 500000000;
         },
         true, "S", CONDUCTOR_WAITING},
        {"WAITING -> MISSED -> SETTLING: the stream takes blocks, the song jumps to the clock",
         [] {
             start_playing();
             dev.taking = false;
             step();
             dev.now_ns += 500000000;
             step();
             dev.taking = true;
             dev.queued = QUEUE - 2 * BLOCK;
             dev.now_ns += 15000000;
         },
         true, "SW", CONDUCTOR_SETTLING},
    };
    for (const transition& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        conductor_state arranged = conductor_current_state();
        step_log log = step(c.playing);
        for (int n = 0; c.stepped_until_it_leaves && conductor_current_state() == arranged && log.actions == "W" &&
                        n < 200; n++) {
            dev.now_ns += 15000000;
            log = step(c.playing);
        }
        // What the step does first; the blocks of a refill may follow.
        EXPECT_EQ(log.actions.substr(0, strlen(c.actions)), c.actions) << log.actions;
        EXPECT_EQ(conductor_current_state(), c.after);
    }
}

// A song that jumped is in its place: the frame it renders next is the one heard next.
TEST(step, a_jump_puts_the_song_where_the_clock_is)
{
    start_playing();
    dev.now_ns += 3 * NS;
    step_log log = step();
    EXPECT_GT(log.skipped, 2 * AUDIO_RATE);
    EXPECT_LE(labs(behind_frames()), BLOCK);
}

// Plays a steady stream for 5 s on a device whose reports run `offset` sample frames
// beyond what it holds (always, or only with a full buffer), stalls the loop for 3 s,
// and returns how far behind its clock the steady song stood.
static long steady_then_stalled(long offset, bool only_when_full)
{
    conductor_reset();
    dev.now_ns = 1000 * NS;
    reset_device(2 * BLOCK);
    (only_when_full ? dev.full_offset : dev.report_offset) = offset;
    conductor_start_clock(at_ns(dev.now_ns));
    conductor_song_rewound();
    step();
    frames_for(5.0, 15000000);
    long steady = behind_frames();
    dev.now_ns += 3 * NS;
    step();
    EXPECT_EQ(conductor_current_state(), CONDUCTOR_SETTLING);
    return steady;
}

// A song that jumped lands where the steady one was heard, also where the device's
// reports of its queue run beyond what it holds (a sound server's plugin, whose fill
// reads a whole buffer while the stream plays on into its period) while the report
// that placed the pass's first block did not: what the steady stream taught is kept,
// and the second look half a second later agrees with it. Placed by the report alone,
// the song would come back early by the report's excess.
TEST(step, a_restarted_stream_lands_where_the_steady_one_did)
{
    const long offsets[] = {0, 300, 515, -300};
    for (long offset : offsets) {
        SCOPED_TRACE(offset);
        long steady = steady_then_stalled(offset, false);
        EXPECT_LE(labs(behind_frames() - steady), 2) << "after the jump";
        frames_for(1.0, 15000000);
        EXPECT_EQ(conductor_current_state(), CONDUCTOR_PLAYING);
        EXPECT_LE(labs(behind_frames() - steady), 2) << "after the second look";
    }
}

// Where the device ran dry without a failed write and its report reads beyond what it
// holds only with a full buffer, the jump from its empty queue lands off, and the second
// look, once the buffer is full again, puts the song where the steady one was heard.
TEST(step, the_second_look_mends_a_jump_from_an_empty_queue)
{
    const long offsets[] = {300, 515, -300};
    for (long offset : offsets) {
        SCOPED_TRACE(offset);
        long steady = steady_then_stalled(offset, true);
        frames_for(1.0, 15000000);
        EXPECT_EQ(conductor_current_state(), CONDUCTOR_PLAYING);
        EXPECT_LE(labs(behind_frames() - steady), 2) << "after the second look";
    }
}

// A sound server's device as measured here: its fill counted as of the last cycle of
// its server (up to a block before the report), its delay report beyond that by an
// amount that wanders (PipeWire's ran 100-500 frames beyond the fill and moved within
// seconds, PulseAudio's 200-400 beyond it with its sink's own share), and the loop's
// pace not the same before the stall and after it. A song restarted after a 3 s stall
// is heard within 2 ms of where the steady song was heard, once looked at again: the
// millisecond the look leaves, and the age of the freshest report among those the lead
// is learned from (the pillar field's frames of 90 ms meet the server's cycles no
// nearer than 1.4 ms).
TEST(step, a_restarted_stream_is_heard_where_the_steady_one_was_whatever_the_reports_and_the_pace)
{
    struct restart_case {
        const char* name;
        long excess_before, excess_after;      // the delay report beyond what is truly queued
        long long frame_before_ns, frame_after_ns;  // the loop's frames, less their writes' wait
    };
    const long long LIGHT = 20000000, TUNNEL = 26000000, SLOW_DISPLAY = 33300000, PILLARS = 90000000;
    const restart_case cases[] = {
        {"the reports true, the pace the same", 0, 0, LIGHT, LIGHT},
        {"the delay 400 frames over, then 100", 400, 100, LIGHT, LIGHT},
        {"the delay 100 frames over, then 450", 100, 450, LIGHT, LIGHT},
        {"the delay a block over, then 700 frames", 1024, 700, LIGHT, LIGHT},
        {"steady in the tunnel's pace, restarted in the light scenes'", 300, 300, TUNNEL, LIGHT},
        {"steady in the light scenes' pace, restarted on a 30 Hz display", 300, 300, LIGHT, SLOW_DISPLAY},
        {"steady in the pillar field's pace, restarted in the light scenes'", 200, 400, PILLARS, LIGHT},
    };
    for (const restart_case& c : cases) {
        SCOPED_TRACE(c.name);
        conductor_reset();
        dev.now_ns = 1000 * NS;
        reset_device(2 * BLOCK);
        dev.cycles = true;
        dev.report_offset = c.excess_before;
        conductor_start_clock(at_ns(dev.now_ns));
        conductor_song_rewound();
        step();
        frames_for(5.0, c.frame_before_ns);
        long steady = truly_behind_frames();
        dev.now_ns += 3 * NS;
        dev.report_offset = c.excess_after;
        step();
        EXPECT_EQ(conductor_current_state(), CONDUCTOR_SETTLING);
        // The jump goes by the report of the queue: where that runs as it ran, it lands
        // where the steady song stood, whatever the age of the fill.
        if (c.excess_after == c.excess_before) {
            EXPECT_LE(labs(truly_behind_frames() - steady), 2 * AUDIO_RATE / 1000) << "after the jump";
        }
        frames_for(2.0, c.frame_after_ns);
        EXPECT_EQ(conductor_current_state(), CONDUCTOR_PLAYING);
        EXPECT_LE(labs(truly_behind_frames() - steady), 2 * AUDIO_RATE / 1000) << "steady " << steady;
    }
}

// A device that never blocks and queues nothing (a file, the null device) is written
// at the clock's rate: a song a whole queue ahead of its clock writes nothing.
TEST(step, a_song_a_whole_queue_ahead_writes_nothing)
{
    start_playing();
    render_blocks(40);
    dev.now_ns += 15000000;
    EXPECT_EQ(step().actions, "");
}

// Catching up stops at the song's pass of sound, where the next pass's song begins.
TEST(step, catching_up_stops_at_the_passs_last_block)
{
    start_playing();
    render_blocks(PASS_BLOCKS - conductor_song_blocks() - 2);
    dev.now_ns += 3 * NS;
    step();
    EXPECT_LE(conductor_song_blocks(), PASS_BLOCKS);
}

// The level a frame draws with is the one after the block the device plays now.
TEST(step, the_level_drawn_is_the_one_of_the_block_heard)
{
    conductor_reset();
    conductor_start_clock(at_ns(0));
    for (int b = 0; b < 20; b++) {
        conductor_next(at_ns(0), conductor_device{false, true, false, 0, QUEUE}, true);
        conductor_wrote(CONDUCTOR_WRITTEN, true, (float)b, false, timespec{0, 0});
    }
    struct level_case {
        long queued;
        float heard;
    };
    const level_case cases[] = {
        {0, 19.0f},             // nothing queued: the last block
        {1, 19.0f},             // a part of it
        {BLOCK, 19.0f},
        {BLOCK + 1, 18.0f},
        {12 * BLOCK, 8.0f},     // a full queue: eleven blocks back of the last
        {100 * BLOCK, 0.0f},    // never further back than what was written
    };
    for (const level_case& c : cases)
        EXPECT_EQ(conductor_heard_level(conductor_device{false, true, true, c.queued, 0}, 99.0f), c.heard)
            << c.queued;
    EXPECT_EQ(conductor_heard_level(conductor_device{false, true, false, 0, 0}, 99.0f), 99.0f)
        << "no report: the last block rendered";
}
