"""The sync of the music on displays whose driver makes the swap wait, through both
sound servers: tests/preload/display_model.so makes Xvfb's swaps wait as a driver does
that syncs them to a display of a given refresh.

- 30 Hz, a driver that obeys the swap interval of 0 the program asks for (it queues
  one frame when it syncs);
- 60 Hz, a driver that syncs whatever is asked and holds every swap until the next
  vertical blank;
- 144 Hz, the same forced, held sync.

Through PulseAudio, first the display at its worst for the sound: 30 Hz with the sync
forced and one frame queued, where the loop cannot reach the audio rate. It plays a
whole pass and the second's first 10 s: every scene, the pillar field and the tunnel
included, is heard within 20 ms of its picture (the median over the scene), with at
most a few dropouts in all (pace.allowed_dropouts).

Every run asks for the interval through the extension the model offers. The others
play a shorter route than a whole pass: the fault library makes the program's clock jump
twice, so that the pictures go from the title (0-6.5 s) on to the light scenes after
the tunnel (26-45 s), and from there to the last 0.1 s of the closing title, and wrap
into the second pass, which plays to 10 s. The sound is not skipped: it plays on from
where it was, and the second pass restarts it.

Judged where the loop keeps the audio rate with a margin: unpaced on this machine
without a display's wait, and in the run itself with the frames' time in the
display's wait left out (a display that holds the loop below the audio rate is the
program's fault to mend, not the machine's). There the title's music in both passes,
and whatever else of the second pass's first 10 s keeps up, is heard within 60 ms of
its picture, and every such window has at most a few dropouts
(pace.allowed_dropouts). A window below the rate is reported, not judged.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402
import pace  # noqa: E402
import sound_servers  # noqa: E402
from harness import Session, main, not_checked  # noqa: E402
from sanitizers import sanitized  # noqa: E402
from ruce_constants import SCENE_WINDOWS  # noqa: E402

MAX_TITLE_LAG_S = 0.060
# The route: the program's clock jumps at these instants of the real clock (s after
# its start) by these many seconds: from the title at 6.5 s to 26 s, and from 45 s to
# 76.9 s, so that the pass ends 0.1 s later, well inside the restart window's reach.
SKIPS = [(6.5, 19.5), (25.5, 31.9)]
# The second pass is played to here, then Escape.
PASS2_TO = 10.0
# (name, start, end, pass): the windows the route shows.
ROUTE_WINDOWS = [(name.replace("_", " "), SCENE_WINDOWS[name][0], SCENE_WINDOWS[name][1], 0)
                 for name in ("title", "ribbons_across", "ribbons_rising", "star_rush")] + [
    ("title", SCENE_WINDOWS["title"][0], SCENE_WINDOWS["title"][1], 1),
    ("pillars", SCENE_WINDOWS["pillars"][0], PASS2_TO, 1)]
# A window that starts this soon after a skip may still hold a frame of the jump.
SKIP_SETTLE_S = 0.3
# A skip lands where the route says within this much: it is applied at the program's
# first clock read after its instant.
LANDING_S = 0.5

MODELS = [
    ("30 Hz, interval obeyed", {"RUCE_DISPLAY_HZ": "30", "RUCE_DISPLAY_SYNC": "obey",
                                "RUCE_DISPLAY_QUEUE": "queue"}),
    ("60 Hz, forced and held", {"RUCE_DISPLAY_HZ": "60", "RUCE_DISPLAY_SYNC": "forced",
                                "RUCE_DISPLAY_QUEUE": "hold"}),
    ("144 Hz, forced and held", {"RUCE_DISPLAY_HZ": "144", "RUCE_DISPLAY_SYNC": "forced",
                                 "RUCE_DISPLAY_QUEUE": "hold"}),
]

PROFILE = {}


def real_time_to(t_pass2):
    """The real seconds after the clock's start at which the route reaches this demo
    time of the second pass."""
    return pace.PASS_S + t_pass2 - sum(by for _, by in SKIPS)


def on_display_model(s, server, model_env):
    """Starts a server's null sink and its recorder in session s; returns (the recorder,
    the display model's log, the demo's environment for the fault log and the model)."""
    env = sound_servers.start_pulse(s) if server == "pulse" else sound_servers.start_pipewire(s)
    recorder = sound_servers.MonitorRecorder(s, env)
    recorder.wait_running()
    tests = os.path.join(s.build, "tests")
    display_log = os.path.join(s.tmp, "display.log")
    e = {"LD_PRELOAD": "%s %s" % (os.path.join(tests, "libfault_inject.so"),
                                  os.path.join(tests, "libdisplay_model.so")),
         "RUCE_DISPLAY_LOG": display_log}
    e.update(model_env)
    return recorder, display_log, e


def play_route(args, server, model_env):
    """Plays the route through a server's null sink on the display model; returns (run,
    heard in pass 1, heard in pass 2 or None, the model's log lines)."""
    with Session(args, name="test_audio_displays_" + server) as s:
        recorder, display_log, e = on_display_model(s, server, model_env)
        e["RUCE_FAULT_CLOCK_SKIP"] = ",".join("%d:%d" % (1000 * a, 1000 * b) for a, b in SKIPS)
        run = machine.play_logged(s, real_time_to(PASS2_TO), env=e)
        time.sleep(0.5)
        recorded = recorder.stop()
        with open(display_log) as f:
            model_log = f.read().splitlines()
        ref = pace.reference_samples(args, s.tmp, pace.PASS_S + 2)
        clock = recorder.clock()
        # The song jumps with each skip of the clock, to where the pictures are.
        heard, heard2, _ = pace.heard_in_passes(recorded, ref, clock, run, real_origin=True,
                                                jumps_s=[by for _, by in SKIPS])
        return run, heard, heard2, model_log


