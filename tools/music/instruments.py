"""The soundtrack's instruments: every sample synthesised here.

The arithmetic is plain IEEE double (sums, products, quotients and square
roots, which every machine rounds alike) on one sine table rounded to
integers, and a fixed-seed xorshift for noise, so the samples come out
byte-identical on every machine and Python version. INSTRUMENTS is the
module's instrument list in order; KIT, WASH, ... are the numbers the
score's cells name them by.

The pitched loops hold many cycles each: detuned oscillators that fit the
loop a whole number of times each (so the loop closes without a step),
started at scattered phases, and a pulse width or a tone that moves over
the loop. Every partial is written below the sample's own Nyquist, so the
player's resampling adds no edge of its own.
"""

import math

NOTE_NAMES = {"C": 0, "C#": 1, "D": 2, "D#": 3, "E": 4, "F": 5,
              "F#": 6, "G": 7, "G#": 8, "A": 9, "A#": 10, "B": 11}


def note(name):
    """'A4' -> XM note number (C-4 = 49 is middle C)."""
    return 12 * int(name[-1]) + NOTE_NAMES[name[:-1]] + 1


class Noise:
    """xorshift32 with a fixed seed: the same hiss on every run."""

    def __init__(self, seed):
        self.state = seed

    def next32(self):
        x = self.state
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        self.state = x
        return x

    def next8(self):
        return (self.next32() >> 24) - 128

    def uniform(self):
        """-1 .. 1."""
        return self.next32() / 2147483648.0 - 1.0


# One cycle of sine in TABLE steps, rounded to 30 bits: the only
# transcendental function the samples use.
TABLE = 4096
_SINE = [round(math.sin(2 * math.pi * i / TABLE) * (1 << 30)) / (1 << 30)
         for i in range(TABLE)]


def sine(phase):
    """sin(2 pi phase), phase in cycles, linearly interpolated in the
    table (exact on the table's steps)."""
    p = (phase % 1.0) * TABLE
    i = int(p)
    f = p - i
    a = _SINE[i % TABLE]
    b = _SINE[(i + 1) % TABLE]
    return a + (b - a) * f


def soft_clip(x):
    """A smooth saturation, x / sqrt(1 + x^2): the drive that adds
    harmonics without a hard corner."""
    return x / math.sqrt(1.0 + x * x)


def quantise(wave, peak=124):
    """Floats scaled so the largest swing is `peak`, as signed 8-bit."""
    top = max(abs(v) for v in wave) or 1.0
    return [max(-127, min(127, int(round(v * peak / top)))) for v in wave]


def remove_mean(wave):
    mean = sum(wave) / len(wave)
    return [v - mean for v in wave]


def clamp8(v):
    return max(-127, min(127, v))


def zero_mean(data):
    """Removes the sample's DC with a correction shaped like a hump over
    its length, so no step is added at either end: a one-shot that
    averages to zero leaves no thump under the mix."""
    n = len(data)
    for _ in range(8):                      # clamping may leave a remainder
        offset = sum(data)
        if offset == 0:
            break
        # samples at the rails are left alone: the clamp would undo it there
        weights = [(i + 1) * (n - i) if abs(v) < 120 else 0
                   for i, v in enumerate(data)]
        total = sum(weights)
        out = []
        spent = 0
        for i, v in enumerate(data):
            c = (offset * weights[i]) // total
            spent += c
            out.append(v - c)
        peak = max(range(n), key=lambda i: weights[i])
        out[peak] -= offset - spent
        data = [clamp8(v) for v in out]
    return data


def fade(wave, head=0, tail=0):
    """Linear fades over the first `head` and last `tail` samples: a
    one-shot starts and ends at zero, so it never clicks."""
    n = len(wave)
    out = list(wave)
    for i in range(head):
        out[i] *= i / head
    for i in range(tail):
        out[n - 1 - i] *= i / tail
    return out


