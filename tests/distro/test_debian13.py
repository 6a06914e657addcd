"""The set-up on Debian 13 (trixie): in a minimal Debian 13 root, made once per machine
and reused, tools/setup.sh installs what the build and the tests need and builds; the
unit tests pass there; and the star fields and the closing title that ruce-capture
draws there come out identical with a cold and with a warm Mesa shader cache, made
side by side, and the same as this machine's own build draws them (byte for byte, or
where the two Mesa releases differ, within a few pixels of a line's edge).

    python3 test_debian13.py --build BUILD_DIR --source SOURCE_DIR [--root PATH]

The source is copied into the root (its build directory there is kept, so a later run
rebuilds only what changed); the machine's /proc, /sys, /dev, /dev/pts and /dev/shm
are bound in for the run, in a mount namespace of the test's own, and unmounted
afterwards, whatever happens.
"""
import argparse
import filecmp
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import debian_root  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import capture_tools  # noqa: E402
import harness  # noqa: E402
import numpy  # noqa: E402

SUITE = "trixie"
DEFAULT_PATH = "/var/cache/ruce-distro-root"
# Where the source and its build lie inside the root.
SOURCE_IN_ROOT = "/ruce-distro/src"
# The stretch captured: the rushing stars from 40 s, the drifting ones (45 to 50 s),
# the line wave, and the closing title's first 2.5 s, in which its particles, built
# from the random sequence after both star fields, fly in.
CAPTURE_FROM_S = "40.0"
CAPTURE_TO_S = "60.5"
# The shader cache of the warm capture is warmed by a capture up to the same time.
WARM_UP_STILL_S = CAPTURE_TO_S
# Another release's Mesa may rasterise a line's edge or round a blend differently: Mesa
# 25 against Debian 12's Mesa 22 moves up to 4 pixels of the ribbons, and the line
# wave's colours by one level, in one frame of 20. Stars or dots drawn from a shifted
# random sequence move hundreds of pixels in every frame.
MAX_DRIVER_PIXELS = 16
JOBS = 6
CHROOT = shutil.which("chroot") or "/usr/sbin/chroot"


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--root", default=os.environ.get("RUCE_DISTRO_ROOT", DEFAULT_PATH),
                   help="where the Debian 13 root is kept (default: $RUCE_DISTRO_ROOT or %s)" % DEFAULT_PATH)
    return p.parse_args()


def in_root(root, script, log, what):
    """Runs a shell script in the root, its output appended to log; fails on a non-zero
    status with the end of the log."""
    with open(log, "ab") as f:
        f.write(("$ %s\n" % script).encode())
        f.flush()
        rc = subprocess.run([CHROOT, root, "/bin/bash", "-c", script], stdout=f, stderr=subprocess.STDOUT,
                            env={"PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "LANG": "C.UTF-8",
                                 "HOME": "/root"}).returncode
    if rc != 0:
        with open(log, errors="replace") as f:
            tail = f.read()[-4000:]
        raise AssertionError("%s failed in the Debian 13 root (status %d):\n%s" % (what, rc, tail))


def capture_command(cache_dir, out_dir):
    """A shell command that captures the stretch into out_dir with Mesa's shader cache
    in cache_dir, from the build directory where the shaders lie."""
    return ("cd %s/build && MESA_SHADER_CACHE_DIR=%s ./ruce-capture --png %s --from %s --to %s"
            % (SOURCE_IN_ROOT, cache_dir, out_dir, CAPTURE_FROM_S, CAPTURE_TO_S))


def differing_pixels(a, b):
    """How many pixels of two frames differ in any channel."""
    wa, ha, pa = capture_tools.read_png(a)
    wb, hb, pb = capture_tools.read_png(b)
    assert (wa, ha) == (wb, hb), "%s is %dx%d, %s %dx%d" % (a, wa, ha, b, wb, hb)
    x = numpy.frombuffer(pa, dtype=numpy.uint8).reshape(-1, 3)
    y = numpy.frombuffer(pb, dtype=numpy.uint8).reshape(-1, 3)
    return int((x != y).any(axis=1).sum())


def frames_of(folder):
    names = sorted(n for n in os.listdir(folder) if n.endswith(".png"))
    assert names, "no frames in %s" % folder
    return names


def differing_frames(a, b, what):
    """The names of the frames in folder a whose file differs from b's."""
    names_a, names_b = frames_of(a), frames_of(b)
    assert names_a == names_b, "%s: frames %s..%s against %s..%s" % (
        what, names_a[0], names_a[-1], names_b[0], names_b[-1])
    return names_a, [n for n in names_a if not filecmp.cmp(os.path.join(a, n), os.path.join(b, n), shallow=False)]


