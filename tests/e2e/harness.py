"""What every end-to-end test needs: its own X server, its own ALSA configuration,
the demo started from a directory of the test's choosing, screenshots and keys,
and nothing left running afterwards.

    with Session(args) as s:
        s.start_demo()
        s.wait_window()
        img = s.shot("title")      # also saved as PNG under the artifacts directory
        s.key("Escape")
        rc = s.wait_exit(10)
"""
import argparse
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

TITLE = "valdrinek - ruce"
SHADERS = ("fullscreen.vert", "scanlines.frag")

# The default device of a test: everything the demo plays lands in a raw file and the
# null slave never blocks, so the loop runs as fast as it draws.
FILE_DEVICE = """pcm.!default {
    type file
    slave.pcm "null"
    file "%s"
    format "raw"
}
"""


def parse_args(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True, help="the build directory holding ruce")
    p.add_argument("--source", required=True, help="the source tree")
    p.add_argument("--keep", action="store_true", help="keep the temporary directory")
    return p.parse_args(argv)


class Image:
    """An RGB picture read from a binary PPM."""

    def __init__(self, width, height, data):
        self.width, self.height, self.data = width, height, data

    @staticmethod
    def read_ppm(path):
        with open(path, "rb") as f:
            raw = f.read()
        parts = raw.split(maxsplit=4)
        assert parts[0] == b"P6", path
        w, h = int(parts[1]), int(parts[2])
        return Image(w, h, parts[4][: w * h * 3])

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return self.data[i], self.data[i + 1], self.data[i + 2]

    def region_stats(self, x0, y0, x1, y1, step=1, test=None):
        """Counts the pixels of a region that pass `test(r, g, b)`, and their mean colour."""
        count, total, sums = 0, 0, [0, 0, 0]
        d, w = self.data, self.width
        for y in range(y0, y1, step):
            row = y * w * 3
            for x in range(x0, x1, step):
                i = row + x * 3
                r, g, b = d[i], d[i + 1], d[i + 2]
                total += 1
                if test is None or test(r, g, b):
                    count += 1
                    sums[0] += r; sums[1] += g; sums[2] += b
        mean = tuple(s / count for s in sums) if count else (0, 0, 0)
        return count, total, mean

    def row_means(self, x0, x1, y0, y1):
        """Mean brightness of each row between y0 and y1 over the columns x0..x1."""
        out = []
        d, w = self.data, self.width
        for y in range(y0, y1):
            row = d[(y * w + x0) * 3:(y * w + x1) * 3]
            out.append(sum(row) / len(row))
        return out

    def write_png(self, path):
        raw = b"".join(b"\0" + self.data[y * self.width * 3:(y + 1) * self.width * 3]
                       for y in range(self.height))

        def chunk(kind, body):
            c = struct.pack(">I", len(body)) + kind + body
            return c + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
            f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)))
            f.write(chunk(b"IDAT", zlib.compress(raw, 3)))
            f.write(chunk(b"IEND", b""))


class Session:
    def __init__(self, args, name=None, glx=True, asoundrc=None):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.source = os.path.abspath(args.source)
        self.name = name or os.path.splitext(os.path.basename(sys.argv[0]))[0]
        self.glx = glx
        self.asoundrc = asoundrc
        self.procs = []
        self.demo = None
        self.display = None

    # -- set-up and clean-up ---------------------------------------------------------
    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="ruce-%s-" % self.name)
        self.home = os.path.join(self.tmp, "home")
        self.run_dir = os.path.join(self.tmp, "run")
        self.capture = os.path.join(self.tmp, "capture.raw")
        self.artifacts = os.path.join(self.build, "e2e-artifacts", self.name)
        os.makedirs(self.home)
        os.makedirs(self.run_dir)
        os.makedirs(self.artifacts, exist_ok=True)
        runtime = os.path.join(self.tmp, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.write_asoundrc(self.asoundrc if self.asoundrc is not None else FILE_DEVICE % self.capture)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_RUNTIME_DIR": runtime,
            "LANG": "C",
        }
        for keep in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "LD_PRELOAD"):
            if keep in os.environ:
                self.env[keep] = os.environ[keep]
        self.start_xvfb()
        return self

    def __exit__(self, *exc):
        self.stop_all()
        if not self.args.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)
        return False

    def write_asoundrc(self, text):
        with open(os.path.join(self.home, ".asoundrc"), "w") as f:
            f.write(text)

    def spawn(self, cmd, **kw):
        """Starts a process in its own process group, remembered for the clean-up."""
        p = subprocess.Popen(cmd, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.time() + 5
        for p in reversed(self.procs):
            try:
                p.wait(max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
        self.procs = []

    def start_xvfb(self):
        r, w = os.pipe()
        cmd = ["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
               "-noreset"]
        if not self.glx:
            cmd += ["-extension", "GLX"]
        log = open(os.path.join(self.tmp, "xvfb.log"), "wb")
        self.spawn(cmd, pass_fds=(w,), stdout=log, stderr=log)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start: see %s" % os.path.join(self.tmp, "xvfb.log"))
        self.display = ":" + number
        self.env["DISPLAY"] = self.display

    # -- the demo --------------------------------------------------------------------
    def start_demo(self, shaders=True, env=None, program=None):
        """Starts ruce from the run directory, with copies of the built shaders unless
        shaders is False. Its output goes to files read by stdout() and stderr()."""
        if shaders:
            for s in SHADERS:
                shutil.copy(os.path.join(self.build, s), self.run_dir)
        e = dict(self.env)
        if env:
            e.update(env)
        self.out_path = os.path.join(self.tmp, "demo.out")
        self.err_path = os.path.join(self.tmp, "demo.err")
        self.demo = self.spawn([program or os.path.join(self.build, "ruce")], cwd=self.run_dir, env=e,
                               stdout=open(self.out_path, "wb"), stderr=open(self.err_path, "wb"))
        self.started = time.monotonic()
        return self.demo

    def since_start(self):
        return time.monotonic() - self.started

    def sleep_until(self, seconds):
        """Sleeps until the demo has run this long (wall clock since it was started)."""
        left = seconds - self.since_start()
        if left > 0:
            time.sleep(left)

    def wait_exit(self, timeout):
        return self.demo.wait(timeout)

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    # -- the X server ----------------------------------------------------------------
    def tool(self, *argv, check=True):
        cmd = [os.path.join(self.build, "tests", "x_probe")] + list(argv)
        return subprocess.run(cmd, env=self.env, check=check, capture_output=True, text=True)

    def x(self, *cmd):
        """Runs an X client (xprop, xwininfo) against the test's server; returns stdout."""
        return subprocess.run(list(cmd), env=self.env, check=True, capture_output=True, text=True).stdout

    def wait_window(self, seconds=20):
        self.tool("wait", TITLE, str(seconds))

    def key(self, keysym):
        self.tool("key", keysym)

    def shot(self, label):
        path = os.path.join(self.tmp, label + ".ppm")
        self.tool("shot", path)
        img = Image.read_ppm(path)
        img.write_png(os.path.join(self.artifacts, label + ".png"))
        return img


def main(tests):
    """Runs (name, function(args)) pairs in order; prints each result; exits non-zero
    when any failed."""
    args = parse_args()
    failed = 0
    for name, fn in tests:
        t0 = time.monotonic()
        try:
            fn(args)
            print("PASS %s (%.1f s)" % (name, time.monotonic() - t0), flush=True)
        except Exception as e:  # a failed check or a broken run both fail the test
            failed += 1
            import traceback
            traceback.print_exc()
            print("FAIL %s: %s" % (name, e), flush=True)
    sys.exit(1 if failed else 0)
