"""The sync of the music on the display that is worst for it, through PulseAudio:
tests/preload/display_model.so makes Xvfb's swaps wait as a driver does that forces
the sync to a 30 Hz display whatever the program asks, and keeps one frame queued.
The loop cannot reach the audio rate there, so each frame writes more than one block.
It plays a whole pass and the second's first 10 s: the program asks the driver once
for an interval of 0; every scene, the pillar field and the tunnel included, is heard
within 20 ms of its picture (the median over the scene), with at most a few dropouts
in all (pace.allowed_dropouts).

The displays that hold each swap to the next vertical blank, at 144 and 60 Hz, show
one pass of each of the sound tests' own runs (test_audio.py). A driver that obeys the
interval of 0 is the plain display once the program has asked for it, which every
display run checks.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402
import pace  # noqa: E402
import sound_servers  # noqa: E402
from harness import Session, main  # noqa: E402
from sanitizers import sanitized  # noqa: E402

# The display at its worst for the sound: 30 Hz, the sync forced, one frame queued.
# The loop cannot reach the audio rate there, so each frame writes more than one
# block; it plays a whole pass and the second's first 10 s, and every
# scene is heard within 20 ms of its picture.
FORCED_30 = ("30 Hz, forced, one frame queued", {
    "RUCE_DISPLAY_HZ": "30", "RUCE_DISPLAY_SYNC": "forced", "RUCE_DISPLAY_QUEUE": "queue"})
MAX_SCENE_LAG_S = 0.020
# The second pass is played to here, then Escape.
PASS2_TO = 10.0


def test_every_scene_at_30_hz(args, server):
    """A whole pass on the forced 30 Hz display: every scene in step, few dropouts."""
    model, model_env = FORCED_30
    tag = "%s, %s" % (server, model)
    with Session(args, name="test_audio_displays_30_" + server) as s:
        env = sound_servers.start_pulse(s) if server == "pulse" else sound_servers.start_pipewire(s)
        recorder = sound_servers.MonitorRecorder(s, env)
        recorder.wait_running()
        display_log = os.path.join(s.tmp, "display.log")
        e = machine.on_display_model(s, display_log, model_env)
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
    spans = [(n, a, b, heard) for n, a, b in pace.SPANS if n != "gap"]
    spans += [(n + ", pass 2", a, min(b, PASS2_TO), heard2) for n, a, b in pace.SPANS
                if n != "gap" and a < PASS2_TO]
    late, seconds, gaps = [], 0.0, 0
    print("  %-21s %9s %9s" % ("span", "dropouts", "lag"))
    for name, a, b, h in spans:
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


if __name__ == "__main__":
    if sanitized(os.path.abspath(sys.argv[sys.argv.index("--build") + 1])):
        print("SKIP: the display runs preload libraries into the plain build, not the sanitizer build")
        sys.exit(0)
    main([("%s, every scene, through a PulseAudio null sink" % FORCED_30[0],
           lambda a: test_every_scene_at_30_hz(a, "pulse"))])
