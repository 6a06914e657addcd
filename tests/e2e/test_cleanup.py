"""The harness cleans up however a test ends: real end-to-end tests stopped in the
middle of a run by SIGTERM, killed by SIGKILL, or run into their deadline leave no
process they started running, no Xvfb lock behind, and no folder they made.

    python3 test_cleanup.py --build BUILD_DIR --source SOURCE_DIR

Each test under trial writes what it starts and makes to RUCE_HARNESS_LOG; the runs
go side by side, none of them is judged on its timing.
"""
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import main  # noqa: E402

# How long after a test under trial has ended everything it left may take to go: the
# keeper's SIGTERM grace, its SIGKILL, and the folders' removal; what is still there
# after that was left behind.
SETTLE_S = harness.KEEPER_GRACE_S + 4.0
# A timeout this far past the clean-up's share lands the deadline inside the full
# pass's one stage, a run of a whole pass.
SHORT_DEADLINE_S = harness.CLEANUP_S + 5.0
# A test under trial reaches the program it is stopped at by then (the faults test's
# PulseAudio comes in its fourth stage, after three short runs), and, stopped, killed
# or past its deadline, has ended by the second.
STARTS_WITHIN_S = 120.0
ENDS_WITHIN_S = 30.0

# (what, script, signal or None for the deadline, program whose start it waits for,
#  exit status expected, a line the output must hold)
CASES = [
    ("SIGTERM while the demo plays", "test_window.py", signal.SIGTERM, "ruce", 128 + signal.SIGTERM,
     r"^STOPPED by SIGTERM in window_title_and_escape, waiting for .+; everything it started is stopped$"),
    ("SIGKILL with PulseAudio running", "test_faults.py", signal.SIGKILL, "pulseaudio", -signal.SIGKILL, None),
    ("a stage past the deadline", "test_full_pass.py", None, "Xvfb", 1,
     r"^FAIL full_pass: ran past the test's deadline \(\d+ s, .*\) in full_pass, waiting for .+$"),
]


def started(log_path):
    """(processes as (pid, start time, program), folders) a test under trial logged."""
    procs, folders = [], []
    try:
        with open(log_path) as f:
            for line in f:
                kind, _, rest = line.rstrip("\n").partition(" ")
                if kind == "pid":
                    pid, start, program = rest.split(" ", 2)
                    procs.append((int(pid), start, program))
                elif kind == "dir":
                    folders.append(rest)
    except OSError:
        pass
    return procs, folders


def running(pid, start):
    """Whether the process of that pid and start time still exists (not a zombie)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return False
    return fields[19] == start and fields[0] != "Z"


def x_locks_of(pids):
    """The Xvfb lock files in /tmp naming one of the pids."""
    out = []
    for name in os.listdir("/tmp"):
        if re.match(r"^\.X\d+-lock$", name):
            try:
                with open(os.path.join("/tmp", name)) as f:
                    if int(f.read().strip() or 0) in pids:
                        out.append(name)
            except (OSError, ValueError):
                pass
    return out


def trial(args, what, script, sig, waits_for, status, line, tmp):
    """Runs one test under trial and judges what it left; returns the faults found."""
    log_path = os.path.join(tmp, "%s-%s.log" % (script, sig))
    out_path = os.path.join(tmp, "%s-%s.out" % (script, sig))
    env = dict(os.environ, RUCE_HARNESS_LOG=log_path)
    if sig is None:
        env["RUCE_TEST_TIMEOUT"] = str(SHORT_DEADLINE_S)
    else:
        env.pop("RUCE_TEST_TIMEOUT", None)
    with open(out_path, "wb") as out:
        p = harness.popen([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), script),
                           "--build", args.build, "--source", args.source],
                          env=env, stdout=out, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + STARTS_WITHIN_S
        while not any(prog == waits_for for _, _, prog in started(log_path)[0]):
            if p.poll() is not None or time.monotonic() > deadline:
                return ["%s: %s ended or took too long before starting %s" % (what, script, waits_for)]
            time.sleep(0.05)
        if sig is not None:
            time.sleep(1.0)
            os.kill(p.pid, sig)
        try:
            rc = p.wait(ENDS_WITHIN_S)
        except subprocess.TimeoutExpired:
            return ["%s: %s still running %.0f s later" % (what, script, ENDS_WITHIN_S)]
    finally:
        harness.stop_groups([p])
    procs, folders = started(log_path)
    settled = time.monotonic() + SETTLE_S
    while time.monotonic() < settled and (any(running(pid, start) for pid, start, _ in procs)
                                          or any(os.path.exists(f) for f in folders)):
        time.sleep(0.05)
    with open(out_path, errors="replace") as f:
        output = f.read()
    faults = []
    if rc != status:
        faults.append("%s: status %s, expected %s:\n%s" % (what, rc, status, output[-2000:]))
    if line and not re.search(line, output, re.M):
        faults.append("%s: no line matching %r in:\n%s" % (what, line, output[-2000:]))
    left = ["%s (%d)" % (prog, pid) for pid, start, prog in procs if running(pid, start)]
    if left:
        faults.append("%s: still running: %s" % (what, ", ".join(left)))
    if [f for f in folders if os.path.exists(f)]:
        faults.append("%s: folders left: %s" % (what, [f for f in folders if os.path.exists(f)]))
    locks = x_locks_of({pid for pid, _, _ in procs})
    if locks:
        faults.append("%s: Xvfb locks left: %s" % (what, locks))
    if not procs or not folders:
        faults.append("%s: the log shows no process or no folder: the trial proves nothing" % what)
    print("%s: status %s, %d processes and %d folders started, %d faults"
          % (what, rc, len(procs), len(folders), len(faults)), flush=True)
    return faults


def test_stopped_tests_leave_nothing(args):
    tmp = harness.temporary_folder("ruce-cleanup-")
    try:
        faults = []

        def judge(case):
            try:
                faults.extend(trial(args, *case, tmp=tmp))
            except Exception as e:  # a trial that broke proves nothing either
                faults.append("%s: %r" % (case[0], e))

        threads = [threading.Thread(target=judge, args=(c,)) for c in CASES]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not faults, "\n".join(faults)
    finally:
        harness.remove_folder(tmp)


if __name__ == "__main__":
    main([("stopped_tests_leave_nothing", test_stopped_tests_leave_nothing)])
