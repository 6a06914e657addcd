#include "conductor.h"

#include <math.h>

static const long NS_PER_S = 1000000000;
// A pass in whole seconds, so that the origin moves by exact seconds.
static const long PASS_SECONDS = (long)PASS_LENGTH;
static_assert((float)(long)PASS_LENGTH == PASS_LENGTH, "a pass is a whole number of seconds");
static const double BLOCK_S = (double)AUDIO_BLOCK_FRAMES / AUDIO_RATE;
// Half a second after a jump the song's place is looked at once more: a sound server
// started again reports its queue late for a moment (PulseAudio here put the song 50
// ms early at first). Its reports wander by more than half a block from one step to
// the next (PulseAudio's from 11,588 to 12,651 sample frames within a frame), so the
// look is the mean over this many steps, against where the steady stream stood, and
// it mends what is off by more than a few milliseconds (a skip, or that much
// silence). Where nothing was learned yet it mends only past half a block.
static const long long SETTLE_NS = 500000000;
static const int LOOK_STEPS = 16;
static const double MEND_LIMIT_S = 0.002;
static const double SETTLE_LIMIT_S = 0.5 * BLOCK_S;
// A lost device is looked for again this often, at most: each try of a sound server's
// plugin that finds no server costs a connection attempt.
static const long long REOPEN_INTERVAL_NS = 1000000000;
// A stream started again is placed as the steady stream was: where a steady song
// stands, as a step begins, against its clock and the queue the device reports is
// learned once the stream has been steady this long, averaged over about this many
// steps, and a jump and the second look put the song there. The two differ: steady,
// PulseAudio's report here ran 11.7 ms beyond where the song stood (its fill read a
// whole buffer, its delay less), and a song placed by a restarted stream's report
// alone came back 13-20 ms earlier than the steady song was heard. A lead beyond a
// block is the song's own (a render that had no memory), not the device's, and is not
// learned.
static const long long STEADY_AFTER_NS = 3000000000LL;
static const double LEAD_STEPS = 64.0;
// The levels of the blocks written last, kept so that the frame draws with the level
// of the block heard: more than the device's queue and the server's latency hold.
static const int MAX_HEARD_LEVELS = 64;

// Where an audio step has got to. The order is the rule: the device first (lost, or
// on its silence), then the song's place (a jump, the second look), then the frame's
// own block, then the refill, then the note of when the queue runs out.
enum step_phase {
    STEP_DEVICE,
    STEP_PLACE,
    STEP_BLOCK,
    STEP_REFILL,
    STEP_END,
};

static struct {
    conductor_state state;
    timespec origin;      // elapsed time counts from here; the pass's t = 0 at origin + 77 s x pass
    long pass;            // the pass the pictures have reached
    bool song_leads;      // the song playing is already the next pass's (started early)
    long song_frames;     // sample frames of the song rendered since it was rewound
    timespec settle_at;   // SETTLING: when the song's place is looked at again
    double look_sum;      // SETTLING: the song's lead summed over the look's steps so far
    int look_steps;
    bool dry_known;       // the last step left sound queued, which runs out at dry_at
    timespec dry_at;
    timespec next_reopen; // LOST: the device is not looked for before this
    timespec unsteady_at; // the stream was last started again, lost or out of place
    bool lead_known;      // steady_lead holds what the steady stream taught
    double steady_lead;   // seconds a steady song stands beyond its clock and the queue
    float heard_levels[MAX_HEARD_LEVELS];  // the level after each block written, by count
    long blocks_written;
    step_phase phase;     // the step under way
    bool song_began;      // the step began with the song's first block still to write
    int refills;          // blocks written after the frame's own in this step
    bool skipped_lost;    // this step has already taken the lost song up to the clock
} c = {};

conductor_state conductor_current_state()
{
    return c.state;
}

void conductor_reset()
{
    c = {};
}

// ---- Time ------------------------------------------------------------------------

