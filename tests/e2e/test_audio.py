"""The sound device at start-up, and the sync and pace of the music through the two
sound servers of Debian's desktops, PulseAudio and PipeWire, each on a null sink of
the test's own whose monitor is recorded.

- No usable ALSA "default": two lines on standard error, status 1.
- A working device: "XM context created: 0x..." once on standard output.
- Through each server, on every machine:
  - every scene span of the first pass and of the second's first 20 s, the pillar
    field and the tunnel included, however slowly the loop draws them, is heard within
    20 ms of its picture (the median over the span, from the overlay's uniform), with
    at most a few dropouts over all of them; the title's music within 60 ms counting
    only the program's own share of the lag;
  - one pass of each is shown on a display whose driver syncs and holds every swap
    (tests/preload/display_model.c): the first at 144 Hz through PulseAudio, the
    second at 60 Hz through PipeWire; the program asks the driver once for an
    interval of 0;
  - a slow stretch in the ribbons (three 300 ms frame pauses, longer than the queue)
    costs at most a short gap: from 2 s after it the sound runs unbroken, the writes
    block again;
  - a 3 s stall of the loop in the second pass's ribbons: the song is heard in step
    again within 0.5 s, jumped to the picture's time, not late, and within 5 ms of
    where it was heard before the stall;
  - the server killed with SIGKILL in the second pass: one line for the loss, the
    picture goes on; PulseAudio, started again 2 s later, is heard again within the
    queue (and a slack) of its sink's first sound, which comes 2 s after the server
    answers, in step within 20 ms and within 5 ms of where it was heard before the
    stall, with one line for the return; PipeWire never comes
    back, and the demo still ends on Escape with 0;
  - what was queued when Escape was read is heard within the queue's bound, and the
    music waits in the queue no longer than that.
- First, the machine's own pace: each scene span played with a device that never
  blocks. In every span whose loop runs above the audio rate with a margin (there,
  and in the paced run itself), the sound breaks off at most a few times (a server's
  hiccup on a busy machine; a steady stream of breaks fails); the first sound comes
  within 100 ms of the clock's start. A gap is the machine's, reported and not
  counted, where the loop itself fell below the audio rate, or ran a frame longer
  than the device holds, just before it.
"""
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402
import pace  # noqa: E402
import sound_servers  # noqa: E402
from harness import Session, main, not_checked  # noqa: E402
from sanitizers import sanitized  # noqa: E402

from ruce_constants import AUDIO_RATE as RATE, BLOCK_FRAMES, QUEUE_BLOCKS, SCENE_SPANS  # noqa: E402

