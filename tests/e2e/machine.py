"""What kind of machine the tests run on: its cores, its GL renderer, and how fast the
live loop runs each scene span when the sound never blocks (an ALSA file device
into the null device), as a share of the audio rate.

    profile = machine.measure(args)   # plays the demo up to PROFILE_TO, about a minute
    profile = machine.profile_of(args, run, gl, "how it was played")  # of a Run of its own
    machine.describe(profile)         # "machine: 2 cores, llvmpipe (...); slowest ..."
    profile = machine.saved_or_measure(args)  # the saved one if made on this machine kind

The profile is left in the build directory (e2e-artifacts/machine.json and
machine.txt), where tools/setup.sh prints it after the end-to-end tests. In the suite
it comes from e2e_full_pass's run, which also takes about a dozen screenshots while it
plays (each a few tens of milliseconds in which the X server and the test's own
reading share the cores with the demo); measure() plays with nothing else going on.
"""
import json
import os
import subprocess
import time

from harness import Session
from pace import SPANS, Run, frame_intervals, parse_log
from ruce_constants import SCENE_SPANS

# The spans the sound tests play: everything up to the end of the line wave.
PROFILE_TO = SCENE_SPANS["line_wave"][1]


def renderer(s):
    out = subprocess.run(["glxinfo", "-B"], env=s.env, capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "OpenGL renderer string:" in line:
            return line.split(":", 1)[1].strip()
    return "unknown renderer"


def logged_env(s):
    """The demo's environment for a run with the fault library's log and no fault:
    (environment, the log's path)."""
    log = os.path.join(s.tmp, "pace.log")
    return {"LD_PRELOAD": os.path.join(s.build, "tests", "libfault_inject.so"), "RUCE_FAULT_LOG": log}, log


def play_logged(s, until, env=None, poll=None, on_escape=None):
    """Plays the demo with the fault library's log until demo time `until`, then
    Escape; returns the Run. poll() is called while it plays; on_escape.escape_at is
    set to the moment the key was sent."""
    e, log = logged_env(s)
    e.update(env or {})
    s.start_demo(env=e)
    s.wait_window()
    origin = None
    deadline = time.monotonic() + until + 30
    while time.monotonic() < deadline:
        if origin is None:
            starts = [ev["at_us"] for k, ev in parse_log(log) if k == "clock-start"]
            origin = starts[0] / 1e6 if starts else None
        if origin is not None and time.monotonic() >= origin + until + 0.5:
            break
        assert s.demo.poll() is None, "the demo stopped: status %s, %r" % (s.demo.poll(), s.stderr())
        if poll:
            poll()
        time.sleep(0.1)
    assert origin is not None, "the demo clock never started: %r" % s.stderr()
    if on_escape is not None:
        on_escape.escape_at = time.monotonic()
    s.key("Escape")
    rc = s.wait_exit(20)
    assert rc == 0, "status %d; stderr: %s" % (rc, s.stderr())
    return Run(parse_log(log))


def cores():
    return len(os.sched_getaffinity(0))


def program_stamp(args):
    """The built program's modification time, ns: a profile of an older build of it
    may no longer hold."""
    return os.stat(os.path.join(os.path.abspath(args.build), "ruce")).st_mtime_ns


def profile_of(args, run, gl, made_by, until=PROFILE_TO):
    """The profile of a Run that played at least to `until` with a device that never
    blocks, on a renderer described by `gl`; made_by says how it was played."""
    spans = []
    for name, start, end in SPANS:
        if end <= until:
            spans.append({"name": name, "start": start, "end": end,
                            "rate": run.rate(start, end)})
    # The frame intervals of every scene the run played, for the web edition's speed.
    return {"cores": cores(), "renderer": gl, "program": program_stamp(args), "made_by": made_by,
            "spans": spans, "frame_ms": frame_intervals(run.pictures)}


def measure(args, until=PROFILE_TO):
    """Plays the demo alone to `until` for the profile, saves it and returns it."""
    with Session(args, name="machine") as s:
        gl = renderer(s)
        run = play_logged(s, until)
    made = profile_of(args, run, gl, "machine.measure, played alone to %.1f s" % until, until)
    save(args, made)
    return made


def saved_or_measure(args):
    """The saved profile when it was made on this kind of machine (as many cores,
    the same renderer) with this build of the program; else measure()'s."""
    saved = load(args)
    if saved is not None and saved.get("cores") == cores() and \
            saved.get("program") == program_stamp(args):
        with Session(args, name="machine") as s:
            gl = renderer(s)
        if saved.get("renderer") == gl:
            print("machine: the profile saved by %s" % saved.get("made_by", "an earlier run"))
            return saved
    return measure(args)


def describe(profile):
    rated = [w for w in profile["spans"] if w["rate"] is not None]
    slowest = min(rated, key=lambda w: w["rate"]) if rated else None
    line = "machine: %d cores, %s" % (profile["cores"], profile["renderer"])
    if slowest:
        line += "; slowest scene %s at %.0f %% of the audio rate unpaced" % (
            slowest["name"], 100 * slowest["rate"])
    return line


def artifacts(args):
    path = os.path.join(os.path.abspath(args.build), "e2e-artifacts")
    os.makedirs(path, exist_ok=True)
    return path


def save(args, profile):
    with open(os.path.join(artifacts(args), "machine.json"), "w") as f:
        json.dump(profile, f, indent=1)
    with open(os.path.join(artifacts(args), "machine.txt"), "w") as f:
        f.write(describe(profile) + "\n")
        f.write("  made by %s\n" % profile.get("made_by", "an earlier run"))
        for w in profile["spans"]:
            f.write("  %-15s %4.1f-%4.1f s  %s\n" % (
                w["name"], w["start"], w["end"],
                "-" if w["rate"] is None else "%.0f %%" % (100 * w["rate"])))


def load(args):
    """The last profile measured in this build directory, or None."""
    try:
        with open(os.path.join(artifacts(args), "machine.json")) as f:
            return json.load(f)
    except OSError:
        return None


def on_display_model(s, log, model_env):
    """The demo's environment for play_logged on a display whose driver makes the swap
    wait (tests/preload/display_model.c, with its settings in model_env), its swaps and
    the intervals asked logged to `log`, and the fault library's log as ever."""
    fault = logged_env(s)[0]["LD_PRELOAD"]
    env = {"LD_PRELOAD": "%s %s" % (fault, os.path.join(s.build, "tests", "libdisplay_model.so")),
           "RUCE_DISPLAY_LOG": log}
    env.update(model_env)
    return env
