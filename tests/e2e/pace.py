"""The pace of the live loop and the sync of what a sound server played, measured from
the outside of the unchanged program.

The demo runs with tests/preload/fault_inject.so, whose log gives the demo clock's
start instant, the demo time of every picture with the clock read it came from, and,
for every block written, when the write began, how long it blocked and what it
returned. Together with a recording of the sink (what was heard, and when) and
libopenmpt's render of the module (block n of a pass is the music of that pass's demo
time n x 1024 / 44100 s), that tells for each scene span:

- the loop's rate: frames per second as a share of the audio rate;
- the loop's own cost per frame: its time outside the blocking write;
- the lag: how far the music heard trails the picture, that is the demo time at which
  a piece of music is heard less the demo time it belongs to;
- the dropouts: silent runs of more than 5 ms inside the music.
"""
import os
import statistics
import subprocess

# BLOCK_RATE, blocks a second, is also the frames per second of the paced loop; SPANS
# are the scenes' spans of one pass and the gaps between them, (name, start s, end s).
from ruce_constants import AUDIO_RATE, BLOCK_FRAMES, BLOCK_RATE, BLOCK_S, PASS_S, SPANS

# A span counts as keeping the audio rate when its loop runs this much faster than
# the audio, unpaced and in the run itself: about 0.7 ms of a 23.2 ms frame to spare.
KEEP_UP_MARGIN = 1.03
# A dropout in such a span is the program's fault unless, in the time before it, the
# loop itself fell below the audio rate or one of its frames outlasted what the device
# holds once paced (three blocks at least, 70 ms): then the machine was busy with
# something else.
CAUSE_S = 1.5
SLOW_FRAME_S = 3 * BLOCK_S
# A silent run longer than this inside the music is a dropout.
DROPOUT_FRAMES = AUDIO_RATE // 200
# Lag is measured over pieces of the recording this long (46 ms): short enough to fit
# between the gaps of a loop that runs the device dry.
LAG_PIECE = 2 * BLOCK_FRAMES


def parse_log(path):
    """[(kind, {key: int})] in the order the demo did things. A last line without its
    newline is still being written by the running demo and is left for the next read."""
    events = []
    if not os.path.exists(path):
        return events
    with open(path) as f:
        for line in f:
            if not line.endswith("\n"):
                break
            kind, *fields = line.split()
            events.append((kind, {k: int(v) for k, v in (x.split("=") for x in fields)}))
    return events


# Pictures this soon after a pass's start may hold at t = 0 while its first block is
# on its way to the speaker; the pass's clock is read from the later ones.
HELD_S = 0.3


def pass_origins(pictures):
    """The monotonic instant of t = 0 in each pass that the pictures reach: for every
    picture, its clock read less its demo time, the median over the pass."""
    passes, last_t = [[]], None
    for at, t in pictures:
        if last_t is not None and t < last_t - PASS_S / 2:
            passes.append([])
        last_t = t
        if t >= HELD_S:
            passes[-1].append(at - t)
    return [median(p) for p in passes if p]


