"""The release archive on a stock desktop: unpacked into a minimal Debian 12 root that
has GL, X11, ALSA and libstdc++ but none of GLEW, GLU or libopenmpt, into a folder
whose path has spaces, and started from / under that root's own Xvfb. It must load,
say nothing on standard error, show its 1920 x 1080 window with moving frames, play
its sound, and end with 0 on Escape; and meet a missing program file and a missing
display with one line and a non-zero status.

    python3 test_release.py --build BUILD_DIR --archive BUILD_DIR/ruce-V.tar.gz

Builds the archive first (the release target). The root is made once per machine
(stock_root.py) and left as it was: the unpacked copy and everything the run writes
go into a folder of the test's own inside it, removed at the end. The screenshots and
the Escape key come from x_probe outside the root, through the Xvfb's abstract socket,
which a chroot shares.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import stock_root  # noqa: E402
import harness  # noqa: E402
from harness import TITLE, Image, stop_groups  # noqa: E402

# Bigger than this and the bundling has gone wrong.
MAX_ARCHIVE_BYTES = 3 * 1024 * 1024
# What a viewer's desktop may lack, and the release must therefore not need.
ABSENT_PACKAGES = ("libglew2.2", "libglu1-mesa", "libopenmpt0")
# Every sound block goes to a file, and the null device behind it never blocks: there
# is no sound card in the root, and the machine's own ALSA configuration is not read.
FILE_DEVICE = """pcm.!default {
    type file
    slave.pcm "null"
    file "%s"
    format "raw"
}
"""
# Frames drawn over this stretch differ in every scene: the camera and the music move.
SHOT_GAP_S = 3
# Named in full: the runs in the root get a PATH without the machine's sbin.
CHROOT = shutil.which("chroot") or "/usr/sbin/chroot"


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--archive", required=True)
    p.add_argument("--root", default=stock_root.default_path(),
                   help="where the stock root is kept (default: $RUCE_STOCK_ROOT or %s)" %
                   stock_root.DEFAULT_PATH)
    return p.parse_args()


def build_archive(build):
    r = subprocess.run(["cmake", "--build", build, "--target", "release"],
                       capture_output=True, text=True)
    assert r.returncode == 0, "the release target failed:\n" + (r.stdout + r.stderr)[-4000:]


class Viewer:
    """One unpacked copy of the archive inside the root, the root's Xvfb, and the runs
    of the launcher there; stops and removes everything it started."""

    def __init__(self, args, artifacts):
        self.root = args.root
        self.build = os.path.abspath(args.build)
        self.artifacts = artifacts
        self.procs = []
        # A folder with spaces in its path, as a desktop's "My demos" would be.
        self.host_dir = harness.temporary_folder("viewer demos ", where=os.path.join(self.root, "tmp"))
        self.dir = "/" + os.path.relpath(self.host_dir, self.root)
        self.display = None

    def unpack(self, archive):
        """Unpacks the archive as a viewer would, and gives it a sound device."""
        subprocess.run(["tar", "xzf", archive, "-C", self.host_dir], check=True)
        top = [f for f in os.listdir(self.host_dir) if f.startswith("ruce-")]
        assert len(top) == 1, "the archive holds %s at its top, not one folder" % top
        self.app = os.path.join(self.dir, top[0])
        self.launcher = os.path.join(self.app, "ruce")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.inside(self.home))
        self.sound = os.path.join(self.dir, "sound.raw")
        with open(os.path.join(self.inside(self.home), ".asoundrc"), "w") as f:
            f.write(FILE_DEVICE % self.sound)

    def inside(self, path):
        """The host's name of a path inside the root."""
        return os.path.join(self.root, path.lstrip("/"))

    def env(self, display=True):
        e = {"PATH": "/usr/bin:/bin", "HOME": self.home, "LANG": "C"}
        if display:
            e["DISPLAY"] = self.display
        return e

    def spawn(self, argv, **kw):
        p = harness.popen([CHROOT, self.root] + argv, **kw)
        self.procs.append(p)
        return p

    def start_xvfb(self):
        r, w = os.pipe()
        log = open(os.path.join(self.host_dir, "xvfb.log"), "wb")
        self.spawn(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                    "-noreset"], pass_fds=(w,), stdout=log, stderr=log, env={"PATH": "/usr/bin:/bin"})
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        assert number, "the root's Xvfb did not start: " + open(log.name).read()[-2000:]
        self.display = ":" + number

    def run(self, env, timeout=20):
        """Runs the launcher from / to its end; (status, stdout, stderr)."""
        r = subprocess.run([CHROOT, self.root, self.launcher], env=env, capture_output=True,
                           text=True, timeout=timeout)
        return r.returncode, r.stdout, r.stderr

    def start(self):
        self.out = os.path.join(self.host_dir, "demo.out")
        self.err = os.path.join(self.host_dir, "demo.err")
        return self.spawn([self.launcher], env=self.env(), stdout=open(self.out, "wb"),
                          stderr=open(self.err, "wb"))

    def stderr(self):
        with open(self.err, "rb") as f:
            return f.read().decode(errors="replace")

    def probe(self, *argv):
        return subprocess.run([os.path.join(self.build, "tests", "x_probe")] + list(argv),
                              env={"DISPLAY": self.display}, capture_output=True, text=True)

    def shot(self, label):
        path = os.path.join(self.host_dir, label + ".ppm")
        r = self.probe("shot", path)
        assert r.returncode == 0, r.stderr
        img = Image.read_ppm(path)
        img.write_png(os.path.join(self.artifacts, label + ".png"))
        return img

    def close(self):
        stop_groups(self.procs)
        harness.remove_folder(self.host_dir)


