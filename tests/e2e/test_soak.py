"""Three passes of the timeline and a little more (about 235 s) with everything the
demo plays captured through an ALSA file device, ended by an Escape in the first
frame of the fourth pass. In a sanitizer build this is the long sanitizer run.

- No sanitizer report (leaks checked at exit; suppressions in lsan.supp name only
  what lies in Mesa and libX11).
- The live heap (the allocator's own count of bytes allocated and not freed, read by
  tests/preload/heap_probe.c) does not grow steadily: measured at the same two demo
  times in every pass, 28 s and 70 s, it grows across that quiet stretch by no more
  than a fraction of a block a frame, in all passes but one. (The GL driver's heap
  settles at a new level in every pass's pillar field, 100 to 320 MB seen, and stays
  flat to within 0.6 MB from the ribbons to the pass's end; so the passes' levels are
  printed, not compared.) The resident size is printed beside it.
- The captured sound starts again from the song's beginning at the start of a pass
  whose first frame comes within 0.05 s of it, as it must where the frames around
  that moment come quickly; each restart is libopenmpt's render rewound at the same
  point of the song, byte for byte, written when the demo clock stood at the pass's
  start.
- The scenes that carry state over from pass to pass look on the third pass as they
  did on the second: the closing title at 75 s is the same picture; the star fields
  at 47.7 s go on drawing new stars from the shared random sequence, so they are
  the same kind of picture (as many stars, as bright) rather than the same one.
- Escape at 231.02 s: status 0, the frame that read it began after the key was sent,
  came at most two frames after it was delivered and wrote its block (the capture
  holds whole blocks), nothing left running.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import FILE_LAG_BLOCKS, LEAD_IN_BLOCKS, Session, main, not_checked  # noqa: E402
from sanitizers import (BLOCK_BYTES, assert_no_report, assert_nothing_left,  # noqa: E402
                        captured_blocks, children, demo_env, heap_env, heap_readings, sanitized)
from test_audio_capture import (QUICK_FRAME_S, REWIND_SETTLE_BLOCKS, follow, reference,  # noqa: E402
                                rewind_length, wrap_frame_gap)

from ruce_constants import EARLY_RESTART_S, PASS_S, PICTURE_HEIGHT, PICTURE_WIDTH  # noqa: E402
# A song that keeps up starts the next pass's song up to EARLY_RESTART_S before the pass
# begins; the file's growth shows the write within this much more.
RESTART_SEEN_S = 0.1

PASSES = 3
ESCAPE_AT = PASSES * PASS_S + 0.02
# The key is aimed at the pass's first frame; the timing from outside is good to a
# few frames, more on a loaded machine, so this is the aim, reported, not a bound.
AIMED_ESCAPE_FRAMES = 6
# The frame that reads a key is at most the second one after the key has reached the
# X server: the one then running may have read its events already.
ESCAPE_READ_FRAMES = 2
# The heap is read across the quiet stretch of every pass: from the ribbons, once the
# pillar field and the tunnel have left the driver's heap at its level for the pass,
# to the closing title. Each end is the lowest reading over HEAP_SPAN_S from it (the
# probe reads ten times a second): the driver allocates and frees its scratch within
# every frame, while a block kept every frame raises the floor too.
HEAP_FROM = 28.0
HEAP_TO = 70.0
HEAP_SPAN_S = 3.0
STARS_AT = 47.7
CLOSING_AT = 75.0
# Blocks the reference must hold for one pass of an unpaced loop (up to ~60 frames/s).
REFERENCE_BLOCKS = 6000
# The live heap grows steadily where it grows across the quiet stretch by more than
# this per frame in more than one pass. The driver's heap moved by 30 to 290 bytes a
# frame there; the audio step's scratch block (8 KiB) kept every frame adds eight times
# as much as this. LeakSanitizer reports any block no longer referenced at the exit.
KEPT_BYTES_PER_FRAME = 1024
GROWING_PASSES = 2


def written_at(growth, n):
    """When the demo wrote block n: when the capture first held the block that trailed
    it by the device's buffer."""
    held = n + 1 - FILE_LAG_BLOCKS
    return next(t for t, size in growth if size >= max(held, 1) * BLOCK_BYTES)


