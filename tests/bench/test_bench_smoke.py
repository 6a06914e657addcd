"""The benchmarks' quick mode runs, and its JSON holds a usable row for every scene;
--help says what the program measures, its options and where the figures go, with
status 0, and anything it does not know is one usage line and status 2.

    python3 test_bench_smoke.py --build BUILD_DIR --program ruce-bench-cpu|ruce-bench

Runs in a temp directory with its own HOME and a discarding ALSA "default"; the GL
bench runs from the build directory (its shaders) and writes its JSON elsewhere.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile

import ruce_constants

# The rows: the empty frame, then the timeline's scenes in drawing order.
SCENES = ["empty"] + [name for name, start, end in ruce_constants.SCENES]
NULL_DEVICE = 'pcm.!default {\n    type null\n}\n'


def positive(value):
    return isinstance(value, (int, float)) and math.isfinite(value) and value > 0


def check_frame(row):
    frame = row["frame"]
    assert frame["samples"] > 0, row["name"]
    assert positive(frame["median_ms"]), row
    assert frame["median_ms"] <= frame["p90_ms"], row
    assert 0 < frame["run_median_min_ms"] <= frame["run_median_max_ms"], row
    assert positive(row["first_call_ms"]), row
    assert row["start_s"] < row["end_s"], row


def check_cpu(doc):
    for row in doc["scenes"]:
        check_frame(row)
        counts = row["max_per_frame"]
        # Every sampled time lies inside the scene's window, where each scene draws.
        if row["name"] != "empty":
            assert counts["batches"] > 0 and counts["vertices"] > 0, row
        else:
            assert counts["batches"] == 0 and counts["vertices"] == 0, row
    assert doc["machine"]["gl_renderer"] is None


def check_gl(doc):
    assert doc["machine"]["gl_renderer"], doc["machine"]
    assert doc["overlay"] == 1, "the overlay was not built: shaders not found"
    for row in doc["scenes"]:
        check_frame(row)
    for key in ("audio_step", "player_render"):
        assert doc[key] is not None, key
        assert positive(doc[key]["block"]["median_ms"]), doc[key]
    assert positive(doc["startup"]["to_first_frame_ms"]), doc["startup"]
    assert positive(doc["startup"]["audio_init_ms"]), doc["startup"]
    assert doc["full_pass"]["frames"] == 12, doc["full_pass"]
    assert doc["full_pass"]["peak_rss_kib"] >= doc["full_pass"]["peak_rss_before_pass_kib"] > 0


# Each program's own JSON file, as its --help names it.
DEFAULT_JSON = {"ruce-bench-cpu": "bench-cpu-results.json", "ruce-bench": "bench-results.json"}


def check_help(program, env, cwd):
    cases = [
        # (arguments, status, on standard output, on standard error)
        (["--help"], 0, ["usage: ", "--json FILE", "--quick", "-h, --help", DEFAULT_JSON[os.path.basename(program)],
                         "standard output", "Times "], None),
        (["-h"], 0, ["usage: "], None),
        (["--quick", "--help"], 0, ["usage: "], None),
        (["--frobnicate"], 2, None, "usage: "),
        (["--json"], 2, None, "usage: "),
    ]
    for argv, status, out_says, err_says in cases:
        run = subprocess.run([program] + argv, cwd=cwd, env=env, capture_output=True, text=True, timeout=30)
        assert run.returncode == status, (argv, run.returncode, run.stderr)
        if out_says:
            assert run.stderr == "", (argv, run.stderr)
            for text in out_says:
                assert text in run.stdout, (argv, text, run.stdout)
        else:
            assert run.stdout == "", (argv, run.stdout)
            lines = run.stderr.splitlines()
            assert len(lines) == 1 and lines[0].startswith(err_says), (argv, run.stderr)
    assert os.listdir(cwd) == [".asoundrc"], ("the help measured something", os.listdir(cwd))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--program", required=True, choices=["ruce-bench-cpu", "ruce-bench"])
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="ruce-bench-smoke-") as tmp:
        with open(os.path.join(tmp, ".asoundrc"), "w") as f:
            f.write(NULL_DEVICE)
        out = os.path.join(tmp, "figures.json")
        # Four rasteriser threads: the suite's timing-sensitive tests run beside this one.
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tmp, "LANG": "C",
               "LP_NUM_THREADS": "4"}
        for keep in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if keep in os.environ:
                env[keep] = os.environ[keep]
        program = os.path.join(os.path.abspath(args.build), args.program)
        check_help(program, env, tmp)
        run = subprocess.run([program, "--quick", "--json", out], cwd=args.build, env=env,
                             capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stdout + run.stderr
        with open(out) as f:
            doc = json.load(f)
    assert doc["program"] == args.program
    assert [row["name"] for row in doc["scenes"]] == SCENES
    (check_cpu if args.program == "ruce-bench-cpu" else check_gl)(doc)
    print("ok")


if __name__ == "__main__":
    try:
        main()
    except AssertionError as e:
        print("FAIL:", e, file=sys.stderr)
        sys.exit(1)