def decay(tau_samples):
    """The per-sample factor of an exponential decay with that time
    constant (1 - 1/tau, near enough for tau over a few samples)."""
    return 1.0 - 1.0 / tau_samples


# ---------------------------------------------------------------------------
# Drums: one-shots, each at the rate its key plays it

def synth_kick(length=1500, rate=8363):
    # A sine swept from a knock at 450 Hz through the body at 150 Hz down to
    # 46 Hz, driven into a soft clip while it is loud (the punch and the
    # harmonics that small speakers play), with a click and a few
    # milliseconds of beater noise on top: the attack above 1 kHz. The body dies in about
    # 0.2 s, so the boom never sits on the bass an octave above it.
    noise = Noise(0x51A5)
    out = []
    phase = 0.0
    fast, slow, amp = 1.0, 1.0, 1.0
    prev = 0.0
    for i in range(length):
        freq = 46.0 + 105.0 * slow + 300.0 * fast
        phase += freq / rate
        # the beater's click: a 2.4 kHz blip that decays in 4 ms
        click = 1.6 * sine(2400.0 * i / rate) * fast
        v = soft_clip(2.6 * amp * sine(phase) + click)
        if i < 60:
            n = noise.uniform()
            v += (n - prev) * 0.55 * (60 - i) / 60
            prev = n
        out.append(v)
        fast *= decay(30)
        slow *= decay(330)
        if i > 100:
            amp *= decay(430)
    return zero_mean(quantise(fade(out, 0, length // 3), 120))


def synth_snare(length=3000, rate=16726):
    # Two body tones (a drum head at 185 Hz falling a little, its overtone
    # at 330 Hz) under band-passed noise that rings on for a tenth of a
    # second and then a softer tail: the wires. The first millisecond is
    # all noise, the stick's crack.
    noise = Noise(0x1234567)
    out = []
    ph1 = ph2 = 0.0
    bend, tone, hiss, tail = 1.0, 1.0, 1.0, 1.0
    low = high = 0.0
    for i in range(length):
        ph1 += (176.0 + 24.0 * bend) / rate
        ph2 += (322.0 + 30.0 * bend) / rate
        body = (sine(ph1) + 0.55 * sine(ph2)) * tone
        n = noise.uniform()
        low += (n - low) * 0.22          # the wires: above about 600 Hz ...
        high += ((n - low) - high) * 0.7  # ... and under about 6 kHz
        wires = high * (0.85 * hiss + 0.22 * tail)
        if i < 24:
            wires += 0.5 * n * (24 - i) / 24
        out.append(soft_clip(1.6 * (0.85 * body + 1.2 * wires)))
        bend *= decay(400)
        tone *= decay(700)
        hiss *= decay(900)
        tail *= decay(2400)
    return zero_mean(quantise(fade(out, 0, length // 3), 120))


def synth_tom(length=1800, rate=8363):
    # A sine gliding down a fourth, driven a little, with a soft stick
    # noise: played at three keys it is the high, middle and floor tom.
    noise = Noise(0x70A)
    out = []
    phase, glide, amp = 0.0, 1.0, 1.0
    for i in range(length):
        phase += (118.0 + 50.0 * glide) / rate
        v = soft_clip(1.8 * amp * sine(phase))
        if i < 70:
            v += noise.uniform() * 0.35 * (70 - i) / 70
        out.append(v)
        glide *= decay(600)
        amp *= decay(700)
    return zero_mean(quantise(fade(out, 0, length // 3), 118))


# Six square waves at the inharmonic ratios of a cymbal's modes: played
# together and filtered to the top, the metal of the closed hat.
METAL_HZ = (810.0, 1206.0, 1462.0, 2068.0, 2143.0, 3160.0)


def synth_hat(length=1400, rate=25089):
    # Metal and noise, twice differenced so only the top octaves are left,
    # decaying in 20 ms with a short sizzle after: the bright hat of the
    # accented hits.
    noise = Noise(0xBADC0DE)
    out = []
    phases = [0.13 * k for k in range(len(METAL_HZ))]
    p1 = p2 = 0.0
    amp = 1.0
    for i in range(length):
        metal = 0.0
        for k, hz in enumerate(METAL_HZ):
            phases[k] += hz / rate
            metal += 1.0 if phases[k] % 1.0 < 0.5 else -1.0
        x = metal / 6.0 + noise.uniform()
        v = x - 2 * p1 + p2
        p2, p1 = p1, x
        out.append(soft_clip(2.0 * v * amp))
        amp *= decay(420) if i < 500 else decay(260)
    return zero_mean(quantise(fade(out, 0, length // 4), 122))


def synth_tick(length=800, rate=25089):
    # The soft hat between the accents: noise alone, differenced once (a
    # darker colour than the bright hat) and shorter, a tick.
    noise = Noise(0x7E57AB1E)
    out = []
    prev = 0.0
    amp = 1.0
    for _ in range(length):
        n = noise.uniform()
        out.append((n - prev) * amp)
        prev = n
        amp *= decay(200)
    return zero_mean(quantise(fade(out, 0, length // 4), 110))


# The crash's loop: long enough (0.38 s at the crash's key) that its noise
# never repeats audibly while the envelope rings.
WASH_LOOP = 6400
WASH_ATTACK = 1600
# Bell partials that fit the loop a whole number of times (so it closes
# without a step), between 3 and 8 kHz at the crash's rate: the shimmer.
WASH_BELLS = (1187, 1453, 1621, 1994, 2311, 2677, 3001)


def synth_wash(rate=16726):
    # The crash, the open hat and the riser: a bright splash over its first
    # tenth of a second, then the loop, noise and bell partials a shade
    # darker (the ring of a cymbal in a room); the instrument's envelope
    # gives the decay.
    noise = Noise(0xC0FFEE)
    out = []
    prev = 0.0
    dark = 0.0
    phases = Noise(0xBE11)
    start = [phases.uniform() for _ in WASH_BELLS]
    for i in range(WASH_ATTACK + WASH_LOOP):
        n = noise.uniform()
        bright = n - prev
        prev = n
        dark += (bright - dark) * 0.6
        bells = sum(sine(k * i / WASH_LOOP + s) for k, s in
                    zip(WASH_BELLS, start)) / len(WASH_BELLS)
        ring = 0.55 * dark + 0.35 * bells
        if i < WASH_ATTACK:
            t = i / WASH_ATTACK
            splash = (1.0 - t) * (1.0 - t)
            v = ring * (1.0 + 0.8 * splash) + 0.7 * splash * bright
        else:
            v = ring
        out.append(soft_clip(1.3 * v))
    out = fade(out, 24, 0)
    return quantise(remove_mean(out), 120)


# ---------------------------------------------------------------------------
# Pitched voices: loops of many cycles

def sigma(h, top):
    """Lanczos' factor for partial h of a series cut after `top`: it
    smooths the ripple a hard cut would leave at the wave's edges."""
    x = h / (top + 1)
    return sine(x / 2) / (math.pi * x)


def saw(phase, top, tilt=1.0, smooth=True, first=1):
    """A band-limited falling saw: partials first..top, each 1/h, times
    tilt^(h-1) (a low-pass: under 1 the top is darker); smooth tapers the
    top partials (Lanczos), where a hard cut keeps them at full, brighter
    and with a little ripple at the edges. A detuned voice starts at its
    second partial: the fundamental stays one steady tone, so the voices
    shimmer in the overtones instead of beating the note's loudness into
    a tremolo."""
    v, g = 0.0, 1.0
    for h in range(1, top + 1):
        if h >= first:
            v += g * (sigma(h, top) if smooth else 1.0) * sine(h * phase) / h
        g *= tilt
    return v


def pulse(phase, width, top, smooth=True):
    """A band-limited pulse of that width (0..1 of the cycle), as the
    difference of two saws, with its average taken out."""
    return saw(phase, top, smooth=smooth) - saw(phase - width, top,
                                                  smooth=smooth)


def square(phase, top):
    return pulse(phase, 0.5, top)


def loop_voice(size, parts, seed):
    """A loop of `size` samples, the sum of oscillators
    (cycles in the loop, level, wave(phase, i)), each starting at a phase
    drawn from the seed: the voices never start together."""
    rand = Noise(seed)
    starts = [rand.next32() / 4294967296.0 for _ in parts]
    out = []
    for i in range(size):
        v = 0.0
        for (cycles, level, wave), s in zip(parts, starts):
            v += level * wave(cycles * i / size + s, i / size)
        out.append(v)
    return quantise(remove_mean(out), 118)


# A cycle of 16 samples holds seven partials under its Nyquist; 32 hold 15.
TOP16, TOP32 = 7, 15


def wave_lead():
    # A pulse whose width sweeps from 16 % to 44 % and back over the loop,
    # and a saw 13 cents above it, a third as loud: 128 cycles of 32
    # samples (fifteen partials), so the sweep and the beat turn 3.4 times
    # a second at A4, a chorus.
    width = lambda t: 0.30 + 0.14 * sine(t)
    return loop_voice(4096, [
        (128, 1.0, lambda p, t: pulse(p, width(t), TOP32, smooth=False)),
        (129, 0.38, lambda p, t: saw(p, TOP32, smooth=False, first=2)),
    ], 0x1EAD)


def wave_pad():
    # Five saws spread over 27 cents (254 to 258 cycles in the loop), the
    # outer ones softer, through a tone that opens and closes once a loop:
    # an ensemble that breathes rather than a chord that beats.
    tone = lambda t: 0.62 + 0.18 * sine(t)
    return loop_voice(4096, [
        (c, lvl, lambda p, t, c=c: saw(p, TOP16, tone(t),
                                       first=1 if c == 256 else 2))
        for c, lvl in ((254, 0.55), (255, 0.8), (256, 1.0), (257, 0.8),
                       (258, 0.55))
    ], 0x9AD)


def wave_stab():
    # A 25 % pulse and a saw 27 cents apart, fifteen partials each: a
    # chord voice with a chorus.
    return loop_voice(2048, [
        (64, 1.0, lambda p, t: pulse(p, 0.25, TOP32, smooth=False)),
        (65, 0.55, lambda p, t: saw(p, TOP32, smooth=False, first=2)),
    ], 0x57AB)


def wave_bright():
    # The climax's lead: three saws 13 cents apart and a narrow pulse on
    # the middle one, all edge, and wide.
    return loop_voice(2048, [
        (127, 0.7, lambda p, t: saw(p, TOP16, first=2)),
        (128, 1.0, lambda p, t: saw(p, TOP16)),
        (129, 0.7, lambda p, t: saw(p, TOP16, first=2)),
        (128, 0.5, lambda p, t: pulse(p, 0.19, TOP16)),
    ], 0xB817)


def wave_pump():
    # Square and saw, 27 cents apart, with 15 partials each: the ribbons'
    # beat, an edge small speakers play over the bass.
    return loop_voice(2048, [
        (64, 1.0, lambda p, t: square(p, TOP32)),
        (65, 0.3, lambda p, t: saw(p, TOP32, first=2)),
    ], 0x9003)


PLUCK_CYCLES = 20


def wave_pluck():
    # A 32-sample cycle that darkens cycle by cycle, as a plucked string's
    # filter closes: each partial h fades by 0.84^(h-1) a cycle, and the
    # last, darkest cycle is the loop. Odd partials lead, nearer a square.
    out = []
    for c in range(PLUCK_CYCLES + 1):
        closing = 1.0
        for _ in range(c):
            closing *= 0.84
        gains = []
        g = 1.0
        for h in range(1, TOP32 + 1):
            gains.append((1.6 if h % 2 else 1.0) / h * sigma(h, TOP32) * g)
            g *= closing
        for i in range(32):
            p = i / 32
            out.append(sum(a * sine(h * p) for h, a in enumerate(gains, 1)))
    return quantise(out, 118)


def harmonics(cycle, top):
    """(sine, cosine) amplitudes of partials 1..top of one cycle."""
    n = len(cycle)
    out = []
    for h in range(1, top + 1):
        s = sum(v * sine(h * i / n) for i, v in enumerate(cycle)) * 2 / n
        c = sum(v * sine(h * i / n + 0.25) for i, v in enumerate(cycle)) * 2 / n
        out.append((s, c))
    return out


# The driven bass is louder than a round one at the same swing: its wave
# is written at this height, so the parts' volumes keep their balance.
BASS_PEAK = 64


def wave_bass(peak, size=64):
    # A saw with a strong fundamental, driven into the soft clip (the
    # growl), then cut back to its first twelve partials: drive up to about
    # 1.3 kHz at A2 and nothing over it, out of the lead's band.
    raw = [soft_clip(2.4 * (0.8 * sine(i / size) + saw(i / size, 24)))
           for i in range(size)]
    parts = harmonics(raw, 12)
    out = []
    for i in range(size):
        p = i / size
        out.append(sum((s * sine(h * p) + c * sine(h * p + 0.25))
                       * sigma(h, 12)
                       for h, (s, c) in enumerate(parts, 1)))
    return quantise(out, peak)


def centred(wave):
    """The cycle turned so that its running sum swings evenly about zero: a
    note that stops part-way through a cycle then leaves no offset behind,
    where one that starts on the positive half would leave a little bump."""
    def drift(k):
        turned = wave[k:] + wave[:k]
        run, total = 0, 0
        for v in turned:
            run += v
            total += run
        return abs(total)
    best = min(range(len(wave)), key=drift)
    return wave[best:] + wave[:best]


# ---------------------------------------------------------------------------
# Instruments

class Sample:
    """loop_start: where the forward loop begins (it runs to the end);
    None for a one-shot."""

    def __init__(self, name, data, volume=64, pan=128, loop_start=None,
                 relnote=0, finetune=0):
        self.name = name
        self.data = data
        self.volume = volume
        self.pan = pan
        self.loop_start = loop_start
        self.relnote = relnote
        self.finetune = finetune


class Instrument:
    def __init__(self, name, samples, keymap=None, env=None, sustain=None,
                 fadeout=0, vibrato=(0, 0, 0, 0), pan_env=None):
        self.name = name
        self.samples = samples
        self.keymap = keymap or [0] * 96
        self.env = env or []
        self.sustain = sustain
        self.fadeout = fadeout
        self.vibrato = vibrato
        self.pan_env = pan_env or []

    def level(self, n):
        return self.samples[self.keymap[n - 1]].volume


# A loop of 32 samples a cycle at C-4 plays at 8363/32 Hz, a shade under
# middle C; finetune 2 pulls it onto pitch. A cycle of 16 samples sounds an
# octave higher, so its relative note takes it down one; 64, up one.
CYCLE_RELNOTE = {16: -12, 32: 0, 64: 12}


def voice(name, data, env, cycle, sustain=None, fadeout=0,
          vibrato=(0, 0, 0, 0), pan_env=None, loop_start=0, **sample):
    return Instrument(name, [Sample(name, data, loop_start=loop_start,
                                    finetune=2,
                                    relnote=CYCLE_RELNOTE[cycle], **sample)],
                      env=env, sustain=sustain, fadeout=fadeout,
                      vibrato=vibrato, pan_env=pan_env)


# The kit is one instrument split across the keyboard, with no envelope:
# every drum is a one-shot. Each sample's relative note puts its natural
# rate on the key the parts use: kick and toms are made at the base rate,
# the snare and the crash at twice it, the hats at three times it.
DRUM_KEYS = {"kick": "C4", "tom1": "A5", "tom2": "E5", "tom3": "B4",
             "snare": "C6", "hat": "C7", "tick": "F#7"}
KIT_MAP = [0] * 54 + [1] * 18 + [2] * 12 + [3] * 6 + [4] * 6

# A release that halves the note every tick (20 ms) after the key-off: the
# last step down to silence is 30 dB under the note, too small to click.
HALVING_RELEASE = [(0, 64), (2, 58), (3, 30), (4, 14), (5, 6), (6, 2),
                   (7, 0)]

# The levels are set for the player's +7 dB: the drums' peaks are what
# reach the clamp first, so they sit lower than the sustained voices.
INSTRUMENTS = [
    Instrument("kit", [
        Sample("kick", synth_kick(), volume=50),
        Sample("tom", synth_tom(), volume=56, pan=84, relnote=-16),
        Sample("snare", synth_snare(), volume=42, pan=164, relnote=-12),
        Sample("hat", synth_hat(), volume=46, pan=96, relnote=-17),
        Sample("tick", synth_tick(), volume=48, pan=150, relnote=-23),
    ], keymap=KIT_MAP),
    # Crash at C-5, open hat higher; the envelope rings for two seconds and
    # the next hat on the same channel chokes it, as on a real stand.
    Instrument("wash", [Sample("wash", synth_wash(), volume=25, pan=72,
                               loop_start=WASH_ATTACK)],
               env=[(0, 64), (4, 56), (30, 34), (80, 13), (130, 0)],
               fadeout=0x600),
    # Released over four ticks on key-off: staccato without a click.
    voice("bass", centred(zero_mean(wave_bass(BASS_PEAK))), cycle=64, volume=17,
          env=HALVING_RELEASE, sustain=1),
    voice("pluck", wave_pluck(), cycle=32, volume=13, pan=200,
          loop_start=PLUCK_CYCLES * 32,
          env=[(0, 64), (2, 50), (9, 26), (36, 0)],
          pan_env=[(0, 62), (60, 44), (120, 62)]),
    voice("lead", wave_lead(), cycle=32, volume=34, pan=52,
          env=[(0, 64), (3, 54), (4, 28), (5, 14), (6, 7), (7, 3), (8, 0)],
          sustain=1,
          fadeout=0x400, vibrato=(0, 24, 3, 18)),
    # The pad swells in over half a second and lets go over a third.
    voice("pad", wave_pad(), cycle=16, volume=40, pan=128,
          env=[(0, 0), (30, 40), (60, 52), (120, 44)], sustain=3,
          fadeout=0xE00, vibrato=(0, 80, 2, 6),
          pan_env=[(0, 8), (100, 56), (200, 8)]),
    # The chip-chord stabs, right of the middle, so that chord and melody
    # do not pile up on one side.
    voice("stab", wave_stab(), cycle=32, volume=34, pan=168,
          env=[(0, 64), (3, 54), (4, 28), (5, 14), (6, 7), (7, 3), (8, 0)],
          sustain=1,
          fadeout=0x400),
    # The climax's lead, nearer the middle than the lead so that it sits
    # on top of the whole band.
    voice("bright", wave_bright(), cycle=16, volume=36, pan=96,
          env=[(0, 64), (2, 56), (3, 28), (4, 13), (5, 6), (6, 2), (7, 0)],
          sustain=1,
          fadeout=0x400, vibrato=(0, 20, 4, 20)),
    # The ribbons' pump an octave over the bass.
    # It falls by three quarters a tick on key-off: the pushes drop into
    # their stops as fast as a release can without a click.
    voice("pump", wave_pump(), cycle=32, volume=17,
          env=[(0, 64), (2, 58), (3, 16), (4, 4), (5, 1), (6, 0)], sustain=1),
]

KIT, WASH, BASS_I, PLUCK, LEAD_I, PAD_I, STAB, BRIGHT, PUMP = range(1, 10)