# What the device queues (279 ms), which rides over the slowest frames of a software
# renderer; the sound may trail the blocks written by that and the server's own share.
QUEUE_S = QUEUE_BLOCKS * BLOCK_FRAMES / RATE
MAX_TRAIL_S = QUEUE_S + 0.060
# Every scene span is heard within this of its picture (the median over the
# span), in the first pass and in the first 20 s of the second.
MAX_SCENE_LAG_S = 0.020
# The title's music is heard this soon after its picture (broadcast practice keeps
# sound within 60 ms of its picture), and the first sound this soon after the clock's
# start.
MAX_TITLE_LAG_S = 0.060
MAX_FIRST_SOUND_S = 0.100
PASS_S = pace.PASS_S
# The spans of the second pass that are judged like the first's, in that pass's demo
# time: its first 20 s.
PASS2_JUDGED_S = 20.0
PASS2_SPANS = [(n, a, min(b, PASS2_JUDGED_S)) for n, a, b in pace.SPANS if a < PASS2_JUDGED_S]
# The slow stretch injected into the ribbons: three frame pauses of 300 ms, which run
# the device dry.
STRETCH_AT_S = 33.0
STRETCH_PAUSES = 3
STRETCH_NS = 300000000
# After a slow stretch the sound runs unbroken again within this long.
SETTLE_S = 2.0
# A stall of the loop in the second pass's ribbons (a compositor hang, a stopped
# process): after it the song is heard in step again within half a second.
STALL_AT_S = 26.5
STALL_NS = 3000000000
STALL_SETTLE_S = 0.5
# From then on no piece of the song is heard further than this from its picture: the
# stretch missed is never played late.
MAX_PIECE_OFF_S = 0.1
# A stream started again (after the stretch, the stall, the server's return) is placed
# as the steady stream stood against its clock and its queue, and is judged as the
# steady one is; how far it lands from the scenes before it is printed.
MAX_RESTARTED_LAG_S = MAX_SCENE_LAG_S
# After the stall and after the server's return, the song is heard within this of where
# it was heard in the second pass before the stall (the medians of the two stretches).
MAX_RESTART_SHIFT_S = 0.005
# Then the sound server is killed in the second pass's ribbons, 2 s after the stall is
# over; PulseAudio is started again 2 s later, PipeWire never.
KILL_AT_S = 31.5
RESTART_AFTER_S = 2.0
# A PulseAudio just started plays nothing on its null sink for its first 2 s (1.99 s
# from when it answers, for any client, the recorder included: the sink's first wait is
# for a block of 2 s), so the sound cannot be back within 2 s of the server. The demo
# has its stream open and primed before then; once the sink plays, the stream's buffer
# of silence plays first (the queue) and the song follows in the next frames. The
# sound is judged back within that of the sink's first sound, and the slack for a
# frame or two and the server's own share.
RETURN_SLACK_S = 0.1
BACK_AFTER_SINK_S = QUEUE_S + RETURN_SLACK_S
# The recorder, started with the server, has this much of the sink's silence before
# the song comes back: else the return measured would be the recorder's.
RECORDED_BEFORE_S = 0.05
# Each run plays to here in the second pass (the star rush, quick frames), then Escape.
PASS2_TO = 40.0
PLAY_TO = PASS_S + PASS2_TO
# One pass of each run is shown on a display whose driver syncs and holds every swap,
# whatever the program asks: through PulseAudio the first pass at 144 Hz, through
# PipeWire the second at 60 Hz. The model switches a second before the second pass
# (it counts from the program's first swap, just before the clock's start), so that
# every judged span is on the display or off it throughout.
DISPLAYS = {
    "pulse": ("144 Hz, forced and held", {"RUCE_DISPLAY_HZ": "144", "RUCE_DISPLAY_SYNC": "forced",
                                          "RUCE_DISPLAY_QUEUE": "hold"}, 0),
    "pipewire": ("60 Hz, forced and held", {"RUCE_DISPLAY_HZ": "60", "RUCE_DISPLAY_SYNC": "forced",
                                            "RUCE_DISPLAY_QUEUE": "hold"}, 1),
}
DISPLAY_LEAD_S = 1.0
# The queue is measured from the recording only where this many pieces of it (about
# 2 s of music) could be placed in the song.
MIN_PLACED_PIECES = 40
# The silence left queued ahead of the first block when the clock starts.
STARTUP_SILENCE_S = 2 * BLOCK_FRAMES / RATE
LOST_LINE = re.compile(r"sound device lost: .+; retrying")
BACK_LINE = "sound device open again"

# A card that no machine has: the open fails.
NO_DEVICE = """pcm.!default {
    type hw
    card 31
    device 0
}
"""

PULSE_DEVICE = sound_servers.PULSE_DEVICE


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


def start_pulse(s):
    """A PulseAudio server of the session's own; returns its socket and the environment
    of its clients."""
    env = sound_servers.start_pulse(s)
    return env["PULSE_SERVER"][len("unix:"):], env


PROFILE = {}


def test_machine(args):
    """The loop's pace per scene span with a device that never blocks (e2e_full_pass's
    profile when made on this kind of machine, else measured); kept for the sound
    tests below and printed, with the machine, by the test command."""
    PROFILE.update(machine.saved_or_measure(args))
    print(machine.describe(PROFILE))
    for w in PROFILE["spans"]:
        print("  %-15s %s of the audio rate" % (label(w["name"], w["start"], w["end"]),
                                                pace.fmt(w["rate"] and 100 * w["rate"], "%.0f %%")))


def unpaced(start):
    """The machine's unpaced rate in the span that starts at this demo time."""
    for w in PROFILE.get("spans", []):
        if w["start"] == start:
            return w["rate"]
    return None


def label(name, start, end):
    return "%s %g-%g" % (name, start, end) if name == "gap" else name


def server_process(s, name):
    """The session's process of this program (the daemon a test stops by its PID)."""
    return next(p for p in s.procs if os.path.basename(p.args[0]) == name and p.poll() is None)


class Played:
    """What one run through a server left: the run, the song heard in each pass, the
    server's latencies, the tail after the last write, and for the kill: when the
    server died and answered again (monotonic s, None for never), when its sink first
    played anything, and what was heard after."""


