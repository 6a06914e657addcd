"""One command makes the window fullscreen under each common window manager: openbox,
xfwm4, metacity and mutter, each on an X server of its own. Each frames the window at
first, its title bar pushing it down; after the command the window lies at (0, 0),
1920 x 1080, with nothing of the frame or the screen behind it left in the picture,
its size hints untouched, and Escape still ends the demo with status 0.
"""
import itertools
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Session, TITLE, main, not_checked  # noqa: E402
from ruce_constants import SCENES  # noqa: E402

# The command the README gives: an EWMH state request for the window of exactly this
# title (-F: a terminal whose title holds the command line is left alone).
FULLSCREEN = ["wmctrl", "-F", "-r", TITLE, "-b", "add,fullscreen"]

# How each starts on a bare X server. xfwm4 reads its settings from xfconfd and mutter
# its own over D-Bus, so each gets a session bus of its own; metacity and openbox
# need none.
WINDOW_MANAGERS = (
    ("openbox", ["openbox"]),
    ("xfwm4", ["dbus-run-session", "--", "xfwm4"]),
    ("metacity", ["metacity"]),
    ("mutter", ["dbus-run-session", "--", "mutter", "--x11"]),
)
# No accessibility bridge (GTK's would start a bus and a registry of its own), and
# settings kept in memory rather than in a database under the test's home.
WM_ENV = {"NO_AT_BRIDGE": "1", "GSETTINGS_BACKEND": "memory"}

# The window's size, which is the test's screen's too.
SCREEN = (1920, 1080)
# While the title is fully in (0.8 s to its end), all the picture shows lies in the
# middle of the screen, the word and its bars within x 700 to 1150 and y 440 to 625:
# outside this box every pixel is black, so any lit one there is a frame's or the
# screen behind it.
CENTRE = (480, 270, 1440, 810)
# The shots after the request are of frames begun in this stretch: the fade is done,
# and half a second is left before the pillar field.
TITLE_IN_S = 1.0
TITLE_END_S = dict((name, end) for name, _, end in SCENES)["title"] - 0.5
# Ample for a manager to start, to frame a window or to answer a request: each takes
# well under a second here.
SETTLE_S = 10.0


def lit_outside(img, box):
    """The pixels of the picture outside box (x0, y0, x1, y1) that are not black, as
    (count, (x, y) of the first, its colour), the first in reading order."""
    x0, y0, x1, y1 = box
    d, w = img.data, img.width
    count, first = 0, None
    for y in range(img.height):
        spans = ((0, w),) if not y0 <= y < y1 else ((0, x0), (x1, w))
        for a, b in spans:
            part = d[(y * w + a) * 3:(y * w + b) * 3]
            if part == bytes(len(part)):
                continue
            for x in range(a, b):
                if img.pixel(x, y) != (0, 0, 0):
                    count += 1
                    first = first or ((x, y), img.pixel(x, y))
    return (count,) + (first or (None, None))


def window_id(s):
    """The demo's own window, as the manager lists its clients, or None before it does:
    not a window found by its title, since mutter 44 and later draw each frame in a
    window of their own that bears the client's title."""
    listed = s.x("xprop", "-root", "_NET_CLIENT_LIST")
    for window in re.findall(r"0x[0-9a-f]+", listed):
        if '"%s"' % TITLE in s.x("xprop", "-id", window, "WM_NAME"):
            return window
    return None


