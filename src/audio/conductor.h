// The conductor: the one owner of the demo's time. It keeps the clock's origin, the
// pass, the song's place and where it should be, the next pass's early start and the
// level of the block heard, and answers, from plain values, what each frame shows and
// what its audio step does. It touches no device, no player and no GL: the frame loop
// (demo.cpp) asks it for the frame's t, the audio step (audio.cpp) for its next action,
// and each reports back what came of it. A host without ALSA (a web page whose audio
// clock says where the song is heard) uses the same calls: it starts the clock, asks
// for each frame's t, restarts its song when told (saying so: conductor_song_rewound),
// and says when the song's start is heard (conductor_heard_from).
//
// Everything runs on the main thread; the state is static. Times are CLOCK_MONOTONIC
// instants (or any one clock of the host's, used throughout); lengths of sound are in
// sample frames at AUDIO_RATE.
//
// The rules of time, as the states and their transitions:
//
//   state       what the steps do                       leaves for
//   ---------   -------------------------------------   ----------------------------------
//   FREE        no clock: one block a step, the song     PLAYING at conductor_start_clock
//               on the count of blocks (the capture)     (STARTING at the next rewind)
//   STARTING    the song's first block is written; its   PLAYING once it is written
//               pass counts from when it is heard        (held at t = 0 until then)
//   PLAYING     the frame's block, then the blocks the   MISSED: a write failed, or the
//               device has room for, none heard a        queue ran out since the last step
//               block or more before its time; none      LOST: the device went away
//               while the song is a whole queue ahead    WAITING: a restarted stream is
//                                                        still on its silence
//   MISSED      a song behind by more than a block       SETTLING after the jump;
//               jumps to the frame heard next            PLAYING where it was not behind
//               (rendered and dropped), placed against
//               the queue reported as the steady song
//               stood (the highest of its last 64 leads)
//   SETTLING    as PLAYING; from the step after the      PLAYING after the second look
//               jump the place is looked at twice, over
//               16 reports and then over 64, and mended
//               each time where it is 1 ms from where
//               the steady song stood against the
//               device's fill (half a block, by the
//               queue reported, before anything was
//               learned): a skip, or that much silence
//   LOST        the song goes on unheard with the        WAITING once the device opens
//               clock; the device is looked for once
//               a second
//   WAITING     the song goes on unheard with the        MISSED once the device takes
//               clock while the device plays the         blocks again
//               silence it was started again on
//
// And once a pass: the first frame of a later pass stops the song (its flag is the
// frame loop's music_playing), and a frame with t below RESTART_WINDOW restarts it
// (STARTING); a song that keeps up starts the next pass's song in the pass's last
// EARLY_RESTART_SPAN, on its block after a whole pass of sound (PASS_BLOCKS), so that
// the block heard as the pass begins is the next song's first.
#pragma once
#include <time.h>

#include "audio.h"

// One pass of the timeline, in seconds. The song is 76.8 s; the last 0.2 s of a
// pass belong to the closing title alone.
constexpr float PASS_LENGTH = 77.0f;
// A pass of sound in whole blocks, and so of the capture's frames, one a block: the
// song's next pass starts on the first block heard at or after 77 s of its own, 3317
// blocks (77.021 s) from its start, and frame 3317 is the second pass's first.
constexpr long PASS_BLOCKS =
    ((long)PASS_LENGTH * AUDIO_RATE + AUDIO_BLOCK_FRAMES - 1) / AUDIO_BLOCK_FRAMES;
// A later pass restarts the music only when its first frame comes this soon after
// the pass began; a later frame would put the music out of step with the pictures.
constexpr float RESTART_WINDOW = 0.05f;
// How close to a pass's end a song that keeps up may start the next pass's song: the
// block heard as the pass begins is written up to what the device and the server
// queue ahead (0.28 s of buffer and some 0.03 s of server, 0.35 s at most measured)
// before it, and a frame later than that is seen.
constexpr float EARLY_RESTART_SPAN = 0.5f;

enum conductor_state {
    CONDUCTOR_FREE,
    CONDUCTOR_STARTING,
    CONDUCTOR_PLAYING,
    CONDUCTOR_MISSED,
    CONDUCTOR_SETTLING,
    CONDUCTOR_LOST,
    CONDUCTOR_WAITING,
};

// The state now; FREE at program start and after conductor_reset.
conductor_state conductor_current_state();

// Back to program start: FREE, pass 0, no origin, the song at its start. For the
// tests and for audio_shutdown.
void conductor_reset();

// ---- Time ------------------------------------------------------------------------

// Seconds from start to now, in single precision: the nanosecond and the second
// differences are converted to float separately and summed.
float elapsed_seconds(const timespec& start, const timespec& now);

// The demo time for an elapsed time, and the pass it lies in (0 for the first).
// An elapsed time of exactly 77 still belongs to the first pass, at t = 77.
struct demo_time {
    float t;
    long pass;
};
demo_time wrap_demo_time(float elapsed);