def play_through(args, server):
    """Plays the demo through a server's null sink, recording the monitor: the first
    pass with the slow stretch, the second with the stall, then the server killed
    (PulseAudio started again, PipeWire not)."""
    out = Played()
    with Session(args, name="test_audio_" + server) as s:
        env = sound_servers.start_pulse(s) if server == "pulse" else sound_servers.start_pipewire(s)
        daemon = server_process(s, "pulseaudio" if server == "pulse" else "pipewire")
        recorder = sound_servers.MonitorRecorder(s, env)
        recorder.wait_running()
        latencies = []
        log = os.path.join(s.tmp, "pace.log")
        state = {"start": None, "killed": None, "back": None, "recorder": None}

        class Watch:
            escape_at = None

        def clock_start():
            if state["start"] is None and os.path.exists(log):
                with open(log) as f:
                    for line in f:
                        if line.startswith("clock-start"):
                            state["start"] = int(line.split("=")[1]) / 1e6
                            break
            return state["start"]

        def sample():
            start = clock_start()
            if Watch.escape_at is None and s.since_start() > 3 and state["killed"] is None:
                latencies.extend(sound_servers.sink_latencies(env))
            if start is None:
                return
            now = time.monotonic()
            if state["killed"] is None and now >= start + PASS_S + KILL_AT_S:
                os.killpg(daemon.pid, signal.SIGKILL)
                daemon.wait(5)
                state["killed"] = time.monotonic()
            elif (server == "pulse" and state["killed"] and state["back"] is None
                  and now >= state["killed"] + RESTART_AFTER_S):
                again, state["back"] = sound_servers.restart_pulse(s)
                state["recorder"] = sound_servers.MonitorRecorder(s, again)

        display_log = os.path.join(s.tmp, "display.log")
        out.run = run = machine.play_logged(s, PLAY_TO, env={
            "RUCE_FAULT_SLEEP_AT_MS": str(int(STRETCH_AT_S * 1000)),
            "RUCE_FAULT_SLEEP_COUNT": str(STRETCH_PAUSES),
            "RUCE_FAULT_SLEEP_NS": str(STRETCH_NS),
            **stall_for(server), **display_for(s, display_log, server)},
            poll=sample, on_escape=Watch)
        time.sleep(0.5)
        recorded = recorder.stop()
        with open(display_log) as f:
            out.display_log = f.read().splitlines()
        out.stderr = s.stderr()
        out.killed, out.back = state["killed"], state["back"]
        ref = pace.reference_samples(args, s.tmp, PASS_S + 2)
        out.sums = pace.block_sums(ref)
        clock = recorder.clock()
        # The song is paced by the sink, the pictures by the machine's clock: a sink
        # whose clock runs fast puts the song ahead by that share of the pass.
        print("%s: the sink's clock runs %+.0f ppm against the machine's" % (
            server, 1e6 * (1.0 - (clock(RATE * 60) - clock(0)) / 60)))
        out.heard, out.heard2, restart = pace.heard_in_passes(recorded, ref, clock, run, sums=out.sums)
        if out.heard2 is not None:
            restart_write = run.pass_start_write(1)
            print("%s: the second pass's first block was written %.3f s into that pass and heard "
                  "%.3f s into it, as its pictures count" % (
                      server, run.origin + restart_write - run.origins[1],
                      clock(restart) - run.origins[1]))
        out.latencies, out.tail, out.after_kill, out.sink_began = latencies, None, None, None
        if state["recorder"] is not None:
            again = state["recorder"].stop()
            again_clock = state["recorder"].clock()
            out.sink_began = again_clock(0)
            second = run.origins[1] if len(run.origins) > 1 else run.origin + PASS_S
            # The song is looked for where the pictures were when it was first heard.
            out.after_kill = pace.Heard(again, ref, again_clock, second,
                                        near=first_loud_at(again, again_clock, out.back) - second)
            out.tail = trail_after_last_write(again, again_clock, run)
        return out


def display_for(s, display_log, server):
    """The display model's settings for the pass that a server's run shows on it."""
    _, model_env, shown = DISPLAYS[server]
    switch_ms = str(int(1000 * (PASS_S - DISPLAY_LEAD_S)))
    return machine.on_display_model(s, display_log, {
        ("RUCE_DISPLAY_UNTIL_MS" if shown == 0 else "RUCE_DISPLAY_FROM_MS"): switch_ms, **model_env})


