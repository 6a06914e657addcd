"""Times a span of the web edition's frames in headless Chromium, as the web tests run
it (WebGL on llvmpipe, or on SwiftShader with --renderer, the browser on two cores and
shown as many), without sound:
the frame benchmark's page (bench/web_bench_main.cpp) draws draw_demo_frame(t) on
every animation frame, t stepping a block a frame over the span. Prints the median
frame interval, the program's own milliseconds a frame, and the CPU milliseconds a
frame of Chromium's GPU process (where WebGL is drawn), its renderer (the page's
program) and its browser process, read from /proc: the CPU figures hold steadier than
the intervals while the rest of the machine is busy.

    cmake --build build-web --target ruce_web_bench
    PYTHONPATH=build/python taskset -c 10-13 /usr/bin/python3 tools/web_bench.py \\
        --cores 12,13 --from 15.5 --to 24.5 --seconds 10 [--site build-web/bench-site]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import cdp  # noqa: E402

# Frames drawn before the timing starts: the first ones build the rasteriser's routines.
WARM_UP_S = 2.0
FIRST_FRAMES_TIMEOUT_S = 60


def process_kinds(marker):
    """{"gpu" | "renderer" | "browser": [pid]} of the Chromium whose profile is marker."""
    out = {}
    found = subprocess.run(["pgrep", "-af", marker], capture_output=True, text=True).stdout
    for line in found.splitlines():
        pid, command = line.split(" ", 1)
        if "chromium" not in command:
            continue
        if "--type=gpu-process" in command:
            kind = "gpu"
        elif "--type=renderer" in command:
            kind = "renderer"
        elif "--type=" not in command:
            kind = "browser"
        else:
            continue
        out.setdefault(kind, []).append(int(pid))
    return out


def cpu_ms(pid):
    try:
        fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) * 1000.0 / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--site", default=os.path.join("build-web", "bench-site"))
    parser.add_argument("--cores", default="12,13")
    parser.add_argument("--from", dest="start", type=float, default=15.5)
    parser.add_argument("--to", dest="end", type=float, default=24.5)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--renderer", choices=sorted(cdp.RENDERERS), default=cdp.LLVMPIPE,
                        help="what draws WebGL: llvmpipe, as the speed runs, or SwiftShader, as the stills")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="ruce-web-bench-")
    server = cdp.SiteServer(os.path.abspath(args.site))
    try:
        with cdp.Browser(cdp.find_browser(), work, cores=args.cores, renderer=args.renderer) as b:
            b.open(server.url("index.html?from=%g&to=%g" % (args.start, args.end)))
            b.wait_for("window.benchFrames && window.benchFrames.length > 0", FIRST_FRAMES_TIMEOUT_S)
            time.sleep(WARM_UP_S)
            kinds = process_kinds(work)
            b.evaluate("window.benchFrames = []")
            before = {k: sum(cpu_ms(p) for p in pids) for k, pids in kinds.items()}
            time.sleep(args.seconds)
            frames = b.evaluate("window.benchFrames")
            after = {k: sum(cpu_ms(p) for p in pids) for k, pids in kinds.items()}
            problems = [c for c in b.console if c[0] not in ("log", "info", "debug")]
    finally:
        server.close()
    if len(frames) < 2:
        sys.exit("web bench: %d frames in %g s" % (len(frames), args.seconds))
    intervals = sorted(b2[0] - a2[0] for a2, b2 in zip(frames, frames[1:]))
    n = len(frames)
    per_frame = ", ".join("%s %.1f" % (k, (after[k] - before[k]) / n) for k in sorted(before))
    print("%g-%g s on cores %s: %d frames, median interval %.1f ms (10th %.1f, 90th %.1f), "
          "drawing calls %.2f ms; CPU ms a frame: %s"
          % (args.start, args.end, args.cores, n, statistics.median(intervals), intervals[n // 10],
             intervals[(9 * n) // 10 - 1], statistics.median(f[2] for f in frames), per_frame))
    for kind, text in problems:
        print("console %s: %s" % (kind, text))


if __name__ == "__main__":
    main()