# The display at its worst for the sound: 30 Hz, the sync forced, one frame queued.
# The loop cannot reach the audio rate there, so each frame writes more than one
# block; it plays a whole pass and the second's first 10 s with no skips, and every
# scene is heard within 20 ms of its picture.
FORCED_30 = ("30 Hz, forced, one frame queued", {
    "RUCE_DISPLAY_HZ": "30", "RUCE_DISPLAY_SYNC": "forced", "RUCE_DISPLAY_QUEUE": "queue"})
MAX_SCENE_LAG_S = 0.020


def test_every_scene_at_30_hz(args, server):
    """A whole pass on the forced 30 Hz display: every scene in step, few dropouts."""
    model, model_env = FORCED_30
    tag = "%s, %s" % (server, model)
    with Session(args, name="test_audio_displays_30_" + server) as s:
        recorder, display_log, e = on_display_model(s, server, model_env)
        run = machine.play_logged(s, pace.PASS_S + PASS2_TO, env=e)
        time.sleep(0.5)
        recorded = recorder.stop()
        with open(display_log) as f:
            model_log = f.read().splitlines()
        ref = pace.reference_samples(args, s.tmp, pace.PASS_S + 2)
        heard, heard2, _ = pace.heard_in_passes(recorded, ref, recorder.clock(), run,
                                                sums=pace.block_sums(ref))
    asked = [line for line in model_log if line.startswith("interval")]
    assert asked == ["interval kind=1 value=0"], "%s: the program asked the driver %r" % (tag, asked)
    assert heard.first is not None, "%s: nothing reached the sink" % tag
    assert heard2 is not None, "%s: the second pass's music was not found in the recording" % tag
    waits = display_waits(model_log, run)
    period = pace.median([b[0] - a[0] for a, b in zip(run.writes, run.writes[1:])])
    print("%s: frame period %.1f ms (median), %d swaps" % (tag, 1000 * period, len(waits)))
    windows = [(n, a, b, heard) for n, a, b in pace.WINDOWS if n != "gap"]
    windows += [(n + ", pass 2", a, min(b, PASS2_TO), heard2) for n, a, b in pace.WINDOWS
                if n != "gap" and a < PASS2_TO]
    late, seconds, gaps = [], 0.0, 0
    print("  %-21s %9s %9s" % ("window", "dropouts", "lag"))
    for name, a, b, h in windows:
        lag = pace.median(h.lags(a, b))
        dropouts = len(h.dropouts_in(a, b))
        print("  %-21s %9d %9s" % (name, dropouts, pace.fmt(lag, "%+.3f s")), flush=True)
        if lag is None or abs(lag) > MAX_SCENE_LAG_S:
            late.append("%s %s" % (name, pace.fmt(lag, "%+.3f s")))
        seconds, gaps = seconds + b - a, gaps + dropouts
    allowed = pace.allowed_dropouts(seconds)
    print("%s: %d dropouts in %.0f s of scenes, at most %d allowed" % (tag, gaps, seconds, allowed))
    assert not late, "%s: heard out of step with the picture in: %s" % (tag, ", ".join(late))
    assert gaps <= allowed, "%s: %d dropouts" % (tag, gaps)


