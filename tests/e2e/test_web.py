"""The web edition (build-web/site, or the folder in RUCE_WEB_SITE) in headless Chromium
with a 1920 x 1080 window and WebGL on SwiftShader, served from a server of the test's
own on the loopback:

- site: at most 4 MB in all, relative paths only;
- stills: index.html?still=T for each of STILL_TIMES lies within 2 % RMSE of
  `ruce-capture --still T`, and the ribbons' and the wave's strokes are as wide: the
  pixels they light number as many as natively, where one-pixel lines in place of their
  4-pixel ones would light a quarter;
- every page load: a first console line that names the build, no other console line
  of the warning or error kind, no exception, and no request outside the site's folder;
- fog: the GL layer holds back the triangles lost in the fog (webgl_immediate.h), which
  must leave every picture as it is: the stills of FOG_TIMES are byte for byte those
  of the second site the web build makes beside the first (site-every-triangle, or the
  folder in RUCE_WEB_EVERY_TRIANGLE_SITE), whose layer draws every triangle; and the
  frames of tests/web/fog_release_fixture.cpp, where the held triangles must reach the
  depth buffer before something behind them is drawn, are byte for byte the same with
  and without holding (build-web/fog-release and fog-release-every-triangle), and show
  what they should (RELEASE_CASES).

The speed is judged in test_web_sync.py, from the frames of its 90 s live run
(judge_speed here): the page's median frame interval per scene, its WebGL on Mesa's
llvmpipe (cdp.LLVMPIPE), against the native demo's under Xvfb and llvmpipe, on the
same two cores (RUCE_WEB_CORES, a taskset list; by default the last two the test may
run on). The targets: the pillar field no longer than natively, every other scene no
longer than 1.5 times.

    RUCE_TEST_TIMEOUT=600 PYTHONPATH=build/python python3 tests/e2e/test_web.py --build build --source .
"""
import base64
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import capture_tools  # noqa: E402
import cdp  # noqa: E402
import harness  # noqa: E402
import machine  # noqa: E402
import pace  # noqa: E402
import processes  # noqa: E402
import sound_servers  # noqa: E402
from harness import main, not_checked  # noqa: E402
from ruce_constants import BLOCK_S, PASS_S, PICTURE_HEIGHT as HEIGHT, PICTURE_WIDTH as WIDTH, SPANS  # noqa: E402

# At 29 s besides: at 30 s the ribbons' opacity pulse is at 0 and the frame shows the
# overlay alone, so the ribbons' strokes are judged a second earlier, where they show.
STILL_TIMES = (3, 10, 20, 29, 30, 42, 54, 68)
# The fogged scenes: the tunnel as it fades in (its fog thin, little lost), at full
# strength, and fading out; and the pillar field, fogged quads, where nothing is held.
FOG_TIMES = (15.1, 15.6, 18, 20, 22.5, 24.6, 24.97, 10)
# The fixture's frames: (case, what lights the picture: "none" for black all over, or
# "red" for the red square drawn without the depth test and nothing else).
RELEASE_CASES = ((1, "none"), (2, "red"))
MAX_RMSE = 0.02
# The stills whose strokes are the ribbons' and the wave's 4-pixel lines (their height
# following audio_level at 29 s), and how far the count of pixels they light may stray
# from the native count: widths of 3 or 5 pixels would be 25 % off, one-pixel lines 75 %.
STROKE_TIMES = (29, 54)
STROKE_LIT = 48
STROKE_TOLERANCE = 0.15
SITE_LIMIT_BYTES = 4 * 1000 * 1000
STILL_TIMEOUT_S = 120
# The speed runs: a pass and a little, the native demo's first frames held back by
# its start-up, the page's by its sound's first render.
SPEED_RUN_S = PASS_S + 3.0
PILLAR_SPAN = "pillars"
OTHER_SCENE_FACTOR = 1.5
# The check fails this far past a target, and names the scenes between it and the
# target: one scene's figure moved by a fifth between runs on the same quiet cores
# (the title 21.2 and 25.6 ms), and on Debian 13, whose llvmpipe draws the native
# tunnel in 23.9 ms against 34-35 on Debian 12, the page's tunnel came at 1.55 times.
SPEED_ROOM = 1.25
FAULT_LIBRARY = os.path.join("tests", "libfault_inject.so")
BUILD_LINE = re.compile(r"^ruce \S+ for the web \(build [^)]+\)")

