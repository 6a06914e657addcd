"""Everything the demo plays, captured through an ALSA file device over one pass of the
timeline and into the next, against libopenmpt's own render of the module at the demo's
render settings.

Each captured block of 1024 frames is either the next block of the reference or
silence: a pass whose first frame came 0.05 s or more late stays silent. The null
device never blocks, so the loop runs as fast as it draws and the song may wrap inside
the player before the timeline does; the reference repeats the song the same way.
At the start of the second pass, 77 s into the run, the capture starts again from
reference block 0. The first block after each rewind still carries libopenmpt's
smoothing of the voices it cut off, so it is compared within a few units; a rewind
from the middle of the song (a loop slower than the audio rate) rings on for a few
blocks, and is known by the render resuming exactly after them.
"""
import array
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Session, main  # noqa: E402

RATE = 44100
BLOCK_FRAMES = 1024
BLOCK_BYTES = BLOCK_FRAMES * 4
PASS_S = 77.0
RUN_S = 80.0
# The first block after a rewind differs from a fresh render by under 1e-4: 3.3 units.
REWIND_TOLERANCE = 4


def reference(args, s, blocks):
    path = os.path.join(s.tmp, "reference.raw")
    module = os.path.join(os.path.abspath(args.source), "assets", "ruce.xm")
    tool = os.path.join(os.path.abspath(args.build), "tests", "xm_render")
    subprocess.run([tool, module, str(blocks), path], check=True, capture_output=True)
    with open(path, "rb") as f:
        data = f.read()
    return [data[i:i + BLOCK_BYTES] for i in range(0, len(data), BLOCK_BYTES)]


def near(block, ref, tolerance):
    a, b = array.array("h", block), array.array("h", ref)
    return max(abs(x - y) for x, y in zip(a, b)) <= tolerance


# After a rewind from the middle of the song (a loop slower than the audio rate
# reaches 77 s there) the voices it cut off ring on through the first blocks; from
# at most this many blocks on the capture is the render again, exactly.
REWIND_SETTLE_BLOCKS = 8


def rewind_length(blocks, n, ref):
    """If the song starts again at block n, the number of blocks from n on before the
    capture is reference block for block again (0 when block n is reference block 0
    within a few units); None otherwise. A rewind is proved by reference block j
    exactly at n + j; at the end of the capture, by nearness to block 0 alone."""
    if near(blocks[n], ref[0], REWIND_TOLERANCE):
        return 0
    silence = bytes(BLOCK_BYTES)
    for j in range(1, REWIND_SETTLE_BLOCKS + 1):
        if n + j >= len(blocks) or blocks[n + j - 1] == silence:
            return None
        if blocks[n + j] == ref[j]:
            return j
    return None


def follow(blocks, ref):
    """Walks the capture against the reference; returns the block indexes at which the
    song started from its beginning. Raises at the first block that fits no rule."""
    silence = bytes(BLOCK_BYTES)
    starts = []
    expect = None  # the next reference block, or None when only a rewind may come
    n = 0
    while n < len(blocks):
        block = blocks[n]
        settle = None if expect is not None and block == ref[expect] else rewind_length(blocks, n, ref)
        if expect is not None and block == ref[expect]:
            expect += 1
        elif settle is not None:
            starts.append(n)
            n += settle
            expect = settle + 1
        elif block == silence:
            expect = None
        else:
            raise AssertionError("captured block %d fits neither reference block %s, a restart "
                                 "nor silence" % (n, expect))
        n += 1
    return starts


def test_capture_against_reference(args):
    with Session(args) as s:
        s.start_demo()
        s.wait_window()
        # When the capture grew past each size: the file device writes as the demo does.
        growth = []
        while s.since_start() < RUN_S:
            time.sleep(0.02)
            size = os.path.getsize(s.capture) if os.path.exists(s.capture) else 0
            growth.append((s.since_start(), size))
        s.key("Escape")
        rc = s.wait_exit(30)
        assert rc == 0, "status %d; stderr: %s" % (rc, s.stderr())
        with open(s.capture, "rb") as f:
            data = f.read()

        assert len(data) % BLOCK_BYTES == 0, "capture of %d bytes is not whole blocks" % len(data)
        blocks = [data[i:i + BLOCK_BYTES] for i in range(0, len(data), BLOCK_BYTES)]
        ref = reference(args, s, len(blocks) + 1)
        starts = follow(blocks, ref)

        assert starts and starts[0] == 0, "the capture does not begin with the song: %s" % starts[:3]
        if len(starts) == 1:
            # The second pass's first frame came 0.05 s or more after the pass began, as
            # a slow renderer's frame can: that pass stays silent to its end.
            assert blocks[-1] == bytes(BLOCK_BYTES), "a second pass without a restart must be silent"
            print("capture: %d blocks; the second pass's first frame came late and it stayed "
                  "silent" % len(blocks))
            return
        assert len(starts) == 2, "the song started at block indexes %s" % starts
        restart = starts[1]
        # The restart lands at the wrap of the timeline: when the capture held the blocks
        # written before it, the demo clock stood near 77 s (it starts a little after
        # the process; the device may hold a few blocks back).
        reached = next(t for t, size in growth if size >= restart * BLOCK_BYTES)
        assert PASS_S - 1.0 < reached < PASS_S + 2.0, "restart written %.2f s into the run" % reached
        after = len(blocks) - restart
        assert after * BLOCK_FRAMES / RATE > 1.0, "only %d blocks after the restart" % after
        print("capture: %d blocks, second pass from block %d, written by %.2f s" %
              (len(blocks), restart, reached))


if __name__ == "__main__":
    main([("capture against libopenmpt's render", test_capture_against_reference)])
