"""Failing allocations and a failing or starving sound device, injected into the
unchanged program by tests/preload/fault_inject.c, which also logs every block the
demo hands to ALSA (with a checksum of its bytes), every recover and every watched
allocation. What the device received is checked against libopenmpt's own render of
the module, block by block.

- The scratch block of some audio steps cannot be had: those steps write the previous
  block again and the player stands still, so the music goes on one block later for
  every failed step, with nothing skipped.
- One write fails: exactly one snd_pcm_recover, the block is not written again, the
  next step writes the next block.
- The player's pool cannot be had: the two start-up lines, status 1, no context line.
- A device that runs dry (a PulseAudio null sink, with a few frame pauses stretched
  to 300 ms, longer than its queue): each failed write is recovered once, the same
  frame fills the device again, and the music goes on in order, jumping ahead to the
  clock only right after a failed write.
- A device that reports no delay, or one of 10 s: never believed, the clock stays
  where it started, the pictures and the music run in order (one block a frame, as
  nothing says the device could take more), and nothing more is printed.

The preload goes into the plain program: under AddressSanitizer the sanitizer's own
allocator must come first.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import LEAD_IN_BLOCKS, Session, main, parse_args  # noqa: E402
from test_audio import PULSE_DEVICE, start_pulse  # noqa: E402
from sanitizers import sanitized  # noqa: E402
from test_audio_capture import BLOCK_BYTES, reference  # noqa: E402
from ruce_constants import AUDIO_RATE, BLOCK_FRAMES  # noqa: E402
from pace import parse_log  # noqa: E402

SCRATCH_BYTES = BLOCK_FRAMES * 2 * 4  # a block of stereo floats
EPIPE = 32
# snd_pcm_state_t
PREPARED, RUNNING = 2, 3
# Through the test's PulseAudio null sink the loop manages only a few blocks a second
# here (the write that finds the buffer full blocks for about 1.5 s), so the
# stretched pauses come early.
STRETCH_FROM = 12
# The longest a test waits for the frames it needs.
WAIT_S = 60


def fnv(block):
    """The checksum fault_inject logs for each written block."""
    h = 2166136261
    for b in block:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def place_in_song(checksum, ref, lo, hi):
    """The first frame in [lo, hi) of the render `ref` (bytes) at which a block with
    this checksum begins, or None."""
    import numpy as np
    data = np.frombuffer(ref, dtype=np.uint8)
    hi = min(hi, len(data) // 4 - BLOCK_FRAMES)
    if hi <= lo:
        return None
    starts = np.arange(lo, hi) * 4
    h = np.full(len(starts), 2166136261, dtype=np.uint64)
    for i in range(BLOCK_FRAMES * 4):
        h = ((h ^ data[starts + i]) * 16777619) & 0xFFFFFFFF
    hits = np.where(h == checksum)[0]
    return int(lo + hits[0]) if len(hits) else None


def run_with_faults(s, faults, until, what, asoundrc_env=None):
    """Runs the demo with the preload until `until(log path)` holds (the frames a test
    needs, however long this machine takes over them), ends it with Escape; returns
    (status, log events, captured blocks)."""
    log = os.path.join(s.tmp, "fault.log")
    env = {"LD_PRELOAD": os.path.join(s.build, "tests", "libfault_inject.so"),
           "RUCE_FAULT_LOG": log}
    env.update(faults)
    if asoundrc_env:
        env.update(asoundrc_env)
    s.start_demo(env=env)
    s.wait_window()
    s.wait_until(lambda: until(log), WAIT_S, what)
    s.key("Escape")
    rc = s.wait_exit(20)
    blocks = []
    if os.path.exists(s.capture):
        with open(s.capture, "rb") as f:
            data = f.read()
        assert len(data) % BLOCK_BYTES == 0, "capture of %d bytes" % len(data)
        blocks = [data[i:i + BLOCK_BYTES] for i in range(0, len(data), BLOCK_BYTES)]
    return rc, parse_log(log), blocks


def writes(events):
    """The frame loop's writes: those after the demo clock started (before it, the
    device is started on LEAD_IN_BLOCKS of silence)."""
    started = [i for i, (k, _) in enumerate(events) if k == "clock-start"]
    return [e for k, e in events[started[0]:] if k == "write"] if started else []


def lead_in(events):
    """The writes that started the device, before the clock."""
    started = [i for i, (k, _) in enumerate(events) if k == "clock-start"]
    return [e for k, e in events[:started[0] if started else len(events)] if k == "write"]


def assert_lead_in(events, blocks=None):
    """The device was started on whole blocks of silence, and the capture, if any,
    begins with them."""
    silence = bytes(BLOCK_BYTES)
    first = lead_in(events)
    assert [e["sum"] for e in first] == [fnv(silence)] * LEAD_IN_BLOCKS, first
    if blocks is not None:
        assert blocks[:LEAD_IN_BLOCKS] == [silence] * LEAD_IN_BLOCKS, "the capture does not begin with the silence"


def last_frame_written(path):
    w = writes(parse_log(path)) if os.path.exists(path) else []
    return w[-1]["frame"] if w else 0


def logged_writes(path):
    return len(writes(parse_log(path))) if os.path.exists(path) else 0


def test_scratch_block_fails_for_some_steps(args):
    first, count = 40, 3
    with Session(args, name="faults-scratch") as s:
        rc, events, blocks = run_with_faults(s, {
            "RUCE_FAULT_MALLOC_SIZE": str(SCRATCH_BYTES),
            "RUCE_FAULT_MALLOC_FRAME": str(first),
            "RUCE_FAULT_MALLOC_COUNT": str(count)},
            lambda log: s.held() > LEAD_IN_BLOCKS + first + count + 20,
            "%d blocks in the capture" % (LEAD_IN_BLOCKS + first + count + 21))
        assert rc == 0, "status %d; %r" % (rc, s.stderr())
        requests = [e for k, e in events if k == "first-request"]
        # The fixture's own check: the scratch block is the one request of its size
        # at the start of every frame after the first that renders, so the frames that
        # write are the steps (a frame whose song is a queue ahead writes nothing).
        frames = [e["frame"] for e in requests]
        assert frames == sorted(set(frames)) and frames[0] == 2, frames[:10]
        loop = writes(events)
        written_frames = sorted(set(e["frame"] for e in loop))
        assert set(frames) <= set(written_frames) | {written_frames[-1] + 1}, (frames[:10], written_frames[:10])
        failed = [e["frame"] for e in requests if e["failed"]]
        assert failed == [f for f in frames if first <= f < first + count] and failed, failed
        assert_lead_in(events, blocks)
        blocks = blocks[LEAD_IN_BLOCKS:]

        # A failed frame writes the previous block again and the player does not
        # advance: the song goes on afterwards one block late for each failure.
        repeats = []
        for i, e in enumerate(loop):
            if e["frame"] in failed and (i == 0 or loop[i - 1]["frame"] != e["frame"]):
                repeats.append(i)
        ref = reference(args, s, len(blocks) + 1)
        expect, index = [], -1
        for n in range(len(blocks)):
            if n not in repeats:
                index += 1
            expect.append(index)
        assert len(blocks) > first + count + 20, "only %d blocks" % len(blocks)
        for n, (block, i) in enumerate(zip(blocks, expect)):
            assert block == ref[i], "block %d is not reference block %d" % (n, i)
        repeated = [n for n in range(1, len(blocks)) if blocks[n] == blocks[n - 1]]
        assert repeated == repeats, (repeated, repeats)
        # The lines the demo would print for a failed start-up or a shader: none.
        assert s.stderr() == "", s.stderr()


def test_a_failed_write_is_recovered_once_and_not_repeated(args):
    failing = 30
    with Session(args, name="faults-write") as s:
        # The fault counts every write, the device's start on silence included.
        rc, events, blocks = run_with_faults(s, {"RUCE_FAULT_WRITE": str(LEAD_IN_BLOCKS + failing)},
                                             lambda log: s.held() > LEAD_IN_BLOCKS + failing + 10,
                                             "%d blocks in the capture" % (LEAD_IN_BLOCKS + failing + 11))
        assert rc == 0, "status %d; %r" % (rc, s.stderr())
        stream = [(k, e) for k, e in events if k in ("write", "recover")]
        kinds = [k for k, _ in stream]
        at = [i for i, (k, e) in enumerate(stream) if k == "write" and e["n"] == LEAD_IN_BLOCKS + failing][0]
        assert kinds[at + 1] == "recover" and kinds[at + 2] == "write", kinds[at - 1:at + 4]
        assert kinds.count("recover") == 1, kinds.count("recover")
        recover = [e for k, e in events if k == "recover"][0]
        assert recover["err"] == -EPIPE and recover["silent"] == 0, recover
        w = writes(events)
        assert w[failing - 1]["result"] == -EPIPE
        assert all(e["result"] == BLOCK_FRAMES for e in w if e["n"] != LEAD_IN_BLOCKS + failing), \
            "a short or failed write"
        # The next step writes the next block, not the lost one again.
        assert w[failing + LEAD_IN_BLOCKS]["sum"] != w[failing - 1]["sum"]

        # The device got every block but the lost one, and after it, where the stream
        # was recovered, the silence that starts it again; the song goes on in step.
        assert_lead_in(events, blocks)
        blocks = blocks[LEAD_IN_BLOCKS:]
        ref = reference(args, s, len(blocks) + 2)
        assert len(blocks) == len(w) - 1 > failing + 10, (len(blocks), len(w))
        silence = bytes(BLOCK_BYTES)
        restart = blocks[failing - 1:failing - 1 + LEAD_IN_BLOCKS]
        assert restart == [silence] * LEAD_IN_BLOCKS, "the recovered stream did not start on silence"
        song = blocks[:failing - 1] + blocks[failing - 1 + LEAD_IN_BLOCKS:]
        for n, block in enumerate(song):
            i = n if n < failing - 1 else n + 1
            assert block == ref[i], "block %d is not reference block %d" % (n, i)


def test_pool_allocation_fails_at_start_up(args):
    with Session(args, name="faults-pool") as s:
        log = os.path.join(s.tmp, "fault.log")
        s.start_demo(env={"LD_PRELOAD": os.path.join(s.build, "tests", "libfault_inject.so"),
                          "RUCE_FAULT_LOG": log, "RUCE_FAULT_ALIGNED_ALLOC": "1"})
        rc = s.wait_exit(30)
        assert rc == 1, "status %d; %r" % (rc, s.stderr())
        assert s.stderr() == "Failed to allocate context buffer\nFailed to initialize audio/music\n", s.stderr()
        assert s.stdout() == "", s.stdout()
        events = parse_log(log)
        # The one aligned request of the run is the pool, at 16 bytes; nothing was
        # written to the device.
        aligned = [e for k, e in events if k == "aligned_alloc"]
        assert len(aligned) == 1 and aligned[0]["alignment"] == 16 and aligned[0]["failed"] == 1, aligned
        assert aligned[0]["size"] % 16 == 0, aligned
        assert not writes(events)


def test_a_device_that_says_no_delay_or_an_absurd_one(args):
    for fault in ("error", "441000"):
        with Session(args, name="faults-delay") as s:
            rc, events, blocks = run_with_faults(
                s, {"RUCE_FAULT_DELAY": fault}, lambda log: s.held() > LEAD_IN_BLOCKS + 60,
                "%d blocks in the capture" % (LEAD_IN_BLOCKS + 61))
            assert rc == 0, "%s: status %d; %r" % (fault, rc, s.stderr())
            assert s.stderr() == "", "%s: %r" % (fault, s.stderr())
            assert re.fullmatch(r"XM context created: 0x[0-9a-f]+\n", s.stdout()), s.stdout()
            # Asked after the song's first block and in every step since, never
            # believed.
            delays = [e for k, e in events if k == "delay"]
            assert delays, "%s: no delay report asked" % fault
            # Every picture shows the time since the clock's start: nothing moved it.
            start = [e["at_us"] for k, e in events if k == "clock-start"][0]
            shown = [(e["t_us"], e["clock_us"] - start) for k, e in events
                     if k == "picture" and e["clock_us"]]
            assert len(shown) > 50, "%s: %d pictures" % (fault, len(shown))
            off = [abs(t - since) for t, since in shown]
            assert max(off) <= 1000, "%s: a picture %d us from the clock's time" % (fault, max(off))
            assert all(b[0] >= a[0] for a, b in zip(shown, shown[1:])), "%s: time ran back" % fault
            # The music goes on in order from its first block.
            assert_lead_in(events, blocks)
            blocks = blocks[LEAD_IN_BLOCKS:]
            ref = reference(args, s, len(blocks) + 1)
            for n, block in enumerate(blocks):
                assert block == ref[n], "%s: block %d is not reference block %d" % (fault, n, n)


def test_a_device_that_runs_dry(args):
    stretched = 3
    with Session(args, name="faults-underrun") as s:
        socket, env = start_pulse(s)
        s.write_asoundrc(PULSE_DEVICE % (socket, socket))
        rc, events, _ = run_with_faults(s, {
            "RUCE_FAULT_SLEEP_FROM": "%d" % STRETCH_FROM, "RUCE_FAULT_SLEEP_COUNT": str(stretched),
            "RUCE_FAULT_SLEEP_NS": "300000000"},
            lambda log: last_frame_written(log) >= STRETCH_FROM + stretched + 6,
            "five frames' writes after the stretched pauses", {"PULSE_SERVER": env["PULSE_SERVER"]})
        assert rc == 0, "status %d; %r" % (rc, s.stderr())
        stream = [(k, e) for k, e in events if k in ("write", "recover", "sleep")]
        sleeps = [e for k, e in stream if k == "sleep"]
        assert len(sleeps) == stretched, sleeps
        # After each stretched pause the device has played out its 93 ms: a write
        # fails, and each failure is followed by exactly one recover before the next
        # write.
        kinds = [k for k, _ in stream if k != "sleep"]
        w = writes(events)
        failed = [e for e in w if e["result"] < 0]
        assert failed, "no write failed after %d pauses of 300 ms" % stretched
        for i, k in enumerate(kinds):
            if k == "recover":
                assert kinds[i - 1] == "write" and kinds[i + 1:i + 2] in (["write"], []), kinds[i - 2:i + 3]
        recovers = [e for k, e in events if k == "recover"]
        assert len(recovers) == len(failed), (len(recovers), len(failed))
        assert all(e["err"] == -EPIPE for e in recovers), recovers
        # A recovered stream starts again only once a buffer's worth is queued, so the
        # writes after it block again rather than run the device dry at once: the
        # writes after each recover, in the same frame, leave it prepared until the
        # last of a buffer's worth starts it. The device was started the same way, on
        # silence, before the clock.
        filled = [PREPARED] * (LEAD_IN_BLOCKS - 1) + [RUNNING]
        assert [e["state"] for e in lead_in(events)] == filled, lead_in(events)
        calls = [(k, e) for k, e in stream if k != "sleep"]
        restarts = 0
        for i, (k, _) in enumerate(calls):
            if k == "recover":
                following = [e for kk, e in calls[i + 1:] if kk == "write"][:LEAD_IN_BLOCKS]
                if len(following) == LEAD_IN_BLOCKS and all(e["result"] == BLOCK_FRAMES for e in following):
                    assert [e["state"] for e in following] == filled, following
                    assert len(set(e["frame"] for e in following)) == 1, "the refill took more than a frame"
                    restarts += 1
        assert restarts, "no recover was followed by a buffer's worth of whole writes"
        # The loop goes on: frames after the stretched ones write whole blocks again.
        # Frame k pauses for the kth time at its end.
        last_stretched = sleeps[-1]["n"]
        after = [e for e in w if e["frame"] > last_stretched]
        assert len(after) >= 5 and any(e["result"] == BLOCK_FRAMES for e in after), after
        # The music goes on in order: each write hands over the render's next block,
        # failed writes included (those blocks are the ones lost), except right after
        # a failed write, where the song jumps ahead to the clock, to any frame of it,
        # and goes on from there.
        assert_lead_in(events)
        ref = b"".join(reference(args, s, len(w) + 4 * AUDIO_RATE // BLOCK_FRAMES))
        # (The device is started again on silence after a failed write.) A stretched
        # pause that outlasts the queue loses sound as a failed write does, though the
        # server may say so only by an empty queue; the song's place is looked at once
        # more half a second after a jump.
        at, jumps, failed_before = 0, 0, False
        silence = fnv(bytes(BLOCK_BYTES))
        started = [i for i, (k, _) in enumerate(events) if k == "clock-start"][0]
        paused_before, paused_at = set(), None
        for k, e in events[started:]:
            if k == "sleep":
                paused_at = -1
            elif k == "write":
                if paused_at == -1:
                    paused_at = e["at_us"]
                if paused_at is not None and e["at_us"] - paused_at <= 1000000:
                    paused_before.add(e["n"])
        for e in w:
            failed_before = failed_before or e["n"] in paused_before
            if e["sum"] == fnv(ref[at * 4:(at + BLOCK_FRAMES) * 4]):
                at, failed_before = at + BLOCK_FRAMES, False
            elif e["frames"] < BLOCK_FRAMES:
                # The second look after a jump holds a song that came out early back
                # behind a little silence.
                assert e["sum"] == fnv(bytes(4 * e["frames"])), "a short write that is no silence"
            elif not (failed_before and e["sum"] == silence):
                assert failed_before, "write %d leaves the song's order, not after a failed write" % e["n"]
                found = place_in_song(e["sum"], ref, at, at + 3 * AUDIO_RATE)
                assert found is not None, "write %d after a failed one is no frame of the song's next 3 s" % e["n"]
                at, jumps, failed_before = found + BLOCK_FRAMES, jumps + 1, False
            failed_before = failed_before or e["result"] < 0
        assert jumps, "the song never jumped after running dry"
        # Underruns are reported by ALSA itself on standard error while recovering.
        err = [l for l in s.stderr().splitlines() if "underrun" not in l]
        assert not err, err


if __name__ == "__main__":
    build = os.path.abspath(parse_args().build)
    if sanitized(build):
        print("SKIP: the preload needs the plain build, not the sanitizer build")
        sys.exit(0)
    main([
        ("scratch block fails for some steps", test_scratch_block_fails_for_some_steps),
        ("a failed write is recovered once and not repeated", test_a_failed_write_is_recovered_once_and_not_repeated),
        ("pool allocation fails at start-up", test_pool_allocation_fails_at_start_up),
        ("a device that runs dry", test_a_device_that_runs_dry),
        ("a device that says no delay or an absurd one", test_a_device_that_says_no_delay_or_an_absurd_one),
    ])
