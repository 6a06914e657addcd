"""`cmake --install` lays out the program with its shaders, and the launcher starts it
from any working directory with the overlay in place."""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Session, main  # noqa: E402


def test_installed_launcher(args):
    with tempfile.TemporaryDirectory(prefix="ruce-install-") as prefix:
        subprocess.run(["cmake", "--install", args.build, "--prefix", prefix], check=True,
                       capture_output=True)
        app = os.path.join(prefix, "lib", "ruce")
        for f in ("ruce", "fullscreen.vert", "scanlines.frag"):
            assert os.path.isfile(os.path.join(app, f)), "missing after install: " + f
        launcher = os.path.join(prefix, "bin", "ruce")
        assert os.access(launcher, os.X_OK)
        # Started through a link from elsewhere, as from a PATH directory.
        os.symlink(launcher, os.path.join(prefix, "ruce-link"))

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


if __name__ == "__main__":
    main([("installed_launcher", test_installed_launcher)])
