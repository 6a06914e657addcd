"""The two sound servers of Debian's desktops, each started by a test for itself with
one null sink, and a recorder of that sink's monitor.

    socket_env = start_pulse(s)           # PulseAudio; returns the environment for its clients
    socket_env = start_pipewire(s)        # PipeWire with WirePlumber and its PulseAudio front
    rec = MonitorRecorder(s, socket_env)  # the sink's monitor, with arrival times
    ...
    rec.stop()

Every daemon runs in a process group the session made, with HOME and XDG_RUNTIME_DIR
of the test's own, and is stopped by the session, or with the test's death by the
harness's keeper. The machine's own ALSA default is
never used or changed: the PipeWire ALSA plugin and pipewire-pulse's configuration
come unpacked into the build directory (tools/setup.sh), not installed.
"""
import os
import shutil
import signal
import subprocess
import threading
import time

import harness
from ruce_constants import AUDIO_RATE as RATE
SINK = "ruce_null"

PULSE_DEVICE = """pcm.!default {
    type pulse
    server "unix:%s"
}
ctl.!default {
    type pulse
    server "unix:%s"
}
"""

PIPEWIRE_DEVICE = """pcm_type.pipewire { lib "%(lib)s/libasound_module_pcm_pipewire.so" }
ctl_type.pipewire { lib "%(lib)s/libasound_module_ctl_pipewire.so" }
pcm.!default { type pipewire playback_node "-1" capture_node "-1" }
ctl.!default { type pipewire }
"""

PIPEWIRE_SINK = """    { factory = adapter args = { factory.name = support.null-audio-sink node.name = "%s"
        media.class = "Audio/Sink" audio.position = [ FL FR ] audio.rate = %d
        monitor.channel-volumes = true object.linger = true } }
""" % (SINK, RATE)


def pipewire_unpacked(build):
    """Where tools/setup.sh unpacked pipewire-alsa and pipewire-pulse."""
    return os.path.join(build, "sound-servers", "pipewire")


def wait_for(what, test, seconds, log, every=0.1):
    """Runs test every `every` s until it holds; returns the monotonic instant at which
    the test that held began."""
    deadline = time.monotonic() + seconds
    with harness.waiting("%s to start" % what):
        while time.monotonic() < deadline:
            began = time.monotonic()
            if test():
                return began
            time.sleep(every)
    raise RuntimeError("%s did not start: see %s" % (what, log))


def pactl_answers(env):
    return subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode == 0


def start_pulse(s):
    """A PulseAudio server with one null sink, on a socket in the temporary directory;
    the session's ALSA default points at it. Returns the environment for its clients."""
    return launch_pulse(s, 0.1)[0]


# A server started again under a playing demo is looked at this often, so that the
# instant it answers is known to a hundredth of a second.
READY_POLL_S = 0.01


def restart_pulse(s):
    """start_pulse for a server started again on the same socket: (the environment for
    its clients, the monotonic instant from which it answered them)."""
    return launch_pulse(s, READY_POLL_S)


