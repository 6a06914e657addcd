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
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import threading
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
from ruce_constants import BLOCK_BYTES, QUEUE_BLOCKS
# The file device writes a block out once the device's buffer behind it is full
# again: the capture trails the demo's writes by the buffer.
FILE_LAG_BLOCKS = QUEUE_BLOCKS
# Blocks of silence the device is given before the clock starts, ahead of the song's
# first block: its whole buffer.
LEAD_IN_BLOCKS = QUEUE_BLOCKS
# After this many more blocks in the capture, the picture on screen is one whose frame
# began after the count was taken: the frame then running may have begun earlier, and
# the next one is shown once the one after it has written its block.
FRESH_FRAME_BLOCKS = 3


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
        # The header ends in one whitespace byte: the pixels may begin with bytes that
        # read as whitespace too.
        header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", raw)
        assert header, path
        w, h = int(header.group(1)), int(header.group(2))
        data = raw[header.end():]
        assert len(data) >= w * h * 3, (path, len(data))
        return Image(w, h, data[: w * h * 3])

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



from processes import (CLEANUP_S, KEEPER_GRACE_S, Overrun, Stopped, cleaning, folder, left_s,  # noqa: E402,F401
                       overrun, popen, remove_folder, set_stage, stage, stage_line, stop_groups,
                       temporary_folder, waiting)
import processes  # noqa: E402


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
        self.watch = None

    # -- set-up and clean-up ---------------------------------------------------------
    def __enter__(self):
        self.tmp = temporary_folder("ruce-%s-" % self.name, self.args.keep)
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
        with cleaning():
            if self.watch:
                self.watch.stop()
            self.stop_all()
            remove_folder(self.tmp, self.args.keep)
        return False

    def write_asoundrc(self, text):
        with open(os.path.join(self.home, ".asoundrc"), "w") as f:
            f.write(text)

    def spawn(self, cmd, **kw):
        """Starts a process in its own process group, remembered for the clean-up."""
        p = popen(cmd, **kw)
        self.procs.append(p)
        return p

    def stop_all(self):
        stop_groups(self.procs)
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
        with os.fdopen(r) as f, waiting("Xvfb's display number"):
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
            with waiting("the demo to have run %.1f s" % seconds):
                time.sleep(left)

    def wait_exit(self, timeout):
        with waiting("the demo's exit"):
            return self.demo.wait(min(timeout, max(0.0, left_s())))

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    # -- the demo clock, read from the capture ---------------------------------------
    def watch_capture(self):
        """Follows the file device's capture from a thread, so that the demo clock can be
        bounded: the file is made when the demo opens the device, before its clock
        starts, and holds its first block only after the first frame's write. Call
        right after start_demo."""
        self.watch = CaptureWatch(self.capture)

    def held(self):
        """Whole blocks in the capture now."""
        try:
            return os.path.getsize(self.capture) // BLOCK_BYTES
        except OSError:
            return 0

    def wait_until(self, test, timeout, what):
        """Polls test() while the demo runs; fails after timeout seconds, or as a stage
        past the test's deadline (Overrun) when timeout is None or reaches past it."""
        start = time.monotonic()
        deadline = min(processes.DEADLINE, start + (math.inf if timeout is None else timeout))
        with waiting(what):
            while not test():
                assert self.demo.poll() is None, "the demo stopped while waiting for %s: %r" % (
                    what, self.stderr()[-3000:])
                if time.monotonic() >= deadline:
                    if deadline == processes.DEADLINE:
                        raise overrun()
                    raise AssertionError("%s: no %s after %.0f s" % (stage(), what, timeout))
                time.sleep(0.005)

    def demo_time(self):
        """(earliest, latest) the demo clock can stand at now, or None before the song's
        first block has been seen."""
        start = self.watch.clock_start()
        if start is None:
            return None
        now = time.monotonic()
        return now - start[1], now - start[0]

    def wait_demo_time(self, t, timeout=None):
        """Until the demo clock has certainly reached t seconds."""
        self.wait_until(lambda: (self.demo_time() or (-1, -1))[0] >= t, timeout, "demo time %.2f s" % t)

    def wait_fresh_frame(self, timeout=120):
        """Until the picture on screen is one whose frame began after this call."""
        base = self.held()
        self.wait_until(lambda: self.held() >= base + FRESH_FRAME_BLOCKS, timeout, "new frames")

    def shot_between(self, label, aim, end):
        """A screenshot of a frame that began at demo time aim or later; returns the
        picture and whether the frame certainly began before end, which a slow frame
        may deny."""
        self.wait_demo_time(aim)
        self.wait_fresh_frame()
        latest = []
        img = self.shot(label, lambda: latest.append(self.demo_time()[1]))
        return img, latest[0] < end

    # -- the X server ----------------------------------------------------------------
    def tool(self, *argv, check=True):
        cmd = [os.path.join(self.build, "tests", "x_probe")] + list(argv)
        return subprocess.run(cmd, env=self.env, check=check, capture_output=True, text=True)

    def x(self, *cmd):
        """Runs an X client (xprop, xwininfo) against the test's server; returns stdout."""
        return subprocess.run(list(cmd), env=self.env, check=True, capture_output=True, text=True).stdout

    def wait_window(self, seconds=20):
        with waiting("the window %r" % TITLE):
            self.tool("wait", TITLE, str(seconds))

    def key(self, keysym):
        self.tool("key", keysym)

    def shot(self, label, taken=None):
        """The picture on screen; taken(), if given, is called as soon as it has been
        read from the server."""
        path = os.path.join(self.tmp, label + ".ppm")
        with waiting("the screenshot %s" % label):
            self.tool("shot", path)
        if taken:
            taken()
        img = Image.read_ppm(path)
        img.write_png(os.path.join(self.artifacts, label + ".png"))
        return img


