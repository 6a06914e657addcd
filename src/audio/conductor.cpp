#include "conductor.h"

#include <math.h>

static const long NS_PER_S = 1000000000;
// A pass in whole seconds, so that the origin moves by exact seconds.
static const long PASS_SECONDS = (long)PASS_LENGTH;
static_assert((float)(long)PASS_LENGTH == PASS_LENGTH, "a pass is a whole number of seconds");
static const double BLOCK_S = (double)AUDIO_BLOCK_FRAMES / AUDIO_RATE;
// A stream started again is placed as the steady stream was. Each report of the device
// (one before every action of a step, so also one just after each write) says where the
// song stands against its clock and the device's fill: what its buffer holds by its own
// count of its room. That count is only ever late, never early: it is the count as of
// the last time the server took samples (PipeWire's graph takes 1024 a cycle,
// PulseAudio asks for them in requests), up to 23 ms before the report, so it reads
// high and the song's lead low. The highest lead of the last MAX_LEAD_LOOKS reports
// (about 0.75 s of them at two a frame: longer than the 0.6 s over which PulseAudio's
// requests beat against the frames) is where the song stands, whatever the pace of the
// loop. The lead against the report of the queue (the greater of the delay and the
// fill) is learned beside it, the same way, for the jump alone (below): PipeWire's
// delay wandered by up to 5 ms either way within seconds of its fill and of what was
// heard, and a mean against that report moved with the pace of the loop (the tunnel's
// frames and the light scenes' stood 4-8 ms apart). Both leads are learned once the
// stream has been steady this long, and forgotten when the song is rewound, whose clock
// then moves to when its first block is heard. A lead beyond MAX_LEAD_S is not the
// device's (no server here keeps more than 0.03 s beyond its buffer) but the song's own
// (renders that had no memory), and is not learned.
static const long long STEADY_AFTER_NS = 3000000000LL;
static const int MAX_LEAD_LOOKS = 64;
static const double MAX_LEAD_S = 4.0 * BLOCK_S;
// The fill is counted against the queue the device is asked for, which both servers
// grant: a buffer of another length would shift every lead alike.
static const long QUEUE_FRAMES = (long)AUDIO_QUEUE_BLOCKS * AUDIO_BLOCK_FRAMES;
// From the step after a jump on, the song's place is looked at twice more, and mended
// each time where it is more than 1 ms from where the steady song stood: a skip, or
// that much silence. The jump goes by one report, and the steady song's lead against
// the report of the queue (it put the song 4-5 ms early here); the first look, over a
// few reports, mends most of that at once; the second, over as many reports as the lead
// was learned from, so that their highest stand alike, puts the song where the steady
// one stood, once the server's own share is back (the first look left PulseAudio's 2 ms
// early, the second within 1 ms). Where nothing was learned yet the looks go by the
// report of the queue alone, and mend only past half a block.
static const int FIRST_LOOKS = 16;
static const int LOOK_LOOKS = MAX_LEAD_LOOKS;
static const double MEND_LIMIT_S = 0.001;
static const double SETTLE_LIMIT_S = 0.5 * BLOCK_S;
// A lost device is looked for again this often, at most: each try of a sound server's
// plugin that finds no server costs a connection attempt.
static const long long REOPEN_INTERVAL_NS = 1000000000;
// The levels of the blocks written last, kept so that the frame draws with the level
// of the block heard: more than the device's queue and the server's latency hold.
static const int MAX_HEARD_LEVELS = 64;

// Seconds the song stood beyond its clock and what the device held, at one report: by
// its fill, and by its report of the queue.
struct steady_look {
    double by_fill;
    double by_queue;
};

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
    long steps;           // audio steps begun
    long jump_step;       // SETTLING: the step that jumped
    bool first_looked;    // SETTLING: the first look is done
    double look_best;     // SETTLING: the highest of the song's leads in this look, against
    int looks;            // where the steady song stood; and how many reports gave one
    bool dry_known;       // the last step left sound queued, which runs out at dry_at
    timespec dry_at;
    timespec next_reopen; // LOST: the device is not looked for before this
    timespec unsteady_at; // the stream was last started again, lost or out of place
    steady_look leads[MAX_LEAD_LOOKS];  // the steady song's leads at its last reports, by
    int lead_count;                     // turns, and how many
    int lead_next;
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
    c.lead_count = 0;
    c.lead_next = 0;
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

// What the device's buffer holds, by its own count of its room.
static long filled_frames(const conductor_device& device)
{
    return QUEUE_FRAMES - device.room;
}