def launch_pulse(s, every):
    socket = os.path.join(s.tmp, "pulse.socket")
    conf = os.path.join(s.tmp, "pulse.pa")
    with open(conf, "w") as f:
        f.write("load-module module-null-sink sink_name=%s rate=%d channels=2\n" % (SINK, RATE))
        f.write("load-module module-native-protocol-unix socket=%s auth-anonymous=1\n" % socket)
        f.write("set-default-sink %s\n" % SINK)
    env = dict(s.env, PULSE_SERVER="unix:" + socket)
    log_path = os.path.join(s.tmp, "pulse.log")
    log = open(log_path, "wb")
    s.spawn(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--disallow-exit", "-F", conf], env=env, stdout=log, stderr=log)
    ready = wait_for("pulseaudio", lambda: pactl_answers(env), 10, log_path, every)
    s.write_asoundrc(PULSE_DEVICE % (socket, socket))
    return env, ready


def sink_visible(env):
    out = subprocess.run(["pactl", "list", "short", "sinks"], env=env, capture_output=True,
                         text=True).stdout
    return SINK in out


def start_pipewire(s):
    """PipeWire at 44100 Hz with one null sink, WirePlumber, and pipewire-pulse for the
    recorder; the session's ALSA default is the PipeWire plugin. Returns the
    environment for the pulse clients (pactl, parec)."""
    unpacked = pipewire_unpacked(s.build)
    lib = os.path.join(unpacked, "usr", "lib", "x86_64-linux-gnu", "alsa-lib")
    pulse_conf = os.path.join(unpacked, "usr", "share", "pipewire", "pipewire-pulse.conf")
    if not os.path.exists(os.path.join(lib, "libasound_module_pcm_pipewire.so")):
        raise RuntimeError("the PipeWire ALSA plugin is not unpacked in %s: run tools/setup.sh test"
                           % unpacked)
    with open("/usr/share/pipewire/pipewire.conf") as f:
        conf = f.read()
    for old, new in (("#default.clock.rate          = 48000", "default.clock.rate = %d" % RATE),
                     ("#default.clock.allowed-rates = [ 48000 ]",
                      "default.clock.allowed-rates = [ %d ]" % RATE)):
        assert old in conf, "pipewire.conf changed: no %r" % old
        conf = conf.replace(old, new)
    objects = "context.objects = [\n"
    assert objects in conf, "pipewire.conf changed: no context.objects"
    conf = conf.replace(objects, objects + PIPEWIRE_SINK)
    conf_path = os.path.join(s.tmp, "pipewire.conf")
    with open(conf_path, "w") as f:
        f.write(conf)

    runtime = s.env["XDG_RUNTIME_DIR"]
    bus = "unix:path=" + os.path.join(runtime, "bus")
    env = dict(s.env, DBUS_SESSION_BUS_ADDRESS=bus)
    env.pop("PULSE_SERVER", None)
    for attempt in range(1, PIPEWIRE_STARTS + 1):
        first = len(s.procs)
        log_path = os.path.join(s.tmp, "pipewire-%d.log" % attempt)
        try:
            launch_pipewire(s, env, runtime, bus, conf_path, pulse_conf, log_path)
            break
        except RuntimeError as e:
            # The servers are the test's stage, not what it judges: one that did not
            # come up is started again from nothing, its log kept with the artifacts.
            shutil.copy(log_path, os.path.join(s.artifacts, os.path.basename(log_path)))
            harness.stop_groups(s.procs[first:])
            del s.procs[first:]
            for name in os.listdir(runtime):
                path = os.path.join(runtime, name)
                shutil.rmtree(path) if os.path.isdir(path) else os.unlink(path)
            if attempt == PIPEWIRE_STARTS:
                raise
            print("%s; starting the servers again" % e, flush=True)
    s.write_asoundrc(PIPEWIRE_DEVICE % {"lib": lib})
    # The demo's environment reaches the daemons through the session's own.
    s.env["DBUS_SESSION_BUS_ADDRESS"] = bus
    return env


# How often the PipeWire servers are started before a test gives up on them: once in
# a few dozen runs pipewire-pulse did not answer within its 15 s.
PIPEWIRE_STARTS = 2


def launch_pipewire(s, env, runtime, bus, conf_path, pulse_conf, log_path):
    """dbus-daemon, PipeWire, WirePlumber and pipewire-pulse, each waited for in turn;
    RuntimeError naming the one that did not come up."""
    log = open(log_path, "wb")
    s.spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus],
            env=env, stdout=log, stderr=log)
    wait_for("dbus-daemon", lambda: os.path.exists(os.path.join(runtime, "bus")), 10, log_path)
    s.spawn(["pipewire", "-c", conf_path], env=env, stdout=log, stderr=log)
    wait_for("pipewire", lambda: os.path.exists(os.path.join(runtime, "pipewire-0")), 10, log_path)
    s.spawn(["wireplumber"], env=env, stdout=log, stderr=log)
    s.spawn(["pipewire", "-c", pulse_conf], env=env, stdout=log, stderr=log)
    wait_for("pipewire-pulse", lambda: pactl_answers(env) and sink_visible(env), 15, log_path)


def sink_latencies(env):
    """The server's own figures for the demo's stream: buffered plus sink latency, s."""
    import re
    out = subprocess.run(["pactl", "list", "sink-inputs"], env=env, capture_output=True,
                         text=True).stdout
    buffered = [int(v) for v in re.findall(r"Buffer Latency: (\d+) usec", out)]
    sink = [int(v) for v in re.findall(r"Sink Latency: (\d+) usec", out)]
    return [(b + k) / 1e6 for b, k in zip(buffered, sink)]


# The recorder asks for this latency, and PulseAudio's null sink then renders chunks
# of it: 441 frames at 44100 Hz, exactly 10000 us. The sink keeps its time by adding
# each chunk's length in whole microseconds, so a length that is not whole (5 ms: 220
# frames, 4988.66 us) makes it run fast, 200 ppm here, 15 ms over a pass.
RECORDER_LATENCY_MS = 10


class MonitorRecorder:
    """Records the null sink's monitor as raw S16_LE stereo in a thread, noting when
    each chunk arrived. The monitor keeps the sink running on its own clock from before
    the demo starts."""

    def __init__(self, s, env):
        self.proc = s.spawn(["parec", "-d", SINK + ".monitor", "--raw", "--format=s16le",
                             "--rate=%d" % RATE, "--channels=2",
                             "--latency-msec=%d" % RECORDER_LATENCY_MS],
                            env=env, stdout=subprocess.PIPE)
        self.data = bytearray()
        self.marks = []  # (monotonic time, bytes so far)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                return
            self.data += chunk
            self.marks.append((time.monotonic(), len(self.data)))

    def wait_running(self, seconds=10):
        wait_for("parec", lambda: len(self.data) > RATE, seconds, "parec")

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.proc.wait(5)
        self.thread.join(5)
        return bytes(self.data)

    def clock(self):
        """A function from a recorded frame's index to the monotonic time at which the
        sink played it: the earliest arrivals, which carry the least delay, fitted by
        a line (the sink's clock runs a little fast or slow against the machine's)."""
        marks = self.marks
        if len(marks) < 2:
            t, n = marks[0]
            return lambda i: t + (i - n / 4) / RATE
        pieces = 8
        points = []
        for p in range(pieces):
            part = marks[p * len(marks) // pieces:(p + 1) * len(marks) // pieces] or marks[-1:]
            t, n = min(part, key=lambda m: m[0] - m[1] / 4 / RATE)
            points.append((n / 4, t))
        mean_x = sum(x for x, _ in points) / len(points)
        mean_y = sum(y for _, y in points) / len(points)
        var = sum((x - mean_x) ** 2 for x, _ in points)
        slope = sum((x - mean_x) * (y - mean_y) for x, y in points) / var if var else 1.0 / RATE
        # A frame arrives with the chunk that ends after it, so the chunk's arrival is
        # the time of its last frame; the line runs through the earliest of those.
        offset = min(y - slope * x for x, y in points)
        return lambda i: offset + slope * i
