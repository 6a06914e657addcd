"""The soundtrack's instruments: every sample synthesised here.

Everything is integer arithmetic (fixed-point oscillators, a fixed-seed
xorshift for noise), so the samples come out byte-identical on every
machine and Python version. INSTRUMENTS is the module's instrument list in
order; KIT, WASH, ... are the numbers the score's cells name them by.
"""

NOTE_NAMES = {"C": 0, "C#": 1, "D": 2, "D#": 3, "E": 4, "F": 5,
              "F#": 6, "G": 7, "G#": 8, "A": 9, "A#": 10, "B": 11}


def note(name):
    """'A4' -> XM note number (C-4 = 49 is middle C)."""
    return 12 * int(name[-1]) + NOTE_NAMES[name[:-1]] + 1


class Noise:
    """xorshift32 with a fixed seed: the same hiss on every run."""

    def __init__(self, seed):
        self.state = seed

    def next8(self):
        x = self.state
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        self.state = x
        return (x >> 24) - 128


def clamp8(v):
    return max(-127, min(127, v))


def sine_step(freq_q8, rate):
    """Step of the magic-circle oscillator (Q16) for freq_q8/256 Hz.

    2*pi*65536 = 411775; the small-angle form is plenty for drums.
    """
    return 411775 * freq_q8 // (rate * 256)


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


def fade_tail(v, i, length, share=4):
    """Linear fade over the last 1/share of a one-shot: no click at its end."""
    start = length - length // share
    if i > start:
        v = v * (length - i) // (length - start)
    return v


def synth_kick(length=400, rate=4181):
    # A sine falling from 150 Hz to 52 Hz, starting at zero phase so the
    # attack is a punch and not a click; a short noise burst is the beater.
    # The tail is short (0.1 s): a long boom would muddy the bass an octave
    # above it and carry most of the song's energy below 120 Hz.
    noise = Noise(0x51A5)
    out = []
    x, y = 0, 1 << 14
    freq = 150 << 8
    amp = 1 << 16
    for i in range(length):
        e = sine_step(freq, rate)
        x -= (y * e) >> 16
        y += (x * e) >> 16
        freq = max(52 << 8, freq - (freq >> 7))
        v = ((-x * amp) >> 16) * 5 >> 9     # drive past full scale, then clip
        if i < 20:
            v += noise.next8() * (20 - i) // 40
        out.append(clamp8(fade_tail(v, i, length, 2)))
        amp -= amp >> 8
    return zero_mean(out)


def synth_snare(length=1000, rate=16726):
    # Sampled at twice the base rate so the noise reaches 8 kHz: the crack
    # that cuts through the pulse voices. Two body tones under it.
    noise = Noise(0x1234567)
    out = []
    osc = [[0, 1 << 14, sine_step(186 << 8, rate)],
           [0, 1 << 14, sine_step(331 << 8, rate)]]
    tone = 1 << 16
    hiss = 1 << 16
    prev = 0
    for i in range(length):
        body = 0
        for o in osc:
            o[0] -= (o[1] * o[2]) >> 16
            o[1] += (o[0] * o[2]) >> 16
            body += o[0] >> 7
        n = noise.next8()
        bright = n - prev                    # the hiss tilted up: the crack
        prev = n
        v = (-body * tone >> 16) * 3 // 4 + (bright * hiss >> 16) * 3 // 2
        out.append(clamp8(fade_tail(v, i, length, 3)))
        tone -= tone >> 7
        hiss -= hiss >> 8 if i > 200 else hiss >> 10
    return zero_mean(out)


def synth_tom(length=540, rate=4181):
    # A sine gliding down a fifth with a soft stick noise: played at three
    # keys it is the high, middle and floor tom.
    noise = Noise(0x70A)
    out = []
    x, y = 0, 1 << 14
    freq = 165 << 8
    amp = 1 << 16
    for i in range(length):
        e = sine_step(freq, rate)
        x -= (y * e) >> 16
        y += (x * e) >> 16
        freq = max(110 << 8, freq - (freq >> 8))
        v = ((-x * amp) >> 16) * 3 >> 8
        if i < 60:
            v += noise.next8() * (60 - i) // 100
        out.append(clamp8(fade_tail(v, i, length)))
        amp -= amp >> 8
    return zero_mean(out)