class CaptureWatch:
    """Polls a capture file every few milliseconds from a thread: the last moment it
    was seen missing, and when it first held a block. The device takes the silence it
    is started on into its buffer before the clock starts, and the file gets the
    buffer's oldest block with each later write, so the first block arrives with the
    first frame's write."""

    def __init__(self, path):
        self.path = path
        self.missing = time.monotonic()
        self.song = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.wait(0.002):
            now = time.monotonic()
            try:
                size = os.path.getsize(self.path)
            except OSError:
                self.missing = now
                continue
            if size >= BLOCK_BYTES:
                self.song = now
                return

    def clock_start(self):
        """(earliest, latest) monotonic time of the demo clock's start, or None."""
        return None if self.song is None else (self.missing, self.song)

    def stop(self):
        self.done.set()
        self.thread.join()


# The status of a run whose checks all held but some could not be made on this
# machine (frames too far apart, a stream too broken to place): ctest shows the test
# as skipped rather than passed, and a summary reader can tell the two apart. The
# line is read by tests/CMakeLists.txt for ctest's SKIP_RETURN_CODE: keep it one line.
SKIP_STATUS = 77
_not_judged = []


def not_checked(what):
    """Records a check this machine could not make, and prints it; the run then ends
    with SKIP_STATUS unless another check failed."""
    _not_judged.append(what)
    print("NOT CHECKED: %s" % what, flush=True)


def main(tests):
    """Runs (name, function(args)) pairs in order; prints each result; exits 1 when
    any failed, else SKIP_STATUS when a check could not be made, else 0."""
    args = parse_args()
    failed = 0
    for name, fn in tests:
        t0 = time.monotonic()
        set_stage(name)
        try:
            fn(args)
            print("PASS %s (%.1f s)" % (name, time.monotonic() - t0), flush=True)
        except Overrun as e:
            print("FAIL %s: %s" % (name, e), flush=True)
            sys.exit(1)
        except Stopped as e:
            print("STOPPED by %s in %s; everything it started is stopped" % (e, e.where), flush=True)
            sys.exit(128 + e.signum)
        except Exception as e:  # a failed check or a broken run both fail the test
            failed += 1
            import traceback
            traceback.print_exc()
            print("FAIL %s: %s" % (name, e), flush=True)
    if failed:
        sys.exit(1)
    if _not_judged:
        print("SKIPPED: %d check(s) could not be made on this machine:" % len(_not_judged), flush=True)
        for what in _not_judged:
            print("  - %s" % what, flush=True)
        sys.exit(SKIP_STATUS)
    sys.exit(0)
