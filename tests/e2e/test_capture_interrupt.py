"""ruce-capture interrupted: SIGINT ends it with 130 and SIGTERM with 143, at once,
wherever it is (playing unseen frames, writing PNG files, blocked on a pipe that
ffmpeg has stopped reading, waiting for ffmpeg to add the sound). The encoder is
gone, no partial file is left, and a finished file of the same name from an earlier
run is as it was.

The runs go side by side: three of the real program with the real ffmpeg, two with
stand-ins for ffmpeg that hang where the real one could."""
import os
import signal
import stat
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import main  # noqa: E402
from sanitizers import children as child_pids  # noqa: E402
from capture_tools import BLOCK_BYTES, WIDTH, HEIGHT, Workspace, read_png  # noqa: E402

WAV_HEADER_BYTES = 44
# Generous for a start under load: the GL context, the module, the first frames.
START_TIMEOUT_S = 90
# An interrupted run ends within this (it stops between frames, a frame is well under
# a second); a hang shows as the run still there after it.
STOP_TIMEOUT_S = 20
EARLIER = b"a finished file from an earlier run\n"
EARLIER_MTIME_NS = 1_600_000_000 * 10**9

# Stand-ins for ffmpeg: "deaf" never reads the pictures, so that the capture's write
# to it blocks once the pipe is full; "stuck" takes the pictures, then never finishes
# adding the sound. Each writes its pid to a file, then becomes the sleeper itself.
STAND_INS = {
    "deaf": '#!/bin/sh\necho $$ > "%s"\nexec sleep 600\n',
    "stuck": '#!/bin/sh\ncase "$*" in\n  *pipe:0*) cat > /dev/null; exit 0;;\nesac\n'
             'echo $$ > "%s"\nexec sleep 600\n',
}


def size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return -1


def wait_for(what, ready, p, timeout=START_TIMEOUT_S):
    deadline = time.monotonic() + timeout
    while not ready():
        assert p.poll() is None, "%s: ended with %d before it" % (what, p.returncode)
        assert time.monotonic() < deadline, "%s: not within %d s" % (what, timeout)
        time.sleep(0.05)


def proc_stat(pid):
    """(state, start time) of a process, or None once it is gone."""
    try:
        text = open("/proc/%d/stat" % pid).read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return fields[0], fields[19]


def children(pid):
    """The processes whose parent is pid, each with its (state, start time)."""
    return [(c, stat) for c, stat in ((c, proc_stat(c)) for c in child_pids(pid)) if stat]


def still_running(pid, seen):
    now = proc_stat(pid)
    return now is not None and now[1] == seen[1] and now[0] != "Z"


def blocked_on_pipe(pid):
    """True when the program's main thread waits in a pipe write. Where the kernel
    hides the place ("0"), true as soon as asked."""
    try:
        where = open("/proc/%d/wchan" % pid).read().strip()
    except OSError:
        return True
    return where.endswith("pipe_write") or where == "0"