// Whether that count is the device's: a report of the queue is never less than what
// the buffer holds, and a room of 0 from an error (a stream that ran dry) would read
// a full buffer beyond it.
static bool fill_known(const conductor_device& device)
{
    long filled = filled_frames(device);
    return device.queue_known && filled > 0 && filled <= device.queued;
}

static bool lead_known()
{
    return c.lead_count == MAX_LEAD_LOOKS;
}

// Where the steady song stood against its clock and the device's fill, and against its
// report of the queue: the highest of its last leads by each.
static double steady_lead(bool by_fill)
{
    double best = by_fill ? c.leads[0].by_fill : c.leads[0].by_queue;
    for (int i = 1; i < c.lead_count; i++)
        best = fmax(best, by_fill ? c.leads[i].by_fill : c.leads[i].by_queue);
    return best;
}

// Whether the device tells where the looks after a jump place the song: its fill, once
// a lead is learned; before then, its report of the queue.
static bool placeable(const conductor_device& device)
{
    return lead_known() ? fill_known(device) : device.queue_known;
}

// Seconds of the song at which a song looked at again after a jump belongs at the next
// frame written: where the steady song stood against the device's fill; before anything
// was learned, at the next frame heard by the report of the queue alone.
static double placed_next_s(const timespec& now, const conductor_device& device)
{
    if (!lead_known())
        return heard_next_s(now, device);
    return song_clock(now) + (double)filled_frames(device) / AUDIO_RATE + steady_lead(true);
}

// Where the jump puts it: where the steady song stood against the report of the queue.
// A stream just started again holds nothing yet of the server's own share beyond its
// fill, which its delay report counts and its fill does not (PulseAudio's fill still
// stood 2 ms from it 0.2 s after the restart): placed by the fill, the jump came back
// 14-28 ms early here, by the report 4-5 ms; the looks mend the rest.
static double jump_to_s(const timespec& now, const conductor_device& device)
{
    return heard_next_s(now, device) + (lead_known() ? steady_lead(false) : 0.0);
}

// Each report: while steady, the song's lead is learned; after a jump, how far ahead of
// where it belongs the song stands (positive: ahead) goes into the look.
static void look_at(const timespec& now, const conductor_device& device, bool playing)
{
    if (c.state != CONDUCTOR_PLAYING) {
        if (c.state != CONDUCTOR_STARTING && c.state != CONDUCTOR_FREE)
            c.unsteady_at = now;
        if (c.state != CONDUCTOR_SETTLING || c.steps == c.jump_step || !playing || !placeable(device) ||
            device.queued <= 0)
            return;
        double ahead_s = song_place_s() - placed_next_s(now, device);
        c.look_best = c.looks > 0 ? fmax(c.look_best, ahead_s) : ahead_s;
        c.looks++;
        return;
    }
    if (!playing || !fill_known(device) || ns_between(c.unsteady_at, now) < STEADY_AFTER_NS)
        return;
    double lead = song_place_s() - song_clock(now) - (double)filled_frames(device) / AUDIO_RATE;
    double by_queue = song_place_s() - heard_next_s(now, device);
    if (lead > MAX_LEAD_S || lead < -MAX_LEAD_S || by_queue > MAX_LEAD_S || by_queue < -MAX_LEAD_S)
        return;
    c.leads[c.lead_next] = steady_look{lead, by_queue};
    c.lead_next = (c.lead_next + 1) % MAX_LEAD_LOOKS;
    if (c.lead_count < MAX_LEAD_LOOKS)
        c.lead_count++;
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
        double heard_s = jump_to_s(now, device);
        if (heard_s - song_place_s() > BLOCK_S) {
            *skip = frames_to(heard_s);
            c.state = CONDUCTOR_SETTLING;
            c.jump_step = c.steps;
            c.first_looked = false;
            c.looks = 0;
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
    // A device that queues nothing (a file, the null device) gives no look, and plays
    // nothing to mend.
    if (c.state != CONDUCTOR_SETTLING || c.looks < (c.first_looked ? LOOK_LOOKS : FIRST_LOOKS))
        return act(CONDUCT_DONE);
    if (c.first_looked)
        c.state = CONDUCTOR_PLAYING;
    c.first_looked = true;
    c.looks = 0;
    // Positive: the song stands ahead of where the steady one stood.
    double ahead_s = c.look_best;
    double limit_s = lead_known() ? MEND_LIMIT_S : SETTLE_LIMIT_S;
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
    if (c.phase == STEP_DEVICE)
        c.steps++;
    look_at(now, device, song_playing);
    for (;;) {
        conductor_action a = act(CONDUCT_DONE);
        switch (c.phase) {
        case STEP_DEVICE:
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