class Run:
    """What the log says of one run: the clock's start (monotonic seconds), the instant
    of t = 0 in each pass as its pictures show it (origins; origin is the first), and
    every frame of the loop, as (demo time of pass 1 at which its first write began, s
    its writes blocked, the lowest result), with the blocks themselves in
    block_writes."""

    def __init__(self, events):
        starts = [e["at_us"] for k, e in events if k == "clock-start"]
        assert starts, "the log holds no clock start"
        self.clock_start = starts[0] / 1e6
        pictures = [(e["clock_us"] / 1e6, e["t_us"] / 1e6) for k, e in events
                    if k == "picture" and e["clock_us"]]
        self.origins = pass_origins(pictures) or [self.clock_start]
        self.origin = self.origins[0]
        writes = [(e["at_us"] / 1e6, e["blocked_us"] / 1e6, e["result"], e.get("frame", i))
                  for i, (k, e) in enumerate(events) if k == "write" and "at_us" in e]
        # Writes before the clock started belong to the device's start-up.
        self.startup_writes = [(w[0] - self.origin, w[1], w[2]) for w in writes
                               if w[0] < self.clock_start]
        # Every block written by the frame loop, (demo time, s blocked, result, frame);
        # and the frames, each as (demo time of its first write, s all its writes
        # blocked, the lowest result among them): a frame after a slow one writes the
        # blocks that refill the device.
        self.block_writes = [(w[0] - self.origin, w[1], w[2], w[3]) for w in writes
                             if w[0] >= self.clock_start]
        self.block_sums = [e["sum"] for k, e in events if k == "write" and "at_us" in e
                           and e["at_us"] / 1e6 >= self.clock_start]
        self.writes = []
        for w in self.block_writes:
            if self.writes and w[3] == self.frame_of_last:
                t0, blocked, result = self.writes[-1]
                self.writes[-1] = (t0, blocked + w[1], min(result, w[2]))
            else:
                self.writes.append(w[:3])
            self.frame_of_last = w[3]
        self.stretched = [e["n"] for k, e in events if k == "sleep"]
        # When each frame's pause ended (demo time of pass 1), where the log says.
        self.pauses = [e["at_us"] / 1e6 - self.origin for k, e in events if k == "pause" and "at_us" in e]
        # Every picture as (the clock read it came from, its demo time), s.
        self.pictures = pictures
        # The injected stall: (demo time of pass 1 at which it began and ended).
        self.stalls = []
        for i, (k, e) in enumerate(events):
            if k == "stall":
                began = self.pauses_before(events, i)
                ended = next((ev["at_us"] / 1e6 - self.origin for kk, ev in events[i + 1:]
                              if kk == "write" and "at_us" in ev), None)
                self.stalls.append((began, ended))
        self.slow_pauses = slow_pauses(events, self.clock_start, self.origin)
        self.delays = [(e["result"], e["frames"]) for k, e in events if k == "delay"]
        # Every open of the sound device: (monotonic s it began, what it returned).
        self.opens = [(e["at_us"] / 1e6, e["result"]) for k, e in events if k == "open"]

    def pauses_before(self, events, i):
        """The demo time (of pass 1) of the last write before event i."""
        at = [e["at_us"] / 1e6 - self.origin for k, e in events[:i] if k == "write" and "at_us" in e]
        return at[-1] if at else None

    def pass_start_write(self, k):
        """The demo time (of pass 1) of the first write in pass k (0 for the first), or
        None where the run did not reach it."""
        at = [w[0] for w in self.writes if w[0] >= k * PASS_S]
        return at[0] if at else None

    def frames_in(self, start, end):
        return [w for w in self.writes if start <= w[0] < end]

    def rate(self, start, end):
        """Frames per second between two demo times, as a share of the audio rate;
        None where the run did not cover the span. Counted by the frames' pauses: a
        frame whose song is a queue ahead writes nothing."""
        if not self.writes or self.writes[-1][0] < end:
            return None
        if self.pauses:
            return len([t for t in self.pauses if start <= t < end]) / (end - start) / BLOCK_RATE
        return len(self.frames_in(start, end)) / (end - start) / BLOCK_RATE

    def slowest_own(self, start, end):
        """The longest time a frame that began between two demo times spent outside
        its write, s; 0 without frames."""
        own = [t1 - t0 - blocked for (t0, blocked, _), (t1, _, _) in zip(self.writes, self.writes[1:])
               if start <= t0 < end]
        return max(own, default=0.0)

    def own_rate(self, start, end, leave_out=None):
        """The rate the loop would reach if no write blocked: from the time each frame
        spent outside its write, as a share of the audio rate. Frames that begin
        inside leave_out, a (start, end) pair, are left out."""
        own = []
        for (t0, blocked, _), (t1, _, _) in zip(self.writes, self.writes[1:]):
            if leave_out and leave_out[0] <= t0 < leave_out[1]:
                continue
            if start <= t0 < end:
                own.append(t1 - t0 - blocked)
        if not own:
            return None
        return 1.0 / (sum(own) / len(own)) / BLOCK_RATE