float elapsed_seconds(const timespec& start, const timespec& now)
{
    long long ns = (long long)now.tv_nsec - (long long)start.tv_nsec;
    long long s = (long long)now.tv_sec - (long long)start.tv_sec;
    return (float)ns / 1000000000.0f + (float)s;
}

demo_time wrap_demo_time(float elapsed)
{
    if (!(elapsed > PASS_LENGTH))
        return demo_time{elapsed, 0};
    float t = fmodf(elapsed, PASS_LENGTH);
    // elapsed - t is an exact multiple of 77, so the pass number agrees with t even
    // where elapsed / 77 would round up to the next whole number.
    long pass = lrintf((elapsed - t) / PASS_LENGTH);
    return demo_time{t, pass};
}

void conductor_start_clock(const timespec& origin)
{
    c.origin = origin;
    c.unsteady_at = origin;
    if (c.state == CONDUCTOR_FREE)
        c.state = CONDUCTOR_PLAYING;
}

float conductor_elapsed(const timespec& now)
{
    return elapsed_seconds(c.origin, now);
}

static long song_pass()
{
    return c.pass + (c.song_leads ? 1 : 0);
}

void conductor_heard_from(const timespec& heard)
{
    c.origin = heard;
    c.origin.tv_sec -= PASS_SECONDS * song_pass();
}

conductor_frame conductor_begin_frame(float elapsed, bool song_playing)
{
    demo_time now = wrap_demo_time(elapsed);
    conductor_frame f = {0.0f, c.pass, false, false};
    if (now.t < 0.0f || now.pass < c.pass)
        return f;
    f.t = now.t;
    f.pass = now.pass;
    // Where the device queues blocks ahead, the block heard as a pass begins is written
    // a few frames before that pass's first frame: the song that has just played a
    // whole pass of sound starts the next one there. A song that lags the pictures, or
    // runs far ahead of them, never meets that block in time and is left to the rule
    // of the pass's first frame.
    if (song_playing && song_pass() == now.pass && now.t >= PASS_LENGTH - EARLY_RESTART_SPAN &&
        conductor_song_blocks() == PASS_BLOCKS) {
        c.song_leads = true;
        f.restart_song = true;
        return f;
    }
    if (now.pass == 0)
        return f;
    if (now.pass != c.pass) {
        bool song_is_older = song_pass() < now.pass;
        c.pass = now.pass;
        c.song_leads = false;
        if (song_is_older) {
            f.stop_song = true;
            song_playing = false;
        }
    }
    if (now.t < RESTART_WINDOW && !song_playing)
        f.restart_song = true;
    return f;
}

// ---- The song's place ------------------------------------------------------------

void conductor_song_rewound()
{
    c.song_frames = 0;
    if (c.state != CONDUCTOR_FREE && c.state != CONDUCTOR_LOST)
        c.state = CONDUCTOR_STARTING;
}

long conductor_song_blocks()
{
    return c.song_frames / AUDIO_BLOCK_FRAMES;
}

// ---- The audio step --------------------------------------------------------------

static long long ns_between(const timespec& from, const timespec& to)
{
    return (long long)(to.tv_sec - from.tv_sec) * NS_PER_S + (to.tv_nsec - from.tv_nsec);
}

static timespec after(const timespec& from, long long ns)
{
    timespec t = from;
    long long at = (long long)t.tv_nsec + ns;
    t.tv_sec += (time_t)(at / NS_PER_S);
    t.tv_nsec = (long)(at % NS_PER_S);
    return t;
}

static bool reached(const timespec& now, const timespec& when)
{
    return ns_between(when, now) >= 0;
}

// Seconds of the song that its clock says are heard at `now`.
static double song_clock(const timespec& now)
{
    timespec heard_from = c.origin;
    heard_from.tv_sec += PASS_SECONDS * song_pass();
    return (double)ns_between(heard_from, now) / (double)NS_PER_S;
}

static double song_place_s()
{
    return (double)c.song_frames / AUDIO_RATE;
}

