"""The life of an end-to-end test's processes and folders, and its deadline.

Every process a test starts runs in a process group of its own, which the clean-up
ends; each gets SIGTERM when the test's process dies, however it dies, and a keeper
process outside the test's tree ends what is left of their groups and removes the
test's folders once the test is gone. SIGTERM and SIGINT unwind the test through its
normal clean-up (Stopped). Every wait ends at the test's deadline: ctest's TIMEOUT,
given in RUCE_TEST_TIMEOUT, less the time the clean-up takes (Overrun).

    p = popen(cmd, ...)                 # its own group, tied to the test's life
    stop_groups([p])                    # SIGTERM, then SIGKILL
    with folder("ruce-x-") as path:     # or temporary_folder / remove_folder
        with waiting("the demo's exit"):
            ...
"""
import ctypes
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

CLEANUP_S = 15.0
# How long the keeper lets the groups left behind end on SIGTERM before SIGKILL.
KEEPER_GRACE_S = 3.0
PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)
_keeper = None
_stage = "the set-up"
_waiting = "nothing"
_cleaning = 0
_stopped = None  # the first stop signal; a second one lets the clean-up finish


class Overrun(BaseException):
    """The test ran past its deadline; the message names the stage and its wait."""


class Stopped(BaseException):
    """The test was sent SIGTERM or SIGINT; it unwinds through every clean-up."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum
        self.where = stage_line()


def _test_timeout():
    try:
        return float(os.environ["RUCE_TEST_TIMEOUT"])
    except (KeyError, ValueError):
        return math.inf


_STARTED = time.monotonic()
DEADLINE = _STARTED + _test_timeout() - CLEANUP_S


def left_s():
    """Seconds until the test's deadline (inf when run without one)."""
    return DEADLINE - time.monotonic()


class waiting:
    """`with waiting("the demo's exit"):` names what the test waits for, for the line
    a deadline or a stop prints."""

    def __init__(self, what):
        self.what = what

    def __enter__(self):
        global _waiting
        self.before, _waiting = _waiting, self.what

    def __exit__(self, *exc):
        global _waiting
        _waiting = self.before
        return False


def set_stage(name):
    """Names the stage (the test function) now running, for the lines below."""
    global _stage
    _stage = name


def stage():
    return _stage


def stage_line():
    return "%s, waiting for %s" % (_stage, _waiting)


def overrun():
    """The failure of a stage that reached the test's deadline."""
    return Overrun("ran past the test's deadline (%.0f s, ctest's TIMEOUT less %.0f s for the clean-up) in %s"
                   % (DEADLINE - _STARTED, CLEANUP_S, stage_line()))


def _on_alarm(signum, frame):
    if not _cleaning:
        raise overrun()


def _on_stop(signum, frame):
    global _stopped
    if _stopped is None and not _cleaning:
        _stopped = signum
        raise Stopped(signum)


def _install_handlers():
    if threading.current_thread() is not threading.main_thread():
        return
    signal.signal(signal.SIGTERM, _on_stop)
    signal.signal(signal.SIGINT, _on_stop)
    signal.signal(signal.SIGALRM, _on_alarm)
    if DEADLINE < math.inf:
        signal.setitimer(signal.ITIMER_REAL, max(0.001, left_s()))


_install_handlers()

# The keeper: a process of its own session, not a child of the test (it forks once
# more), that reads what the test tracks from a pipe and, when the pipe closes, ends
# the groups and removes the folders still listed.
_KEEPER = r"""
import os, shutil, signal, sys, time
if os.fork():
    os._exit(0)
groups, folders = set(), set()
for line in sys.stdin:
    kind, _, value = line.rstrip("\n").partition(" ")
    {"+pid": lambda v: groups.add(int(v)), "-pid": lambda v: groups.discard(int(v)),
     "+dir": folders.add, "-dir": folders.discard}[kind](value)

def alive(group):
    try:
        os.killpg(group, 0)
        return True
    except OSError:
        return False

for sig, grace in ((signal.SIGTERM, %r), (signal.SIGKILL, 2.0)):
    for g in [g for g in groups if alive(g)]:
        try:
            os.killpg(g, sig)
        except OSError:
            pass
    end = time.monotonic() + grace
    while any(alive(g) for g in groups) and time.monotonic() < end:
        time.sleep(0.05)
for f in folders:
    shutil.rmtree(f, ignore_errors=True)
""" % KEEPER_GRACE_S


_keeper_lock = threading.Lock()


def _tell_keeper(line):
    with _keeper_lock:
        _tell_keeper_locked(line)


def _tell_keeper_locked(line):
    global _keeper
    if _keeper is None:
        starter = subprocess.Popen([sys.executable, "-c", _KEEPER], stdin=subprocess.PIPE,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True, text=True)
        starter.wait()
        _keeper = starter.stdin
    _keeper.write(line + "\n")
    _keeper.flush()


def _log(line):
    """Appends to RUCE_HARNESS_LOG, for the test of the clean-up itself."""
    path = os.environ.get("RUCE_HARNESS_LOG")
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")


def _die_with_parent(parent):
    """Run in the child before it execs: SIGTERM when the test's process dies."""
    def set_up():
        _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
        if os.getppid() != parent:
            os._exit(1)
    return set_up


# The fields of /proc/PID/stat after the command, counted from its state (0): the
# parent is field 1, the session field 3.
STAT_PARENT, STAT_SESSION = 1, 3


