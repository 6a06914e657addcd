"""A newcomer's build and install: a plain `cmake -S . -B build` on a machine without
GoogleTest configures the programs and says in one line that the tests are off, while
-DRUCE_TESTS=ON still insists on it; `cmake --install` lays out both programs with
their shaders, and each launcher starts its program from any working directory with
the overlay in place."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Session, main  # noqa: E402

# find_package(GTest) is the only way the build looks for GoogleTest, and this makes
# CMake answer it as if nothing were installed, without touching the machine.
NO_GTEST = "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"


def configure(args, tmp, *options):
    build = os.path.join(tmp, "build")
    r = subprocess.run(["cmake", "-S", args.source, "-B", build] + list(options),
                       capture_output=True, text=True)
    return r, build


def test_plain_configure(args):
    with harness.folder("ruce-configure-") as tmp:
        r, build = configure(args, tmp, NO_GTEST)
        assert r.returncode == 0, r.stdout + r.stderr
        off = [line for line in r.stdout.splitlines() if "tests are off" in line.lower()]
        assert len(off) == 1 and "GoogleTest" in off[0], r.stdout
        assert "Warning" not in r.stderr, r.stderr
        assert not os.path.exists(os.path.join(build, "tests")), "the tests were configured"
        assert os.path.isfile(os.path.join(build, "Makefile"))


def test_tests_on_needs_gtest(args):
    with harness.folder("ruce-configure-") as tmp:
        r, _ = configure(args, tmp, NO_GTEST, "-DRUCE_TESTS=ON")
        assert r.returncode != 0, "configured the tests without GoogleTest:\n" + r.stdout
        assert "GTest" in r.stderr, r.stderr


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
        # Relative names are the caller's, though the capture runs from its own folder.
        r = subprocess.run([os.path.join(prefix, "bin", "ruce-capture"), "--still", "2", "shots/a still.png"],
                           cwd=work, env=env, capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, (r.returncode, r.stderr[-2000:])
        assert "without the overlay" not in r.stderr, r.stderr[-2000:]
        with open(os.path.join(work, "shots", "a still.png"), "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n"
        assert not [f for f in os.listdir(os.path.join(prefix, "lib", "ruce")) if f.endswith(".png")]


if __name__ == "__main__":
    main([("plain_configure", test_plain_configure),
          ("tests_on_needs_gtest", test_tests_on_needs_gtest),
          ("installed_launcher", test_installed_launcher),
          ("installed_capture", test_installed_capture)])
