"""A newcomer's build and install: a configure says whether the tests are built (a plain
`cmake -S . -B build` on a machine without GoogleTest, or one that keeps a cached
RUCE_TESTS=OFF, in one line), -DRUCE_TESTS=ON insists on GoogleTest, and the tests get
a python3 that has numpy, Debian's when the first on the PATH lacks it, or the
configure stops naming the one that lacks it; `cmake --install` lays out both programs with
their shaders, and each launcher starts its program from any working directory with
the overlay in place."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import capture_tools  # noqa: E402
import harness  # noqa: E402
from harness import Session, main  # noqa: E402

# find_package(GTest) is the only way the build looks for GoogleTest, and this makes
# CMake answer it as if nothing were installed, without touching the machine.
NO_GTEST = "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"
# Debian's python3, which has numpy (tools/setup.sh installs python3-numpy).
DEBIAN_PYTHON = "/usr/bin/python3"


def python_without_numpy(tmp):
    """A python3 that cannot import numpy, as a pyenv or venv one first on the PATH
    often cannot: Debian's, with a numpy that fails to import ahead of the real one."""
    hide, bin_dir = os.path.join(tmp, "hide"), os.path.join(tmp, "bin")
    os.makedirs(hide)
    os.makedirs(bin_dir)
    with open(os.path.join(hide, "numpy.py"), "w") as f:
        f.write('raise ImportError("no numpy here")\n')
    python = os.path.join(bin_dir, "python3")
    with open(python, "w") as f:
        f.write('#!/bin/sh\nPYTHONPATH=%s exec %s "$@"\n' % (hide, DEBIAN_PYTHON))
    os.chmod(python, 0o755)
    return python


def configure(args, build, options, path=None):
    env = dict(os.environ)
    if path:
        env["PATH"] = path
    return subprocess.run(["cmake", "-S", args.source, "-B", build] + list(options),
                          capture_output=True, text=True, env=env)


def cached(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


def test_configure(args):
    """What a configure says about the tests, and the Python it gives them, case by
    case: each line of `says` is in the output exactly once."""
    with harness.folder("ruce-configure-") as tmp:
        bare = python_without_numpy(tmp)
        first_bare = os.path.dirname(bare) + ":" + os.environ.get("PATH", "/usr/bin:/bin")
        cases = [
            # (name, [options of each configure in turn], PATH or None, configures,
            #  tests built, what the last configure says, its Python)
            ("no GoogleTest", [[NO_GTEST]], None, True, False,
             ["Tests are off: GoogleTest not found"], None),
            ("tests on without GoogleTest", [[NO_GTEST, "-DRUCE_TESTS=ON"]], None, False, False,
             ["GTest"], None),
            # tools/setup.sh run caches OFF; a plain configure later keeps it, and says so.
            ("tests off, then a plain configure", [["-DRUCE_TESTS=OFF"], []], None, True, False,
             ["Tests are off (RUCE_TESTS=OFF), so ctest finds none: -DRUCE_TESTS=ON builds them"], None),
            ("the first python3 lacks numpy", [["-DRUCE_TESTS=ON"]], first_bare, True, True,
             ["The tests run with %s: %s, first on the PATH, has no numpy" % (DEBIAN_PYTHON, bare)],
             DEBIAN_PYTHON),
            ("the python3 given lacks numpy", [["-DRUCE_TESTS=ON", "-DPython3_EXECUTABLE=" + bare]], None,
             False, False, ["%s (-DPython3_EXECUTABLE) cannot import numpy: install python3-numpy" % bare],
             None),
            ("the python3 given lacks numpy, tests on if they can be", [["-DPython3_EXECUTABLE=" + bare]],
             None, True, False, ["Tests are off: a python3 with numpy not found",
                                 "%s (-DPython3_EXECUTABLE) cannot import numpy" % bare], bare),
        ]
        for k, (name, runs, path, ok, built, says, python) in enumerate(cases):
            build = os.path.join(tmp, "build-%d" % k)
            for options in runs:
                r = configure(args, build, options, path)
            text = r.stdout + r.stderr
            assert (r.returncode == 0) == ok, (name, r.returncode, text)
            for line in says:
                assert line in text, (name, line, text)
            assert text.lower().count("tests are off") <= 1, (name, text)
            assert "Warning" not in r.stderr, (name, r.stderr)
            if ok:
                assert os.path.isfile(os.path.join(build, "Makefile")), name
                assert os.path.exists(os.path.join(build, "tests")) == built, (name, text)
            if python:
                assert cached(build, "Python3_EXECUTABLE") == python, (name, cached(build, "Python3_EXECUTABLE"))
            if built:
                tests = open(os.path.join(build, "tests", "CTestTestfile.cmake")).read()
                assert '"%s" "%s/tests/music/test_module.py"' % (python, os.path.abspath(args.source)) in tests, name
            print("%s: as expected" % name, flush=True)


def install(args, prefix):
    subprocess.run(["cmake", "--install", args.build, "--prefix", prefix], check=True,
                   capture_output=True)
    app = os.path.join(prefix, "lib", "ruce")
    for f in ("ruce", "ruce-capture", "fullscreen.vert", "scanlines.frag"):
        assert os.path.isfile(os.path.join(app, f)), "missing after install: " + f
    for f in ("ruce", "ruce-capture"):
        assert os.access(os.path.join(prefix, "bin", f), os.X_OK), "no launcher: bin/" + f


def test_installed_launcher(args):
    with harness.folder("ruce-install-") as prefix:
        install(args, prefix)
        # Started through a link from elsewhere, as from a PATH directory.
        os.symlink(os.path.join(prefix, "bin", "ruce"), os.path.join(prefix, "ruce-link"))

        with Session(args) as s:
            s.start_demo(shaders=False, program=os.path.join(prefix, "ruce-link"))
            s.wait_window()
            # The shaders are read before the first frame; a block in the capture shows
            # that frames are being made.
            s.wait_until(lambda: s.held() >= 1, 60, "a block in the capture")
            s.key("Escape")
            rc = s.wait_exit(10)
            assert rc == 0, (rc, s.stderr())
            assert "shader" not in s.stderr().lower(), s.stderr()


def test_installed_capture(args):
    with harness.folder("ruce-install-") as prefix:
        install(args, prefix)
        work = os.path.join(prefix, "my work")
        os.makedirs(os.path.join(work, "shots"))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": work, "LANG": "C"}
        # Relative names are the caller's, in either spelling; the shaders are found
        # beside the installed program.
        for argv, made in ((["--still", "2", "shots/a still.png"], "shots/a still.png"),
                           (["--png=shots/frames", "--to", "0.03"], "shots/frames/audio.wav")):
            r = subprocess.run([os.path.join(prefix, "bin", "ruce-capture")] + argv, cwd=work, env=env,
                               capture_output=True, text=True, timeout=120)
            assert r.returncode == 0, (argv, r.returncode, r.stderr[-2000:])
            # Nothing but the progress, which a slow machine is told after 2 s.
            assert capture_tools.without_progress(r.stderr) == "", (argv, r.stderr[-2000:])
            assert os.path.isfile(os.path.join(work, made)), (argv, os.listdir(os.path.join(work, "shots")))
        with open(os.path.join(work, "shots", "a still.png"), "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n"
        assert sorted(os.listdir(os.path.join(prefix, "lib", "ruce"))) == [
            "fullscreen.vert", "ruce", "ruce-capture", "scanlines.frag"]


if __name__ == "__main__":
    main([("configure", test_configure),
          ("installed_launcher", test_installed_launcher),
          ("installed_capture", test_installed_capture)])