def check_display(server, played):
    """The program asked the driver once for an interval of 0, and the pass shown on the
    display waited for its vertical blanks (the first up to the switch a second before
    its end, the second over its first 20 s, which are judged), the other not at all."""
    model, _, shown = DISPLAYS[server]
    asked = [line for line in played.display_log if line.startswith("interval")]
    assert asked == ["interval kind=1 value=0"], "%s: the program asked the driver %r" % (server, asked)
    run = played.run
    swaps = [(int(w["at_us"]) / 1e6 - run.origin, int(w["waited_us"]) / 1000) for w in (
        dict(x.split("=") for x in line.split()[1:]) for line in played.display_log if line.startswith("swap"))]
    # Pass 1 up to the switch, a frame's margin left; pass 2 over its judged spans.
    spans = [(0.0, PASS_S - DISPLAY_LEAD_S - 0.1),
             (run.origins[1] - run.origin, run.origins[1] - run.origin + PASS2_JUDGED_S)]
    on = [w for t, w in swaps if spans[shown][0] <= t < spans[shown][1]]
    off = [w for t, w in swaps if spans[1 - shown][0] <= t < spans[1 - shown][1]]
    held = sum(1 for w in on if w > 0)
    print("%s: pass %d on a display of %s: %d of its %d swaps waited, %s ms (median); %d of "
          "the other pass's %d" % (server, shown + 1, model, held, len(on), pace.fmt(pace.median(on), "%.1f"),
                                   sum(1 for w in off if w > 0), len(off)))
    # A swap that ends just on a vertical blank waits nothing: most, not all, wait.
    assert on and held >= 0.8 * len(on), "%s: the display model did not hold pass %d" % (server, shown + 1)
    assert not any(w > 0 for w in off), "%s: the display model held the pass it should not" % server


def stall_for(server):
    """The stall's fault settings, the same through both servers."""
    return {"RUCE_FAULT_STALL_AT_MS": str(int((PASS_S + STALL_AT_S) * 1000)),
            "RUCE_FAULT_STALL_NS": str(STALL_NS)}


