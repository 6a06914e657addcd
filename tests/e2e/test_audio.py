"""The sound device at start-up, and the pace of the loop through a real sound server.

- No usable ALSA "default": two lines on standard error, status 1.
- A working device: "XM context created: 0x..." once on standard output.
- A PulseAudio null sink: the music reaches the sink intact and at the audio rate, and
  what is queued ahead of the speaker stays under 100 ms, so the music heard trails the
  music the demo clock has asked for by no more than that.
"""
import array
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Session, main  # noqa: E402

RATE = 44100
FRAME_BYTES = 4
BLOCK_FRAMES = 1024
# The longest the sound may trail the demo clock once the device buffer is full.
MAX_TRAIL_S = 0.100

# A card that no machine has: the open fails.
NO_DEVICE = """pcm.!default {
    type hw
    card 31
    device 0
}
"""

PULSE_DEVICE = """pcm.!default {
    type pulse
    server "unix:%s"
}
ctl.!default {
    type pulse
    server "unix:%s"
}
"""


def test_no_device(args):
    with Session(args, asoundrc=NO_DEVICE) as s:
        s.start_demo()
        rc = s.wait_exit(30)
        err = s.stderr()
        assert rc == 1, "status %d; stderr: %s" % (rc, err)
        lines = err.splitlines()
        assert len(lines) == 2, err
        assert lines[0].startswith("ALSA open error: ") and len(lines[0]) > len("ALSA open error: "), err
        assert lines[1] == "Failed to initialize audio/music", err
        assert "XM context created" not in s.stdout(), s.stdout()


def test_context_line(args):
    with Session(args) as s:
        s.start_demo()
        s.wait_window()
        time.sleep(1.0)
        s.key("Escape")
        rc = s.wait_exit(15)
        out = s.stdout()
        assert rc == 0, "status %d; stderr: %s" % (rc, s.stderr())
        assert re.fullmatch(r"XM context created: 0x[0-9a-f]+\n", out), repr(out)


class Recorder:
    """Reads a stream in a thread and notes when each byte arrived."""

    def __init__(self, stream):
        self.stream = stream
        self.data = bytearray()
        self.marks = []  # (monotonic time, bytes so far)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            chunk = self.stream.read1(4096)
            if not chunk:
                return
            self.data += chunk
            self.marks.append((time.monotonic(), len(self.data)))

    def time_of(self, offset):
        """When the byte at this offset had arrived."""
        for when, count in self.marks:
            if count > offset:
                return when
        return self.marks[-1][0]


