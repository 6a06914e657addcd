"""The scanline overlay: what each broken pair of shader files prints while the demo
runs on without it, and a program of our own drawn over the whole window. The
scanlines over the pillar field, the gap and the tunnel are judged in the timeline's
run (test_timeline.py), with the checks below."""
import concurrent.futures
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Session, main  # noqa: E402
from ruce_constants import PICTURE_HEIGHT, PICTURE_WIDTH  # noqa: E402

VERT, FRAG = "fullscreen.vert", "scanlines.frag"
SPACING = 8  # pixels from one scanline to the next

# A varying written as a vec3 and read as a vec2: each stage compiles, the link fails.
VERT_VARYING = """#version 120
varying vec3 shade;
void main() { shade = vec3(1.0); gl_Position = vec4(gl_Vertex.xy, 0.0, 1.0); }
"""
FRAG_VARYING = """#version 120
varying vec2 shade;
void main() { gl_FragColor = vec4(shade, 0.0, 0.5); }
"""
FRAG_SYNTAX = """#version 120
void main() { gl_FragColor = vec4(1.0, 0.0, 1.0 0.5); }
"""
# No uniforms at all; half-transparent magenta shows where the quad lies.
FRAG_MAGENTA = """#version 120
void main() { gl_FragColor = vec4(1.0, 0.0, 1.0, 0.5); }
"""


def built(args, name):
    with open(os.path.join(os.path.abspath(args.build), name)) as f:
        return f.read()


def run_briefly(s, files, env=None, program=None):
    """Starts the demo (or `program`, given the session) in a run directory holding
    `files` (name -> text, or a callable that makes the entry), checks that it keeps
    running, takes a shot of a frame of the title's middle (2 to 4.5 s) and ends it with
    Escape. Returns (stderr, picture)."""
    for name, body in files.items():
        path = os.path.join(s.run_dir, name)
        if callable(body):
            body(path)
        else:
            with open(path, "w") as f:
                f.write(body)
    s.start_demo(shaders=False, env=env, program=program(s) if program else None)
    s.watch_capture()
    s.wait_window()
    img, placed = s.shot_between("frame", 2.0, 4.5)
    assert s.demo.poll() is None, "the demo stopped: %r" % s.stderr()
    # The title's frames are quick on any machine this runs on; a frame that may have
    # begun in the fade-out would not show the strokes the checks need.
    assert placed, "no frame of the title could be placed before 4.5 s"
    s.key("Escape")
    rc = s.wait_exit(10)
    assert rc == 0, "status %d after Escape; stderr: %r" % (rc, s.stderr())
    # A sanitizer build has its say on lines of its own ("==pid==..."); they are not the demo's.
    return re.sub(r"(?m)^==\d+==.*\n", "", s.stderr()), img


def title_frame_untouched(img):
    """In the middle of its scene the title stands in the middle: the strokes stay white and the top
    of the picture black, so no quad was drawn over it."""
    lit, _, _ = img.region_stats(0, 0, PICTURE_WIDTH, 300, step=4, test=lambda r, g, b: max(r, g, b) > 0)
    assert lit == 0, "%d lit pixels above the title" % lit
    white, _, _ = img.region_stats(700, 505, 1150, 625, test=lambda r, g, b: min(r, g, b) == 255)
    assert white > 60, "pure white letter strokes: %d" % white


def sparse(size):
    def make(path):
        with open(path, "wb") as f:
            f.truncate(size)
    return make


def binary(path):
    """Bytes that are no text, with no NUL to end the source early."""
    with open(path, "wb") as f:
        f.write(bytes((i * 37 + 11) % 255 + 1 for i in range(4096)))


def locked(text):
    def make(path):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0)
    return make