def check_licences(v):
    """Every bundled library and both static ones have their licence text beside them."""
    app = v.inside(v.app)
    with open(os.path.join(app, "README")) as f:
        named = dict(re.findall(r"^\s*- (\S+) \(.*\): (licences/\S+)$", f.read(), re.M))
    wanted = sorted(os.listdir(os.path.join(app, "lib"))) + ["libGLEW.a", "libGLU.a"]
    assert sorted(named) == sorted(wanted), named
    for lib, text in named.items():
        assert os.path.getsize(os.path.join(app, text)) > 0, "empty licence of " + lib


def check_loads(v):
    r = subprocess.run([CHROOT, v.root, "ldd", os.path.join(v.app, "bin", "ruce")],
                       capture_output=True, text=True)
    missing = [line.strip() for line in r.stdout.splitlines() if "not found" in line]
    assert r.returncode == 0 and not missing, "libraries the root lacks: %s %s" % (missing, r.stderr)
    sections = subprocess.run(["readelf", "-S", v.inside(os.path.join(v.app, "bin", "ruce"))],
                              check=True, capture_output=True, text=True).stdout
    assert ".symtab" not in sections, "bin/ruce is not stripped"


def check_plays(v):
    demo = v.start()
    r = v.probe("wait", TITLE, "30")
    assert r.returncode == 0, "no window (status %s): %s" % (demo.poll(), v.stderr()[-2000:])
    info = subprocess.run([CHROOT, v.root, "xwininfo", "-name", TITLE], env=v.env(),
                          capture_output=True, text=True)
    size = (re.search(r"Width: (\d+)", info.stdout), re.search(r"Height: (\d+)", info.stdout))
    assert all(size), info.stdout + info.stderr
    assert (int(size[0].group(1)), int(size[1].group(1))) == (1920, 1080), info.stdout
    first = v.shot("release-first")
    time.sleep(SHOT_GAP_S)
    second = v.shot("release-later")
    assert demo.poll() is None, "the demo stopped: " + v.stderr()[-2000:]
    assert first.data != second.data, "the picture did not change over %d s" % SHOT_GAP_S
    sound = v.inside(v.sound)
    assert os.path.exists(sound) and os.path.getsize(sound) > 0, "no sound was played"
    assert v.probe("key", "Escape").returncode == 0
    rc = demo.wait(10)
    assert rc == 0, (rc, v.stderr())
    assert v.stderr() == "", "standard error is not empty:\n" + v.stderr()


def check_one_line_refusals(v):
    rc, out, err = v.run(v.env(display=False))
    assert rc != 0 and len(err.splitlines()) == 1 and "XOpenDisplay" in err, (rc, err)
    os.rename(v.inside(os.path.join(v.app, "bin", "ruce")), os.path.join(v.host_dir, "moved"))
    rc, out, err = v.run(v.env())
    assert rc != 0 and len(err.splitlines()) == 1 and "bin/ruce is missing" in err, (rc, err)


def main():
    args = parse_args()
    artifacts = os.path.join(os.path.abspath(args.build), "e2e-artifacts", "release")
    os.makedirs(artifacts, exist_ok=True)
    t0 = time.monotonic()
    build_archive(args.build)
    size = os.path.getsize(args.archive)
    assert size < MAX_ARCHIVE_BYTES, "the archive is %d bytes" % size
    print("archive: %d bytes, built in %.1f s" % (size, time.monotonic() - t0), flush=True)

    with stock_root.locked(args.root):
        t1 = time.monotonic()
        try:
            stock_root.ensure(args.root, os.path.join(os.path.abspath(args.build), "stock-root.log"))
        except stock_root.RootUnavailable as e:
            print("FAIL: the stock Debian root cannot be made on this machine: %s" % e, flush=True)
            sys.exit(1)
        print("stock root ready in %.1f s: %s" % (time.monotonic() - t1, args.root), flush=True)
        with stock_root.mounted(args.root):
            present = [p for p in ABSENT_PACKAGES if stock_root.installed(args.root, p)]
            assert not present, "the stock root has %s, which a desktop may lack" % present
            v = Viewer(args, artifacts)
            try:
                v.unpack(args.archive)
                check_licences(v)
                check_loads(v)
                v.start_xvfb()
                check_plays(v)
                check_one_line_refusals(v)
            finally:
                v.close()
    print("PASS release_on_stock_root (%.1f s)" % (time.monotonic() - t0), flush=True)


if __name__ == "__main__":
    main()