// Seconds of the song at which the next frame written will be heard.
static double heard_next_s(const timespec& now, const conductor_device& device)
{
    return song_clock(now) + (double)device.queued / AUDIO_RATE;
}

// While steady, as a step begins: where the song stands against its clock and the
// device's queue.
static void learn_steady_lead(const timespec& now, const conductor_device& device, bool playing)
{
    if (c.state != CONDUCTOR_PLAYING) {
        if (c.state != CONDUCTOR_STARTING && c.state != CONDUCTOR_FREE)
            c.unsteady_at = now;
        return;
    }
    if (!playing || !device.queue_known || device.queued <= 0 ||
        ns_between(c.unsteady_at, now) < STEADY_AFTER_NS)
        return;
    double lead = song_place_s() - heard_next_s(now, device);
    if (lead > BLOCK_S || lead < -BLOCK_S)
        return;
    c.steady_lead = c.lead_known ? c.steady_lead + (lead - c.steady_lead) / LEAD_STEPS : lead;
    c.lead_known = true;
}

// Where a song that jumped, or is looked at again, belongs: at the next frame heard,
// as the steady stream stood against it.
static double placed_next_s(const timespec& now, const conductor_device& device)
{
    return heard_next_s(now, device) + (c.lead_known ? c.steady_lead : 0.0);
}

// The frames to render and drop so that the next one rendered belongs at `heard_s` of
// the song; never past the song's pass of sound, where the next pass's song begins.
static long frames_to(double heard_s)
{
    long target = (long)floor(heard_s * AUDIO_RATE + 0.5);
    long end = PASS_BLOCKS * AUDIO_BLOCK_FRAMES;
    if (target > end)
        target = end;
    return target > c.song_frames ? target - c.song_frames : 0;
}

static conductor_action act(conductor_action_kind kind, long frames = 0, bool begins_song = false)
{
    return conductor_action{kind, frames, begins_song};
}

// MISSED: sound was lost, so what the device plays next is the clock's time, not the
// stretch it missed. A song behind by more than a block jumps there (SETTLING); one
// that is not is PLAYING again. Without a report of the queue it stays MISSED.
static bool jump_if_behind(const timespec& now, const conductor_device& device, long* skip)
{
    *skip = 0;
    if (!device.queue_known)
        return false;
    if (c.state == CONDUCTOR_MISSED) {
        double heard_s = placed_next_s(now, device);
        if (heard_s - song_place_s() > BLOCK_S) {
            *skip = frames_to(heard_s);
            c.state = CONDUCTOR_SETTLING;
            c.settle_at = after(now, SETTLE_NS);
            c.look_sum = 0.0;
            c.look_steps = 0;
        } else {
            c.state = CONDUCTOR_PLAYING;
        }
    }
    return true;
}

// The device first: while it is lost the song goes on unheard with the clock and the
// device is looked for once a second; while a stream started again plays the silence it
// was started on, however long its server puts that off, the song goes on unheard too
// (rendered a block a frame it would come back ahead of the picture by what the frames,
// with no write to wait for, gained on the sound).
static conductor_action device_phase(const timespec& now, const conductor_device& device, bool playing)
{
    bool conducted = c.state != CONDUCTOR_FREE;
    if (device.lost) {
        if (conducted)
            c.state = CONDUCTOR_LOST;
        if (conducted && playing && !c.skipped_lost) {
            c.skipped_lost = true;
            long skip = frames_to(song_clock(now));
            if (skip > 0)
                return act(CONDUCT_SKIP, skip);
        }
        if (!reached(now, c.next_reopen)) {
            c.phase = STEP_END;
            return act(CONDUCT_DONE);
        }
        c.next_reopen = after(now, REOPEN_INTERVAL_NS);
        return act(CONDUCT_REOPEN);
    }
    if (c.state == CONDUCTOR_WAITING && (device.taking || !playing))
        c.state = CONDUCTOR_MISSED;
    if (conducted && playing && c.state != CONDUCTOR_STARTING && !device.taking) {
        c.state = CONDUCTOR_WAITING;
        c.phase = STEP_END;
        long skip = frames_to(song_clock(now));
        return skip > 0 ? act(CONDUCT_SKIP, skip) : act(CONDUCT_DONE);
    }
    c.phase = STEP_PLACE;
    return act(CONDUCT_DONE);
}

