"""Everything the demo plays, captured through an ALSA file device over one pass of the
timeline and into the next, against libopenmpt's own render of the module at the demo's
render settings: check_capture(), judged on e2e_full_pass's run (test_full_pass.py).
Run as a script, the rules it follows the capture by, against libopenmpt's rewinds
(nothing is played live).

Each captured block of 1024 frames is either the next block of the render or
silence: a pass whose first frame came 0.05 s or more late stays silent. The null
device never blocks, so the loop runs as fast as it draws and the song may wrap inside
the player before the timeline does; the render repeats the song the same way.
At the start of the second pass, 77 s into the run, the song starts again from its
first block. A rewind does not give a fresh render's first blocks: the voices it cut
off still sound for a block or two, differently at every point of the song. So each
rewind is held, byte for byte, against libopenmpt's render sent back to the song's
start after as many blocks as the player had played.
"""
import array
import os
import subprocess
import sys
import tempfile
import threading
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import FILE_LAG_BLOCKS, LEAD_IN_BLOCKS, main  # noqa: E402

from ruce_constants import BLOCK_BYTES, PASS_S  # noqa: E402
# A rewind's first block differs from a fresh render's by up to about 100 units, but
# most rewinds, the one from the song's end among them, by under 4.
REWIND_TOLERANCE = 4
# The second pass is followed for this many blocks after its restart, a second of
# sound, however long the machine takes to draw them.
AFTER_RESTART_BLOCKS = 44


def reference(args, s, blocks, rewinds=()):
    """libopenmpt's render of `blocks` blocks from a fresh start, sent back to the song's
    start before each player block in `rewinds`."""
    path = os.path.join(s.tmp, "reference.raw")
    module = os.path.join(os.path.abspath(args.source), "assets", "ruce.xm")
    tool = os.path.join(os.path.abspath(args.build), "tests", "xm_render")
    subprocess.run([tool, module, str(blocks), path] + [str(r) for r in rewinds], check=True,
                   capture_output=True)
    with open(path, "rb") as f:
        data = f.read()
    return [data[i:i + BLOCK_BYTES] for i in range(0, len(data), BLOCK_BYTES)]


def near(block, ref, tolerance):
    a, b = array.array("h", block), array.array("h", ref)
    # Most blocks are far off in their first samples already: judged there quickly.
    if max(abs(x - y) for x, y in zip(a[:32], b[:32])) > tolerance:
        return False
    return max(abs(x - y) for x, y in zip(a, b)) <= tolerance


# Every rewind of this song, from each of its first 3400 blocks, is a fresh render
# again, exactly, from its third block on; this many blocks leave room for a changed
# song.
REWIND_SETTLE_BLOCKS = 8


def rewind_length(blocks, n, ref):
    """A quick guess, for following the demo clock while it runs: if the song starts
    again at block n, the number of blocks from n on before the capture is reference
    block for block again (0 when block n is reference block 0 within a few units);
    None otherwise. follow() is the exact judge."""
    if near(blocks[n], ref[0], REWIND_TOLERANCE):
        return 0
    silence = bytes(BLOCK_BYTES)
    for j in range(1, REWIND_SETTLE_BLOCKS + 1):
        if n + j >= len(blocks) or blocks[n + j - 1] == silence:
            return None
        if blocks[n + j] == ref[j]:
            return j
    return None


def follow(blocks, render):
    """Walks the capture against libopenmpt's render; `render(count, rewinds)` is
    reference() for this run. Returns the block indexes at which the song started from
    its beginning. Every block must be, byte for byte, the player's next block
    (silence while it stands still), and after silence only a rewind may come: the
    render sent back to the song's start at the player's position then gives the
    block, and the blocks after it. Raises at the first block that fits no rule."""
    silence = bytes(BLOCK_BYTES)
    starts = []
    rewinds = []  # player blocks before which the song was sent back
    stream = None
    played = 0  # blocks the player has rendered
    playing = False
    for n, block in enumerate(blocks):
        if playing and block == stream[played]:
            played += 1
            continue
        if block == silence:
            playing = False
            continue
        # The first pass plays a fresh player; every later start is a rewind.
        trial_rewinds = rewinds + [played] if starts else []
        trial = render(played + len(blocks) - n, trial_rewinds)
        if block != trial[played]:
            raise AssertionError("captured block %d fits neither player block %d%s, a restart "
                                 "nor silence" % (n, played, "" if playing else " (stopped)"))
        rewinds, stream = trial_rewinds, trial
        starts.append(n)
        played += 1
        playing = True
    return starts