def slow_pauses(events, clock_start, origin):
    """Every injected slow pause ("sleep") of a log, in order, as (demo time of pass 1
    at which the frame that it ends began its writes, the first write after it; None
    where the log holds none). The log says where the pauses are: the gaps between
    writes do not, since a frame after one that ran the device dry writes nothing while
    the stream started again plays its silence, and two or three slow pauses then come
    through as one long gap."""
    out, pending = [], []
    began, frame = None, None
    for i, (kind, e) in enumerate(events):
        if kind == "sleep":
            pending.append(began)
        elif kind == "write" and "at_us" in e and e["at_us"] / 1e6 >= clock_start:
            t = e["at_us"] / 1e6 - origin
            out += [(b, t) for b in pending]
            pending = []
            if e.get("frame", i) != frame:
                began, frame = t, e.get("frame", i)
    return out + [(b, None) for b in pending]


def slow_stretch(run, count):
    """The first `count` slow pauses as one stretch: (when the frame of the first began,
    the first write after the last), or None where the run did not get past them."""
    pauses = run.slow_pauses[:count]
    if len(pauses) < count or pauses[0][0] is None or pauses[-1][1] is None:
        return None
    return pauses[0][0], pauses[-1][1]


def reference_samples(args, tmp, seconds):
    """libopenmpt's render of the module from its start, as 16-bit stereo frames."""
    import numpy as np
    path = os.path.join(tmp, "pace-reference.raw")
    module = os.path.join(os.path.abspath(args.source), "assets", "ruce.xm")
    tool = os.path.join(os.path.abspath(args.build), "tests", "xm_render")
    blocks = int(seconds * BLOCK_RATE) + 2
    subprocess.run([tool, module, str(blocks), path], check=True, capture_output=True)
    return np.fromfile(path, dtype="<i2").reshape(-1, 2)


def mono(frames):
    import numpy as np
    return frames.astype(np.float64).sum(axis=1)


# A piece of the recording matches only where the reference holds within this factor
# of its energy: the null sinks record the song at full scale, so a true copy holds
# the piece's own energy, and the factor leaves room for a short gap inside a piece.
MAX_ENERGY_RATIO = 4.0


def best_match(segment, ref, lo, hi):
    """The offset in ref[lo:hi] where segment fits best, and how well (normalised
    correlation, 1 for an exact copy)."""
    import numpy as np
    n = len(segment)
    span = ref[lo:hi + n]
    if len(span) < n:
        return None, 0.0
    size = 1 << int(np.ceil(np.log2(len(span) + n)))
    corr = np.fft.irfft(np.fft.rfft(span, size) * np.conj(np.fft.rfft(segment, size)), size)
    corr = corr[:len(span) - n + 1]
    energy = np.concatenate(([0.0], np.cumsum(span * span)))
    local = energy[n:] - energy[:-n]
    seg_energy = float(np.dot(segment, segment))
    score = corr / np.sqrt(np.maximum(local * seg_energy, 1e-9))
    # Where the reference is all but silent the score is the transform's rounding
    # error over a tiny norm, and may exceed 1: a quiet spot of the song then beat the
    # true copy after a stall and held the fit behind it. A copy carries about the
    # segment's own energy.
    score[(local < seg_energy / MAX_ENERGY_RATIO) | (local > seg_energy * MAX_ENERGY_RATIO)] = 0.0
    best = int(np.argmax(score))
    return lo + best, float(score[best])