// Then the song's place: where the queue ran out since the last step (the sound servers
// here say so by no failed write, only by what they then report queued) sound was lost;
// a song that lost sound jumps; from half a second after a jump it is looked at once
// more.
static conductor_action place_phase(const timespec& now, const conductor_device& device, bool playing)
{
    c.phase = STEP_BLOCK;
    if (c.dry_known && reached(now, c.dry_at) &&
        (c.state == CONDUCTOR_PLAYING || c.state == CONDUCTOR_SETTLING))
        c.state = CONDUCTOR_MISSED;
    c.dry_known = false;
    c.song_began = playing && c.state == CONDUCTOR_STARTING;
    if (!playing || c.song_began)
        return act(CONDUCT_DONE);
    if (c.state == CONDUCTOR_MISSED) {
        long jump = 0;
        jump_if_behind(now, device, &jump);
        return jump > 0 ? act(CONDUCT_SKIP, jump) : act(CONDUCT_DONE);
    }
    // A device that queues nothing (a file, the null device) plays nothing to mend.
    if (c.state != CONDUCTOR_SETTLING || !reached(now, c.settle_at) || !device.queue_known ||
        device.queued <= 0)
        return act(CONDUCT_DONE);
    c.look_sum += song_place_s() - heard_next_s(now, device);
    if (++c.look_steps < LOOK_STEPS)
        return act(CONDUCT_DONE);
    c.state = CONDUCTOR_PLAYING;
    // Positive: the song stands ahead of where the steady one stood.
    double ahead_s = c.look_sum / c.look_steps - (c.lead_known ? c.steady_lead : 0.0);
    double limit_s = c.lead_known ? MEND_LIMIT_S : SETTLE_LIMIT_S;
    if (ahead_s < -limit_s) {
        long skip = frames_to(song_place_s() - ahead_s);
        return skip > 0 ? act(CONDUCT_SKIP, skip) : act(CONDUCT_DONE);
    }
    if (ahead_s > limit_s)
        return act(CONDUCT_SILENCE, (long)(ahead_s * AUDIO_RATE));
    return act(CONDUCT_DONE);
}

// A song a whole queue ahead of its clock waits: only a device that never blocks lets
// it get there, and its frames then write nothing until the clock has caught up.
static bool written_ahead(const timespec& now, const conductor_device& device, bool playing)
{
    if (c.state == CONDUCTOR_FREE || !playing || c.state == CONDUCTOR_STARTING || !device.queue_known)
        return false;
    double ahead_s = song_place_s() - song_clock(now);
    return ahead_s >= (double)(device.queued + device.queued + device.room) / AUDIO_RATE;
}

// After the frame's block: while the device has a whole block of room, the blocks that
// keep it full, each heard at its own time, so that it never runs dry while the
// pictures lag. A song left behind by a lost write first jumps to where the clock is.
// None would be heard a block or more before its time.
static conductor_action refill_phase(const timespec& now, const conductor_device& device, bool playing)
{
    if (c.state == CONDUCTOR_FREE || !playing || c.song_began || device.lost ||
        c.refills + 1 >= MAX_BLOCKS_PER_STEP || conductor_song_blocks() >= PASS_BLOCKS) {
        c.phase = STEP_END;
        return act(CONDUCT_DONE);
    }
    long skip = 0;
    if (!jump_if_behind(now, device, &skip)) {
        c.phase = STEP_END;
        return act(CONDUCT_DONE);
    }
    if (skip > 0)
        return act(CONDUCT_SKIP, skip);
    if (song_place_s() >= heard_next_s(now, device) + BLOCK_S || device.room < AUDIO_BLOCK_FRAMES) {
        c.phase = STEP_END;
        return act(CONDUCT_DONE);
    }
    c.refills++;
    return act(CONDUCT_WRITE);
}

