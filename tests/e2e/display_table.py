#!/usr/bin/env python3
"""The sound's sync on displays whose drivers make the swap wait: the table of
docs/sound.md. Each row plays 90 s (all of pass 1 and 13 s of pass 2) through a
PulseAudio null sink of its own on tests/preload/display_model.so, recording the
monitor against the demo time of the pictures.

    PYTHONPATH=build/python python3 tests/e2e/display_table.py --build build --source . [--rows 0,3]

Prints, for each display and driver: the frame period in the light scenes after the
tunnel (median from write to write), the lag of the title's music in both passes and of
the closing title's, the dropouts in 90 s and the blocks whose write failed.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402
import pace  # noqa: E402
import sound_servers  # noqa: E402
from harness import Session  # noqa: E402
from ruce_constants import SCENE_SPANS  # noqa: E402

TITLE, CLOSING = SCENE_SPANS["title"], SCENE_SPANS["dot_title"]
# The light scenes after the tunnel, from the ribbons to the closing title's start.
LIGHT = (SCENE_SPANS["ribbons_across"][0], SCENE_SPANS["dot_title"][0])

PLAY_TO = 90.0
ROWS = [
    ("no wait (Xvfb as it is)", {}),
    ("60 Hz, one frame queued, interval obeyed",
     {"RUCE_DISPLAY_HZ": "60", "RUCE_DISPLAY_SYNC": "obey", "RUCE_DISPLAY_QUEUE": "queue"}),
    ("30 Hz, one frame queued, interval obeyed",
     {"RUCE_DISPLAY_HZ": "30", "RUCE_DISPLAY_SYNC": "obey", "RUCE_DISPLAY_QUEUE": "queue"}),
    ("60 Hz, forced, each swap held",
     {"RUCE_DISPLAY_HZ": "60", "RUCE_DISPLAY_SYNC": "forced", "RUCE_DISPLAY_QUEUE": "hold"}),
    ("30 Hz, forced, one frame queued",
     {"RUCE_DISPLAY_HZ": "30", "RUCE_DISPLAY_SYNC": "forced", "RUCE_DISPLAY_QUEUE": "queue"}),
    ("144 Hz, forced, each swap held",
     {"RUCE_DISPLAY_HZ": "144", "RUCE_DISPLAY_SYNC": "forced", "RUCE_DISPLAY_QUEUE": "hold"}),
]


def row(args, model_env):
    with Session(args, name="display_table") as s:
        env = sound_servers.start_pulse(s)
        recorder = sound_servers.MonitorRecorder(s, env)
        recorder.wait_running()
        e = machine.on_display_model(s, os.path.join(s.tmp, "display.log"), model_env)
        run = machine.play_logged(s, PLAY_TO, env=e)
        time.sleep(0.5)
        recorded = recorder.stop()
        ref = pace.reference_samples(args, s.tmp, pace.PASS_S + 2)
        clock = recorder.clock()
        heard, heard2, _ = pace.heard_in_passes(recorded, ref, clock, run, sums=pace.block_sums(ref))
    light = [b[0] - a[0] for a, b in zip(run.writes, run.writes[1:]) if LIGHT[0] <= a[0] < LIGHT[1]]
    dropouts = len(heard.dropouts) + (len(heard2.dropouts) if heard2 else 0)
    return {
        "period_ms": 1000 * pace.median(light) if light else None,
        "title": pace.median(heard.lags(*TITLE)),
        "closing": pace.median(heard.lags(*CLOSING)),
        "title2": heard2 and pace.median(heard2.lags(*TITLE)),
        "title_dropouts": len(heard.dropouts_in(*TITLE)),
        "dropouts": dropouts,
        "failed": sum(1 for w in run.writes if w[2] < 0),
    }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--keep", action="store_true")
    p.add_argument("--rows", default=",".join(str(i) for i in range(len(ROWS))))
    args = p.parse_args()
    print("| display and driver | frame period (light scenes) | title heard | closing title heard "
          "| title, pass 2 | dropouts (title) | dropouts in 90 s | failed writes |")
    print("|---|---|---|---|---|---|---|---|")
    for i in [int(x) for x in args.rows.split(",")]:
        name, model_env = ROWS[i]
        with open("/proc/loadavg") as f:
            load = f.read().split()[0]
        r = row(args, model_env)
        print("| %s | %s | %s | %s | %s | %d | %d | %d |  (load %s)" % (
            name, pace.fmt(r["period_ms"], "%.1f ms"), pace.fmt(r["title"], "%+.3f s"),
            pace.fmt(r["closing"], "%+.3f s"), pace.fmt(r["title2"], "%+.3f s"),
            r["title_dropouts"], r["dropouts"], r["failed"], load), flush=True)


if __name__ == "__main__":
    main()