def start_pulse(s):
    """A PulseAudio server of the test's own, with one null sink, on a socket in the
    temporary directory."""
    socket = os.path.join(s.tmp, "pulse.socket")
    conf = os.path.join(s.tmp, "pulse.pa")
    with open(conf, "w") as f:
        f.write("load-module module-null-sink sink_name=ruce_null rate=%d channels=2\n" % RATE)
        f.write("load-module module-native-protocol-unix socket=%s auth-anonymous=1\n" % socket)
        f.write("set-default-sink ruce_null\n")
    env = dict(s.env, PULSE_SERVER="unix:" + socket)
    log = open(os.path.join(s.tmp, "pulse.log"), "wb")
    s.spawn(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--disallow-exit", "-F", conf], env=env, stdout=log, stderr=log)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode == 0:
            return socket, env
        time.sleep(0.1)
    raise RuntimeError("pulseaudio did not start: see %s" % os.path.join(s.tmp, "pulse.log"))


def sink_latencies(env):
    """The server's own figures for the demo's stream: buffered plus sink latency, s."""
    out = subprocess.run(["pactl", "list", "sink-inputs"], env=env, capture_output=True,
                         text=True).stdout
    buffered = [int(v) for v in re.findall(r"Buffer Latency: (\d+) usec", out)]
    sink = [int(v) for v in re.findall(r"Sink Latency: (\d+) usec", out)]
    return [(b + k) / 1e6 for b, k in zip(buffered, sink)]


def sound_frames(data):
    """Indexes of the first and one past the last frame that is not silent, and the
    silent runs longer than 5 ms between them as (start frame, frames)."""
    samples = array.array("h", data)
    frames = len(samples) // 2
    loud = [i for i in range(0, frames, 1) if samples[2 * i] or samples[2 * i + 1]]
    if not loud:
        return None, None, []
    gaps = []
    for a, b in zip(loud, loud[1:]):
        if b - a > RATE // 200:
            gaps.append((a + 1, b - a - 1))
    return loud[0], loud[-1] + 1, gaps


def unpaced_rate(args):
    """Blocks per second the loop manages on this machine when writes never block."""
    with Session(args, name="test_audio_unpaced") as s:
        s.start_demo()
        s.wait_window()
        time.sleep(1.0)
        t0, a = time.monotonic(), os.path.getsize(s.capture)
        time.sleep(4.0)
        t1, b = time.monotonic(), os.path.getsize(s.capture)
        s.key("Escape")
        s.wait_exit(15)
        return (b - a) / (BLOCK_FRAMES * FRAME_BYTES) / (t1 - t0)


def test_pulse_pace(args):
    run_for = 20.0
    can_keep_up = unpaced_rate(args) > 1.03 * RATE / BLOCK_FRAMES
    with Session(args) as s:
        socket, env = start_pulse(s)
        s.write_asoundrc(PULSE_DEVICE % (socket, socket))
        # The monitor keeps the null sink running on its own clock from before the
        # demo starts, so the recording's bytes arrive at the audio rate.
        rec = s.spawn(["parec", "-d", "ruce_null.monitor", "--raw", "--format=s16le",
                       "--rate=%d" % RATE, "--channels=2", "--latency-msec=5"],
                      env=env, stdout=subprocess.PIPE)
        recorder = Recorder(rec.stdout)
        time.sleep(0.5)

        s.start_demo()
        s.wait_window()
        window_at = time.monotonic()
        latencies = []
        while s.since_start() < run_for:
            time.sleep(0.5)
            if s.since_start() > 5:
                latencies += sink_latencies(env)
        escape_at = time.monotonic()
        s.key("Escape")
        rc = s.wait_exit(15)
        exit_at = time.monotonic()
        assert rc == 0, "status %d; stderr: %s" % (rc, s.stderr())
        time.sleep(0.5)
        os.killpg(rec.pid, signal.SIGTERM)
        rec.wait(5)
        recorder.thread.join(5)

        data = bytes(recorder.data)
        first, last, gaps = sound_frames(data)
        assert first is not None, "nothing reached the sink"
        onset_at = recorder.time_of(first * FRAME_BYTES)
        end_at = recorder.time_of(last * FRAME_BYTES)
        tail = end_at - escape_at
        server = max(latencies) if latencies else float("nan")
        print("pulse: sound %.3f s after the window, %.3f s of sound after Escape (exit %.3f s), "
              "stream latency up to %.3f s, %d gaps; loop keeps up unpaced: %s" %
              (onset_at - window_at, tail, exit_at - escape_at, server, len(gaps), can_keep_up))

        # The sound starts at once: the device does not wait to fill a long buffer.
        assert onset_at - window_at < 5.0, "first sound %.2f s after the window" % (onset_at - window_at)
        # What sounded after Escape was queued when the last frame wrote: at most the
        # trail bound plus the frame that read the key and its pause (two blocks).
        assert tail < MAX_TRAIL_S + 2 * BLOCK_FRAMES / RATE, "%.3f s still queued at Escape" % tail
        assert latencies, "no latency reported for the demo's stream"
        assert server < MAX_TRAIL_S, "the server held %.3f s of the demo's sound" % server
        if not can_keep_up:
            print("pulse: the loop draws under the audio rate here, so the sink runs dry between "
                  "blocks; the pace itself is not checked")
            return
        # Paced at the audio rate: from 2 s on the sound never breaks off, while the
        # queue stays as short as checked above.
        late = [g for g in gaps if g[0] > 2 * RATE]
        assert not late, "the sound broke off %d times, first at %.2f s" % (len(late), late[0][0] / RATE)


if __name__ == "__main__":
    main([
        ("no usable device", test_no_device),
        ("context line", test_context_line),
        ("pace through a PulseAudio null sink", test_pulse_pace),
    ])