def without_file_override(s):
    """The demo started without the power to read files its permissions forbid. For
    root that power is a capability: dropped from the bounding set before the exec,
    root reads a mode-000 file no more than anyone else."""
    if os.geteuid() != 0:
        return os.path.join(s.build, "ruce")
    wrapper = os.path.join(s.tmp, "ruce-without-dac-override")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nexec setpriv --bounding-set -dac_override,-dac_read_search %s\n"
                % os.path.join(s.build, "ruce"))
    os.chmod(wrapper, 0o755)
    return wrapper


def can_drop_file_override():
    if os.geteuid() != 0:
        return True
    import subprocess
    return subprocess.run(["setpriv", "--bounding-set", "-dac_override,-dac_read_search", "true"],
                          capture_output=True).returncode == 0


def overcommit_always():
    try:
        with open("/proc/sys/vm/overcommit_memory") as f:
            return f.read().strip() == "1"
    except OSError:
        return False


def failure_cases(args):
    """(name, files, env, exact stderr or a checking function, program or None)."""
    vert, frag = built(args, VERT), built(args, FRAG)
    asan = os.environ.get("ASAN_OPTIONS", "")
    no_alloc_abort = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "allocator_may_return_null=1"}

    def compile_error(err):
        assert err.startswith("Shader compile error (scanlines.frag):\n"), err
        assert "syntax error" in err, err
        assert err.count("Shader compile error") == 1, err
        assert "fullscreen.vert" not in err and "link error" not in err, err

    def ended_early(path):
        """The source ends before any token: Mesa's compile error for the file."""
        def check(err):
            assert err.startswith("Shader compile error (%s):\n" % path), err
            assert "unexpected end of file" in err, err
            assert err.count("Shader compile error") == 1, err
        return check

    def not_text(err):
        assert err.startswith("Shader compile error (fullscreen.vert):\n"), err
        assert err.count("Shader compile error") == 1 and "link error" not in err, err

    def link_error(err):
        assert err.startswith("Shader program link error:\n"), err
        assert "shade" in err, err
        assert "compile error" not in err, err

    cases = [
        ("both files missing", {}, None,
         "Failed to open shader file: fullscreen.vert\nFailed to open shader file: scanlines.frag\n", None),
        ("fragment shader does not compile", {VERT: vert, FRAG: FRAG_SYNTAX}, None, compile_error, None),
        ("program does not link", {VERT: VERT_VARYING, FRAG: FRAG_VARYING}, None, link_error, None),
        ("a directory in place of the vertex shader", {VERT: os.mkdir, FRAG: frag}, None,
         "Failed to open shader file: fullscreen.vert\n", None),
        ("a directory in place of both", {VERT: os.mkdir, FRAG: os.mkdir}, None,
         "Failed to open shader file: fullscreen.vert\nFailed to open shader file: scanlines.frag\n", None),
        ("an empty fragment shader", {VERT: vert, FRAG: ""}, None, ended_early(FRAG), None),
        ("bytes that are no text in place of the vertex shader", {VERT: binary, FRAG: frag}, None,
         not_text, None),
        # Read whole (300 MiB of zeros, sparse on disk): the source ends at its first byte.
        ("a fragment shader of 300 MiB of zeros", {VERT: vert, FRAG: sparse(300 << 20)}, None,
         ended_early(FRAG), None),
        # Sparse, so it takes no room on disk; its source buffer cannot be had.
        ("a fragment shader too large to hold", {VERT: vert, FRAG: sparse(1 << 43)}, no_alloc_abort,
         "Failed to allocate memory for shader source\n", None),
    ]
    if can_drop_file_override():
        cases.insert(0, ("a vertex shader no one may read", {VERT: locked(vert), FRAG: frag}, None,
                         "Failed to open shader file: fullscreen.vert\n", without_file_override))
    else:
        print("  skipped: a shader no one may read (running as root, and setpriv cannot drop "
              "the capability to read it anyway)")
    # Where the kernel promises any amount of memory the allocation would succeed and
    # the demo would read 8 TiB of zeros.
    if overcommit_always():
        cases.pop()
    return cases