// Starts the clock: `origin` is the instant elapsed time counts from until the song's
// start is heard (conductor_heard_from). From here on the steps follow the clock.
void conductor_start_clock(const timespec& origin);

// Elapsed seconds from the origin to now, as elapsed_seconds forms them; negative
// before it.
float conductor_elapsed(const timespec& now);

// The current pass's song began (or begins) to be heard at `heard`: that pass's t = 0
// becomes that instant. The audio step's report of the song's first block says this;
// a host that reads the song's heard place from its output clock may say it every
// frame (heard = now - seconds of the song heard).
void conductor_heard_from(const timespec& heard);

// What one frame shows and asks of the song.
struct conductor_frame {
    float t;            // the demo time to draw, in [0, 77]
    long pass;          // the pass it lies in, 0 for the first
    bool stop_song;     // clear music_playing before the step: a new pass began
    bool restart_song;  // then call restart_music: the song begins its pass
};

// The frame at this elapsed time (conductor_elapsed, or the capture's own count), and
// whether the song is playing now (music_playing). A time before the current pass
// began (its clock was moved to when its first block is heard) holds at t = 0 of that
// pass, and so does a time before the origin.
conductor_frame conductor_begin_frame(float elapsed, bool song_playing);

// ---- The song's place ------------------------------------------------------------

// restart_music rewound the song to its start: STARTING, the song at frame 0.
void conductor_song_rewound();

// Blocks of the song rendered (heard or dropped) since it was last rewound.
long conductor_song_blocks();

// ---- The audio step --------------------------------------------------------------

// What the device reports, read just before each action is asked for (all zero, false
// for a sink that cannot tell, such as the capture's).
struct conductor_device {
    bool lost;         // the device is gone and not open again
    bool taking;       // it takes blocks (false while a stream started again plays its silence)
    bool queue_known;  // it reports what it has queued
    long queued;       // sample frames queued ahead of the next one written (when known)
    long room;         // sample frames it would take now without blocking; the queue asked
                       // for (AUDIO_QUEUE_BLOCKS) less this is what it holds, its fill, by
                       // which a restarted song is looked at
};

enum conductor_action_kind {
    CONDUCT_DONE,     // the step is over: publish conductor_heard_level
    CONDUCT_WRITE,    // render the song's next block (silence while it is stopped) and write it
    CONDUCT_SKIP,     // render and drop `frames` sample frames of the song (may exceed a block)
    CONDUCT_SILENCE,  // write `frames` sample frames of silence, fewer than a block
    CONDUCT_REOPEN,   // try once, without waiting, to open the lost device again
};

struct conductor_action {
    conductor_action_kind kind;
    long frames;       // SKIP, SILENCE: how many sample frames
    bool begins_song;  // WRITE: the block is the song's first since it was rewound, so
                       // the step asks the device when it begins to be heard
};

// The next thing the audio step does, at `now`, with the device as it reports and the
// song playing or not (music_playing). The first call of a step begins it; the step
// asks again after each action until it is told CONDUCT_DONE. Never more than
// MAX_BLOCKS_PER_STEP writes of the song's blocks in one step.
conductor_action conductor_next(const timespec& now, const conductor_device& device, bool song_playing);

// What became of a write (CONDUCT_WRITE or CONDUCT_SILENCE).
enum conductor_write {
    CONDUCTOR_WRITTEN,  // taken
    CONDUCTOR_DROPPED,  // failed and recovered: lost, the queue empty
    CONDUCTOR_GONE,     // the device is lost
};

// After CONDUCT_WRITE: the outcome; whether a block of the song was rendered for it
// (false for silence, or when the render had no memory and the previous block went
// again); the level after the last block rendered (audio.cpp's smoothing); and, for a
// block that began the song (begins_song) and was written, whether the device said
// when it begins to be heard, and when: that pass then counts from that instant
// (conductor_heard_from). A report beyond a second is the device's to refuse.
void conductor_wrote(conductor_write outcome, bool rendered, float level, bool heard_known,
                     const timespec& heard_at);

// After CONDUCT_SILENCE: the outcome.
void conductor_wrote_silence(conductor_write outcome);

// After CONDUCT_SKIP: how many of the frames were rendered (fewer when the render had no
// memory; the rest are asked for again later).
void conductor_skipped(long frames);

// After CONDUCT_REOPEN: whether the device is open again.
void conductor_reopened(bool open);

// The level the frame draws with: the one after the block the device plays now (from
// what it has queued, among the last blocks written), else `latest`, the level after
// the last block rendered.
float conductor_heard_level(const conductor_device& device, float latest);

// A frame writes at most this many blocks: a device that never blocks, after a long
// stall, is caught up over a few frames rather than in one long one.
constexpr int MAX_BLOCKS_PER_STEP = 32;