class Clock:
    """Where the demo clock stands, from the capture: the first blocks are written in
    the first frames, right after the clock has started; the first restart block seen
    is written in the first frame of a later pass (the second, unless that one stayed
    silent), which corrects the estimate."""

    def __init__(self, s, ref):
        self.s, self.ref = s, ref
        self.origin = None  # monotonic time of demo time 0
        self.blocks = []  # every whole block read so far
        self.restarts = []  # block indexes where the song started again
        self.growth = []  # (monotonic time, bytes)

    def poll(self):
        try:
            size = os.path.getsize(self.s.capture)
        except OSError:
            return
        now = time.monotonic()
        self.growth.append((now, size))
        if size and self.origin is None:
            self.origin = now
        read = len(self.blocks) * BLOCK_BYTES
        whole = size - size % BLOCK_BYTES
        if whole <= read:
            return
        with open(self.s.capture, "rb") as f:
            f.seek(read)
            data = f.read(whole - read)
        for i in range(0, len(data), BLOCK_BYTES):
            self.blocks.append(data[i:i + BLOCK_BYTES])
            # A rewind shows within a few blocks after it.
            last = len(self.blocks) - 1
            # The song's first start follows the device's lead-in of silence.
            for n in range(max(LEAD_IN_BLOCKS + 1, last - REWIND_SETTLE_BLOCKS), last + 1):
                if self.restarts and n <= self.restarts[-1] + REWIND_SETTLE_BLOCKS:
                    continue
                if rewind_length(self.blocks, n, self.ref) is not None:
                    self.restarts.append(n)
                    if len(self.restarts) == 1:
                        w = written_at(self.growth, n)
                        self.origin = w - max(1, round((w - self.origin) / PASS_S)) * PASS_S

    def wait_for(self, demo_time):
        while self.origin is None or time.monotonic() < self.origin + demo_time:
            self.poll()
            assert self.s.demo.poll() is None, "the demo stopped: %r" % self.s.stderr()[-3000:]
            time.sleep(0.005)


def lit_stats(img):
    """How many pixels are lit, and their mean brightness, over a coarse grid."""
    count, total, mean = img.region_stats(0, 0, PICTURE_WIDTH, PICTURE_HEIGHT, step=2, test=lambda r, g, b: r + g + b > 30)
    return count, sum(mean) / 3


def differing(a, b, step=2):
    d, n = 0, 0
    for y in range(0, PICTURE_HEIGHT, step):
        row = y * PICTURE_WIDTH * 3
        for x in range(0, PICTURE_WIDTH, step):
            i = row + x * 3
            n += 1
            if max(abs(a.data[i + k] - b.data[i + k]) for k in range(3)) > 24:
                d += 1
    return d / n


