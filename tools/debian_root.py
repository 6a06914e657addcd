"""Minimal Debian roots (debootstrap's minbase plus a few packages), made once per
machine from the Debian archive the machine's own apt uses, whichever release it runs,
and reused: the stock desktop the release is tried on, the Debian 12 root the release
program is built in on other machines, the Debian 13 root the set-up is tried in.
Every user of a root holds its lock, and makes its binds in a mount namespace of its
own, so that they go when it ends, however it ends.

    with debian_root.locked(path):
        debian_root.ensure(path, suite, packages, log)   # or raises RootUnavailable
        with debian_root.mounted(path):                  # /proc, /sys, /dev, /dev/pts, /dev/shm
            subprocess.run(["chroot", path, ...])

As a program, `release-program` builds the release program inside the Debian 12 build
root (made first if need be), in the build directory the caller names (a path inside
the root, where the caller then finds the program by its own target's name):

    python3 tools/debian_root.py release-program --root PATH --build-dir DIR --source DIR --log FILE
"""
import argparse
import contextlib
import ctypes
import fcntl
import filecmp
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import time

# Written last, so that a root cut short by a failure is made again from scratch.
STAMP = ".ruce-root"
# The machine's file systems a program in the root may need: Xvfb and the sound
# servers their /dev/shm, the sanitizers /proc, the loader /sys.
MOUNT_POINTS = ("proc", "sys", "dev", "dev/pts", "dev/shm")
# Codenames and aliases of Debian's own archive, as its sources name them.
DEBIAN_SUITES = ("bullseye", "bookworm", "trixie", "forky", "duke", "sid",
                 "oldstable", "stable", "testing", "unstable")
# The archive's components; a vendor's repository names its own ("stable", "nodistro").
DEBIAN_COMPONENTS = ("main", "contrib", "non-free", "non-free-firmware")
# The keys of Debian's archive, as the debian-archive-keyring package installs them:
# the whole ring, or one release's. A vendor's entry names its own key; a name is
# trusted only in the package's own folder.
DEBIAN_KEYRING = re.compile(r"/usr/share/keyrings/debian-archive-(keyring|[a-z]+-(stable|automatic))\.(gpg|pgp)$")

# The Debian 12 root a release is built in when the machine is not Debian 12: the
# compilers and the -dev packages of the release program, whose libraries it bundles.
BUILD_SUITE = "bookworm"


def build_packages():
    """The packages of tools/build-packages.txt, the list tools/setup.sh installs."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "build-packages.txt")) as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


# Where the source is copied to inside the build root.
RELEASE_SOURCE = "/ruce-release/src"


class RootUnavailable(Exception):
    """The root cannot be made on this machine; the message says why."""


def source_entries(path, text):
    """(URI, suites, components, Signed-By or None) of each binary entry of a sources
    file, one-line (.list) or deb822 (.sources); other files give none."""
    entries = []
    if path.endswith(".sources"):
        for stanza in re.split(r"\n\s*\n", text):
            fields = dict((k.lower(), v.strip()) for k, v in re.findall(r"^([\w-]+):(.*(?:\n[ \t].*)*)", stanza, re.M))
            if "deb" in fields.get("types", "").split():
                entries += [(u, fields.get("suites", "").split(), fields.get("components", "").split(),
                             fields.get("signed-by")) for u in fields.get("uris", "").split()]
    elif path.endswith(".list"):
        for line in text.splitlines():
            m = re.match(r"\s*deb\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)((?:\s+[^\s#]+)*)", line)
            if m:
                options = dict(o.split("=", 1) for o in (m.group(1) or "").split() if "=" in o)
                entries.append((m.group(2), [m.group(3)], m.group(4).split(), options.get("signed-by")))
    return entries


def debian_suite(suite):
    """Whether a suite is a release of Debian's archive or its updates or backports."""
    return re.sub(r"-(updates|backports|proposed-updates)$", "", suite) in DEBIAN_SUITES


def debian_signed(suites, components, signed_by):
    """Whether an entry is one that Debian's archive key signs: it names Debian's
    keyring, or it names no key and only Debian's suites and components."""
    if signed_by is not None:
        return DEBIAN_KEYRING.match(signed_by) is not None
    return (bool(suites) and all(debian_suite(s) for s in suites) and bool(components)
            and all(c in DEBIAN_COMPONENTS for c in components))