def synth_hat(length=480):
    # Second difference of white noise: only the top octaves are left.
    # Played at three times the base rate it reaches 12 kHz. Driven into
    # the clip while it is loud: the sizzle gets denser without a taller
    # peak, and the peaks are what set the mix's headroom.
    noise = Noise(0xBADC0DE)
    out = []
    p1 = p2 = 0
    amp = 1 << 16
    for i in range(length):
        n = noise.next8()
        v = ((n - 2 * p1 + p2) * amp) >> 16
        p2, p1 = p1, n
        out.append(clamp8(fade_tail(v, i, length)))
        amp -= amp >> 6 if i > 160 else amp >> 7
    return zero_mean(out)


def synth_wash(length=640):
    # A loop of bright noise for the crash, the open hat and the riser; the
    # instrument's envelope gives it its decay.
    noise = Noise(0xC0FFEE)
    out = []
    prev = 0
    for _ in range(length):
        n = noise.next8()
        out.append(clamp8((n - prev) * 3 // 5))
        prev = n
    return zero_mean(out)


def wave_pulse(width, size=32, high=90):
    # The low part is set so the cycle averages to zero (exactly, when
    # high x width divides by size - width).
    low = high * width // (size - width)
    return [high if i < width else -low for i in range(size)]


def parabola(phase, period, level):
    """Integer parabolic wave, 0 at phase 0, +-level at the quarters: as
    round as a sine to the ear (its third harmonic is 29 dB down)."""
    half = period // 2
    t = phase % period
    sign = 1 if t < half else -1
    t %= half
    return sign * ((4 * level * t * (half - t)) // (half * half))


def wave_round_bass(size=32):
    # The bass: a round fundamental and its octave at two thirds of its
    # height, and nothing above: the octave puts a third of the energy an
    # octave higher, over 120 Hz for most notes, without the upper
    # harmonics that crowd the lead's band.
    return [parabola(i, size, 70) + parabola(i, size // 2, 48)
            for i in range(size)]


def wave_pump(size=32, square=78, saw_depth=48):
    # Square plus a falling saw, as loud as the sample holds: the square
    # gives weight, the saw an edge that survives small speakers. Both
    # halves cancel, so no DC.
    out = []
    for i in range(size):
        sq = square if i < size // 2 else -square
        ramp = (size - 1 - 2 * i) * saw_depth
        # rounded towards zero on both sides, so the saw sums to zero
        saw = ramp // size if ramp >= 0 else -(-ramp // size)
        out.append(sq + saw)
    return out


def tri(phase, period, level):
    """Integer triangle, 0 at phase 0, +-level at the quarters."""
    p = (4 * level * (phase % period)) // period
    if p <= level:
        return p
    if p <= 3 * level:
        return 2 * level - p
    return p - 4 * level


def wave_pluck(size=32):
    # Between a square and a triangle, nearer the square: a chip voice
    # with enough edge to sparkle over the pad.
    return [clamp8(tri(i, size, 120) // 2 + (54 if i < size // 2 else -54))
            for i in range(size)]


def wave_pad(size=512):
    # Three triangles 27 cents apart (63, 64 and 65 cycles in the loop) and
    # a quiet octave: the voices beat slowly against each other, which is
    # what makes it a pad and not an organ.
    out = []
    for i in range(size):
        v = (tri(i * 63, size, 40) + tri(i * 64, size, 44)
             + tri(i * 65, size, 40) + tri(i * 128, size, 14))
        out.append(clamp8(v))
    return out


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
    def __init__(self, name, data, volume=64, pan=128, loop=False,
                 relnote=0, finetune=0):
        self.name = name
        self.data = data
        self.volume = volume
        self.pan = pan
        self.loop = loop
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


def voice(name, data, env, sustain=None, fadeout=0, vibrato=(0, 0, 0, 0),
          pan_env=None, finetune=2, **sample):
    # A 32-sample loop at C-4 plays at 8363/32 Hz, a shade under middle C;
    # finetune 2 pulls it onto pitch so the waveforms sound the note they
    # name.
    return Instrument(name, [Sample(name, data, loop=True, finetune=finetune,
                                    **sample)],
                      env=env, sustain=sustain, fadeout=fadeout,
                      vibrato=vibrato, pan_env=pan_env)


# The kit is one instrument split across the keyboard, with no envelope:
# every drum is a one-shot. Each sample's relative note puts its natural
# rate on the key the parts use: the kick and the toms are made at half the
# base rate (they have nothing up high), the snare at twice it, and the hat
# is played at three times it.
DRUM_KEYS = {"kick": "C4", "tom1": "A5", "tom2": "E5", "tom3": "B4",
             "snare": "C6", "hat": "C7"}
KIT_MAP = [0] * 54 + [1] * 18 + [2] * 12 + [3] * 12

# The levels are set for the player's +7 dB: the drums' peaks are what
# reach the clamp first, so they sit lower than the sustained voices.
INSTRUMENTS = [
    Instrument("kit", [
        Sample("kick", synth_kick(), volume=40, relnote=-12),
        Sample("tom", synth_tom(), volume=36, pan=84, relnote=-28),
        Sample("snare", synth_snare(), volume=32, pan=180, relnote=-12),
        Sample("hat", synth_hat(), volume=44, pan=96, relnote=-17),
    ], keymap=KIT_MAP),
    # Crash at C-5, open hat higher; the envelope rings for two seconds and
    # the next hat on the same channel chokes it, as on a real stand.
    voice("wash", synth_wash(), volume=25, pan=72, finetune=0,
          env=[(0, 64), (3, 50), (25, 30), (70, 12), (120, 0)]),
    # Released over three ticks on key-off: staccato without a click.
    voice("bass", centred(zero_mean(wave_round_bass())), volume=17,
          env=[(0, 64), (2, 58), (5, 0)], sustain=1),
    voice("pluck", centred(zero_mean(wave_pluck())), volume=13, pan=200,
          env=[(0, 64), (2, 46), (9, 22), (36, 0)],
          pan_env=[(0, 62), (60, 44), (120, 62)]),
    voice("lead", centred(wave_pulse(8)), volume=34, pan=52,
          env=[(0, 64), (3, 54), (6, 0)], sustain=1,
          fadeout=0x400, vibrato=(0, 24, 3, 18)),
    # The pad loop is 8 samples a cycle: two octaves down make it sound the
    # named note.
    voice("pad", wave_pad(), volume=40, pan=128, relnote=-24,
          env=[(0, 0), (30, 40), (60, 52), (120, 44)], sustain=3,
          fadeout=0xE00, vibrato=(0, 80, 2, 6),
          pan_env=[(0, 8), (100, 56), (200, 8)]),
    # The chip-chord stabs: the lead's pulse without its vibrato, right of
    # the middle, so that chord and melody do not pile up on one side.
    voice("stab", centred(wave_pulse(8)), volume=34, pan=168,
          env=[(0, 64), (3, 54), (6, 0)], sustain=1,
          fadeout=0x400),
    # The climax's lead: a 12.5 % pulse, all edge, nearer the middle than
    # the lead so that it sits on top of the whole band.
    voice("bright", [-v for v in centred(wave_pulse(6, high=70))], volume=36, pan=96,
          env=[(0, 64), (2, 56), (5, 0)], sustain=1,
          fadeout=0x400, vibrato=(0, 20, 4, 20)),

    # The ribbons' pump an octave over the bass: square and saw, an edge
    # that small speakers play, where the round bass under it is felt.
    voice("pump", centred(zero_mean(wave_pump())), volume=17,
          env=[(0, 64), (2, 58), (5, 0)], sustain=1),
]

KIT, WASH, BASS_I, PLUCK, LEAD_I, PAD_I, STAB, BRIGHT, PUMP = range(1, 10)