class Heard:
    """The recording laid against the reference: for pieces of it, which music they
    hold, and so the lag; the first sound; the dropouts."""

    def __init__(self, recorded, ref, clock, origin, span=None, near=None):
        """origin: the monotonic instant of the pass's t = 0; span: the recorded frames
        (first, end) that belong to the pass, by default all of them; near: for a
        recording that begins inside the song, about the demo time (s) its first sound
        holds, searched from a second before it on."""
        self.near = near
        import numpy as np
        self.clock, self.origin = clock, origin
        rec = np.frombuffer(recorded[:len(recorded) // 4 * 4], dtype="<i2").reshape(-1, 2)
        lo, hi = span or (0, len(rec))
        lo, hi = max(0, lo), min(len(rec), hi)
        loud = np.zeros(len(rec), dtype=bool)
        loud[lo:hi] = np.any(rec[lo:hi] != 0, axis=1)
        self.first = int(np.argmax(loud)) if loud.any() else None
        self.pieces = []  # (recorded frame, reference frame, demo time heard, lag s)
        self.dropouts = []  # (demo time heard, s)
        if self.first is None:
            return
        last = len(loud) - int(np.argmax(loud[::-1]))
        ref_loud = np.any(np.abs(ref) > 1, axis=1)
        self.align(mono(rec[:hi]), mono(ref), loud[:hi], np.argmax(ref_loud))
        self.find_dropouts(loud, last, ref_loud)

    def heard_at(self, frame):
        """The demo time at which a recorded frame was heard."""
        return self.clock(frame) - self.origin

    def align(self, rec, ref, loud, ref_first):
        # The music heard never runs ahead of the music written: a piece begins at most
        # as far into the song as the recording has gone since the last fit, plus a few
        # blocks that a failed write may have skipped.
        at_rec, at_ref = self.first, int(ref_first)
        if self.near is not None:
            at_rec, at_ref = self.first - 3 * AUDIO_RATE, max(0, int((self.near - 1.0) * AUDIO_RATE))
        for r in range(self.first, len(rec) - LAG_PIECE, LAG_PIECE):
            if loud[r:r + LAG_PIECE].sum() < LAG_PIECE * 0.9:
                continue
            lo = max(0, at_ref - BLOCK_FRAMES // 4)
            hi = min(len(ref) - LAG_PIECE, at_ref + (r - at_rec) + 4 * BLOCK_FRAMES)
            p, score = best_match(rec[r:r + LAG_PIECE], ref, lo, hi)
            if p is None or score < 0.9:
                continue
            at_rec, at_ref = r, p
            heard = self.heard_at(r)
            self.pieces.append((r, p, heard, heard - p / AUDIO_RATE))

    def music_at(self, frame):
        """The reference frame a recorded frame holds, from the last fit before it."""
        before = [pc for pc in self.pieces if pc[0] <= frame]
        if not before:
            return None
        r, p = before[-1][0], before[-1][1]
        return p + (frame - r)

    def find_dropouts(self, loud, last, ref_loud):
        import numpy as np
        quiet = ~loud[self.first:last]
        edges = np.diff(np.concatenate(([0], quiet.astype(np.int8), [0])))
        starts, ends = np.where(edges == 1)[0], np.where(edges == -1)[0]
        for a, b in zip(starts, ends):
            if b - a <= DROPOUT_FRAMES:
                continue
            frame = self.first + int(a)
            music = self.music_at(frame)
            # Silence that the song itself holds there is music, not a dropout.
            if music is not None and not ref_loud[music:music + DROPOUT_FRAMES].any():
                continue
            self.dropouts.append((self.heard_at(frame), (b - a) / AUDIO_RATE))

    def first_sound(self):
        return None if self.first is None else self.heard_at(self.first)

    def lags(self, start, end):
        return [pc[3] for pc in self.pieces if start <= pc[2] < end]

    def queue_delays(self, run, sums):
        """For each piece, how long its music waited between its write and its sound:
        the device's and the server's queue. sums: the log's checksum of each block of
        the song, which names the write that carried it."""
        written_at = {}
        for (t0, _, _, _), e in zip(run.block_writes, run.block_sums):
            written_at.setdefault(e, t0)
        delays = []
        for r, p, heard, _ in self.pieces:
            block = p // BLOCK_FRAMES
            if block < len(sums) and sums[block] in written_at:
                delays.append(heard - written_at[sums[block]] - (p % BLOCK_FRAMES) / AUDIO_RATE)
        return delays

    def dropouts_in(self, start, end):
        return [d for d in self.dropouts if start <= d[0] < end]


def block_sums(ref):
    """The checksum the fault library logs for each whole block of a render (FNV-1a
    over its bytes)."""
    import numpy as np
    n = len(ref) // BLOCK_FRAMES
    data = np.ascontiguousarray(ref[:n * BLOCK_FRAMES]).view(np.uint8).reshape(n, -1)
    h = np.full(n, 2166136261, dtype=np.uint64)
    for i in range(data.shape[1]):
        h = ((h ^ data[:, i]) * 16777619) & 0xFFFFFFFF
    return [int(v) for v in h]


def song_restart(recorded, ref, clock, after, within=0.6):
    """The recorded frame where the song is heard from its start again, searched among
    the frames heard from the monotonic instant `after` on for `within` seconds, or
    None. The music queued before the restart plays out first; what libopenmpt plays
    after the song's end is its start too, but that was heard before the restart's
    write."""
    import numpy as np
    rec = np.frombuffer(recorded[:len(recorded) // 4 * 4], dtype="<i2").reshape(-1, 2)
    at0, at1 = clock(0), clock(AUDIO_RATE)
    frame_at = lambda when: int(round((when - at0) / (at1 - at0) * AUDIO_RATE))
    lo, hi = max(0, frame_at(after)), min(len(rec) - LAG_PIECE, frame_at(after + within))
    if hi <= lo:
        return None
    p, score = best_match(mono(ref[:LAG_PIECE]), mono(rec), lo, hi)
    return p if p is not None and score >= 0.9 else None


def heard_in_passes(recorded, ref, clock, run, sums=None):
    """(heard, heard2, restart): the first pass's song as heard, up to where the second
    pass's first block starts it again (found by its checksum among `sums`, the
    render's, where given); the second pass's from there, counted from that
    pass's start as its pictures count it; and the recorded frame of the restart.
    heard2 and restart are None where the song was not heard again."""
    restart_write = run.pass_start_write(1)
    if sums and restart_write is not None:
        # A song that keeps up is started again on the block heard as the pass begins,
        # written up to the queue's length before it: the write of the song's first
        # block in the pass's last second.
        early = [t for (t, _, _, _), sum_ in zip(run.block_writes, run.block_sums)
                 if PASS_S - 1.0 <= t < restart_write + 0.1 and sum_ == sums[0]]
        restart_write = early[0] if early else restart_write
    restart = None
    if restart_write is not None:
        restart = song_restart(recorded, ref, clock, run.origin + restart_write)
    heard = Heard(recorded, ref, clock, run.origin, span=(0, restart or len(recorded)))
    heard2 = None
    if restart and len(run.origins) > 1:
        heard2 = Heard(recorded, ref, clock, run.origins[1], span=(restart, len(recorded)))
    return heard, heard2, restart


# A span that keeps the audio rate may lose a few blocks to the sound server (one
# hiccup of a busy machine's server is not the program's fault), but not a stream of
# them: at most this many dropouts, or this share of the span's blocks if larger.
FEW_DROPOUTS = 3
FEW_DROPOUTS_SHARE = 0.01


def allowed_dropouts(seconds):
    """How many dropouts a span of this many seconds that keeps up may have."""
    return max(FEW_DROPOUTS, int(FEW_DROPOUTS_SHARE * seconds * BLOCK_RATE))


def too_many_dropouts(counts):
    """counts: [(label, seconds, dropouts)]. The lines that report each span's
    dropouts against what it may have, and the labels of the spans that have more."""
    lines, over = [], []
    for label, seconds, dropouts in counts:
        allowed = allowed_dropouts(seconds)
        lines.append("%s: %d dropouts in %.1f s (%d blocks), at most %d allowed" % (
            label, dropouts, seconds, int(seconds * BLOCK_RATE), allowed))
        if dropouts > allowed:
            over.append(label)
    return lines, over


def with_total(counts):
    """The span counts of too_many_dropouts and one more for all of them together: a
    stream of breaks spread thin, a few in every span, still fails."""
    if len(counts) < 2:
        return counts
    return counts + [("all those spans", sum(c[1] for c in counts), sum(c[2] for c in counts))]


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if v else None


def keeps_up(unpaced, own):
    """Whether a span runs above the audio rate with the margin, unpaced and in the
    run itself."""
    return (unpaced is not None and own is not None
            and unpaced >= KEEP_UP_MARGIN and own >= KEEP_UP_MARGIN)


def fmt(value, form):
    return "-" if value is None else form % value


# A span's first and last half second are left out of its frame intervals: the
# frame that straddles a boundary draws two scenes.
INTERVAL_EDGE_S = 0.5


def frame_intervals(frames):
    """{scene span: median interval in ms} from [(instant s, demo time t)] in order:
    the interval from each frame to the next, both inside the span's core, within one
    pass."""
    out = {}
    for name, start, end in SPANS:
        if name == "gap":
            continue
        gaps = [b[0] - a[0] for a, b in zip(frames, frames[1:])
                if start + INTERVAL_EDGE_S <= a[1] and b[1] <= end - INTERVAL_EDGE_S and b[1] >= a[1]]
        if gaps:
            out[name] = 1000.0 * statistics.median(gaps)
    return out