def processes_with(field, value):
    """The processes whose /proc stat field (STAT_PARENT, STAT_SESSION) is value."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The command may hold blanks and parentheses; the fields after it do not.
        if int(stat[stat.rindex(")") + 2:].split()[field]) == value:
            found.append(int(entry))
    return found


def popen(cmd, **kw):
    """subprocess.Popen in a process group of its own, tracked until stop_groups. The
    kernel signals a child when the thread that started it ends, so only a child of the
    main thread is tied to the test's death; the keeper ends the others."""
    tie = threading.current_thread() is threading.main_thread()
    p = subprocess.Popen(cmd, start_new_session=True, preexec_fn=_die_with_parent(os.getpid()) if tie else None,
                         **kw)
    _tell_keeper("+pid %d" % p.pid)
    try:
        with open("/proc/%d/stat" % p.pid) as f:
            start = f.read().rsplit(")", 1)[1].split()[19]
    except OSError:
        start = "?"
    _log("pid %d %s %s" % (p.pid, start, os.path.basename(str(cmd[0]))))
    return p


def temporary_folder(prefix, keep=False, where=None):
    """A new folder in where (the system's temporary directory by default), removed by
    the keeper if the test dies before remove_folder, unless keep."""
    path = tempfile.mkdtemp(prefix=prefix, dir=where)
    if not keep:
        _tell_keeper("+dir " + path)
    _log("dir " + path)
    return path


def remove_folder(path, keep=False):
    if not keep:
        shutil.rmtree(path, ignore_errors=True)
        _tell_keeper("-dir " + path)


class folder:
    """`with folder("ruce-x-") as path:` a temporary_folder removed at the end of the
    block, however the test ends."""

    def __init__(self, prefix):
        self.prefix = prefix

    def __enter__(self):
        self.path = temporary_folder(self.prefix)
        return self.path

    def __exit__(self, *exc):
        with cleaning():
            remove_folder(self.path)
        return False


_cleaning_lock = threading.Lock()


class cleaning:
    """`with cleaning():` a clean-up that neither a deadline nor a second stop cuts."""

    def __enter__(self):
        global _cleaning
        with _cleaning_lock:
            _cleaning += 1

    def __exit__(self, *exc):
        global _cleaning
        with _cleaning_lock:
            _cleaning -= 1
        return False


def stop_groups(procs, grace_s=5.0):
    """Ends each process's group, the last started first: SIGTERM, then SIGKILL for
    any still running after grace_s in all."""
    with cleaning():
        for p in reversed(procs):
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        deadline = time.time() + grace_s
        for p in reversed(procs):
            try:
                p.wait(max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()
            if _keeper is not None:
                _tell_keeper("-pid %d" % p.pid)


# Where a cgroup of the cpuset controller may be made: the v1 hierarchy, or the v2 one
# when its root hands the controller down.
CPUSET_V1 = "/sys/fs/cgroup/cpuset"
CGROUP_V2 = "/sys/fs/cgroup"
# A group's tasks leave it as they exit, a moment after the kill: its removal waits
# this long for them.
CPUSET_REMOVE_S = 2.0


def _cpuset_parent():
    """(the folder a new cpuset group goes in, the file a process joins it by), or None."""
    if os.path.exists(os.path.join(CPUSET_V1, "tasks")):
        return CPUSET_V1, "tasks"
    try:
        with open(os.path.join(CGROUP_V2, "cgroup.subtree_control")) as f:
            if "cpuset" in f.read().split():
                return CGROUP_V2, "cgroup.procs"
    except OSError:
        pass
    return None


def cpuset_group(cores):
    """A cpuset cgroup of its own holding the processors of `cores` (a taskset list),
    for a process tree whose threads must stay on them whatever affinity they set
    themselves: Chromium's software rasteriser pins its n workers to processors 0 to
    n-1 of a machine, whichever n processors it was given. Returns (the group's folder,
    the file in it that a process joins by writing its pid), removed by
    remove_cpuset_group or, if the test dies, by the keeper; None where no group can be
    made (not root, no cpuset controller), and the tree then has taskset's affinity
    alone."""
    where = _cpuset_parent()
    if where is None or os.geteuid() != 0:
        return None
    parent, join = where
    path = os.path.join(parent, "ruce-%d-%d" % (os.getpid(), int(time.monotonic() * 1000)))
    try:
        os.mkdir(path)
    except OSError:
        return None
    _tell_keeper("+dir " + path)
    _log("dir " + path)
    try:
        if join == "tasks":
            # A v1 group starts with no memory nodes, and takes no task until it has some.
            with open(os.path.join(parent, "cpuset.mems")) as f:
                mems = f.read().strip()
            with open(os.path.join(path, "cpuset.mems"), "w") as f:
                f.write(mems)
        with open(os.path.join(path, "cpuset.cpus"), "w") as f:
            f.write(cores)
    except OSError:
        remove_cpuset_group(path)
        return None
    return path, os.path.join(path, join)


def remove_cpuset_group(path):
    """Removes a group of cpuset_group once the processes in it have ended."""
    with cleaning():
        deadline = time.monotonic() + CPUSET_REMOVE_S
        while True:
            try:
                os.rmdir(path)
                break
            except FileNotFoundError:
                break
            except OSError:
                if time.monotonic() > deadline:
                    break
                time.sleep(0.05)
        _tell_keeper("-dir " + path)