def apt_mirror(etc="/etc/apt"):
    """The first URL of Debian's own archive among the machine's apt sources (one-line
    or deb822 format), whatever release they name, or None: the security archive and
    any entry that Debian's archive key does not sign are passed over."""
    files = [os.path.join(etc, "sources.list")] + sorted(glob.glob(os.path.join(etc, "sources.list.d", "*")))
    for path in files:
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            continue
        for uri, suites, components, signed_by in source_entries(path, text):
            if "security" in uri or not any(s in DEBIAN_SUITES for s in suites):
                continue
            if debian_signed(suites, components, signed_by):
                return uri
    return None


def stamp_text(suite, mirror, packages):
    return "%s %s %s\n" % (suite, mirror, " ".join(packages))


def mounts_under(path):
    real = os.path.realpath(path)
    with open("/proc/self/mounts") as f:
        points = [line.split()[1].encode().decode("unicode_escape") for line in f]
    return [p for p in points if p == real or p.startswith(real + "/")]


@contextlib.contextmanager
def locked(path):
    """Held for as long as a user needs the root: making it, or running in it. On
    taking it, ends and unmounts what a user that was killed left in the root, then
    moves this process into a mount namespace of its own, so that the binds it makes
    go with it however it ends, even by SIGKILL."""
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        unmount_stale(path)
        private_mounts()
        yield


CLONE_NEWNS = 0x00020000


