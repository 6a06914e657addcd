"""The window, the opening title on screen, Escape, and the two X start-up failures."""
import os
import re
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Session, TITLE, main  # noqa: E402
from ruce_constants import PICTURE_WIDTH  # noqa: E402


def white(r, g, b):
    return r > 180 and g > 180 and b > 180


def test_window_title_and_escape(args):
    with Session(args) as s:
        s.start_demo()
        s.watch_capture()
        s.wait_window()

        info = s.x("xwininfo", "-name", TITLE)
        fields = dict(re.findall(r"^\s*([A-Za-z -]+):\s+(-?\d+)\s*$", info, re.M))
        assert fields["Absolute upper-left X"] == "0", info
        assert fields["Absolute upper-left Y"] == "0", info
        # The window's size is written out here on purpose, not taken from picture.h:
        # these are the checks that the demo's window is 1920 x 1080.
        assert fields["Width"] == "1920" and fields["Height"] == "1080", info

        props = s.x("xprop", "-name", TITLE, "WM_NAME", "WM_NORMAL_HINTS")
        assert 'WM_NAME(STRING) = "%s"' % TITLE in props, props
        assert "program specified minimum size: 1920 by 1080" in props, props
        assert "program specified maximum size: 1920 by 1080" in props, props
        assert "location" not in props and "position" not in props, props

        # What desktops read beside the title: the class a taskbar names and groups it
        # by, the process ID a desktop can offer to end, with the host it belongs to.
        # No window-manager protocols (so no close request) and no fullscreen state.
        desk = s.x("xprop", "-name", TITLE, "WM_CLASS", "_NET_WM_PID", "WM_CLIENT_MACHINE",
                   "WM_PROTOCOLS", "_NET_WM_STATE")
        assert 'WM_CLASS(STRING) = "ruce", "Ruce"' in desk, desk
        assert "_NET_WM_PID(CARDINAL) = %d\n" % s.demo.pid in desk, (s.demo.pid, desk)
        assert 'WM_CLIENT_MACHINE(STRING) = "%s"' % socket.gethostname() in desk, desk
        for absent in ("WM_PROTOCOLS", "_NET_WM_STATE"):
            # Unset, or an atom no client has even named.
            assert re.search(r"^%s:\s+(not found|no such atom)" % absent, desk, re.M), desk

        # Fully faded in between 0.8 and 4.7 s: the word stands in the middle of the
        # picture, from about x 770 to 1110 and y 520 to 600. The title's frames are
        # quick on any machine this runs on, so one is always found in that window.
        img, placed = s.shot_between("title", 2.0, 4.5)
        assert placed, "no frame of the title could be placed before 4.5 s"
        # The letters, below their bars: one-pixel strokes, so a few hundred pixels.
        strokes, _, _ = img.region_stats(700, 505, 1150, 625, test=white)
        assert strokes > 150, "white letter strokes in the title's region: %d" % strokes
        lit, _, _ = img.region_stats(0, 0, PICTURE_WIDTH, 300, step=4, test=lambda r, g, b: max(r, g, b) > 40)
        assert lit == 0, "the top of the picture should be black, %d pixels lit" % lit

        # Other keys do nothing; Escape ends the demo after its frame. The key has been
        # read once frames begun after its delivery have written their blocks.
        s.key("a")
        s.wait_fresh_frame()
        assert s.demo.poll() is None, "a key other than Escape ended the demo"
        s.key("Escape")
        rc = s.wait_exit(10)
        assert rc == 0, "status %d after Escape; stderr: %s" % (rc, s.stderr())


def run_plain(env, timeout=20):
    build = os.path.abspath(ARGS.build)
    return subprocess.run([os.path.join(build, "ruce")], env=env, cwd=build, timeout=timeout,
                          capture_output=True, text=True)


def test_no_display(args):
    base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent"}
    for env in (dict(base), dict(base, DISPLAY=":4242")):
        r = run_plain(env)
        assert r.returncode == 1, (env, r.returncode, r.stderr)
        assert r.stderr.startswith("XOpenDisplay: "), r.stderr
        assert r.stderr.count("\n") == 1, r.stderr
        assert r.stdout == "", r.stdout


def test_no_glx(args):
    with Session(args, glx=False) as s:
        s.start_demo()
        rc = s.wait_exit(20)
        assert rc == 1, (rc, s.stderr())
        assert s.stderr().endswith("No visual\n"), s.stderr()
        assert s.stdout() == "", s.stdout()


if __name__ == "__main__":
    from harness import parse_args
    ARGS = parse_args()
    main([("window_title_and_escape", test_window_title_and_escape),
          ("no_display", test_no_display),
          ("no_glx", test_no_glx)])