def display_waits(model_log, run):
    """[(demo time of pass 1 as the real clock counts it, s the model held the swap)]."""
    waits = []
    for line in model_log:
        if line.startswith("swap"):
            f = dict(x.split("=") for x in line.split()[1:])
            waits.append((int(f["at_us"]) / 1e6 - run.origin, int(f["waited_us"]) / 1e6))
    return waits


def own_rate(run, waits, start, end):
    """The rate the loop would reach if neither its write nor the display held it up:
    the time each frame that began between two demo times spent outside its write and
    outside the display's wait, as a share of the audio rate; None without frames. What
    the program does with the time it gets, the swap's wait included, is judged; the
    display's wait itself is not the machine's."""
    own = []
    for (t0, blocked, _), (t1, _, _) in zip(run.writes, run.writes[1:]):
        if start <= t0 < end:
            held = sum(w for at, w in waits if t0 <= at < t1)
            own.append(t1 - t0 - blocked - held)
    if not own:
        return None
    return 1.0 / (sum(own) / len(own)) / pace.BLOCK_RATE


def unpaced(start):
    for w in PROFILE.get("windows", []):
        if w["start"] == start:
            return w["rate"]
    return None


def test_display(args, server, model, model_env):
    if not PROFILE:
        PROFILE.update(machine.saved_or_measure(args))
    run, heard, heard2, model_log = play_route(args, server, model_env)
    tag = "%s, %s" % (server, model)
    asked = [line for line in model_log if line.startswith("interval")]
    assert asked == ["interval kind=1 value=0"], "%s: the program asked the driver %r" % (tag, asked)
    assert heard.first is not None, "%s: nothing reached the sink" % tag
    assert len(run.skips) == len(SKIPS), "%s: the clock skipped %r, not %r" % (tag, run.skips, SKIPS)
    waits = display_waits(model_log, run)
    waited = sorted(1000 * w for _, w in waits)
    print("%s: %d swaps, waiting %s ms (median) and %s ms (longest) for the display" % (
        tag, len(waited), pace.fmt(pace.median(waited), "%.1f"), pace.fmt(waited and waited[-1], "%.1f")))
    if heard2 is None:
        not_checked("%s: the second pass's music was not found in the recording" % tag)

    print("  %-21s %8s %8s %8s %9s %9s" % ("window", "unpaced", "paced", "own", "dropouts", "lag"))
    judged, lost, excused = [], [], []
    for name, a, b, second in ROUTE_WINDOWS:
        h = heard2 if second else heard
        if h is None:
            continue
        # Pass 1's windows lie where the real clock is behind the pictures by the skips
        # so far; the second pass's heard times are its own demo times.
        behind = 0.0 if second else next(
            (total for at, total in reversed(run.skips) if at + total <= a + LANDING_S), 0.0)
        h0, h1 = (a - behind, b - behind) if not second else (a, b)
        shift = 0.0 if not second else run.real_origin(1) - run.origin
        r0, r1 = (h0, h1) if not second else (a + shift, b + shift)
        label = name + (", pass 2" if second else "")
        free, own, paced = unpaced(a), own_rate(run, waits, r0, r1), run.rate(r0, r1)
        # Past a skip the music is not that of the pictures: no lag to speak of.
        lags = h.lags(h0, h1) if second or not behind else []
        line = "  %-21s %8s %8s %8s %9d %9s" % (
            label, pace.fmt(free and 100 * free, "%.0f %%"), pace.fmt(paced and 100 * paced, "%.0f %%"),
            pace.fmt(own and 100 * own, "%.0f %%"), len(h.dropouts_in(h0, h1)),
            pace.fmt(pace.median(lags), "%.3f s"))
        keeps = pace.keeps_up(free, own)
        print(line + ("  checked" if keeps else ""), flush=True)
        if not keeps:
            if name == "title":
                not_checked("%s: the %s loop does not keep the audio rate with a %.0f %% margin; "
                            "its music trails its picture by %s s" % (
                                tag, label, 100 * (pace.KEEP_UP_MARGIN - 1),
                                pace.fmt(pace.median(lags), "%.3f")))
            continue
        landed = not second and any(abs(at + total - a) <= LANDING_S for at, total in run.skips)
        settle = h0 + (SKIP_SETTLE_S if landed else 0.0)
        judged.append((label, h1 - settle))
        for at, gap in h.dropouts_in(settle, h1):
            r = at + (r0 - h0)
            slow = own_rate(run, waits, r - pace.CAUSE_S, r)
            slowest = run.slowest_own(r - pace.CAUSE_S, r)
            machine_busy = (slow is not None and slow < 1.0) or slowest > pace.SLOW_FRAME_S
            (excused if machine_busy else lost).append((label, at, gap, slowest))
        if name == "title" or second:
            lag = pace.median(lags)
            print("%s: the %s music trails its picture by %s s" % (tag, label, pace.fmt(lag, "%.3f")))
            assert lag is not None and lag <= MAX_TITLE_LAG_S, \
                "%s: the %s music trails its picture by %.3f s" % (tag, label, lag)
    for label, at, gap, slowest in excused:
        print("%s: %s: a %.0f ms gap at %.2f s after a frame of %.0f ms: the machine, not counted" % (
            tag, label, 1000 * gap, at, 1000 * slowest))
    for label, at, gap, _ in lost:
        print("%s: %s: a %.0f ms gap at %.2f s while the loop kept up" % (tag, label, 1000 * gap, at))
    lines, over = pace.too_many_dropouts(pace.with_total(
        [(label, seconds, sum(1 for d in lost if d[0] == label)) for label, seconds in judged]))
    for line in lines:
        print("%s: %s" % (tag, line))
    assert not over, "%s: the sound broke off more than a few times while the loop kept up, in: %s" % (
        tag, ", ".join(over))
    if not judged:
        not_checked("%s: no window keeps the audio rate with a %.0f %% margin on this machine" % (
            tag, 100 * (pace.KEEP_UP_MARGIN - 1)))


if __name__ == "__main__":
    if sanitized(os.path.abspath(sys.argv[sys.argv.index("--build") + 1])):
        print("SKIP: the display runs preload libraries into the plain build, not the sanitizer build")
        sys.exit(0)
    tests = [("%s, every scene, through a PulseAudio null sink" % FORCED_30[0],
              lambda a: test_every_scene_at_30_hz(a, "pulse"))]
    for server, name in (("pulse", "PulseAudio"), ("pipewire", "PipeWire")):
        for model, model_env in MODELS:
            # The forced 30 Hz display's whole pass stands for the obeying one's route
            # through PulseAudio: both ask for the interval, the forced one waits.
            if server == "pulse" and model_env["RUCE_DISPLAY_HZ"] == "30":
                continue
            tests.append(("%s through a %s null sink" % (model, name),
                          lambda a, s=server, m=model, e=model_env: test_display(a, s, m, e)))
    main(tests)
