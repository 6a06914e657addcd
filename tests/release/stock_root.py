"""A minimal Debian 12 root standing in for a viewer's desktop: debootstrap's minbase
with only the libraries every desktop has (GL, X11, ALSA, libstdc++), and Xvfb and
xwininfo to watch what runs in it. Made once per machine from the package source the
machine's own apt uses, and reused; every user of it holds its lock.

    with stock_root.locked(path):
        stock_root.ensure(path)            # makes it, or says plainly why it cannot
        with stock_root.mounted(path):     # /proc and /dev for the programs in it
            subprocess.run(["chroot", path, ...])
"""
import contextlib
import fcntl
import glob
import os
import re
import shutil
import subprocess

SUITE = "bookworm"
# What a desktop brings that the demo may rely on, and the tools that watch it there.
# Nothing else: GLEW, GLU and libopenmpt must come with the release.
PACKAGES = ["libx11-6", "libgl1", "libgl1-mesa-dri", "libglx-mesa0", "libasound2",
            "libstdc++6", "xvfb", "x11-utils"]
# Written last, so that a root cut short by a failure is made again from scratch.
STAMP = ".ruce-stock-root"
DEFAULT_PATH = "/var/cache/ruce-release-root"


class RootUnavailable(Exception):
    """The root cannot be made on this machine; the message says why."""


def default_path():
    return os.environ.get("RUCE_RELEASE_ROOT", DEFAULT_PATH)


def apt_mirror(etc="/etc/apt"):
    """The first Debian archive URL of the machine's apt sources, in either the one-line
    or the deb822 format, or None."""
    files = [os.path.join(etc, "sources.list")] + sorted(glob.glob(os.path.join(etc, "sources.list.d", "*")))
    for path in files:
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        if path.endswith(".sources"):
            for stanza in re.split(r"\n\s*\n", text):
                if re.search(r"^Suites:.*\b%s\b" % SUITE, stanza, re.M) and \
                        re.search(r"^Types:.*\bdeb\b", stanza, re.M):
                    m = re.search(r"^URIs:\s*(\S+)", stanza, re.M)
                    if m and "security" not in m.group(1):
                        return m.group(1)
        elif path.endswith(".list"):
            for line in text.splitlines():
                m = re.match(r"\s*deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+%s\s" % SUITE, line + " ")
                if m:
                    return m.group(1)
    return None


def stamp_text(mirror):
    return "%s %s %s\n" % (SUITE, mirror, " ".join(PACKAGES))


def mounts_under(path):
    real = os.path.realpath(path)
    with open("/proc/self/mounts") as f:
        points = [line.split()[1].encode().decode("unicode_escape") for line in f]
    return [p for p in points if p == real or p.startswith(real + "/")]


@contextlib.contextmanager
def locked(path):
    """Held for as long as a test uses the root: making it, or running in it."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


@contextlib.contextmanager
def mounted(path):
    """/proc and /dev of the machine inside the root, unmounted whatever happens."""
    done = []
    try:
        for point in ("proc", "dev"):
            target = os.path.join(path, point)
            subprocess.run(["mount", "--bind", "/" + point, target], check=True,
                           capture_output=True, text=True)
            done.append(target)
        yield
    finally:
        for target in reversed(done):
            if subprocess.run(["umount", target], capture_output=True).returncode != 0:
                subprocess.run(["umount", "--lazy", target], capture_output=True)


def run_logged(cmd, log, what):
    with open(log, "ab") as f:
        f.write(("$ %s\n" % " ".join(cmd)).encode())
        f.flush()
        rc = subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT,
                            env=dict(os.environ, DEBIAN_FRONTEND="noninteractive", LANG="C")).returncode
    if rc != 0:
        raise RootUnavailable("%s failed (status %d): see %s" % (what, rc, log))


def ensure(path, log):
    """Makes the root at path unless a finished one is there. Raises RootUnavailable
    with the reason when it cannot be made here."""
    if os.geteuid() != 0:
        raise RootUnavailable("making and entering the stock root needs root (debootstrap, chroot, mount)")
    if shutil.which("debootstrap") is None:
        raise RootUnavailable("debootstrap is not installed (tools/setup.sh test installs it)")
    mirror = apt_mirror()
    if mirror is None:
        raise RootUnavailable("no Debian %s source in /etc/apt to make the stock root from" % SUITE)
    stamp = os.path.join(path, STAMP)
    try:
        with open(stamp) as f:
            if f.read() == stamp_text(mirror):
                return
    except OSError:
        pass
    if mounts_under(path):
        raise RootUnavailable("something is still mounted under %s: %s" % (path, mounts_under(path)))
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    run_logged(["debootstrap", "--variant=minbase", SUITE, path, mirror], log,
               "debootstrap from %s" % mirror)
    with mounted(path):
        run_logged(["chroot", path, "apt-get", "install", "-y", "-q", "--no-install-recommends"] + PACKAGES,
                   log, "installing the desktop's libraries in the stock root")
        run_logged(["chroot", path, "apt-get", "clean"], log, "apt-get clean in the stock root")
    with open(stamp, "w") as f:
        f.write(stamp_text(mirror))


def installed(path, package):
    """Whether dpkg in the root has the package installed."""
    r = subprocess.run(["chroot", path, "dpkg-query", "-W", "-f=${Status}", package],
                       capture_output=True, text=True)
    return r.returncode == 0 and "install ok installed" in r.stdout