def geometry(s):
    """The demo window's (x, y, width, height) on the screen."""
    info = s.x("xwininfo", "-id", window_id(s))
    f = dict(re.findall(r"^\s*([A-Za-z -]+):\s+(-?\d+)\s*$", info, re.M))
    return tuple(int(f[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


def props(s, *names):
    """The demo window's properties as xprop prints them; empty before the manager
    lists the window."""
    window = window_id(s)
    return s.x("xprop", "-id", window, *names) if window else ""


def wait_for(test, seconds=SETTLE_S):
    """Polls test() until it gives a true value or seconds have passed; returns its last."""
    deadline = time.monotonic() + seconds
    while True:
        got = test()
        if got or time.monotonic() >= deadline:
            return got
        time.sleep(0.02)


def start_wm(s, wm, cmd):
    log_path = os.path.join(s.tmp, wm + ".log")
    with open(log_path, "wb") as log:
        p = s.spawn(cmd, env=dict(s.env, **WM_ENV), stdout=log, stderr=log)

    def up():
        if p.poll() is not None:
            with open(log_path, errors="replace") as f:
                raise AssertionError("%s ended with %s: %s" % (wm, p.returncode, f.read()[-2000:]))
        r = subprocess.run(["wmctrl", "-m"], env=s.env, capture_output=True, text=True)
        return r.returncode == 0 and r.stdout
    named = wait_for(up)
    assert named, "%s did not come up" % wm
    assert named.lower().startswith("name: " + wm), named


def on_screen(s, wm):
    """Screenshots of frames begun after the request, until one shows the title's strokes
    where the word stands and every other pixel black: a compositing manager shows the
    new arrangement only when it next paints. Returns how many shots it took; fails when
    the title ends on a wrong one; None when no frame of the title could be taken."""
    wrong = None
    for shots in itertools.count(1):
        img, placed = s.shot_between(wm + "-after", TITLE_IN_S, TITLE_END_S)
        assert placed or wrong is None, wrong
        if not placed:
            return None
        lit = lit_outside(img, CENTRE)
        strokes, _, _ = img.region_stats(700, 505, 1150, 625, test=lambda r, g, b: min(r, g, b) > 180)
        if lit[0] == 0 and strokes > 150:
            return shots
        wrong = ("under %s, %d lit pixels outside the picture's middle, the first at %s, %s, and %d "
                 "of the title's white ones (see %s-after.png)" % ((wm,) + lit + (strokes, wm)))


def runtime_users(runtime):
    """Processes whose environment holds this runtime directory: what the session
    started, wherever it went."""
    found = []
    key = ("XDG_RUNTIME_DIR=%s" % runtime).encode()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if key in f.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                pass
    return found


def fullscreen_under(args, wm, cmd):
    with Session(args) as s:
        start_wm(s, wm, cmd)
        s.start_demo()
        s.watch_capture()
        s.wait_window()
        # Framed: the manager has put a frame around it and said how wide.
        extents = wait_for(lambda: re.search(r"_NET_FRAME_EXTENTS\(CARDINAL\) = ([\d, ]+)",
                                             props(s, "_NET_FRAME_EXTENTS")))
        assert extents, "%s framed no window" % wm
        framed = geometry(s)
        assert framed[1] > 0, "%s put the window at %s, below no title bar" % (wm, framed)
        hints = props(s, "WM_NORMAL_HINTS")
        s.wait_fresh_frame()
        before = lit_outside(s.shot(wm + "-before"), CENTRE)
        # Before the request the frame is in the picture, so the check after it can see one.
        assert before[0] > 0, "the frame of %s left no lit pixel outside the picture's middle" % wm

        r = subprocess.run(FULLSCREEN, env=s.env, capture_output=True, text=True)
        assert r.returncode == 0, (r.returncode, r.stderr)
        if not wait_for(lambda: geometry(s) == (0, 0) + SCREEN):
            raise AssertionError("%s refused: the window stays at %s, %s" % (
                wm, geometry(s), props(s, "_NET_WM_STATE").strip()))
        state = props(s, "_NET_WM_STATE")
        assert "_NET_WM_STATE_FULLSCREEN" in state, state

        shown = on_screen(s, wm)
        if shown is None:
            not_checked("under %s, a frame of the title after the command" % wm)

        after = props(s, "WM_NORMAL_HINTS")
        assert after == hints, (hints, after)
        for bound in ("minimum", "maximum"):
            assert "program specified %s size: %d by %d" % ((bound,) + SCREEN) in after, after

        s.key("Escape")
        rc = s.wait_exit(10)
        assert rc == 0, "status %d after Escape under %s; stderr: %s" % (rc, wm, s.stderr())
        print("%s: framed at (%d, %d) by %s; after the command (0, 0) 1920 x 1080, %s, on screen "
              "in shot %s" % (wm, framed[0], framed[1], extents.group(1).strip(),
                              state.split("=")[1].strip(), "?" if shown is None else shown),
              flush=True)
        runtime = s.env["XDG_RUNTIME_DIR"]
    ended = wait_for(lambda: not runtime_users(runtime))
    assert ended, "still running after the session under %s: %s" % (wm, runtime_users(runtime))


def test_case(wm, cmd):
    return wm, lambda args: fullscreen_under(args, wm, cmd)


if __name__ == "__main__":
    main([test_case(wm, cmd) for wm, cmd in WINDOW_MANAGERS])
