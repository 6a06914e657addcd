"""A Debian root's binds go however its user ends: a user killed by SIGKILL while it
holds the binds leaves none on the machine, and what an earlier user left (a bind in
the machine's own namespace, a process running in the root) is ended and unmounted by
the next one as it takes the lock. Needs root (mount, chroot); the root here is a
folder with the machine's /usr bound in, enough for a process to run in it.

    python3 test_root_binds.py
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import debian_root  # noqa: E402

SKIP_STATUS = 77
# The user under trial: takes the lock, binds, says so, and waits to be killed.
USER = """import sys, time
sys.path.insert(0, %r)
import debian_root
with debian_root.locked(%r):
    with debian_root.mounted(%r):
        print("bound", flush=True)
        time.sleep(120)
"""


def machine_mounts_under(path):
    with open("/proc/1/mounts") as f:
        points = [line.split()[1] for line in f]
    real = os.path.realpath(path)
    return [p for p in points if p == real or p.startswith(real + "/")]


def killed_user_leaves_no_bind(root):
    tools = os.path.dirname(debian_root.__file__)
    user = subprocess.Popen([sys.executable, "-c", USER % (tools, root, root)], stdout=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        assert user.stdout.readline().strip() == "bound", "the user under trial did not bind"
        with open("/proc/%d/mounts" % user.pid) as f:
            inside = [line.split()[1] for line in f if line.split()[1].startswith(os.path.realpath(root) + "/")]
        assert len(inside) == len(debian_root.MOUNT_POINTS), "the user sees %s" % inside
        assert not machine_mounts_under(root), "the binds are the machine's: %s" % machine_mounts_under(root)
    finally:
        os.killpg(user.pid, signal.SIGKILL)
        user.wait()
    assert not machine_mounts_under(root), "left mounted after SIGKILL: %s" % machine_mounts_under(root)


def next_user_ends_what_was_left(root):
    usr = os.path.join(root, "usr")
    os.makedirs(usr, exist_ok=True)
    for name in ("bin", "lib", "lib64"):
        if os.path.islink("/" + name):
            os.symlink(os.readlink("/" + name), os.path.join(root, name))
    subprocess.run(["mount", "--bind", "/usr", usr], check=True)
    left = subprocess.Popen(["chroot", root, "/usr/bin/sleep", "120"], start_new_session=True)
    try:
        deadline = time.monotonic() + 10
        while left.pid not in debian_root.processes_in(root):
            assert time.monotonic() < deadline, "the process left behind did not start in the root"
            time.sleep(0.05)
        with debian_root.locked(root):
            pass
        try:
            status = left.wait(10)
        except subprocess.TimeoutExpired:
            status = None
        assert status == -signal.SIGKILL, "the process left in the root was not ended (status %s)" % status
    finally:
        if left.poll() is None:
            os.killpg(left.pid, signal.SIGKILL)
            left.wait()
    assert not machine_mounts_under(root), "still mounted after the next user: %s" % machine_mounts_under(root)


def main():
    if os.geteuid() != 0:
        print("SKIP: binding into a root needs root")
        sys.exit(SKIP_STATUS)
    failed = 0
    for name, trial in (("a killed user leaves no bind", killed_user_leaves_no_bind),
                        ("the next user ends what was left", next_user_ends_what_was_left)):
        root = tempfile.mkdtemp(prefix="ruce-root-binds-")
        try:
            trial(root)
            print("PASS %s" % name, flush=True)
        except AssertionError as e:
            failed += 1
            print("FAIL %s: %s" % (name, e), flush=True)
        finally:
            debian_root.unmount_stale(root)
            # Removed only once nothing is bound in it, here or on the machine: a bind
            # of /usr would take the machine's files with it.
            if not machine_mounts_under(root) and not debian_root.mounts_under(root):
                subprocess.run(["rm", "-rf", "--one-file-system", root])
                os.unlink(root + ".lock")
            else:
                print("left in place, still mounted: %s" % root, flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
