"""The sound test's slow stretch as it reads it from the fault library's log: where
its three slow pauses begin and end, whatever the frames between them write, so that
what it leaves out of the loop's own pace is the stretch and nothing after it. Runs on
logs made here; needs no display or sound server."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pace  # noqa: E402

# The fault log's clock starts here (monotonic s); the fixture's frames count from it.
CLOCK_START_S = 1.0
STRETCH_AT_S = 33.0
STRETCH_PAUSES = 3
SLOW_PAUSE_S = 0.3
# A write that waits for the device, and the time a frame takes to draw and write.
BLOCKED_S = 0.010
WRITE_S = 0.001
# The second pass's stall of the loop and the lost server's silence after it, both
# longer than a slow pause and both after the stretch, as in the live run.
STALL_AT_S = pace.PASS_S + 26.5
STALL_S = 3.0
LOST_AT_S = pace.PASS_S + 31.5
LOST_S = 2.0
TITLE_PASS2 = (pace.PASS_S, pace.PASS_S + 6.0)


def make_log(end_s, quiet_after_slow=0, refill=1, write_after_last=True):
    """A run's log up to end_s of demo time, a frame a block: three slow pauses from
    STRETCH_AT_S, the stall and the lost server later. quiet_after_slow: how many of the
    frames after the first slow pause write nothing (a restarted stream playing its
    silence: the two between the pauses, and any more those after them); refill: the
    blocks the frame before the first slow pause writes; write_after_last: whether any
    frame writes after the third. Returns the events and the stretch they hold (when
    the frame before the first slow pause began its writes, the first write after the
    third), None where no write follows it."""
    events = [("clock-start", {"at_us": int(CLOCK_START_S * 1e6)})]
    now, n, slow, quiet = 0.0, 0, 0, 0
    began, ended = None, None
    while now < end_s:
        frame_start = now
        t = now - pace.PASS_S if now >= pace.PASS_S else now
        events.append(("picture", {"t_us": int(t * 1e6), "clock_us": int((CLOCK_START_S + now) * 1e6)}))
        before_slow = slow == 0 and now + pace.BLOCK_S >= STRETCH_AT_S
        writes = refill if before_slow else 1
        if quiet or LOST_AT_S <= now < LOST_AT_S + LOST_S or (
                slow == STRETCH_PAUSES and not write_after_last):
            writes = 0
        for b in range(writes):
            if before_slow and b == 0:
                began = now
            if slow == STRETCH_PAUSES and ended is None:
                ended = now
            events.append(("write", {"at_us": int((CLOCK_START_S + now) * 1e6),
                                     "blocked_us": int(BLOCKED_S * 1e6), "result": 1024,
                                     "frame": n + 1, "sum": 0}))
            now += BLOCKED_S + WRITE_S
        quiet = max(0, quiet - 1)
        n += 1
        if slow < STRETCH_PAUSES and (before_slow or slow > 0):
            events.append(("sleep", {"n": n, "ns": int(SLOW_PAUSE_S * 1e9)}))
            slow += 1
            if slow == 1:
                quiet = quiet_after_slow
            now += SLOW_PAUSE_S
        elif STALL_AT_S <= frame_start < STALL_AT_S + pace.BLOCK_S:
            events.append(("stall", {"n": n, "ns": int(STALL_S * 1e9)}))
            now += STALL_S
        else:
            now = max(now, frame_start + pace.BLOCK_S)
        events.append(("pause", {"n": n, "at_us": int((CLOCK_START_S + now) * 1e6)}))
    return events, ((began, ended) if ended is not None else None)


# (case, log settings, how far the run goes, s)
CASES = [
    ("every slow frame writes its block", {}, pace.PASS_S + 40.0),
    ("the frames between the slow pauses write nothing", {"quiet_after_slow": 2}, pace.PASS_S + 40.0),
    ("and those after them too", {"quiet_after_slow": 5}, pace.PASS_S + 40.0),
    ("the frame before the first refills the device", {"refill": 4, "quiet_after_slow": 2},
     pace.PASS_S + 40.0),
    ("the run ends inside the stretch", {"write_after_last": False}, pace.PASS_S + 40.0),
    ("the run ends before it", {}, STRETCH_AT_S - 1.0),
]


def close(a, b):
    return a is None and b is None or (a is not None and b is not None and
                                       all(abs(x - y) < 1e-5 for x, y in zip(a, b)))


def main():
    failures = []
    for name, settings, end in CASES:
        events, expected = make_log(end, **settings)
        run = pace.Run(events)
        got = pace.slow_stretch(run, STRETCH_PAUSES)
        print("%s: stretch %s, made %s" % (name, got, expected))
        if not close(got, expected):
            failures.append("%s: the stretch read is %s, the log holds %s" % (name, got, expected))
        if expected is not None and end > TITLE_PASS2[1]:
            title = run.own_rate(*TITLE_PASS2, leave_out=got)
            if title is None:
                failures.append("%s: the stretch left out the second pass's title" % name)
    if failures:
        print("FAIL:\n  " + "\n  ".join(failures))
        sys.exit(1)
    print("PASS")


if __name__ == "__main__":
    main()
