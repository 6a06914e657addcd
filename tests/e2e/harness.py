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
import ctypes
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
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
from ruce_constants import BLOCK_BYTES
# The file device writes a block out once the device's buffer behind it is full
# again: the capture trails the demo's writes by the buffer, four blocks.
FILE_LAG_BLOCKS = 4
# Blocks of silence the device is given before the clock starts, ahead of the song's
# first block.
LEAD_IN_BLOCKS = 4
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



# -- processes, folders and deadlines ----------------------------------------------
# Every process a test starts runs in a process group of its own, which the clean-up
# ends; each gets SIGTERM when the test's process dies, however it dies, and a keeper
# process outside the test's tree ends what is left of their groups and removes the
# test's folders once the test is gone. SIGTERM and SIGINT unwind the test through
# its normal clean-up. Every wait ends at the test's deadline: ctest's TIMEOUT, given
# in RUCE_TEST_TIMEOUT, less the time the clean-up takes.
CLEANUP_S = 15.0
# How long the keeper lets the groups left behind end on SIGTERM before SIGKILL.
KEEPER_GRACE_S = 3.0
PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)
_keeper = None
_stage = "the set-up"
_waiting = "nothing"
_cleaning = 0
_stopped = None  # the first stop signal; a second one lets the clean-up finish


class Overrun(BaseException):
    """The test ran past its deadline; the message names the stage and its wait."""


class Stopped(BaseException):
    """The test was sent SIGTERM or SIGINT; it unwinds through every clean-up."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum
        self.where = stage_line()


def _test_timeout():
    try:
        return float(os.environ["RUCE_TEST_TIMEOUT"])
    except (KeyError, ValueError):
        return math.inf


_STARTED = time.monotonic()
DEADLINE = _STARTED + _test_timeout() - CLEANUP_S


def left_s():
    """Seconds until the test's deadline (inf when run without one)."""
    return DEADLINE - time.monotonic()


class waiting:
    """`with waiting("the demo's exit"):` names what the test waits for, for the line
    a deadline or a stop prints."""

    def __init__(self, what):
        self.what = what

    def __enter__(self):
        global _waiting
        self.before, _waiting = _waiting, self.what

    def __exit__(self, *exc):
        global _waiting
        _waiting = self.before
        return False


def stage_line():
    return "%s, waiting for %s" % (_stage, _waiting)


def overrun():
    """The failure of a stage that reached the test's deadline."""
    return Overrun("ran past the test's deadline (%.0f s, ctest's TIMEOUT less %.0f s for the clean-up) in %s"
                   % (DEADLINE - _STARTED, CLEANUP_S, stage_line()))


def _on_alarm(signum, frame):
    if not _cleaning:
        raise overrun()


def _on_stop(signum, frame):
    global _stopped
    if _stopped is None and not _cleaning:
        _stopped = signum
        raise Stopped(signum)


def _install_handlers():
    if threading.current_thread() is not threading.main_thread():
        return
    signal.signal(signal.SIGTERM, _on_stop)
    signal.signal(signal.SIGINT, _on_stop)
    signal.signal(signal.SIGALRM, _on_alarm)
    if DEADLINE < math.inf:
        signal.setitimer(signal.ITIMER_REAL, max(0.001, left_s()))


_install_handlers()

# The keeper: a process of its own session, not a child of the test (it forks once
# more), that reads what the test tracks from a pipe and, when the pipe closes, ends
# the groups and removes the folders still listed.
_KEEPER = r"""
import os, shutil, signal, sys, time
if os.fork():
    os._exit(0)
groups, folders = set(), set()
for line in sys.stdin:
    kind, _, value = line.rstrip("\n").partition(" ")
    {"+pid": lambda v: groups.add(int(v)), "-pid": lambda v: groups.discard(int(v)),
     "+dir": folders.add, "-dir": folders.discard}[kind](value)

def alive(group):
    try:
        os.killpg(group, 0)
        return True
    except OSError:
        return False

for sig, grace in ((signal.SIGTERM, %r), (signal.SIGKILL, 2.0)):
    for g in [g for g in groups if alive(g)]:
        try:
            os.killpg(g, sig)
        except OSError:
            pass
    end = time.monotonic() + grace
    while any(alive(g) for g in groups) and time.monotonic() < end:
        time.sleep(0.05)
for f in folders:
    shutil.rmtree(f, ignore_errors=True)
""" % KEEPER_GRACE_S


