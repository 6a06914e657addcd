"""Escape at different moments of a pass: in the very first frame, inside a scene, and
in the gap between the pillar field and the tunnel (14.5 s). (The first frame of a
later pass is the end of the long run, test_soak.py.) Each time: status 0 once the
frame that read the key has finished, every block written up to then in the capture
and nothing more, the capture whole blocks of the song from its beginning, no child
processes, and in a sanitizer build no report.

In a plain build the demo also runs with tests/preload/fault_inject.c logging (no
fault chosen), so that the capture can be held against the demo's own count of
writes and frame pauses.

To put the key into the first frame for certain, the vertex shader is a named pipe:
the demo opens it after the clock has started and before its first frame, and waits
there until the test, having sent the key, opens the pipe's other end. The pipe is no
regular file, so the demo reports it as a file it cannot open and runs without the
overlay.
"""
import os
import shutil
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import LEAD_IN_BLOCKS, SHADERS, Session, main  # noqa: E402
from sanitizers import (assert_no_report, assert_nothing_left, captured_blocks,  # noqa: E402
                        children, demo_env, sanitized)
from test_audio_capture import REWIND_SETTLE_BLOCKS, follow, reference  # noqa: E402
from test_faults import parse_log  # noqa: E402
from test_soak import Clock  # noqa: E402
from ruce_constants import BLOCK_FRAMES  # noqa: E402


# openat, on x86-64: the demo's main thread waits in it for the pipe's other end,
# in the kernel's wait for a pipe's partner (where the kernel names it).
SYS_OPENAT = 257
PIPE_WAIT = ("wait_for_partner", "0")
X_EVENT_BYTES = 32


def blocked_on_pipe(pid):
    with open("/proc/%d/syscall" % pid) as f:
        call = f.read().split()[0]
    with open("/proc/%d/wchan" % pid) as f:
        wait = f.read().strip()
    return call == str(SYS_OPENAT) and wait in PIPE_WAIT


def unread_bytes(pid):
    """Bytes waiting unread on the process's Unix sockets (its X connection among
    them), as ss reports them."""
    out = subprocess.run(["ss", "-x", "-p", "-H"], check=True, capture_output=True, text=True).stdout
    return sum(int(line.split()[2]) for line in out.splitlines() if "pid=%d," % pid in line)


def start(s, hold_vertex_shader=False):
    env = demo_env(s.build)
    log = None
    if not sanitized(s.build):
        log = os.path.join(s.tmp, "fault.log")
        env.update({"LD_PRELOAD": os.path.join(s.build, "tests", "libfault_inject.so"),
                    "RUCE_FAULT_LOG": log})
    if hold_vertex_shader:
        os.mkfifo(os.path.join(s.run_dir, SHADERS[0]))
        shutil.copy(os.path.join(s.build, SHADERS[1]), s.run_dir)
        s.start_demo(shaders=False, env=env)
    else:
        s.start_demo(env=env)
    return log


def finish(args, s, log, kids, expect_stderr=""):
    """Waits for the exit and checks what every Escape must leave; returns the number
    of blocks captured."""
    rc = s.wait_exit(60)
    err = s.stderr()
    assert_no_report(err)
    assert rc == 0, "status %d; stderr: %s" % (rc, err[-3000:])
    assert err == expect_stderr, err
    assert_nothing_left(s.demo)
    assert not kids, "child processes: %s" % sorted(kids)
    blocks = captured_blocks(s.capture)
    assert blocks, "nothing was written"
    starts = follow(blocks, lambda count, rewinds: reference(args, s, count, rewinds))
    assert starts == [LEAD_IN_BLOCKS], "the capture is not the song from its beginning once: %s" % starts
    if log:
        events = parse_log(log)
        writes = [e for k, e in events if k == "write"]
        pauses = [e for k, e in events if k == "pause"]
        assert all(e["result"] == BLOCK_FRAMES for e in writes), "a write failed"
        # Every write reached the file, and the last frame ran to its pause: the
        # writes before the first frame are the device's start on silence, and a frame
        # may write several blocks, or none.
        assert len(writes) == len(blocks), (len(writes), len(blocks))
        framed = [e["frame"] for e in writes[LEAD_IN_BLOCKS:]]
        assert framed and max(framed) <= len(pauses), (max(framed or [0]), len(pauses))
    return len(blocks)


def test_escape_in_the_first_frame(args):
    with Session(args, name="escape-first") as s:
        log = start(s, hold_vertex_shader=True)
        s.wait_window(60)
        # Once the demo waits on the pipe it reads nothing from the X server: the key
        # is in its connection when the bytes waiting there have grown by an event.
        s.wait_until(lambda: blocked_on_pipe(s.demo.pid), 60, "the demo waiting on the pipe")
        waiting = unread_bytes(s.demo.pid)
        s.key("Escape")
        s.wait_until(lambda: unread_bytes(s.demo.pid) >= waiting + X_EVENT_BYTES, 60,
                     "the key in the demo's connection")
        kids = set(children(s.demo.pid))
        opened = threading.Thread(target=lambda: open(os.path.join(s.run_dir, SHADERS[0]), "w").close())
        opened.start()
        opened.join(30)
        n = finish(args, s, log, kids, "Failed to open shader file: fullscreen.vert\n")
        assert n == LEAD_IN_BLOCKS + 1, "%d blocks: the key was not read in the first frame" % n
        print("  first frame: 1 block", flush=True)


def test_escape_at(args, demo_time, label):
    with Session(args, name="escape-%s" % label) as s:
        log = start(s)
        s.wait_window(60)
        clock = Clock(s, reference(args, s, REWIND_SETTLE_BLOCKS + 1))
        clock.wait_for(demo_time)
        kids = set(children(s.demo.pid))
        s.key("Escape")
        n = finish(args, s, log, kids)
        print("  %s (%.1f s): %d blocks" % (label, demo_time, n), flush=True)


if __name__ == "__main__":
    main([
        ("escape in the first frame", test_escape_in_the_first_frame),
        ("escape inside the title", lambda a: test_escape_at(a, 3.0, "title")),
        ("escape in the gap", lambda a: test_escape_at(a, 14.5, "gap")),
    ])
