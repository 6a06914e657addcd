"""What a test needs to run the demo of a sanitizer build (AddressSanitizer with
LeakSanitizer, UndefinedBehaviorSanitizer) and to read what they reported, and the
checks every exit shares: the capture whole, nothing left running."""
import ctypes.util
import os
import re
import subprocess

import processes
from ruce_constants import BLOCK_BYTES

HERE = os.path.dirname(os.path.abspath(__file__))


def sanitized(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        return "RUCE_SANITIZE:BOOL=ON" in f.read()


# The software driver as Mesa installs it: Mesa 22 (Debian 12) as swrast_dri.so, Mesa
# 25 (Debian 13) under that name too, as a link to its loader libdril_dri.so, which
# brings in the gallium library that draws.
MESA_DRIVERS = ("swrast_dri.so", "libdril_dri.so")


def mesa_vendor_libraries():
    """libglvnd's Mesa vendor library and the software driver, as loaded at run time."""
    out = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout
    glx = re.search(r"libGLX_mesa\.so\.0 \(libc6,x86-64\) => (\S+)", out).group(1)
    libdir = os.path.dirname(os.path.realpath(glx))
    for folder in (os.path.join(libdir, "dri"), "/usr/lib/x86_64-linux-gnu/dri"):
        for name in MESA_DRIVERS:
            dri = os.path.join(folder, name)
            if os.path.exists(dri):
                return [glx, dri]
    raise RuntimeError("none of %s beside %s" % (", ".join(MESA_DRIVERS), glx))


def demo_env(build):
    """Extra environment for the demo: nothing for a plain build. For a sanitizer
    build, leak checking with our suppressions, and the Mesa libraries preloaded: the
    GL vendor library unloads the driver at exit, before the leak check runs, and
    the driver's frames would then carry no name a suppression could match."""
    if not sanitized(build):
        # A fixed threshold for glibc's mmap'd blocks: left to move, it rises once the
        # GL driver frees a large block, and later large blocks stay in the heap, whose
        # top is not given back; the resident size then steps by tens of MiB at random.
        return {"GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=131072"}
    return {
        # A small quarantine: freed blocks are held back for a shorter while, so that
        # the resident size the soak prints stays near what the program holds (the
        # soak judges the allocator's own count of live bytes, which leaves the
        # quarantine out).
        "ASAN_OPTIONS": "detect_leaks=1:verify_asan_link_order=0:quarantine_size_mb=16",
        "LSAN_OPTIONS": "suppressions=%s:print_suppressions=0" % os.path.join(HERE, "lsan.supp"),
        "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
        "LD_PRELOAD": " ".join(mesa_vendor_libraries()),
    }


def assert_no_report(err):
    for mark in ("AddressSanitizer", "LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer"):
        assert mark not in err, "sanitizer report:\n%s" % err[-6000:]


def children(pid):
    """Processes whose parent is pid."""
    return processes.processes_with(processes.STAT_PARENT, pid)


def assert_nothing_left(demo):
    """After the demo has exited: no process of its group remains (it was started
    as the leader of its own session)."""
    try:
        os.killpg(demo.pid, 0)
    except ProcessLookupError:
        return
    raise AssertionError("processes of the demo's group still run after it exited")


def captured_blocks(path):
    with open(path, "rb") as f:
        data = f.read()
    assert len(data) % BLOCK_BYTES == 0, "capture of %d bytes is not whole blocks" % len(data)
    return [data[i:i + BLOCK_BYTES] for i in range(0, len(data), BLOCK_BYTES)]


def heap_env(build, env, log):
    """env with tests/preload/heap_probe.c preloaded after what it preloads already,
    writing its readings to log. RUCE_HEAP_KEEP in the test's own environment is handed
    on, so that the checks of the heap can be tried against a block kept every frame:
    `RUCE_HEAP_KEEP=8192 ctest --test-dir build-sanitize -R e2e_soak` must fail."""
    out = dict(env)
    probe = os.path.join(build, "tests", "libheap_probe.so")
    out["LD_PRELOAD"] = " ".join(p for p in (env.get("LD_PRELOAD"), probe) if p)
    out["RUCE_HEAP_LOG"] = log
    if os.environ.get("RUCE_HEAP_KEEP"):
        out["RUCE_HEAP_KEEP"] = os.environ["RUCE_HEAP_KEEP"]
    return out


def heap_readings(log):
    """The probe's readings: [(monotonic seconds, live bytes, resident KiB)]."""
    out = []
    with open(log) as f:
        for line in f:
            kind, *fields = line.split()
            if kind != "heap" or not line.endswith("\n"):
                continue
            v = dict(x.split("=") for x in fields)
            out.append((int(v["at_us"]) / 1e6, int(v["live"]), int(v["rss_kib"])))
    return out