# The page's drawing buffer, read back after the still is drawn: RGBA bytes, in base64.
READ_CANVAS = """(() => {
  const c = document.getElementById("canvas");
  const o = document.createElement("canvas");
  o.width = c.width; o.height = c.height;
  const x = o.getContext("2d", {willReadFrequently: true});
  x.drawImage(c, 0, 0);
  const d = x.getImageData(0, 0, o.width, o.height).data;
  let s = "";
  for (let i = 0; i < d.length; i += 0x8000) s += String.fromCharCode.apply(null, d.subarray(i, i + 0x8000));
  return btoa(s);
})()"""
READY = "document.body && document.body.dataset.ready === '1'"


def site_folder(args):
    return os.environ.get("RUCE_WEB_SITE") or os.path.join(os.path.abspath(args.source), "build-web", "site")


def every_triangle_site(args):
    return os.environ.get("RUCE_WEB_EVERY_TRIANGLE_SITE") or os.path.join(
        os.path.dirname(site_folder(args)), "site-every-triangle")


def speed_cores():
    text = os.environ.get("RUCE_WEB_CORES")
    if text:
        return text
    allowed = sorted(os.sched_getaffinity(0))
    return ",".join(str(c) for c in allowed[-2:])


def need_site(args):
    site = site_folder(args)
    if not os.path.exists(os.path.join(site, "index.html")):
        not_checked("the web edition: no site in %s (bash tools/setup.sh web builds it)" % site)
        return None
    browser = cdp.find_browser()
    if not browser:
        not_checked("the web edition: no Chromium on the PATH")
        return None
    return site, browser


def check_console(b, server, what):
    """The page's console and log after a load: the build's line first, nothing of the
    warning or error kind, and every request inside the site's folder."""
    problems = []
    lines = [text for kind, text in b.console if kind == "log"]
    if not lines or not BUILD_LINE.match(lines[0]):
        problems.append("%s: the first console line does not name the build: %r" % (what, lines[:1]))
    for kind, text in b.console:
        if kind not in ("log", "info", "debug", "log-info", "log-verbose"):
            problems.append("%s: console %s: %s" % (what, kind, text))
    base = server.url("")
    for url in b.requests:
        if not url.startswith(base) and not url.startswith("data:"):
            problems.append("%s: a request outside the site's folder: %s" % (what, url))
    return problems


def test_site(args):
    found = need_site(args)
    if not found:
        return
    site, _ = found
    total, names = 0, []
    for root, _, files in os.walk(site):
        for f in files:
            path = os.path.join(root, f)
            total += os.path.getsize(path)
            names.append(os.path.relpath(path, site))
    print("site: %d files, %d bytes: %s" % (len(names), total, ", ".join(sorted(names))))
    assert total <= SITE_LIMIT_BYTES, "the site holds %d bytes, more than %d" % (total, SITE_LIMIT_BYTES)
    for name in names:
        if name.endswith((".html", ".js", ".css")):
            text = open(os.path.join(site, name), errors="replace").read()
            for m in re.finditer(r"""(?:src|href)\s*=\s*["']([^"']+)["']""", text):
                url = m.group(1)
                assert not re.match(r"^(?:[a-z]+:)?//", url) and not url.startswith("/"), \
                    "%s names %s, not a path inside the folder" % (name, url)


def lit(rgb):
    """Pixels that a stroke lights: brighter than the scanlines and fog leave the black."""
    return int((rgb.max(axis=2) >= STROKE_LIT).sum())