def earlier_file(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(EARLIER)
    os.utime(path, ns=(EARLIER_MTIME_NS, EARLIER_MTIME_NS))
    return os.stat(path).st_ino


def assert_untouched(path, inode):
    st = os.stat(path)
    assert open(path, "rb").read() == EARLIER, "%s was changed" % path
    assert (st.st_ino, st.st_mtime_ns) == (inode, EARLIER_MTIME_NS), "%s was replaced" % path


def stand_in_path(w, kind):
    d = w.path("bin-" + kind)
    os.makedirs(d)
    pid_file = w.path(kind + ".pid")
    tool = os.path.join(d, "ffmpeg")
    with open(tool, "w") as f:
        f.write(STAND_INS[kind] % pid_file)
    os.chmod(tool, stat.S_IRWXU)
    env = dict(w.env)
    env["PATH"] = d + ":/usr/bin:/bin"
    return env, pid_file


def read_pid(pid_file):
    try:
        return int(open(pid_file).read())
    except (OSError, ValueError):
        return None


def test_interrupted(args):
    with Workspace(args, "capture-interrupt") as w:
        runs = {}

        def run(name, signal_number, argv, env=None):
            runs[name] = {"signal": signal_number, "p": w.start(*argv, env=env), "children": []}

        mp4, still = w.path("mp4", "x.mp4"), w.path("still", "s.png")
        deaf, stuck = w.path("deaf", "y.mkv"), w.path("stuck", "z.mp4")
        frames = w.path("png")
        earlier = {path: earlier_file(path) for path in (mp4, still, deaf, stuck)}
        deaf_env, deaf_pid = stand_in_path(w, "deaf")
        stuck_env, stuck_pid = stand_in_path(w, "stuck")
        run("mp4", signal.SIGINT, ["--out", mp4, "--to", 30])
        run("still", signal.SIGTERM, ["--still", 30, still])
        run("png", signal.SIGINT, ["--png", frames, "--to", 30])
        run("deaf", signal.SIGTERM, ["--out", deaf, "--to", 5], env=deaf_env)
        run("stuck", signal.SIGINT, ["--out", stuck, "--to", 0.2], env=stuck_env)

        try:
            # Each is signalled in the middle of its work.
            def frame_files():
                names = os.listdir(frames) if os.path.isdir(frames) else []
                return [f for f in names if f.endswith(".png")]

            mid_run = {
                "mp4": lambda: size(mp4 + ".wav.partial") > WAV_HEADER_BYTES + 10 * BLOCK_BYTES
                and size(mp4 + ".video.partial") > 0,
                "still": lambda: size(still + ".partial") >= 0,
                "png": lambda: len(frame_files()) >= 3,
                "deaf": lambda: read_pid(deaf_pid) is not None
                and size(deaf + ".wav.partial") > WAV_HEADER_BYTES
                and blocked_on_pipe(runs["deaf"]["p"].pid),
                "stuck": lambda: read_pid(stuck_pid) is not None,
            }
            for name, r in runs.items():
                wait_for(name, mid_run[name], r["p"])
                if name == "still":
                    time.sleep(1.0)  # into the frames it plays unseen
                r["children"] = children(r["p"].pid)
                r["p"].send_signal(r["signal"])
                r["sent"] = time.monotonic()

            for name, r in runs.items():
                rc, _, err = w.finish(r["p"], timeout=STOP_TIMEOUT_S)
                want = 128 + r["signal"]
                assert rc == want, "%s: status %d, not %d: %s" % (name, rc, want, err[-2000:])
                last = err.replace("\r", "\n").splitlines()[-1]
                assert last == "ruce-capture: interrupted; the unfinished files are removed", (name, err)
                left = [c for c, seen in r["children"] if still_running(c, seen)]
                assert left == [], "%s: its encoder %s still runs" % (name, left)
                print("%s: status %d, %.2f s after the signal" % (name, rc, time.monotonic() - r["sent"]))
            assert [n for n, r in runs.items() if r["children"]] == ["mp4", "deaf", "stuck"], \
                {n: r["children"] for n, r in runs.items()}

            for path, inode in earlier.items():
                assert os.listdir(os.path.dirname(path)) == [os.path.basename(path)], \
                    os.listdir(os.path.dirname(path))
                assert_untouched(path, inode)
            # A PNG sequence keeps the frames it finished, from the first on, and no
            # sound: its WAV was not complete.
            done = sorted(os.listdir(frames))
            assert done == ["%06d.png" % n for n in range(len(done))] and len(done) >= 3, done
            wd, ht, _ = read_png(os.path.join(frames, done[-1]))
            assert (wd, ht) == (WIDTH, HEIGHT)
        finally:
            # The stand-ins are this test's own; a run that failed to end them leaves
            # them to be ended here, after the check that saw them.
            for pid_file in (deaf_pid, stuck_pid):
                pid = read_pid(pid_file)
                if pid and proc_stat(pid) and proc_stat(pid)[0] != "Z":
                    os.kill(pid, signal.SIGKILL)


if __name__ == "__main__":
    main([("interrupted", test_interrupted)])
