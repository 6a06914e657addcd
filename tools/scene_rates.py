#!/usr/bin/env python3
"""The frame rate each scene span reaches unpaced (the live pace): the real ruce under
Xvfb for one full 77 s pass, with an ALSA "default" that writes every block to a raw
file and never blocks, so the loop runs as fast as it draws, swaps and pauses. Each
frame writes one block, so the file's growth over the wall clock is the frame rate; it
is read every few milliseconds.

For each scene span it prints the frames per second reached as a share of the audio
rate (44100 / 1024 = 43.07 blocks per second), and how far the music would trail the
picture at the end of the pass on a real device: there a fast span is held back to
the audio rate and cannot bank time for a slow one, so each span adds what it falls
short of its length in blocks.

    python3 tools/scene_rates.py --build build [--cores 2,3] [--label "two cores"] [--json FILE]

The audio rate, the block size and the scene spans come from the constants module
the build writes from the C++ headers, BUILD/python/ruce_constants.py.

Runs in a directory of its own with HOME pointing there (the machine's own ALSA
configuration is not read), starts Xvfb and ruce in process groups of their own and
ends both by those groups, whatever happens.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time


def build_dir(argv):
    """The --build argument, read ahead of the rest: the constants module lies in it."""
    p = argparse.ArgumentParser(add_help=False)
    p.add_argument("--build", default="build")
    return p.parse_known_args(argv)[0].build


sys.path.append(os.path.join(build_dir(sys.argv[1:]), "python"))
# SPANS: the scenes' spans and the gaps between them, where the empty frame is drawn.
from ruce_constants import (BLOCK_BYTES, BLOCK_RATE, BLOCK_S as BLOCK_SECONDS,  # noqa: E402
                            PASS_S as PASS_SECONDS, PICTURE_HEIGHT, PICTURE_WIDTH, SPANS)
SCREEN = "%dx%d" % (PICTURE_WIDTH, PICTURE_HEIGHT)

# Seconds left out at each edge of a span: the demo's clock starts a little before its
# first block reaches the file (the overlay is built and the first frame drawn between).
EDGE = 0.3
POLL_SECONDS = 0.005

FILE_DEVICE = """pcm.!default {
    type file
    slave.pcm "null"
    file "%s"
    format "raw"
}
"""


def end_group(proc):
    """Ends a process started in a group of its own, by that group."""
    if proc is None or proc.poll() is not None:
        return
    for sig, wait in ((signal.SIGTERM, 3), (signal.SIGKILL, 10)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            return
        try:
            proc.wait(wait)
            return
        except subprocess.TimeoutExpired:
            pass


def start_xvfb(prefix, env, log):
    r, w = os.pipe()
    cmd = prefix + ["Xvfb", "-displayfd", str(w), "-screen", "0", SCREEN + "x24",
                    "-nolisten", "tcp", "-noreset"]
    proc = subprocess.Popen(cmd, pass_fds=(w,), stdout=log, stderr=log, env=env,
                            start_new_session=True)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number:
        end_group(proc)
        raise RuntimeError("Xvfb did not start")
    return proc, ":" + number


def sample_file(path, proc, seconds):
    """(monotonic time, bytes) whenever the file has grown, until `seconds` after its
    first byte or the process ends."""
    samples = []
    first = None
    last = 0
    while proc.poll() is None:
        now = time.monotonic()
        try:
            size = os.path.getsize(path)
        except OSError:
            size = 0
        if size != last:
            samples.append((now, size))
            last = size
            if first is None:
                first = now
        if first is not None and now - first >= seconds:
            break
        time.sleep(POLL_SECONDS)
    return samples


def blocks_at(samples, t0, t):
    """Blocks written by demo time t (the last sample at or before it)."""
    got = 0
    for when, size in samples:
        if when - t0 > t:
            break
        got = size
    return got / BLOCK_BYTES


def analyse(samples):
    t0 = samples[0][0]
    rows = []
    trail = 0.0
    for name, start, end in SPANS:
        a, b = start + EDGE, min(end, PASS_SECONDS) - EDGE
        blocks = blocks_at(samples, t0, b) - blocks_at(samples, t0, a)
        fps = blocks / (b - a)
        share = fps / BLOCK_RATE
        short = max(0.0, (end - start) * (1.0 - share))
        trail += short
        rows.append({"scene": name, "start_s": start, "end_s": end, "fps": fps,
                     "audio_rate_share": share, "trail_added_s": short})
    written = blocks_at(samples, t0, PASS_SECONDS)
    return {
        "spans": rows,
        "blocks_in_pass": written,
        "blocks_needed": PASS_SECONDS * BLOCK_RATE,
        "raw_lag_s": PASS_SECONDS - written * BLOCK_SECONDS,
        "trail_at_pass_end_s": trail,
    }


def run(build, cores):
    tmp = tempfile.mkdtemp(prefix="ruce-pace-")
    xvfb = demo = None
    try:
        home = os.path.join(tmp, "home")
        run_dir = os.path.join(tmp, "run")
        os.makedirs(home)
        os.makedirs(run_dir)
        sound = os.path.join(tmp, "sound.raw")
        with open(os.path.join(home, ".asoundrc"), "w") as f:
            f.write(FILE_DEVICE % sound)
        for s in ("fullscreen.vert", "scanlines.frag"):
            shutil.copy(os.path.join(build, s), run_dir)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["HOME"] = home
        env["XDG_RUNTIME_DIR"] = home
        prefix = ["taskset", "-c", cores] if cores else []
        log = open(os.path.join(tmp, "xvfb.log"), "wb")
        xvfb, display = start_xvfb(prefix, env, log)
        env["DISPLAY"] = display
        demo = subprocess.Popen(prefix + [os.path.join(os.path.abspath(build), "ruce")],
                                cwd=run_dir, env=env, stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(tmp, "ruce.err"), "wb"),
                                start_new_session=True)
        samples = sample_file(sound, demo, PASS_SECONDS + 0.5)
        alive = demo.poll() is None
        end_group(demo)
        if not alive or len(samples) < 2:
            with open(os.path.join(tmp, "ruce.err"), errors="replace") as f:
                raise RuntimeError("ruce stopped early: " + f.read()[-500:])
        return analyse(samples)
    finally:
        end_group(demo)
        end_group(xvfb)
        shutil.rmtree(tmp, ignore_errors=True)


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def print_report(r, label, cores):
    ncores = len(os.sched_getaffinity(0)) if not cores else \
        subprocess.run(["taskset", "-c", cores, "nproc"], capture_output=True, text=True).stdout.strip()
    print("ruce live pace, %s: Xvfb %s, unpaced ALSA file device, swap included; "
          "%s, %s cores%s" % (label, SCREEN, cpu_name(), ncores, " (taskset -c %s)" % cores if cores else ""))
    print("%-15s %-11s %8s %12s %12s" % ("scene", "span s", "fps", "audio rate", "trail adds"))
    for w in r["spans"]:
        print("%-15s %5.1f-%-5.1f %8.1f %11.0f%% %11.2fs" % (
            w["scene"], w["start_s"], w["end_s"], w["fps"], 100 * w["audio_rate_share"],
            w["trail_added_s"]))
    print("blocks written in the pass: %.0f of %.0f (%.1f s of music in %g s)" % (
        r["blocks_in_pass"], r["blocks_needed"], r["blocks_in_pass"] * BLOCK_SECONDS, PASS_SECONDS))
    print("music would trail the picture by %.1f s at the end of the pass" % r["trail_at_pass_end_s"])


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default="build", help="the build directory holding ruce and the shaders")
    p.add_argument("--cores", default="", help="a taskset core list for Xvfb and ruce (all cores if empty)")
    p.add_argument("--label", default="all cores")
    p.add_argument("--json", help="also write the figures here")
    a = p.parse_args()
    r = run(a.build, a.cores)
    print_report(r, a.label, a.cores)
    if a.json:
        r.update({"label": a.label, "cores": a.cores or "all", "cpu": cpu_name()})
        with open(a.json, "w") as f:
            json.dump(r, f, indent=1)
        print("figures written to %s" % a.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
