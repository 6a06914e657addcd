"""The web edition's song as the browser really plays it: headless Chromium plays the
page (?autoplay) through a PulseAudio null sink of the test's own, whose monitor is
recorded with the time each 10 ms chunk arrives, and the song's place in the
recording is laid against the frames' demo time.

- The song the page holds for each of the first two passes is bit-exact with the
  native render at the demo's settings (tests/tools/xm_render, the second pass
  rewound at block 3317 as the demo rewinds it), block for block; and so is what the
  sink recorded, piece by piece, from the song's first sound to the end of the run.
- Over a live run of 90 s into the second pass, in every span of both passes (scenes
  and the gaps between them) the median of (a drawn frame's t, window.ruceFrames) -
  (the song's place heard at the moment its drawing began) is
  within 20 ms; t never runs backwards within a pass; the song's next pass begins on
  the sample frame where the last one ends (gapless).
- The page's own window.ruceLog (the song's output position at each frame) agrees
  with the recording within 10 ms, the median in every span; nearly every frame
  within 20 ms.
- The console holds no error or warning.
- The page's speed, from the same run's frames, on two cores (test_web.judge_speed).
- Under Chromium's usual autoplay policy, the page's song waits for a click, the
  console clean.

A frame's moment is performance.timeOrigin + performance.now(), the wall clock; the
recorder's arrivals are on the monotonic clock, turned into wall time by the offset
between the two clocks, read around the run (and checked against a round trip to the
page); each chunk is heard a chunk's length after it arrives (SINK_AHEAD_S).
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cdp  # noqa: E402
import pace  # noqa: E402
import sound_servers  # noqa: E402
import test_web  # noqa: E402
from harness import Session, main  # noqa: E402

from ruce_constants import AUDIO_RATE as RATE, BLOCK_FRAMES, SPANS  # noqa: E402

# A pass of the song as the demo plays it: 3317 blocks (77.021 s), then the rewind.
PASS_BLOCKS = 3317
PASS_FRAMES = PASS_BLOCKS * BLOCK_FRAMES
PASS_S = 77.0
# The live run: this long from the song's first sound, into the second pass.
LIVE_S = 90.0
MAX_SCENE_MEDIAN_S = 0.020
MAX_LOG_OFF_S = 0.010
# Each frame of ruceLog lies within this of the recording, all but this share of them:
# in the stream's first seconds Chromium's output clock may run some ms early (up to
# 11 ms over the title's first seconds in one run of several here, settled to 0.1 ms
# by the tunnel), which the spans' medians ride out and a single frame does not.
MAX_LOG_FRAME_OFF_S = 0.020
LOG_OUTLIER_SHARE = 0.01
# The log keeps 4096 frames, about 68 s at 60 Hz: it is read this often.
LOG_READ_EVERY_S = 15.0
# The page renders the first pass before the song starts: a few seconds here.
FIRST_SOUND_TIMEOUT_S = 60.0
# A piece of the recording is placed in the song only this near a frame's moment.
MAX_PIECE_AWAY_S = 0.05
# PulseAudio's null sink renders each chunk (the recorder's latency, 10 ms) ahead of
# its own clock: its monitor hands a chunk over as the chunk's time begins, while the
# sink, and the latency it reports to the browser, count the chunk as played only at
# its end. The recorder's arrivals are thus one chunk early against what the browser
# is told is heard: recorded at 10 ms and at 20 ms the page's clock came out -9.8 and
# -20.1 ms off the arrivals, 0.2 ms and -0.1 ms off once the chunk is added.
SINK_AHEAD_S = sound_servers.RECORDER_LATENCY_MS / 1000.0
# The pieces of the recording that hold the native render's samples exactly: all of
# them where the browser's output ran unbroken (every run here), and the rest only
# what a dropout or two would cost.
MIN_EXACT_SHARE = 0.98
# A round trip to the page that checks the wall-clock mapping: within this.
MAX_CLOCK_CHECK_S = 0.003
BAD_CONSOLE = ("warning", "error", "assert", "exception", "log-warning", "log-error")


def site_folder(args):
    return os.environ.get("RUCE_WEB_SITE") or os.path.join(os.path.abspath(args.source), "build-web", "site")


def native_render(args, tmp, blocks):
    """The native player's song at the demo's settings, as the demo plays it pass after
    pass: rewound at each pass's block 3317. 16-bit stereo frames."""
    import subprocess
    import numpy as np
    path = os.path.join(tmp, "native.raw")
    module = os.path.join(os.path.abspath(args.source), "assets", "ruce.xm")
    tool = os.path.join(os.path.abspath(args.build), "tests", "xm_render")
    rewinds = [str(k * PASS_BLOCKS) for k in range(1, blocks // PASS_BLOCKS + 1)]
    subprocess.run([tool, module, str(blocks), path] + rewinds, check=True, capture_output=True)
    return np.fromfile(path, dtype="<i2").reshape(-1, 2)


def wall_minus_monotonic():
    """time.time() - time.monotonic(), read as close together as the two calls allow."""
    best = None
    for _ in range(50):
        m0 = time.monotonic()
        w = time.time()
        m1 = time.monotonic()
        if best is None or m1 - m0 < best[0]:
            best = (m1 - m0, w - (m0 + m1) / 2)
    return best[1]


def page_clock_check(b, offset):
    """How far the page's wall clock (timeOrigin + now) is from ours at a round trip's
    middle, over the round trip that took least: s."""
    best = None
    for _ in range(20):
        m0 = time.monotonic()
        page_ms = b.evaluate("performance.timeOrigin + performance.now()")
        m1 = time.monotonic()
        if best is None or m1 - m0 < best[0]:
            best = (m1 - m0, page_ms / 1000.0 - ((m0 + m1) / 2 + offset))
    return best[1]


class Live:
    """What the page reported while it played, merged over the reads: window.ruceFrames
    (each frame drawn: [performance.now() ms as its drawing began, t]), window.ruceLog
    ([ms, t, the song's output position]), and the checksums of its passes' blocks."""

    def __init__(self):
        self.drawn = {}  # ms -> t
        self.log = {}    # ms -> (t, heard_s)
        self.block_sums = {}
        self.time_origin_ms = None

    def read_logs(self, b):
        for ms, t in json.loads(b.evaluate("JSON.stringify(window.ruceFrames || [])")):
            self.drawn[ms] = t
        for ms, t, heard in json.loads(b.evaluate("JSON.stringify(window.ruceLog || [])")):
            self.log[ms] = (t, heard)

    def read_block_sums(self, b, k):
        if k not in self.block_sums:
            sums = b.evaluate("window.ruceSongBlocks ? window.ruceSongBlocks(%d) : null" % k)
            if sums:
                self.block_sums[k] = sums

    def frames(self):
        """[(ms, t, pass)] of the frames drawn while the song was heard, in time order;
        a pass begins where t falls back by more than half a pass."""
        first = min(self.log) if self.log else float("inf")
        return with_passes([(ms, self.drawn[ms], self.drawn[ms]) for ms in sorted(self.drawn) if ms >= first])

    def logged(self):
        """[(ms, t, heard_s, pass)] of ruceLog, in time order; a pass begins where the
        song heard falls back by more than half a pass."""
        return [(ms, t, self.log[ms][1], k) for ms, t, k in
                with_passes([(ms, self.log[ms][0], self.log[ms][1]) for ms in sorted(self.log)])]


def with_passes(entries):
    """(ms, t, key) in time order -> (ms, t, pass), a new pass where key falls back by
    more than half a pass."""
    out, k, last = [], 0, None
    for ms, t, key in entries:
        if last is not None and key < last - PASS_S / 2:
            k += 1
        last = key
        out.append((ms, t, k))
    return out


def play_page(args, s, env, live, cores):
    """Plays the page until LIVE_S after the song's first frame, reading its log and
    its passes' checksums on the way; returns the wall-minus-monotonic offset."""
    server = cdp.SiteServer(site_folder(args))
    try:
        with cdp.Browser(cdp.find_browser(), s.tmp, cores=cores, env=env, renderer=cdp.LLVMPIPE) as b:
            b.open(server.url("index.html?autoplay"))
            b.wait_for("window.ruceLog && window.ruceLog.length > 0", FIRST_SOUND_TIMEOUT_S,
                       "the song's first frame")
            offset = wall_minus_monotonic()
            live.time_origin_ms = b.evaluate("performance.timeOrigin")
            live.clock_check = page_clock_check(b, offset)
            first_ms = b.evaluate("window.ruceLog[0][0]")
            began = time.monotonic() - (b.evaluate("performance.now()") - first_ms) / 1000.0
            live.read_block_sums(b, 0)
            while time.monotonic() - began < LIVE_S:
                time.sleep(min(LOG_READ_EVERY_S, max(0.1, LIVE_S - (time.monotonic() - began))))
                live.read_logs(b)
                live.read_block_sums(b, 1)
            live.read_logs(b)
            live.console = list(b.console)
            live.offset_after = wall_minus_monotonic()
            return offset
    finally:
        server.close()


def place_pieces(recorded, ref, clock):
    """The recording laid against the native render of the passes: (monotonic instant
    a piece's first frame was heard, the frame of the render it holds)."""
    heard = pace.Heard(recorded, ref, clock, 0.0)
    return [(clock(r), p) for r, p, _, _ in heard.pieces], heard


def label(name, start, end):
    return "%s %g-%g" % (name, start, end) if name == "gap" else name


def scene_of(t):
    """The span of the pass, scene or gap, that holds t."""
    for name, start, end in SPANS:
        if start <= t < end or (end == PASS_S and t == PASS_S):
            return label(name, start, end)
    return None


def test_sync(args):
    import numpy as np
    live = Live()
    cores = test_web.speed_cores()
    with Session(args, name="test_web_sync") as s:
        env = sound_servers.start_pulse(s)
        recorder = sound_servers.MonitorRecorder(s, env)
        recorder.wait_running()
        allowed = os.sched_getaffinity(0)
        os.sched_setaffinity(0, set(cdp._cpu_list(cores)))
        try:
            offset = play_page(args, s, env, live, cores)
        finally:
            os.sched_setaffinity(0, allowed)
        time.sleep(0.3)
        recorded = recorder.stop()
        arrived = recorder.clock()
        clock = lambda i: arrived(i) + SINK_AHEAD_S
        ref = native_render(args, s.tmp, 2 * PASS_BLOCKS + 200)

    bad = [c for c in live.console if c[0] in BAD_CONSOLE]
    assert not bad, "the console holds: %s" % bad
    print("console: %s" % [c[1] for c in live.console])
    assert abs(live.clock_check) <= MAX_CLOCK_CHECK_S, (
        "the page's timeOrigin + now() is %.1f ms off our wall clock" % (1000 * live.clock_check))
    print("the page's wall clock against ours: %+.2f ms; the wall clock moved %+.2f ms against the "
          "monotonic during the run" % (1000 * live.clock_check, 1000 * (live.offset_after - offset)))

    # What the page holds is the native song, block for block, in both passes.
    native_sums = pace.block_sums(ref)
    for k in (0, 1):
        sums = live.block_sums.get(k)
        assert sums is not None, "the page never gave the checksums of pass %d" % (k + 1)
        want = native_sums[k * PASS_BLOCKS:(k + 1) * PASS_BLOCKS]
        off = [i for i, (a, b) in enumerate(zip(sums, want)) if a != b]
        assert len(sums) == PASS_BLOCKS and not off, (
            "pass %d: %d of %d blocks differ from the native render, the first %s"
            % (k + 1, len(off), len(sums), off[:5]))
        print("pass %d: the page's %d blocks are bit-exact with the native render" % (k + 1, len(sums)))

    frames, logged = live.frames(), live.logged()
    print("the song was first heard %.2f s after the page's navigation, the player's first pass "
          "rendered in the page before it" % (min(live.log) / 1000.0 - logged[0][2]))
    assert frames, "window.ruceFrames holds no frame drawn while the song was heard"
    assert logged[-1][3] >= 1, "the run never reached the second pass"
    for what, rows in (("drawn", frames), ("in ruceLog", logged)):
        backwards = [(a, b) for a, b in zip(rows, rows[1:]) if b[-1] == a[-1] and b[1] < a[1]]
        assert not backwards, "t ran backwards within a pass, %s: %s" % (what, backwards[:3])

    # What the sink played: the song's place in it at each piece, and each piece the
    # native render's samples exactly. A dropout of the browser's output on a busy
    # machine costs the pieces it falls into, not the check of the rest.
    rec = np.frombuffer(recorded[:len(recorded) // 4 * 4], dtype="<i2").reshape(-1, 2)
    pieces, heard = place_pieces(recorded, ref, clock)
    assert len(pieces) > 100, "only %d pieces of the recording were placed in the song" % len(pieces)
    exact = [bool(np.array_equal(rec[r:r + pace.LAG_PIECE], ref[p:p + pace.LAG_PIECE]))
             for r, p, _, _ in heard.pieces]
    share = sum(exact) / len(exact)
    song_s = (heard.pieces[-1][1] + pace.LAG_PIECE) / RATE
    print("recorded: %d pieces of %d frames placed over %.2f s of song, %.2f %% of them bit-exact with "
          "the native render" % (len(exact), pace.LAG_PIECE, song_s, 100 * share))
    assert share >= MIN_EXACT_SHARE, "the song as the browser played it is not the native render"
    assert song_s > PASS_FRAMES / RATE + 5.0, "the recording ends %.1f s into the song" % song_s
    starts = np.array([p[0] for p in pieces])
    places = np.array([p[1] for p in pieces], dtype=np.float64)
    def heard_at(ms, k):
        """The seconds of pass k's song heard at the page's instant ms, from the
        recording; None where no piece of it lies near."""
        moment = (live.time_origin_ms + ms) / 1000.0 - offset  # monotonic
        i = int(np.searchsorted(starts, moment, side="right")) - 1
        if i < 0 or moment - starts[i] > MAX_PIECE_AWAY_S:
            return None
        return (places[i] + (moment - starts[i]) * RATE - k * PASS_FRAMES) / RATE

    by_scene = {}
    for ms, t, k in frames:
        place = heard_at(ms, k)
        if place is not None and t < PASS_S:
            by_scene.setdefault((k, scene_of(t)), []).append(t - place)
    log_off = []
    for ms, t, heard, k in logged:
        place = heard_at(ms, k)
        if place is not None:
            log_off.append(heard - place)
            by_scene.setdefault((k, "log " + str(scene_of(t))), []).append(heard - place)

    failed = []
    print("%-6s %-16s %7s %9s %9s %9s" % ("pass", "span", "drawn", "t-heard", "min", "max"))
    for k in (0, 1):
        for span in SPANS:
            name, start = label(*span), span[1]
            if k == 1 and logged[-1][1] < start + 1.0:
                continue
            lags = by_scene.get((k, name), [])
            logs = by_scene.get((k, "log " + name), [])
            if not lags or not logs:
                failed.append("pass %d %s: no frame placed" % (k + 1, name))
                continue
            med, lmed = float(np.median(lags)), float(np.median(logs))
            print("%-6d %-16s %7d %+8.1f ms %+8.1f %+8.1f   ruceLog %+6.1f ms" % (
                k + 1, name, len(lags), 1000 * med, 1000 * min(lags), 1000 * max(lags), 1000 * lmed))
            if abs(med) > MAX_SCENE_MEDIAN_S:
                failed.append("pass %d %s: the picture is %+.1f ms off the sound" % (k + 1, name, 1000 * med))
            if abs(lmed) > MAX_LOG_OFF_S:
                failed.append("pass %d %s: ruceLog is %+.1f ms off the recording" % (k + 1, name, 1000 * lmed))
    off = np.abs(np.array(log_off))
    share = float((off > MAX_LOG_FRAME_OFF_S).mean())
    print("ruceLog against the recording over %d frames: median %+.2f ms, 99th percentile of the "
          "distance %.2f ms, the largest %.2f ms; %.2f %% beyond %.0f ms, %.2f %% beyond %.0f ms" % (
              len(off), 1000 * float(np.median(log_off)), 1000 * float(np.percentile(off, 99)),
              1000 * float(off.max()), 100 * float((off > MAX_LOG_OFF_S).mean()), 1000 * MAX_LOG_OFF_S,
              100 * share, 1000 * MAX_LOG_FRAME_OFF_S))
    if share > LOG_OUTLIER_SHARE:
        failed.append("ruceLog is more than %.0f ms off the recording at %.1f %% of the frames"
                      % (1000 * MAX_LOG_FRAME_OFF_S, 100 * share))
    # The same run's frames give the page's speed.
    failed += test_web.judge_speed(args, [(ms / 1000.0, t) for ms, t in sorted(live.drawn.items())], cores)
    assert not failed, "; ".join(failed)


# Under a browser's usual policy the song waits for a gesture: this long without one.
WAIT_BEFORE_CLICK_S = 4.0
CLICK_TIMEOUT_S = 30.0


def test_click_starts(args):
    """Under Chromium's usual autoplay policy the page holds its song, with nothing in
    the console, until a click; the click starts it."""
    with Session(args, name="test_web_sync_click") as s:
        env = sound_servers.start_pulse(s)
        server = cdp.SiteServer(site_folder(args))
        try:
            with cdp.Browser(cdp.find_browser(), s.tmp, env=env,
                             extra_args=["--autoplay-policy=document-user-activation-required"]) as b:
                b.open(server.url("index.html"))
                b.wait_for("window.ruceLog !== undefined", FIRST_SOUND_TIMEOUT_S, "the page's sound")
                time.sleep(WAIT_BEFORE_CLICK_S)
                assert b.evaluate("window.ruceLog.length") == 0, "the song was heard before any gesture"
                for kind in ("mousePressed", "mouseReleased"):
                    b.call("Input.dispatchMouseEvent", type=kind, x=960, y=540, button="left", clickCount=1)
                b.wait_for("window.ruceLog.length > 10", CLICK_TIMEOUT_S, "the song after the click")
                bad = [c for c in b.console if c[0] in BAD_CONSOLE]
                assert not bad, "the console holds: %s" % bad
        finally:
            server.close()


if __name__ == "__main__":
    main([("click_starts", test_click_starts), ("sync", test_sync)])