// Last, when the queue left now runs out, which the next step compares with its time.
static void note_queue_left(const timespec& now, const conductor_device& device)
{
    if (c.state == CONDUCTOR_FREE || !device.queue_known || device.queued <= 0)
        return;
    c.dry_known = true;
    c.dry_at = after(now, (long long)device.queued * NS_PER_S / AUDIO_RATE);
}

conductor_action conductor_next(const timespec& now, const conductor_device& device, bool song_playing)
{
    for (;;) {
        conductor_action a = act(CONDUCT_DONE);
        switch (c.phase) {
        case STEP_DEVICE:
            learn_steady_lead(now, device, song_playing);
            a = device_phase(now, device, song_playing);
            break;
        case STEP_PLACE:
            a = place_phase(now, device, song_playing);
            break;
        case STEP_BLOCK:
            c.phase = STEP_REFILL;
            if (!written_ahead(now, device, song_playing))
                return act(CONDUCT_WRITE, 0, song_playing && c.state == CONDUCTOR_STARTING);
            break;
        case STEP_REFILL:
            a = refill_phase(now, device, song_playing);
            break;
        case STEP_END:
            if (c.state != CONDUCTOR_LOST && c.state != CONDUCTOR_WAITING)
                note_queue_left(now, device);
            c.phase = STEP_DEVICE;
            c.refills = 0;
            c.skipped_lost = false;
            return act(CONDUCT_DONE);
        }
        if (a.kind != CONDUCT_DONE)
            return a;
    }
}

void conductor_wrote(conductor_write outcome, bool rendered, float level, bool heard_known,
                     const timespec& heard_at)
{
    bool began = rendered && c.state == CONDUCTOR_STARTING;
    if (rendered)
        c.song_frames += AUDIO_BLOCK_FRAMES;
    if (began)
        c.state = CONDUCTOR_PLAYING;
    if (outcome == CONDUCTOR_WRITTEN)
        c.heard_levels[c.blocks_written++ % MAX_HEARD_LEVELS] = level;
    else if (c.state != CONDUCTOR_FREE)
        c.state = outcome == CONDUCTOR_GONE ? CONDUCTOR_LOST : CONDUCTOR_MISSED;
    if (began && outcome == CONDUCTOR_WRITTEN && heard_known)
        conductor_heard_from(heard_at);
}

void conductor_wrote_silence(conductor_write outcome)
{
    if (outcome != CONDUCTOR_WRITTEN && c.state != CONDUCTOR_FREE)
        c.state = outcome == CONDUCTOR_GONE ? CONDUCTOR_LOST : CONDUCTOR_MISSED;
}

void conductor_skipped(long frames)
{
    c.song_frames += frames;
}

void conductor_reopened(bool open)
{
    if (!open) {
        c.phase = STEP_END;
        return;
    }
    // Opened again, the stream starts on silence: what it plays next is not the song
    // where it stopped.
    c.state = CONDUCTOR_MISSED;
}

float conductor_heard_level(const conductor_device& device, float latest)
{
    if (c.state == CONDUCTOR_FREE || c.state == CONDUCTOR_LOST || c.state == CONDUCTOR_WAITING ||
        c.blocks_written == 0 || !device.queue_known)
        return latest;
    // The block heard now is the one the device's queue began with.
    long back = (device.queued + AUDIO_BLOCK_FRAMES - 1) / AUDIO_BLOCK_FRAMES;
    if (back < 1)
        back = 1;
    if (back > c.blocks_written)
        back = c.blocks_written;
    if (back > MAX_HEARD_LEVELS)
        back = MAX_HEARD_LEVELS;
    return c.heard_levels[(c.blocks_written - back) % MAX_HEARD_LEVELS];
}