def private_mounts():
    """This process's mounts from now on in a namespace of its own, which the kernel
    takes down with its last process; where that cannot be had (a process with
    threads, no CAP_SYS_ADMIN), the mounts stay the machine's and mounted() and the next
    user's unmount_stale() take them down."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        return False
    # Binds made here must not spread back to the machine's namespace.
    return subprocess.run(["mount", "--make-rprivate", "/"], capture_output=True).returncode == 0


@contextlib.contextmanager
def mounted(path):
    """The machine's /proc, /sys, /dev, /dev/pts and /dev/shm inside the root, unmounted
    in reverse order whatever happens."""
    done = []
    try:
        for point in MOUNT_POINTS:
            target = os.path.join(path, point)
            os.makedirs(target, exist_ok=True)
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


def ensure(path, suite, packages, log):
    """Makes a root of the suite with the packages at path unless a finished one is
    there. Raises RootUnavailable with the reason when it cannot be made here."""
    if os.geteuid() != 0:
        raise RootUnavailable("making and entering a Debian root needs root (debootstrap, chroot, mount)")
    if shutil.which("debootstrap") is None:
        raise RootUnavailable("debootstrap is not installed (tools/setup.sh test installs it)")
    mirror = apt_mirror()
    if mirror is None:
        raise RootUnavailable("no Debian archive among the sources in /etc/apt to make the %s root from" % suite)
    stamp = os.path.join(path, STAMP)
    try:
        with open(stamp) as f:
            if f.read() == stamp_text(suite, mirror, packages):
                return
    except OSError:
        pass
    if mounts_under(path):
        raise RootUnavailable("something is still mounted under %s: %s" % (path, mounts_under(path)))
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    run_logged(["debootstrap", "--variant=minbase", suite, path, mirror], log,
               "debootstrap %s from %s" % (suite, mirror))
    with mounted(path):
        run_logged(["chroot", path, "apt-get", "install", "-y", "-q", "--no-install-recommends"] + packages,
                   log, "installing packages in the %s root" % suite)
        run_logged(["chroot", path, "apt-get", "clean"], log, "apt-get clean in the %s root" % suite)
    with open(stamp, "w") as f:
        f.write(stamp_text(suite, mirror, packages))


def installed(path, package):
    """Whether dpkg in the root has the package installed."""
    r = subprocess.run(["chroot", path, "dpkg-query", "-W", "-f=${Status}", package],
                       capture_output=True, text=True)
    return r.returncode == 0 and "install ok installed" in r.stdout


def processes_in(path):
    """The PIDs of the processes whose root directory is the root at path or in it."""
    real = os.path.realpath(path)
    pids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                where = os.readlink("/proc/%s/root" % name)
            except OSError:
                continue
            if where == real or where.startswith(real + "/"):
                pids.append(int(name))
    return pids


# How long the processes a killed user left in a root get to go after SIGKILL.
STALE_KILL_S = 5.0


def unmount_stale(path):
    """Ends the processes a killed user of the root left running in it, by PID, and
    unmounts what it left mounted. Only with the root's lock held, when no other user
    can be in it."""
    for pid in processes_in(path):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    end = time.monotonic() + STALE_KILL_S
    while processes_in(path) and time.monotonic() < end:
        time.sleep(0.05)
    for point in sorted(mounts_under(path), reverse=True):
        if os.path.realpath(point) != os.path.realpath(path):
            if subprocess.run(["umount", point], capture_output=True).returncode != 0:
                subprocess.run(["umount", "--lazy", point], capture_output=True)


def copy_source(source, dest):
    """The source tree into dest without its build directories (build, build-*) and
    history. A file whose content is already there is left as it is, and a changed one
    is written anew, so that a build kept in dest recompiles what changed since the
    last copy and only that, even where a file went back to an older content."""
    def wanted(rel):
        top = rel.split(os.sep)[0]
        return not (top.startswith("build") or top == ".git")

    os.makedirs(dest, exist_ok=True)
    for folder, dirs, files in os.walk(source):
        rel_folder = os.path.relpath(folder, source)
        dirs[:] = [d for d in dirs if wanted(os.path.normpath(os.path.join(rel_folder, d)))]
        os.makedirs(os.path.join(dest, rel_folder), exist_ok=True)
        for name in files:
            src, dst = os.path.join(folder, name), os.path.join(dest, rel_folder, name)
            if rel_folder == "." and not wanted(name):
                continue
            if os.path.islink(dst) or (os.path.isdir(dst) and not os.path.islink(dst)):
                shutil.rmtree(dst) if os.path.isdir(dst) and not os.path.islink(dst) else os.remove(dst)
            if not (os.path.isfile(dst) and filecmp.cmp(src, dst, shallow=False)):
                shutil.copyfile(src, dst, follow_symlinks=True)
            shutil.copymode(src, dst)
    for folder, dirs, files in os.walk(dest, topdown=False):
        rel_folder = os.path.relpath(folder, dest)
        if rel_folder != "." and not wanted(os.path.normpath(rel_folder)):
            continue
        for name in files + dirs:
            rel = os.path.normpath(os.path.join(rel_folder, name))
            if wanted(rel) and not os.path.lexists(os.path.join(source, rel)):
                full = os.path.join(folder, name)
                shutil.rmtree(full) if os.path.isdir(full) and not os.path.islink(full) else os.remove(full)


def build_release_program(root, build, source, log, jobs):
    """Builds the ruce-release target in the Debian 12 build root, in its directory
    build (a path inside the root)."""
    with locked(root):
        ensure(root, BUILD_SUITE, build_packages(), log)
        copy_source(source, root + RELEASE_SOURCE)
        with mounted(root):
            run_logged(["chroot", root, "cmake", "-S", RELEASE_SOURCE, "-B", build,
                        "-DCMAKE_BUILD_TYPE=Release", "-DRUCE_TESTS=OFF", "-DRUCE_RELEASE_ROOT=OFF"],
                       log, "configuring in the build root")
            run_logged(["chroot", root, "cmake", "--build", build, "--target", "ruce-release", "-j", str(jobs)],
                       log, "building the release program in the build root")


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="command", required=True)
    r = sub.add_parser("release-program", help="build the release program in the Debian 12 build root")
    r.add_argument("--root", required=True)
    r.add_argument("--build-dir", required=True, help="the build directory, a path inside the root")
    r.add_argument("--source", required=True)
    r.add_argument("--log", required=True)
    r.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    args = p.parse_args()
    try:
        build_release_program(args.root, args.build_dir, os.path.abspath(args.source), os.path.abspath(args.log),
                              args.jobs)
    except RootUnavailable as e:
        print("the Debian 12 build root: %s" % e, file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