_keeper_lock = threading.Lock()


def _tell_keeper(line):
    with _keeper_lock:
        _tell_keeper_locked(line)


def _tell_keeper_locked(line):
    global _keeper
    if _keeper is None:
        starter = subprocess.Popen([sys.executable, "-c", _KEEPER], stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True, text=True)
        starter.wait()
        _keeper = starter.stdin
    _keeper.write(line + "\n")
    _keeper.flush()


def _log(line):
    """Appends to RUCE_HARNESS_LOG, for the test of the clean-up itself."""
    path = os.environ.get("RUCE_HARNESS_LOG")
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")


def _die_with_parent(parent):
    """Run in the child before it execs: SIGTERM when the test's process dies."""
    def set_up():
        _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        if os.getppid() != parent:
            os._exit(1)
    return set_up


def popen(cmd, **kw):
    """subprocess.Popen in a process group of its own, tracked until stop_groups. The
    kernel signals a child when the thread that started it ends, so only a child of the
    main thread is tied to the test's death; the keeper ends the others."""
    tie = threading.current_thread() is threading.main_thread()
    p = subprocess.Popen(cmd, start_new_session=True, preexec_fn=_die_with_parent(os.getpid()) if tie else None,
                         **kw)
    _tell_keeper("+pid %d" % p.pid)
    try:
        with open("/proc/%d/stat" % p.pid) as f:
            start = f.read().rsplit(")", 1)[1].split()[19]
    except OSError:
        start = "?"
    _log("pid %d %s %s" % (p.pid, start, os.path.basename(str(cmd[0]))))
    return p


def temporary_folder(prefix, keep=False, where=None):
    """A new folder in where (the system's temporary directory by default), removed by
    the keeper if the test dies before remove_folder, unless keep."""
    path = tempfile.mkdtemp(prefix=prefix, dir=where)
    if not keep:
        _tell_keeper("+dir " + path)
    _log("dir " + path)
    return path


def remove_folder(path, keep=False):
    if not keep:
        shutil.rmtree(path, ignore_errors=True)
        _tell_keeper("-dir " + path)


class folder:
    """`with folder("ruce-x-") as path:` a temporary_folder removed at the end of the
    block, however the test ends."""

    def __init__(self, prefix):
        self.prefix = prefix

    def __enter__(self):
        self.path = temporary_folder(self.prefix)
        return self.path

    def __exit__(self, *exc):
        with cleaning():
            remove_folder(self.path)
        return False


_cleaning_lock = threading.Lock()


class cleaning:
    """`with cleaning():` a clean-up that neither a deadline nor a second stop cuts."""

    def __enter__(self):
        global _cleaning
        with _cleaning_lock:
            _cleaning += 1

    def __exit__(self, *exc):
        global _cleaning
        with _cleaning_lock:
            _cleaning -= 1
        return False


def stop_groups(procs, grace_s=5.0):
    """Ends each process's group, the last started first: SIGTERM, then SIGKILL for
    any still running after grace_s in all."""
    with cleaning():
        for p in reversed(procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.time() + grace_s
        for p in reversed(procs):
            try:
                p.wait(max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
            if _keeper is not None:
                _tell_keeper("-pid %d" % p.pid)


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
        deadline = min(DEADLINE, start + (math.inf if timeout is None else timeout))
        with waiting(what):
            while not test():
                assert self.demo.poll() is None, "the demo stopped while waiting for %s: %r" % (
                    what, self.stderr()[-3000:])
                if time.monotonic() >= deadline:
                    if deadline == DEADLINE:
                        raise overrun()
                    raise AssertionError("%s: no %s after %.0f s" % (_stage, what, timeout))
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
# as skipped rather than passed, and a summary reader can tell the two apart.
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
    global _stage
    args = parse_args()
    failed = 0
    for name, fn in tests:
        t0 = time.monotonic()
        _stage = name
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