# A later pass starts the song again when its first frame comes within 0.05 s of the
# pass's start. Writes seen less than this far apart on either side of it mean
# frames short enough that one must land there, even with the polling's error (a few
# ms at each end) and the steps between the clock and the write.
QUICK_FRAME_S = 0.03
# How closely the capture must have been watched for its writes to be timed.
CLOSE_POLL_S = 0.008
# Around a pass's start, the frames are judged over this much either side of where
# the estimated demo clock puts it.
WRAP_SPAN_S = 0.4
# The clock read off the capture's first growth runs late by the first four frames'
# time; the pass's start is looked for this much before where that clock puts it.
FIRST_FRAMES_S = 0.2


def write_times(growth):
    """{n: when the demo wrote block n} for the writes the polling timed closely: the
    capture holds n - 3 blocks once block n has been written, and had been seen
    holding fewer shortly before."""
    times = {}
    for (t0, size0), (t1, size1) in zip(growth, growth[1:]):
        if size1 > size0 and t1 - t0 <= CLOSE_POLL_S:
            for held in range(size0 // BLOCK_BYTES + 1, size1 // BLOCK_BYTES + 1):
                times[held - 1 + FILE_LAG_BLOCKS] = t1
    return times


def longest_poll_gap(growth, wall):
    """The longest time between two polls of the capture within WRAP_SPAN_S of the wall
    time `wall`, s (None without two polls there)."""
    near_wall = [t for t, _ in growth if abs(t - wall) <= WRAP_SPAN_S]
    return max((b - a for a, b in zip(near_wall, near_wall[1:])), default=None)


def wrap_frame_gap(growth, wall):
    """The longest time between the demo's writes within WRAP_SPAN_S of the wall time
    `wall`, or None where the polling did not time every write there."""
    times = write_times(growth)
    near_wall = sorted(n for n, t in times.items() if abs(t - wall) <= WRAP_SPAN_S)
    if len(near_wall) < 2 or near_wall != list(range(near_wall[0], near_wall[-1] + 1)):
        return None
    if times[near_wall[0]] > wall - WRAP_SPAN_S + QUICK_FRAME_S or \
            times[near_wall[-1]] < wall + WRAP_SPAN_S - QUICK_FRAME_S:
        return None
    return max(times[n] - times[n - 1] for n in near_wall[1:])


# The capture's size is polled this often: write_times() needs polls within
# CLOSE_POLL_S of each other around the wrap, and on a machine whose cores the demo
# keeps busy a poll comes up to about 5 ms late.
POLL_S = 0.002
# How long the interpreter lets one thread run while the polling waits to, s.
SWITCH_S = 0.0005


class Growth:
    """Polls the capture's size every POLL_S from a thread, (when, bytes) for each
    poll, so that the demo's writes are timed whatever else the test does while it
    plays. The demo clock is taken from the first growth, four frames after it
    started; `followed` is set once the second pass has had its blocks after the
    restart, as many as the machine takes the time to draw."""

    def __init__(self, path):
        self.path = path
        self.samples = []
        # The test's own work meanwhile (a screenshot read and saved) would keep the
        # interpreter from the polling for up to its default 5 ms at a time.
        sys.setswitchinterval(SWITCH_S)
        self.followed = threading.Event()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        first = wrap_size = None
        while not self.done.wait(POLL_S):
            try:
                size = os.path.getsize(self.path)
            except OSError:
                size = 0
            now = time.monotonic()
            self.samples.append((now, size))
            if first is None and size:
                first = now
            if first is None or now - first < PASS_S:
                continue
            if wrap_size is None:
                wrap_size = size
            if (size - wrap_size) // BLOCK_BYTES >= AFTER_RESTART_BLOCKS + FILE_LAG_BLOCKS and \
                    now - first > PASS_S + 1.0:
                self.followed.set()

    def stop(self):
        """Stops the polling; returns the polls, oldest first."""
        self.done.set()
        self.thread.join()
        return list(self.samples)


def wait_followed(s, growth):
    """Until the capture holds the second pass's first second of sound; the demo must
    run on meanwhile."""
    s.wait_until(growth.followed.is_set, 120, "the second pass's blocks after its restart")


def check_capture(args, s, growth):
    """The capture of a run played a pass and into the second under the session's file
    device, against libopenmpt's render, and its restart at the wrap; `growth` is the
    polls of its size (Growth.stop()). Raises at the first check that fails; prints
    what it found."""
    with open(s.capture, "rb") as f:
        data = f.read()

    assert len(data) % BLOCK_BYTES == 0, "capture of %d bytes is not whole blocks" % len(data)
    blocks = [data[i:i + BLOCK_BYTES] for i in range(0, len(data), BLOCK_BYTES)]
    starts = follow(blocks, lambda count, rewinds: reference(args, s, count, rewinds))

    assert starts and starts[0] == LEAD_IN_BLOCKS, "the capture does not begin with the song: %s" % starts[:3]
    first = next(t for t, size in growth if size)
    wrap = first + PASS_S - FIRST_FRAMES_S
    gap = wrap_frame_gap(growth, wrap)
    quick = gap is not None and gap < QUICK_FRAME_S
    judged = "the longest %.3f s apart" % gap if gap is not None else "not all timed"
    polled = longest_poll_gap(growth, wrap)
    judged += " (polls there at most %s apart)" % ("-" if polled is None else "%.1f ms" % (1000 * polled))
    if len(starts) == 1:
        # The second pass's first frame came 0.05 s or more after the pass began, as
        # a slow renderer's frame can: that pass stays silent to its end. Frames
        # quick enough around the wrap would have put one in time.
        assert not quick, "the frames came less than %.2f s apart at the wrap, and yet the " \
            "second pass did not start the song" % QUICK_FRAME_S
        assert blocks[-1] == bytes(BLOCK_BYTES), "a second pass without a restart must be silent"
        print("capture: %d blocks; the second pass's first frame came late and it stayed "
              "silent; frames at the wrap %s" % (len(blocks), judged))
        return
    assert len(starts) == 2, "the song started at block indexes %s" % starts
    restart = starts[1]
    # The restart lands at the wrap of the timeline. The capture first grows a few
    # frames after the clock has started (once the device's buffer is full), and
    # holds restart - 3 blocks once the restart block has been written: so the
    # restart comes 77 s after the first growth, less what the first frames took,
    # plus the 0.05 s a later pass may start late.
    written = next(t for t, size in growth if size >= (restart + 1 - FILE_LAG_BLOCKS) * BLOCK_BYTES)
    reached = written - first
    assert PASS_S - 1.0 < reached < PASS_S + 0.5, "restart written %.2f s after the first block" % reached
    after = len(blocks) - restart
    assert after >= AFTER_RESTART_BLOCKS, "only %d blocks after the restart" % after
    print("capture: %d blocks, second pass from block %d, written %.2f s after the first; "
          "frames at the wrap %s, %s" % (len(blocks), restart, reached, judged,
                                        "so it was required" if quick else "so it was not required"))


# Song positions (player blocks since the start) to rewind from in the rules' fixture:
# for this song the cut-off voices ring on into the second block after each, and the
# first blocks differ from a fresh start by 4, 92 and 5 units.
FIXTURE_REWINDS_FROM = (19, 1435, 1809)


def test_rules_against_libopenmpt_rewinds(args):
    """follow() takes what libopenmpt plays around rewinds from the chosen points, the
    last rewind one block before the capture's end as in the long run's Escape, and
    rejects a capture one unit off, a block played twice, and music that resumes after
    silence without a rewind."""
    with tempfile.TemporaryDirectory(prefix="ruce-rules-") as tmp:
        s = types.SimpleNamespace(tmp=tmp)

        def render(count, rewinds=()):
            return reference(args, s, count, rewinds)
        rewinds, at = [], 0
        for k in FIXTURE_REWINDS_FROM:
            at += k
            rewinds.append(at)
        player = render(at + 2, rewinds)
        fresh = render(2)
        ringing = [(max(abs(x - y) for x, y in zip(array.array("h", player[r]), array.array("h", fresh[0]))),
                    player[r + 1] != fresh[1]) for r in rewinds]
        player = player[:-1]
        print("rules: rewinds from %s: first block off by %s units, the second block differs: %s" %
              (FIXTURE_REWINDS_FROM, [d for d, _ in ringing], [b for _, b in ringing]))
        silence = bytes(BLOCK_BYTES)
        # Two silent blocks before the second rewind: the player stands still there.
        stopped = player[:rewinds[0]] + [silence, silence] + player[rewinds[0]:]
        want = [0] + rewinds
        assert follow(player, render) == want, follow(player, render)
        assert follow(stopped, render) == [0, rewinds[0] + 2] + [r + 2 for r in rewinds[1:]]

        def rejected(capture, what):
            try:
                follow(capture, render)
            except AssertionError:
                return
            raise AssertionError("follow took %s" % what)
        samples = array.array("h", player[rewinds[1]])
        samples[100] += 1
        rejected(player[:rewinds[1]] + [samples.tobytes()] + player[rewinds[1] + 1:],
                 "a rewind's first block one unit off")
        rejected(player[:500] + [player[499]] + player[500:], "a block played twice")
        rejected(player[:500] + [silence] + player[500:], "music resumed after silence without a rewind")
        rejected(player[:rewinds[-1]] + [fresh[0]], "a fresh start in place of the rewind at the end")


if __name__ == "__main__":
    main([("the capture's rules against libopenmpt's rewinds", test_rules_against_libopenmpt_rewinds)])