def test_three_passes(args):
    with Session(args, name="soak") as s:
        ref = reference(args, s, REFERENCE_BLOCKS)
        # Kept with the screenshots: the whole run's readings, for a look at how the
        # heap moved.
        heap_log = os.path.join(s.artifacts, "heap.log")
        if os.path.exists(heap_log):
            os.remove(heap_log)
        s.start_demo(env=heap_env(s.build, demo_env(s.build), heap_log))
        s.wait_window(60)
        clock = Clock(s, ref)
        shots, kids = {}, set()
        plan = []
        for p in range(PASSES):
            base = p * PASS_S
            plan.append((base + STARS_AT, "stars", p))
            plan += [(base + at + k * HEAP_SPAN_S, "heap", p) for at in (HEAP_FROM, HEAP_TO) for k in (0, 1)]
            plan.append((base + CLOSING_AT, "closing", p))
        plan.sort()
        # Per pass: the monotonic instants that open and close the heap's two windows,
        # and the blocks captured when each opened, which count the frames between.
        heap_marks, heap_blocks = [[] for p in range(PASSES)], [[] for p in range(PASSES)]
        for at, what, p in plan:
            clock.wait_for(at)
            if what == "heap":
                heap_marks[p].append(time.monotonic())
                heap_blocks[p].append(len(clock.blocks))
            else:
                shots[(what, p)] = s.shot("%s-pass%d" % (what, p + 1))
            kids.update(children(s.demo.pid))
        # A key takes a moment from the tool to the demo: measured with a key the
        # demo ignores, then the Escape sent that much early.
        clock.wait_for(ESCAPE_AT - 1.0)
        t0 = time.monotonic()
        s.key("space")
        latency = time.monotonic() - t0
        clock.wait_for(ESCAPE_AT - latency)
        # What the demo had written before the key was sent, and once it had reached
        # the X server: the capture holds all but the last FILE_LAG_BLOCKS.
        clock.poll()
        written_before_key = len(clock.blocks) + FILE_LAG_BLOCKS
        escape_wall = time.monotonic()
        s.key("Escape")
        clock.poll()
        written_by_key = len(clock.blocks) + FILE_LAG_BLOCKS
        rc = s.wait_exit(60)
        end = time.monotonic()
        err = s.stderr()
        assert_no_report(err)
        assert rc == 0, "status %d; stderr: %s" % (rc, err[-3000:])
        assert_nothing_left(s.demo)
        assert not kids, "the demo ran child processes: %s" % sorted(kids)

        clock.poll()  # the blocks of the last frames, seen at the exit
        exit_seen = clock.growth[-1][0]
        blocks = captured_blocks(s.capture)
        starts = follow(blocks, lambda count, rewinds: reference(args, s, count, rewinds))
        when = [written_at(clock.growth, n) - clock.origin for n in starts]
        tail = len(blocks) - starts[-1]
        closing = differing(shots[("closing", 1)], shots[("closing", 2)])
        stars = [lit_stats(shots[("stars", p)]) for p in range(PASSES)]
        print("soak: %d blocks, restarts at blocks %s, written at demo time %s; Escape sent at "
              "%.3f s (key latency %.3f s) after block %d, delivered by block %d, read in frame %d "
              "of pass %d; exit %.2f s after it" %
              (len(blocks), starts, ["%.2f" % w for w in when], escape_wall - clock.origin, latency,
               written_before_key, written_by_key, tail, len(starts), end - escape_wall))
        readings = heap_readings(heap_log)
        # live[p] and rss[p]: the lowest readings at HEAP_FROM and at HEAP_TO of pass p.
        live, rss, frames = [], [], []
        for p in range(PASSES):
            ends = []
            for k, at in enumerate((HEAP_FROM, HEAP_TO)):
                a, b = heap_marks[p][2 * k], heap_marks[p][2 * k + 1]
                inside = [r for r in readings if a <= r[0] <= b]
                assert inside, "no heap reading over %.0f-%.0f s of pass %d" % (at, at + HEAP_SPAN_S, p + 1)
                ends.append((min(r[1] for r in inside), min(r[2] for r in inside)))
            live.append([e[0] for e in ends])
            rss.append([e[1] for e in ends])
            frames.append(heap_blocks[p][2] - heap_blocks[p][0])
        per_frame = [(b - a) / max(n, 1) for (a, b), n in zip(live, frames)]
        growing = [p + 1 for p, g in enumerate(per_frame) if g > KEPT_BYTES_PER_FRAME]
        print("soak: lowest live heap (the %s) at %.0f s and %.0f s of passes 1-3: %s bytes; grew by %s bytes "
              "over %s frames, so %s bytes a frame (above %d in %d passes fails); lowest resident size there "
              "%s KiB, not judged" %
              ("sanitizer's allocator" if sanitized(s.build) else "C library's mallinfo2", HEAP_FROM, HEAP_TO,
               live, ["%+d" % (b - a) for a, b in live], frames, ["%+.0f" % g for g in per_frame],
               KEPT_BYTES_PER_FRAME, GROWING_PASSES, rss), flush=True)
        print("soak: closing title pass 2 vs 3 differs in %.4f of pixels; stars (lit, mean) %s; "
              "stars pass 1 vs 2 differ in %.4f, pass 2 vs 3 in %.4f" %
              (closing, stars, differing(shots[("stars", 0)], shots[("stars", 1)]),
               differing(shots[("stars", 1)], shots[("stars", 2)])), flush=True)
        # A later pass whose first frame comes 0.05 s or more after it began stays
        # silent until the next one: on a slow renderer a frame can take that long.
        # Every start must then fall at the start of a pass; which passes must have
        # started the song again is judged from the frames around their starts.
        assert starts and starts[0] == LEAD_IN_BLOCKS, "the song started at blocks %s" % starts
        passes = []
        for n, w in zip(starts[1:], when[1:]):
            p = int(round(w / PASS_S))
            # The last few blocks reach the file only as the device drains at the exit,
            # so a restart among them is seen late.
            drained = written_at(clock.growth, n) >= exit_seen
            assert 1 <= p <= PASSES and (drained or abs(w - p * PASS_S) < EARLY_RESTART_S + RESTART_SEEN_S), \
                "a restart written at %.2f s" % w
            passes.append(p)
        assert passes == sorted(set(passes)), "restarts at passes %s" % passes
        # Where the frames around a pass's start came quickly, one landed in its first
        # 0.05 s and the song must have started again. (The fourth pass's start meets
        # the Escape, which may be read just before it.)
        gaps = {p: wrap_frame_gap(clock.growth, clock.origin + p * PASS_S) for p in range(1, PASSES)}
        required = [p for p, gap in gaps.items() if gap is not None and gap < QUICK_FRAME_S]
        print("soak: longest time between frames around the starts of passes 2 and 3: %s; passes "
              "starting amid frames less than %.2f s apart, which must restart the song: %s; passes "
              "that did: %s" % (["-" if g is None else "%.3f s" % g for g in gaps.values()], QUICK_FRAME_S,
                                [p + 1 for p in required], [p + 1 for p in passes]), flush=True)
        assert set(required) <= set(passes), "a pass whose start came amid quick frames stayed silent"
        if not passes:
            not_checked("soak: no later pass started the song again, and the frames at "
                        "every pass's start came too far apart to require it")
        # The frame that read the Escape began after the key was sent and wrote its
        # block, and came at most two frames after the key had been delivered, however
        # long the machine takes over a frame.
        assert written_before_key < len(blocks) <= written_by_key + ESCAPE_READ_FRAMES, \
            "%d blocks written; %d before the key was sent, %d once it had been delivered" % (
                len(blocks), written_before_key, written_by_key)
        if passes and passes[-1] == PASSES:
            if tail > AIMED_ESCAPE_FRAMES:
                print("soak: the Escape, aimed at the fourth pass's first frame, came in its "
                      "frame %d" % tail, flush=True)
        else:
            print("soak: the fourth pass's first frame came late, or the Escape before it; "
                  "it stayed silent", flush=True)
        # A block kept every frame raises the floor in every pass.
        assert len(growing) < GROWING_PASSES, \
            "the live heap grew steadily in passes %s: %s bytes a frame (%s bytes at %.0f and %.0f s)" % (
                growing, ["%.0f" % g for g in per_frame], live, HEAP_FROM, HEAP_TO)

        assert closing < 0.002, "closing title differs in %.4f of the picture" % closing
        (lit2, mean2), (lit3, mean3) = stars[1], stars[2]
        assert lit2 and abs(lit3 - lit2) <= 0.15 * lit2, (lit2, lit3)
        assert abs(mean3 - mean2) <= 0.1 * mean2, (mean2, mean3)
        if sanitized(s.build):
            print("soak: sanitizer build, no report")


if __name__ == "__main__":
    main([("three passes and a little more", test_three_passes)])