def loud_frames(recorded):
    """The indexes of the recorded frames that are not silence."""
    import numpy as np
    rec = np.frombuffer(recorded[:len(recorded) // 4 * 4], dtype="<i2").reshape(-1, 2)
    return np.where(np.any(rec != 0, axis=1))[0]


def first_loud_at(recorded, clock, otherwise):
    """When the recording's first sound was played (monotonic s), or `otherwise`."""
    loud = loud_frames(recorded)
    return clock(int(loud[0])) if len(loud) else otherwise


def trail_after_last_write(recorded, clock, run):
    """How long the sink played on after the last frame's writes (that frame read the
    key): what was queued then."""
    loud = loud_frames(recorded)
    if not len(loud):
        return None
    last = run.writes[-1]
    return clock(int(loud[-1])) - (run.origin + last[0] + last[1])


def first_sound_after_start(run, heard):
    """The first sound, s after the clock's start instant (the program's first read of
    the clock), or None."""
    return None if heard.first is None else heard.clock(heard.first) - run.clock_start


class Span:
    """A scene span of one pass: its name, its start and end in that pass's demo
    time, the offset of that pass's t = 0 from the first pass's (0 for the first), and
    what was heard in that pass."""

    def __init__(self, name, start, end, shift, heard, second):
        self.name, self.start, self.end, self.shift, self.heard = name, start, end, shift, heard
        self.second = second

    def label(self):
        return label(self.name, self.start, self.end) + (", pass 2" if self.second else "")


def spans(run, heard, heard2):
    out = [Span(n, a, b, 0.0, heard, False) for n, a, b in pace.SPANS if b <= PASS_S]
    if heard2 is not None:
        shift = run.origins[1] - run.origin
        out += [Span(n, a, b, shift, heard2, True) for n, a, b in PASS2_SPANS]
    return out


def report(server, run, heard, heard2):
    """One line per scene span; returns the spans that keep the audio rate, the
    injected stretch left out of their own pace."""
    stretch = stretch_span(run)
    print("%s: first sound %s s after the clock's start; %d writes before it" % (
        server, pace.fmt(first_sound_after_start(run, heard), "%.3f"), len(run.startup_writes)))
    # A frame that writes nothing while a restarted stream plays its silence joins two
    # slow pauses into one gap between writes.
    apart = [b[0] - a[0] for a, b in zip(run.writes, run.writes[1:])
             if stretch and stretch[0] <= a[0] < stretch[1]]
    print("%s: the slow stretch from %s s to %s s, its frames' writes %s ms apart" % (
        server, pace.fmt(stretch and stretch[0], "%.2f"), pace.fmt(stretch and stretch[1], "%.2f"),
        ", ".join("%.0f" % (1000 * g) for g in apart) or "-"))
    reported = [f for r, f in run.delays if r >= 0]
    print("%s: the device reported its delay %d times (%d errors), %s frames at the song's "
          "first block, %s at most" % (
              server, len(run.delays), len(run.delays) - len(reported),
              reported[0] if reported else "-", max(reported) if reported else "-"))
    if heard2 is None:
        not_checked("%s: the second pass's music was not found in the recording" % server)
    print("  %-21s %8s %8s %8s %9s %9s" % ("span", "unpaced", "paced", "own", "dropouts", "lag"))
    kept = []
    for w in spans(run, heard, heard2):
        a, b = w.shift + w.start, w.shift + w.end
        free, own = unpaced(w.start), run.own_rate(a, b, stretch)
        lags = w.heard.lags(w.start, w.end)
        paced = run.rate(a, b)
        line = "  %-21s %8s %8s %8s %9d %9s" % (
            w.label(), pace.fmt(free and 100 * free, "%.0f %%"),
            pace.fmt(paced and 100 * paced, "%.0f %%"),
            pace.fmt(own and 100 * own, "%.0f %%"), len(w.heard.dropouts_in(w.start, w.end)),
            pace.fmt(pace.median(lags), "%.3f s") + (" -> %.3f" % lags[-1] if lags else ""))
        if pace.keeps_up(free, own):
            kept.append(w)
            line += "  checked"
        print(line, flush=True)
    return kept


def test_pace(args, server):
    if not PROFILE:
        test_machine(args)
    played = play_through(args, server)
    run, heard, heard2 = played.run, played.heard, played.heard2
    kept = report(server, run, heard, heard2)
    assert heard.first is not None, "nothing reached the sink"
    check_display(server, played)
    check_every_scene(server, run, heard, heard2)
    check_stall(server, run, heard2)
    check_lost_server(server, played)

    # What sounded after the last frame's writes (the frame that read Escape) was
    # queued then, at most the trail bound and that block itself: heard where the
    # server came back.
    latencies, tail = played.latencies, played.tail
    server_held = max(latencies) if latencies else None
    print("%s: %s s heard after the last write" % (server, pace.fmt(tail, "%.3f")))
    if server == "pulse":
        assert tail is not None and tail < MAX_TRAIL_S + BLOCK_FRAMES / RATE, \
            "%s s still queued at Escape" % pace.fmt(tail, "%.3f")
    delays = heard.queue_delays(run, played.sums)
    print("%s: music heard %s s after it was written (median)" % (
        server, pace.fmt(pace.median(delays), "%.3f")))
    if len(delays) >= MIN_PLACED_PIECES:
        assert pace.median(delays) < MAX_TRAIL_S, "the music waited %.3f s in the queue" % pace.median(delays)
    else:
        not_checked("%s: only %d pieces of %.0f ms played unbroken and could be placed in "
                    "the song, too few to tell the queue from a chance likeness of the music" % (
                        server, len(delays), 1000 * pace.LAG_PIECE / RATE))
    if server == "pulse":
        # PipeWire's PulseAudio front reports no latency for an ALSA client's stream.
        print("pulse: the server held up to %s s of the demo's sound" % pace.fmt(server_held, "%.3f"))
        assert latencies, "no latency reported for the demo's stream"
        assert server_held < MAX_TRAIL_S, "the server held %.3f s of the demo's sound" % server_held
    # The device starts on silence before the clock, with two blocks of it left
    # queued: the first block is heard at once unless the first frame itself came
    # later than that silence lasted.
    first_write = run.writes[0][0] + run.origin - run.clock_start
    first = first_sound_after_start(run, heard)
    if first_write <= STARTUP_SILENCE_S:
        assert first <= MAX_FIRST_SOUND_S, "the first sound came %.3f s after the clock's start" % first
    else:
        not_checked("%s: the first frame wrote its block %.3f s after the clock's start, "
                    "after the silence queued ahead of it had played" % (server, first_write))

    for w in spans(run, heard, heard2):
        if w.name == "title" and w.label() not in [k.label() for k in kept]:
            not_checked("%s: the %s loop does not keep the audio rate with a %.0f %% margin "
                        "here; its music trails its picture by %s s, with %d dropouts" % (
                            server, w.label(), 100 * (pace.KEEP_UP_MARGIN - 1),
                            pace.fmt(pace.median(w.heard.lags(w.start, w.end)), "%.3f"),
                            len(w.heard.dropouts_in(w.start, w.end))))
    if not kept:
        not_checked("%s: no scene span keeps the audio rate with a %.0f %% margin on "
                    "this machine, so the dropouts and the lag are reported, not checked" % (
                        server, 100 * (pace.KEEP_UP_MARGIN - 1)))
        return
    print("%s: checked for dropouts: %s" % (server, ", ".join(k.label() for k in kept)))
    stretch_end = stretch_ended(run)
    lost, excused, judged = [], [], []
    for w in kept:
        settle = w.start
        if w.start > 0 and not any(k.second == w.second and (k.end == w.start or (
                k.end < w.start and w.start - k.end <= 1.0)) for k in kept):
            # The span before was slow: its underruns may cost one gap here.
            settle = w.start + SETTLE_S
        closing = run.own_rate(SCENE_SPANS["dot_title"][0], PASS_S)
        if w.second and w.start == 0 and not (closing and closing >= pace.KEEP_UP_MARGIN):
            # So was the closing title before the second pass, when it lags the audio.
            settle = w.start + SETTLE_S
        if not w.second and stretch_end is not None and w.start <= stretch_end < w.end:
            settle = max(settle, stretch_end + SETTLE_S)
        judged.append((w, max(0.0, w.end - settle)))
        for h, gap in w.heard.dropouts_in(settle, w.end):
            at = w.shift + h
            own = run.own_rate(at - pace.CAUSE_S, at)
            slowest = run.slowest_own(at - pace.CAUSE_S, at)
            machine = (own is not None and own < 1.0) or slowest > pace.SLOW_FRAME_S
            (excused if machine else lost).append((w, h, gap, own, slowest))
    for w, h, gap, own, slowest in excused:
        print("%s: %s: a %.0f ms gap at %.2f s, after the loop itself ran at %.0f %% of the audio "
              "rate, its slowest frame %.0f ms: the machine, not counted" % (
                  server, w.label(), 1000 * gap, h, 100 * (own or 0), 1000 * slowest))
    for title in [k for k in kept if k.name == "title"]:
        # Every gap delays the music for the rest of the pass. A gap that the machine
        # caused (above) is its own share of the lag, not the program's.
        gaps = [g for g in excused if g[0] is title]
        own_lags = [lag - sum(g[2] for g in gaps if g[1] < heard_at)
                    for _, _, heard_at, lag in title.heard.pieces if heard_at < title.end]
        lag = pace.median(own_lags)
        print("%s: the %s music trails its picture by %s s, %s s of it the program's own" % (
            server, title.label(), pace.fmt(pace.median(title.heard.lags(title.start, title.end)), "%.3f"),
            pace.fmt(lag, "%.3f")))
        assert lag is not None and lag <= MAX_TITLE_LAG_S, \
            "the %s music trails its picture by %.3f s" % (title.label(), lag)
    judge_dropouts(server, judged, lost)
    if stretch_end is not None and any(not k.second and k.start <= stretch_end < k.end for k in kept):
        span = (stretch_end + SETTLE_S, stretch_end + SETTLE_S + 2.0)
        after = run.frames_in(*span)
        failed = [w for w in after if w[2] < 0]
        paced = run.rate(*span)
        print("%s: from %.1f s after the stretch the loop runs at %s of the audio rate, its "
              "writes blocking %s ms (median)" % (
                  server, SETTLE_S, pace.fmt(paced and 100 * paced, "%.0f %%"),
                  pace.fmt(pace.median([1000 * w[1] for w in after]), "%.1f")))
        assert after and not failed, "%d writes failed after the stretch" % len(failed)
        # The loop could run faster than the audio, so it runs at the audio rate only
        # when its writes wait for the device: a stream restarted with too little
        # queued would take every write at once and run dry again.
        assert paced is not None and abs(paced - 1.0) <= pace.KEEP_UP_MARGIN - 1.0, \
            "the loop runs at %.0f %% of the audio rate after the stretch: its writes do not " \
            "wait for the device" % (100 * paced)


def check_every_scene(server, run, heard, heard2):
    """Every scene span of the first pass and of the second's first 20 s is heard
    within MAX_SCENE_LAG_S of its picture (the median over the span, either way),
    however fast the loop draws it; the dropouts over all of that are few, the slow
    stretch's own left out."""
    assert heard2 is not None, "%s: the second pass's music was not found in the recording" % server
    late, judged_s, gaps = [], 0.0, 0
    stretch = stretch_span(run)
    for w in spans(run, heard, heard2):
        lag = pace.median(w.heard.lags(w.start, w.end))
        if w.name == "gap":
            continue
        # After the stretch has run the device dry, the first pass is judged as the
        # song after a stall is.
        bound = MAX_RESTARTED_LAG_S if not w.second and stretch and w.end > stretch[0] else MAX_SCENE_LAG_S
        if lag is None or abs(lag) > bound:
            late.append("%s %s" % (w.label(), pace.fmt(lag, "%+.3f s")))
        judged_s += w.end - w.start
        for at, _ in w.heard.dropouts_in(w.start, w.end):
            if not w.second and stretch and stretch[0] - 0.5 <= at < stretch[1] + SETTLE_S:
                continue
            gaps += 1
    allowed = pace.allowed_dropouts(judged_s)
    print("%s: every scene within %.0f ms of its picture (%.0f ms after the stretch): %s; %d "
          "dropouts in %.0f s of scenes, at most %d allowed" % (
              server, 1000 * MAX_SCENE_LAG_S, 1000 * MAX_RESTARTED_LAG_S, "yes" if not late else
                                  "no: " + ", ".join(late), gaps, judged_s, allowed))
    assert not late, "%s: heard out of step with the picture in: %s" % (server, ", ".join(late))
    assert gaps <= allowed, "%s: %d dropouts in the scenes" % (server, gaps)


def check_stall(server, run, heard2):
    """After the 3 s stall of the second pass the song is heard in step again within
    half a second: it jumped to the picture's time, it does not go on late."""
    stalls = run.stalls
    assert stalls, "%s: the stall was not injected" % server
    shift = run.origins[1] - run.origin
    ended = stalls[0][1] - shift
    pieces = [(h, lag) for _, _, h, lag in heard2.pieces if ended <= h < KILL_AT_S]
    settled = [lag for h, lag in pieces if h >= ended + STALL_SETTLE_S]
    before = [lag for _, _, h, lag in heard2.pieces if h < STALL_AT_S]
    first = pieces[0] if pieces else None
    print("%s: after the stall ending at %.2f s (pass 2) the song is heard from %s s, %s s "
          "from its picture; from %.1f s later %s s (median), %s s at most" % (
              server, ended, pace.fmt(first and first[0], "%.2f"), pace.fmt(first and first[1], "%+.3f"),
              STALL_SETTLE_S, pace.fmt(pace.median(settled), "%+.3f"),
              pace.fmt(max((abs(x) for x in settled), default=None), "%.3f")))
    if settled and before:
        print("%s: after the stall the song is heard %+.3f s from where it was heard before it "
              "in the pass (%+.3f s)" % (server, pace.median(settled) - pace.median(before),
                                         pace.median(before)))
    assert settled, "%s: nothing of the song was placed after the stall" % server
    assert abs(pace.median(settled)) <= MAX_RESTARTED_LAG_S, "%s: after the stall the song is %.3f s off" % (
        server, pace.median(settled))
    assert before and abs(pace.median(settled) - pace.median(before)) <= MAX_RESTART_SHIFT_S, \
        "%s: after the stall the song is heard %+.3f s from where it was heard before it" % (
            server, pace.median(settled) - pace.median(before or [0.0]))
    assert max(abs(x) for x in settled) <= MAX_PIECE_OFF_S, \
        "%s: after the stall a piece is heard %.3f s off: the missed stretch played late" % (
            server, max(settled, key=abs))


def check_lost_server(server, played):
    """The server killed: one line for the loss; PulseAudio, started again, is heard
    again within BACK_AFTER_SINK_S of its sink's first sound, in step, with one line for
    the return; PipeWire, never back, leaves the picture running."""
    lines = played.stderr.splitlines()
    lost = [l for l in lines if LOST_LINE.fullmatch(l)]
    back = [l for l in lines if l == BACK_LINE]
    ours = [l for l in lines if "underrun" not in l and l]
    print("%s: standard error after the kill: %r" % (server, ours))
    assert played.killed is not None, "%s: the server was not killed" % server
    assert len(lost) == 1, "%s: %d lines for the lost device: %r" % (server, len(lost), lines)
    assert len(ours) == len(lost) + len(back), "%s: more lines than the loss and the return: %r" % (
        server, lines)
    run = played.run
    shift = run.origins[1] - run.origin
    kill_t = played.killed - run.origins[1]
    frames_after = [w for w in run.writes if w[0] - shift > kill_t + 0.5]
    # The pictures of the second pass from half a second after the kill: their demo
    # time, since their clock read is the one before a frame's write, and none writes.
    second = run.pictures[max(i for i, (_, t) in enumerate(run.pictures)
                              if i and t < run.pictures[i - 1][1] - PASS_S / 2):]
    pictures = [t for _, t in second if t > kill_t + 0.5]
    print("%s: %d pictures drawn from 0.5 s after the kill to Escape" % (server, len(pictures)))
    assert len(pictures) >= 20 * (PASS2_TO - KILL_AT_S - 1.0), \
        "%s: the picture stalled without its server: %d pictures" % (server, len(pictures))
    if played.back is None:
        assert not back, "%s: a device came back with no server: %r" % (server, back)
        return
    assert len(back) == 1, "%s: %d lines for the return: %r" % (server, len(back), lines)
    after = played.after_kill
    assert after is not None and after.first is not None, "%s: no sound after the server came back" % server
    came = after.clock(after.first) - played.back
    sink = played.sink_began - played.back
    settled = [lag for _, _, h, lag in after.pieces if h >= after.pieces[0][2] + STALL_SETTLE_S] \
        if after.pieces else []
    opens = [(at - played.back, result) for at, result in run.opens if at > played.killed]
    print("%s: the server answered again %.2f s after the kill; the demo tried to open the "
          "device at %s s of that; the sink first played %.2f s after it answered, the song "
          "%.2f s after it answered: %.2f s after the sink" % (
              server, played.back - played.killed,
              ", ".join("%+.2f (%s)" % (t, "opened" if r >= 0 else "refused") for t, r in opens),
              sink, came, came - sink))
    print("%s: back in step: %s s from its picture (median of %d pieces), %s s from %.1f s "
          "later, %s s at most; %d frames after the kill" % (
              server, pace.fmt(pace.median([x[3] for x in after.pieces]), "%+.3f"),
              len(after.pieces), pace.fmt(pace.median(settled), "%+.3f"), STALL_SETTLE_S,
              pace.fmt(max((abs(x) for x in settled), default=None), "%.3f"), len(frames_after)))
    assert after.first >= RECORDED_BEFORE_S * RATE, \
        "%s: the recorder started only %.3f s before the song was heard: the return measured " \
        "is the recorder's" % (server, after.first / RATE)
    assert came - sink <= BACK_AFTER_SINK_S, \
        "%s: the sound came back %.2f s after the server answered, %.2f s after its sink first " \
        "played: more than %.2f s" % (server, came, came - sink, BACK_AFTER_SINK_S)
    before = [lag for _, _, h, lag in played.heard2.pieces if h < STALL_AT_S] if played.heard2 else []
    if settled and before:
        print("%s: back, the song is heard %+.3f s from where it was heard before the stall" % (
            server, pace.median(settled) - pace.median(before)))
    assert settled, "%s: nothing of the song was placed after the server came back" % server
    assert abs(pace.median(settled)) <= MAX_RESTARTED_LAG_S, \
        "%s: after the server came back the song is %.3f s off" % (server, pace.median(settled))
    assert before and abs(pace.median(settled) - pace.median(before)) <= MAX_RESTART_SHIFT_S, \
        "%s: back, the song is heard %+.3f s from where it was heard before the stall" % (
            server, pace.median(settled) - pace.median(before or [0.0]))
    assert max(abs(x) for x in settled) <= MAX_PIECE_OFF_S, \
        "%s: after the server came back a piece is heard %.3f s off" % (server, max(settled, key=abs))


def judge_dropouts(server, judged, lost):
    """judged: [(span, seconds judged)]; lost: [(span, heard at, gap s, ...)], the
    dropouts the machine does not account for. Prints each span's count against the
    few it may have and fails where one has more."""
    counts = [(w.label(), seconds, sum(1 for d in lost if d[0] is w)) for w, seconds in judged]
    lines, over = pace.too_many_dropouts(pace.with_total(counts))
    for line in lines:
        print("%s: %s" % (server, line))
    for w, h, gap, *_ in lost:
        print("%s: %s: a %.0f ms gap at %.2f s while the loop kept up" % (server, w.label(), 1000 * gap, h))
    assert not over, "the sound broke off more than a few times while the loop kept up, in: %s" % (
        ", ".join(over))


def stretch_span(run):
    """The demo times at which the injected slow frames began and were over (the write
    that followed the last of them), or None if the run did not reach them."""
    return pace.slow_stretch(run, STRETCH_PAUSES)


def stretch_ended(run):
    span = stretch_span(run)
    return span and span[1]


if __name__ == "__main__":
    if sanitized(os.path.abspath(sys.argv[sys.argv.index("--build") + 1])):
        print("SKIP: the pace runs preload a library into the plain build, not the sanitizer build")
        sys.exit(0)
    main([
        ("no usable device", test_no_device),
        ("context line", test_context_line),
        ("the machine's own pace", test_machine),
        ("sync and pace through a PulseAudio null sink", lambda a: test_pace(a, "pulse")),
        ("sync and pace through a PipeWire null sink", lambda a: test_pace(a, "pipewire")),
    ])