def captures(args, work_host, work_root):
    """The two captures in the root, one with an empty shader cache and one with a
    warmed one, side by side, and the same stretch from this machine's build beside
    them."""
    cold, warm = work_root + "/cache-cold", work_root + "/cache-warm"
    log = os.path.join(work_host, "capture.log")
    in_root(args.root, "rm -rf %s %s && mkdir -p %s %s && " % (cold, warm, cold, warm)
            + "cd %s/build && MESA_SHADER_CACHE_DIR=%s ./ruce-capture --still %s %s/warm-up.png"
            % (SOURCE_IN_ROOT, warm, WARM_UP_STILL_S, work_root), log, "the warm-up capture")
    assert os.listdir(args.root + warm), "the warm-up left Mesa's shader cache empty: the test cannot tell cold from warm"
    host_dir = os.path.join(work_host, "host")
    os.makedirs(host_dir)
    logs = [open(os.path.join(work_host, n), "wb") for n in ("cold.log", "warm.log", "host.log")]
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": "/root"}
    procs = []
    try:
        for cache, out, f in ((cold, work_root + "/cold", logs[0]), (warm, work_root + "/warm", logs[1])):
            procs.append(harness.popen([CHROOT, args.root, "/bin/bash", "-c",
                                        "mkdir -p %s && %s" % (out, capture_command(cache, out))],
                                       stdout=f, stderr=subprocess.STDOUT, env=env))
        procs.append(harness.popen([os.path.join(os.path.abspath(args.build), "ruce-capture"), "--png", host_dir,
                                    "--from", CAPTURE_FROM_S, "--to", CAPTURE_TO_S],
                                   cwd=args.build, stdout=logs[2], stderr=subprocess.STDOUT))
        status = [p.wait(timeout=600) for p in procs]
    finally:
        harness.stop_groups(procs)
        for f in logs:
            f.close()
    assert status == [0, 0, 0], "captures ended with %s (cold, warm, host): see %s" % (status, work_host)
    cold_dir = args.root + work_root + "/cold"
    names, differ = differing_frames(cold_dir, args.root + work_root + "/warm", "cold against warm shader cache")
    assert not differ, "Debian 13, cold against warm shader cache: %d of %d frames differ, the first %s" % (
        len(differ), len(names), differ[0])
    print("%d frames from %s to %s s identical with a cold and a warm shader cache"
          % (len(names), CAPTURE_FROM_S, CAPTURE_TO_S), flush=True)
    names, differ = differing_frames(cold_dir, host_dir, "Debian 13 against this machine")
    counts = {n: differing_pixels(os.path.join(cold_dir, n), os.path.join(host_dir, n)) for n in differ}
    worst = max(counts.values(), default=0)
    print("against this machine: %d of %d frames identical, the others differ in at most %d pixels%s"
          % (len(names) - len(differ), len(names), worst,
             "".join(" %s:%d" % kv for kv in sorted(counts.items()))), flush=True)
    assert worst <= MAX_DRIVER_PIXELS, (
        "Debian 13 against this machine: frame %s differs in %d pixels: the stars or the dots have moved"
        % (max(counts, key=counts.get), worst))


def main():
    args = parse_args()
    t0 = time.monotonic()
    build = os.path.abspath(args.build)
    work_host = os.path.join(build, "e2e-artifacts", "distro")
    shutil.rmtree(work_host, ignore_errors=True)
    os.makedirs(work_host)
    log = os.path.join(work_host, "root.log")
    # SIGTERM (a cancelled run) leaves through the unmounts below. ctest's timeout
    # sends SIGKILL, which no handler sees: the binds then go with this process's
    # mount namespace (debian_root.locked), and the next run ends what was left
    # running in the root.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    with debian_root.locked(args.root):
        try:
            debian_root.ensure(args.root, SUITE, [], log)
        except debian_root.RootUnavailable as e:
            print("FAIL: the Debian 13 root cannot be made on this machine: %s" % e, flush=True)
            sys.exit(1)
        print("Debian 13 root ready in %.1f s: %s" % (time.monotonic() - t0, args.root), flush=True)
        debian_root.copy_source(os.path.abspath(args.source), args.root + SOURCE_IN_ROOT)
        work_root = "/ruce-distro/work"
        shutil.rmtree(args.root + work_root, ignore_errors=True)
        os.makedirs(args.root + work_root)
        try:
            with debian_root.mounted(args.root):
                t1 = time.monotonic()
                setup_log = os.path.join(work_host, "setup.log")
                in_root(args.root, "cd %s && bash tools/setup.sh build" % SOURCE_IN_ROOT, setup_log,
                        "tools/setup.sh build")
                with open(setup_log) as f:
                    first = f.read()
                assert "Found Debian 13 (trixie)." in first, "the set-up did not name the release it found"
                print("set up and built in the root in %.1f s" % (time.monotonic() - t1), flush=True)
                t1 = time.monotonic()
                in_root(args.root, "ctest --test-dir %s/build -L unit -j %d --output-on-failure"
                        % (SOURCE_IN_ROOT, JOBS), os.path.join(work_host, "unit.log"), "the unit tests")
                print("unit tests passed in the root in %.1f s" % (time.monotonic() - t1), flush=True)
                t1 = time.monotonic()
                captures(args, work_host, work_root)
                print("captures compared in %.1f s" % (time.monotonic() - t1), flush=True)
        except BaseException:
            print("the root's frames are kept in %s%s until the next run" % (args.root, work_root), flush=True)
            raise
        shutil.rmtree(args.root + work_root, ignore_errors=True)
    print("PASS distro_debian13 (%.1f s)" % (time.monotonic() - t0), flush=True)


if __name__ == "__main__":
    main()
