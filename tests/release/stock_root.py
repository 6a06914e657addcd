"""A minimal Debian 12 root standing in for a viewer's desktop: debootstrap's minbase
with only the libraries every desktop has (GL, X11, ALSA, libstdc++), and Xvfb and
xwininfo to watch what runs in it. Made once per machine from the Debian archive the
machine's own apt uses, whichever release the machine runs, and reused
(tools/debian_root.py); every user of it holds its lock.

    with stock_root.locked(path):
        stock_root.ensure(path, log)       # makes it, or says plainly why it cannot
        with stock_root.mounted(path):     # /proc, /sys and /dev for the programs in it
            subprocess.run(["chroot", path, ...])
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import debian_root  # noqa: E402
from debian_root import RootUnavailable, apt_mirror, installed, locked, mounted  # noqa: E402,F401

SUITE = "bookworm"
# What a desktop brings that the demo may rely on, and the tools that watch it there.
# Nothing else: GLEW, GLU and libopenmpt must come with the release.
PACKAGES = ["libx11-6", "libgl1", "libgl1-mesa-dri", "libglx-mesa0", "libasound2",
            "libstdc++6", "xvfb", "x11-utils"]
DEFAULT_PATH = "/var/cache/ruce-release-root"


def default_path():
    return os.environ.get("RUCE_STOCK_ROOT", DEFAULT_PATH)


def ensure(path, log):
    """Makes the root at path unless a finished one is there. Raises RootUnavailable
    with the reason when it cannot be made here."""
    debian_root.ensure(path, SUITE, PACKAGES, log)