def test_stills(args):
    found = need_site(args)
    if not found:
        return
    site, browser = found
    import numpy as np
    failures = []
    with capture_tools.Workspace(args, "web") as ws:
        native = {}
        runs = [(t, ws.path("native_%g.png" % t)) for t in STILL_TIMES]
        started = [(t, path, ws.start("--still", str(t), path)) for t, path in runs]
        for t, path, p in started:
            rc, _, err = ws.finish(p)
            assert rc == 0, "ruce-capture --still %g: status %d, stderr %r" % (t, rc, err[-2000:])
            w, h, rgb = capture_tools.read_png(path)
            native[t] = np.frombuffer(rgb, np.uint8).reshape(h, w, 3)
        server = cdp.SiteServer(site)
        try:
            # SwiftShader, as on a machine without a GPU, and llvmpipe, which the speed
            # runs draw with.
            for renderer in (cdp.SWIFTSHADER, cdp.LLVMPIPE):
                with cdp.Browser(browser, os.path.join(ws.tmp, renderer), renderer=renderer) as b:
                    failures += judge_stills(b, server, ws, native, renderer)
        finally:
            server.close()
    assert not failures, "\n".join(failures)


def judge_stills(b, server, ws, native, renderer):
    """The failures of the page's stills drawn by `renderer` against the native ones."""
    import numpy as np
    stills, failures = read_stills(b, server, STILL_TIMES, renderer)
    for t in STILL_TIMES:
        web = stills[t].reshape(HEIGHT, WIDTH, 4)[:, :, :3]
        ref = native[t]
        diff = web.astype(np.float64) - ref.astype(np.float64)
        rmse = float(np.sqrt(np.mean(diff * diff))) / 255.0
        line = "%s, still %4.1f s: RMSE %.3f %%" % (renderer, t, 100 * rmse)
        if t in STROKE_TIMES:
            a, n = lit(web), lit(ref)
            line += ", stroke pixels %d, natively %d" % (a, n)
            if n == 0 or abs(a - n) > STROKE_TOLERANCE * n:
                failures.append("%s, still %g s: the strokes light %d pixels, natively %d" % (renderer, t, a, n))
        print(line, flush=True)
        if rmse > MAX_RMSE:
            np.save(ws.path("web_%s_%g.npy" % (renderer, t)), web)
            failures.append("%s, still %g s: RMSE %.2f %% against ruce-capture" % (renderer, t, 100 * rmse))
    return failures