# The failure cases run this many at a time, each with its own X server: the title's
# frames stay quick enough beside each other to land one in the middle of the scene.
SIDE_BY_SIDE = 4


def test_failures_leave_the_demo_running_without_overlay(args):
    def one(case):
        name, files, env, expected, program = case
        with Session(args, name="overlay-failure-%d" % cases.index(case)) as s:
            err, img = run_briefly(s, files, env, program=program)
            if callable(expected):
                expected(err)
            else:
                assert err == expected, "stderr %r" % err
            title_frame_untouched(img)

    cases = failure_cases(args)
    with concurrent.futures.ThreadPoolExecutor(SIDE_BY_SIDE) as pool:
        runs = [(case[0], pool.submit(one, case)) for case in cases]
        failed = []
        for name, run in runs:
            try:
                run.result()
                print("  ok: %s" % name, flush=True)
            except AssertionError as e:
                failed.append("%s: %s" % (name, e))
    assert not failed, "\n".join(failed)


def test_program_without_uniforms_draws_the_quad(args):
    with Session(args, name="overlay-plain") as s:
        err, img = run_briefly(s, {VERT: built(args, VERT), FRAG: FRAG_MAGENTA})
        assert err == "", err
        # Blended at alpha 0.5 over the whole window: black turns to half magenta,
        # the white letters to light magenta.
        black, total, mean = img.region_stats(0, 0, PICTURE_WIDTH, 300, step=4,
                                              test=lambda r, g, b: g == 0 and abs(r - 128) <= 1 and abs(b - 128) <= 1)
        assert black == total, "half-magenta pixels above the title: %d of %d" % (black, total)
        corners = [img.pixel(x, y) for x in (0, PICTURE_WIDTH - 1) for y in (0, PICTURE_HEIGHT - 1)]
        assert all(p[1] == 0 and p[0] > 120 and p[2] > 120 for p in corners), corners
        letters, _, _ = img.region_stats(700, 505, 1150, 625,
                                         test=lambda r, g, b: r == 255 and b == 255 and 120 <= g <= 135)
        assert letters > 60, "light-magenta letter strokes: %d" % letters


def period_strength(rows):
    """How far the period of SPACING rows stands out in a run of row brightnesses: its
    spectral amplitude over the largest amplitude at any other period from 3 to 32 rows,
    harmonics excepted. Slower changes belong to the scene itself."""
    import cmath
    n = len(rows) - len(rows) % SPACING
    rows = rows[:n]
    mean = sum(rows) / n

    def amplitude(k):
        return abs(sum((v - mean) * cmath.exp(-2j * cmath.pi * k * y / n) for y, v in enumerate(rows)))

    target = n // SPACING
    others = [amplitude(k) for k in range(n // 32, n // 3) if k % target]
    return amplitude(target) / max(others)


def assert_scanlines(img, x0, x1, y0, y1, label):
    rows = img.row_means(x0, x1, y0, y1)
    assert sum(rows) / len(rows) > 10, "%s: the region is too dark to show scanlines" % label
    strength = period_strength(rows)
    assert strength > 4, "%s: period-%d rows stand out only %.2f times" % (label, SPACING, strength)
    # Darkening only: the dark rows stay darker than the light ones, by a clear margin.
    folded = [sum(rows[y] for y in range(p, len(rows), SPACING)) for p in range(SPACING)]
    assert min(folded) < 0.8 * max(folded), (label, folded)


def grey(img, step=7):
    _, total, _ = img.region_stats(0, 0, PICTURE_WIDTH, PICTURE_HEIGHT, step=step)
    count, _, _ = img.region_stats(0, 0, PICTURE_WIDTH, PICTURE_HEIGHT, step=step, test=lambda r, g, b: r == g == b)
    return count == total


if __name__ == "__main__":
    main([("failures_leave_the_demo_running_without_overlay", test_failures_leave_the_demo_running_without_overlay),
          ("program_without_uniforms_draws_the_quad", test_program_without_uniforms_draws_the_quad)])
