"""Running ruce-capture with no display, and reading what it writes."""
import math
import os
import re
import shutil
import struct
import subprocess
import zlib

import harness

from ruce_constants import (AUDIO_RATE as RATE, BLOCK_BYTES, BLOCK_FRAMES, PICTURE_HEIGHT as HEIGHT,
                            PICTURE_WIDTH as WIDTH)
SHADERS = ("fullscreen.vert", "scanlines.frag")
# A line of the capture's progress off a terminal, told once a capture has run 2 s:
# its share done, and the frames written of those it writes.
PROGRESS_LINE = re.compile(r"^ruce-capture: (\d+) % \(frame (\d+)/(\d+)\), .*\n?", re.M)


def without_progress(err):
    """Standard error of a capture with its progress lines left out."""
    return PROGRESS_LINE.sub("", err)


def frame_seconds(n):
    return n * BLOCK_FRAMES / RATE


def frame_at_or_after(seconds):
    n = math.ceil(seconds * RATE / BLOCK_FRAMES)
    while n > 0 and frame_seconds(n - 1) >= seconds:
        n -= 1
    while frame_seconds(n) < seconds:
        n += 1
    return n


def frame_at_or_before(seconds):
    """The frame on screen at `seconds`, as a player shows it: the last to start at or
    before them."""
    n = frame_at_or_after(seconds)
    return n - 1 if frame_seconds(n) > seconds else n


class Workspace:
    """A temporary directory with a run directory holding the shaders, an environment
    without DISPLAY, and the programs of the build."""

    def __init__(self, args, name):
        self.build = os.path.abspath(args.build)
        self.source = os.path.abspath(args.source)
        self.keep = args.keep
        self.tmp = harness.temporary_folder("ruce-%s-" % name, self.keep)
        self.run_dir = os.path.join(self.tmp, "run")
        os.makedirs(self.run_dir)
        for s in SHADERS:
            shutil.copy(os.path.join(self.build, s), self.run_dir)
        home = os.path.join(self.tmp, "home")
        os.makedirs(home)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "LANG": "C"}
        for keep in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if keep in os.environ:
                self.env[keep] = os.environ[keep]
        self.program = os.path.join(self.build, "ruce-capture")
        self.procs = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        with harness.cleaning():
            harness.stop_groups(self.procs)
            harness.remove_folder(self.tmp, self.keep)
        return False

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def start(self, *argv, cwd=None, env=None, program=None):
        """Starts a capture (of the build's program unless another is given); `finish`
        collects it. Captures run side by side."""
        assert "DISPLAY" not in (env or self.env)
        p = harness.popen([program or self.program] + [str(a) for a in argv], cwd=cwd or self.run_dir,
                          env=env or self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    @staticmethod
    def finish(p, timeout=None):
        """Waits for a capture until timeout seconds, or the test's deadline."""
        with harness.waiting("ruce-capture %s to end" % " ".join(p.args[1:])):
            out, err = p.communicate(timeout=min(timeout or math.inf, max(0.0, harness.left_s())))
        return p.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def run(self, *argv, **kw):
        return self.finish(self.start(*argv, **kw))

    def run_ok(self, *argv, **kw):
        rc, out, err = self.run(*argv, **kw)
        assert rc == 0, "ruce-capture %s: status %d, stderr %r" % (argv, rc, err[-2000:])
        return err

    def reference(self, blocks, rewinds=()):
        """libopenmpt's own render of the module from a fresh start, in 16-bit blocks,
        sent back to the song's start before each block index in rewinds."""
        path = self.path("reference.raw")
        module = os.path.join(self.source, "assets", "ruce.xm")
        tool = os.path.join(self.build, "tests", "xm_render")
        subprocess.run([tool, module, str(blocks), path] + [str(r) for r in rewinds], check=True,
                       capture_output=True)
        return blocks_of(open(path, "rb").read())


def blocks_of(data):
    return [data[i:i + BLOCK_BYTES] for i in range(0, len(data), BLOCK_BYTES)]


def read_wav(path):
    """The sample bytes of a 16-bit stereo WAV at 44100 Hz, checking its header."""
    data = open(path, "rb").read()
    riff, size, wave, fmt, fmt_len, kind, channels, rate, _, align, bits = struct.unpack(
        "<4sI4s4sIHHIIHH", data[:36])
    assert (riff, wave, fmt, kind, channels, rate, bits) == (b"RIFF", b"WAVE", b"fmt ", 1, 2, RATE, 16)
    assert data[36:40] == b"data" and struct.unpack("<I", data[40:44])[0] == len(data) - 44
    assert size == len(data) - 8
    return data[44:]


def read_tagged_wav(path):
    """The sample bytes of a 16-bit stereo WAV at 44100 Hz with its LIST INFO texts
    after them (as a dict of id to text), checking every chunk's size."""
    data = open(path, "rb").read()
    riff, size, wave = struct.unpack("<4sI4s", data[:12])
    assert (riff, wave, size) == (b"RIFF", b"WAVE", len(data) - 8), path
    chunks, at = {}, 12
    while at < len(data):
        kind, length = struct.unpack("<4sI", data[at:at + 8])
        assert at + 8 + length <= len(data), (path, kind, at)
        chunks[kind] = data[at + 8:at + 8 + length]
        at += 8 + length + (length & 1)
    assert at == len(data), path
    assert struct.unpack("<HHIIHH", chunks[b"fmt "]) == (1, 2, RATE, RATE * 4, 4, 16), path
    info, body = {}, chunks.get(b"LIST", b"INFO")
    assert body[:4] == b"INFO", path
    at = 4
    while at < len(body):
        kind, length = struct.unpack("<4sI", body[at:at + 8])
        text = body[at + 8:at + 8 + length]
        assert text.endswith(b"\0"), (path, kind)
        info[kind.decode()] = text[:-1].decode()
        at += 8 + length + (length & 1)
    return chunks[b"data"], info


def fine_onsets(mono, start, count, hop=44, width=88, apart=0.1):
    """The times of the `count` sharpest rises in loudness of a run of mono samples
    that begins at `start` s, at least `apart` s from each other: 2 ms windows every
    1 ms, each rise over the 4 ms before it."""
    total = [0.0]
    for v in mono:
        total.append(total[-1] + float(v) * v)
    loud = [math.sqrt((total[i + width] - total[i]) / width)
            for i in range(0, len(mono) - width, hop)]
    rise = [0.0] * 4 + [loud[i] - loud[i - 4] for i in range(4, len(loud))]
    found = []
    for i in sorted(range(len(rise)), key=lambda i: -rise[i]):
        t = start + (i * hop + width) / RATE
        if all(abs(t - f) >= apart for f in found):
            found.append(t)
        if len(found) == count:
            break
    return sorted(found)


def read_png(path):
    """The RGB bytes of a PNG as ruce-capture writes them (8-bit RGB, unfiltered rows)."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    at, idat, width, height = 8, b"", 0, 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = 1 + width * 3
    assert all(raw[y * stride] == 0 for y in range(height))
    return width, height, b"".join(raw[y * stride + 1:(y + 1) * stride] for y in range(height))


def check_blocks(blocks, first, ref):
    """Captured blocks from frame `first` on against the reference's blocks of the same
    frames, byte for byte."""
    for k, block in enumerate(blocks):
        n = first + k
        assert block == ref[n], "block of frame %d differs from the reference" % n