def thread_cores(pid):
    """{thread id: the processors it may run on} of every thread of a process."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                line = next(l for l in f if l.startswith("Cpus_allowed_list:"))
        except (OSError, StopIteration):
            continue
        out[int(tid)] = set(cdp._cpu_list(line.split(":", 1)[1].strip()))
    return out


def test_speed_cores(args):
    """The browser of the speed runs stays on its two cores, every thread of it: the
    software rasteriser's workers, which pin themselves to processors 0 and 1 of a
    machine, ran outside taskset's affinity on the other tests' cores."""
    found = need_site(args)
    if not found:
        return
    site, browser = found
    cores = speed_cores()
    allowed = set(cdp._cpu_list(cores))
    failures = []
    with harness.Session(args, name="test_web_cores") as s:
        server = cdp.SiteServer(site)
        try:
            # The speed runs' renderer, and SwiftShader, whose workers set their own
            # affinity.
            for renderer in (cdp.LLVMPIPE, cdp.SWIFTSHADER):
                with cdp.Browser(browser, os.path.join(s.tmp, renderer), cores=cores, renderer=renderer) as b:
                    if not b.cpuset:
                        not_checked("the speed runs' cores: no cpuset cgroup can be made here (root and "
                                    "the cpuset controller are needed); taskset's affinity alone holds them")
                        return
                    b.open(server.url("index.html?still=3"))
                    b.wait_for(READY, STILL_TIMEOUT_S, "%s: the still at 3 s" % renderer)
                    failures += threads_outside(b, renderer, cores, allowed)
        finally:
            server.close()
    assert not failures, "\n".join(failures)


def threads_outside(b, renderer, cores, allowed):
    """The failures of a browser whose threads may run outside `allowed`."""
    members = processes.processes_with(processes.STAT_SESSION, b.proc.pid)
    outside, threads = [], 0
    for pid in members:
        try:
            found_threads = thread_cores(pid)
        except OSError:
            continue
        threads += len(found_threads)
        outside += ["%d/%d on %s" % (pid, tid, sorted(c)) for tid, c in found_threads.items()
                    if not c <= allowed]
    print("speed cores %s, %s: %d processes, %d threads" % (cores, renderer, len(members), threads))
    if threads <= len(members):
        return ["%s: the browser's threads were not found" % renderer]
    if outside:
        return ["%s: threads of the browser may run outside cores %s: %s" % (renderer, cores, outside[:8])]
    return []


def read_stills(b, server, times, what):
    """{t: the page's RGBA bytes} for index.html?still=t; the console problems."""
    import numpy as np
    out, problems = {}, []
    for t in times:
        b.console.clear()
        b.requests.clear()
        b.open(server.url("index.html?still=%g" % t))
        b.wait_for(READY, STILL_TIMEOUT_S, "%s: the still at %g s" % (what, t))
        out[t] = np.frombuffer(base64.b64decode(b.evaluate(READ_CANVAS)), np.uint8)
        problems += check_console(b, server, "%s, still %g s" % (what, t))
    return out, problems


def test_fog_held_back(args):
    found = need_site(args)
    if not found:
        return
    site, browser = found
    other = every_triangle_site(args)
    if not os.path.exists(os.path.join(other, "index.html")):
        not_checked("the fog: no site drawing every triangle in %s (bash tools/setup.sh web builds it)" % other)
        return
    pictures = {}
    failures = []
    with capture_tools.Workspace(args, "web_fog") as ws:
        with cdp.Browser(browser, ws.tmp) as b:
            for name, folder in (("site", site), ("every triangle", other)):
                server = cdp.SiteServer(folder)
                try:
                    pictures[name], problems = read_stills(b, server, FOG_TIMES, name)
                finally:
                    server.close()
                failures += problems
    for t in FOG_TIMES:
        a, e = pictures["site"][t], pictures["every triangle"][t]
        differ = int((a != e).sum())
        print("still %5.2f s: %d bytes differ from the picture of every triangle" % (t, differ))
        if differ:
            failures.append("still %g s: %d bytes differ where the fog's lost triangles were held back" % (t, differ))
    assert not failures, "\n".join(failures)


def test_fog_release(args):
    found = need_site(args)
    if not found:
        return
    _, browser = found
    build_web = os.path.dirname(site_folder(args))
    folders = {"held": os.path.join(build_web, "fog-release"),
               "every triangle": os.path.join(build_web, "fog-release-every-triangle")}
    for folder in folders.values():
        if not os.path.exists(os.path.join(folder, "index.html")):
            not_checked("the fog: no fixture in %s (bash tools/setup.sh web builds it)" % folder)
            return
    import numpy as np
    pictures, failures = {}, []
    with capture_tools.Workspace(args, "web_fog_release") as ws:
        with cdp.Browser(browser, ws.tmp) as b:
            for name, folder in folders.items():
                server = cdp.SiteServer(folder)
                try:
                    for case, _ in RELEASE_CASES:
                        b.open(server.url("index.html?case=%d" % case))
                        b.wait_for(READY, STILL_TIMEOUT_S, "%s: the fixture's case %d" % (name, case))
                        rgba = np.frombuffer(base64.b64decode(b.evaluate(READ_CANVAS)), np.uint8)
                        pictures[name, case] = rgba.reshape(HEIGHT, WIDTH, 4)[:, :, :3]
                finally:
                    server.close()
    for case, shows in RELEASE_CASES:
        held, every = pictures["held", case], pictures["every triangle", case]
        differ = int((held != every).sum())
        lit = held.max(axis=2) > 0
        red = (held[:, :, 0] == 255) & (held[:, :, 1] == 0) & (held[:, :, 2] == 0)
        print("fixture case %d: %d bytes differ from the picture of every triangle; %d pixels lit, %d red"
              % (case, differ, int(lit.sum()), int(red.sum())))
        if differ:
            failures.append("fixture case %d: %d bytes differ where the lost triangles were held back"
                            % (case, differ))
        if shows == "none" and lit.any():
            failures.append("fixture case %d: %d pixels lit where the wall behind is hidden" % (case, lit.sum()))
        if shows == "red" and (not red.any() or (lit & ~red).any()):
            failures.append("fixture case %d: %d red pixels and %d others lit, where only the square should be"
                            % (case, red.sum(), (lit & ~red).sum()))
    assert not failures, "\n".join(failures)


def native_frames(args):
    """The native demo's pictures over a pass, paced by a PulseAudio null sink: (clock
    read s, demo time s) of each, from the fault library's log."""
    library = os.path.join(os.path.abspath(args.build), FAULT_LIBRARY)
    with harness.Session(args, name="web_native_pace") as s:
        env = sound_servers.start_pulse(s)
        log = os.path.join(s.tmp, "pictures.log")
        env = dict(env, LD_PRELOAD=library, RUCE_FAULT_LOG=log)
        s.start_demo(env=env)
        s.wait_window()
        s.sleep_until(SPEED_RUN_S)
        frames = []
        with open(log) as f:
            for line in f:
                if line.startswith("picture "):
                    fields = dict(x.split("=") for x in line.split()[1:])
                    if int(fields["clock_us"]) > 0:
                        frames.append((int(fields["clock_us"]) / 1e6, int(fields["t_us"]) / 1e6))
    return frames


def native_medians(args, cores):
    """{span: the native demo's median frame interval in ms} on `cores`: from the
    machine profile e2e_full_pass saved (build/e2e-artifacts) when it was made by this
    build on as many cores as the page has, the suite's own pass of the demo (played
    into a device that never blocks, so a frame a block at most is taken, as the sound
    paces the demo); else from a pass of the native demo of its own on these cores."""
    profile = machine.load(args)
    count = len(cdp._cpu_list(cores))
    if profile and profile.get("cores") == count and profile.get("program") == machine.program_stamp(args):
        saved = profile.get("frame_ms") or {}
        out = {name: max(ms, 1000.0 * BLOCK_S) for name, ms in saved.items()}
        if all(name in out for name, _, _ in SPANS if name != "gap"):
            print("speed: the native intervals from the machine profile saved by %s" % profile.get("made_by"))
            return out
    print("speed: the native intervals from a pass of the demo's own on cores %s" % cores)
    allowed = os.sched_getaffinity(0)
    os.sched_setaffinity(0, set(cdp._cpu_list(cores)))
    try:
        return pace.frame_intervals(native_frames(args))
    finally:
        os.sched_setaffinity(0, allowed)


def judge_speed(args, frames, cores):
    """The page's frames [(instant s, t)] of a live run on `cores` against the native
    demo's: prints each scene's intervals and ratio, and names the scenes slower than
    their target (the pillar field no slower than natively, every other scene no
    slower than OTHER_SCENE_FACTOR times); returns those past SPEED_ROOM times it."""
    native = native_medians(args, cores)
    web = pace.frame_intervals(frames)
    failures, short = [], []
    print("median frame interval on cores %s, ms:" % cores)
    print("    %-15s %8s %8s %7s %8s" % ("scene", "web", "native", "ratio", "target"))
    for name, _, _ in SPANS:
        if name == "gap":
            continue
        n, w = native.get(name), web.get(name)
        if n is None or w is None:
            failures.append("speed: no frames in %s (web %s, native %s)" % (name, w, n))
            continue
        target = n if name == PILLAR_SPAN else OTHER_SCENE_FACTOR * n
        print("    %-15s %8.1f %8.1f %6.2fx %8.1f%s" % (
            name, w, n, w / n, target, "" if w <= target else "  slower than the target"))
        if w > target:
            short.append(name)
        if w > SPEED_ROOM * target:
            failures.append("speed: %s %.1f ms a frame, %.2f times the native %.1f, past %.2f times the "
                            "target of %.1f" % (name, w, w / n, n, SPEED_ROOM, target))
    if short:
        print("speed: slower than the target in %s" % ", ".join(short))
    return failures

if __name__ == "__main__":
    main([("site", test_site), ("stills", test_stills), ("speed_cores", test_speed_cores),
          ("fog_held_back", test_fog_held_back), ("fog_release", test_fog_release)])
