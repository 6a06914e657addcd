#!/usr/bin/env python3
"""Compose the ruce soundtrack and write it as an XM module.

Usage: python3 tools/compose_music.py OUT.xm

Everything is synthesised with integer arithmetic (fixed-point oscillators,
a fixed-seed xorshift for noise), so the module comes out byte-identical on
every machine and Python version.

The song is 12 orders of 64 rows at speed 5 / 125 BPM: a row is 0.1 s and a
beat 4 rows. The score is written on one 768-row timeline and cut into the
twelve patterns afterwards, because the picture's cuts do not fall on order
boundaries: each section starts at the row of its scene (the tunnel at row
150, the star rush at row 385, ...) and keeps its own bar lines from there.
tools/README-music.md has the form, section by section.
"""

import struct
import sys

ROWS = 64
ORDERS = 12
SONG_ROWS = ROWS * ORDERS
SPEED = 5
BPM = 125
CHANNELS = 7

# Kick and bass stay in the middle; everything that is not low end gets a
# place of its own left or right of them. Kick, snare and toms share one
# channel: they never need to ring over each other, and where two land on
# one row the hat channel takes the second.
DRUMS, HATS, BASS, ARP, LEAD, PAD, AUX = range(CHANNELS)
KICK = SNARE = DRUMS

KEY_OFF = 97
FX_ARPEGGIO = 0x0
FX_PORTA_UP = 0x1
FX_PANNING = 0x8
VOL_SLIDE_UP = 0x70

NAMES = {"C": 0, "C#": 1, "D": 2, "D#": 3, "E": 4, "F": 5,
         "F#": 6, "G": 7, "G#": 8, "A": 9, "A#": 10, "B": 11}


def note(name):
    """'A4' -> XM note number (C-4 = 49 is middle C)."""
    return 12 * int(name[-1]) + NAMES[name[:-1]] + 1


# ---------------------------------------------------------------------------
# Sample synthesis (integers only)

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


def synth_kick(length=640, rate=4181):
    # A sine falling from 150 Hz to 46 Hz, starting at zero phase so the
    # attack is a punch and not a click; a short noise burst is the beater.
    noise = Noise(0x51A5)
    out = []
    x, y = 0, 1 << 14
    freq = 150 << 8
    amp = 1 << 16
    for i in range(length):
        e = sine_step(freq, rate)
        x -= (y * e) >> 16
        y += (x * e) >> 16
        freq = max(46 << 8, freq - (freq >> 7))
        v = ((-x * amp) >> 16) * 5 >> 9     # drive past full scale, then clip
        if i < 20:
            v += noise.next8() * (20 - i) // 40
        out.append(clamp8(fade_tail(v, i, length)))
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
        bright = n - prev // 2               # tilt the hiss up, not only white
        prev = n
        v = (-body * tone >> 16) * 3 // 4 + (bright * hiss >> 16)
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
    # Played at three times the base rate it reaches 12 kHz.
    noise = Noise(0xBADC0DE)
    out = []
    p1 = p2 = 0
    amp = 1 << 16
    for i in range(length):
        n = noise.next8()
        v = ((n - 2 * p1 + p2) * amp) >> 17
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
        out.append(clamp8((n - prev // 2) * 3 // 4))
        prev = n
    return zero_mean(out)


def wave_pulse(width, size=32, high=90):
    # The low part is set so the cycle averages to zero.
    low = high * width // (size - width)
    return [high if i < width else -low for i in range(size)]


def wave_bass(size=32):
    # Square plus a falling saw: the square gives weight, the saw an edge
    # that survives small speakers. Both halves cancel, so no DC.
    out = []
    for i in range(size):
        sq = 60 if i < size // 2 else -60
        saw = (size - 1 - 2 * i) * 44 // size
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
    # Between a square and a triangle: round but still a chip voice.
    return [clamp8(tri(i, size, 120) * 3 // 4 + (36 if i < size // 2 else -36))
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

INSTRUMENTS = [
    Instrument("kit", [
        Sample("kick", synth_kick(), volume=64, relnote=-12),
        Sample("tom", synth_tom(), volume=50, pan=84, relnote=-28),
        Sample("snare", synth_snare(), volume=50, pan=180, relnote=-12),
        Sample("hat", synth_hat(), volume=30, pan=36, relnote=-17),
    ], keymap=KIT_MAP),
    # Crash at C-5, open hat higher; the envelope rings for two seconds and
    # the next hat on the same channel chokes it, as on a real stand.
    voice("wash", synth_wash(), volume=34, pan=72, finetune=0,
          env=[(0, 64), (3, 50), (25, 30), (70, 12), (120, 0)]),
    # Released over three ticks on key-off: staccato without a click.
    voice("bass", centred(zero_mean(wave_bass())), volume=40,
          env=[(0, 64), (2, 58), (5, 0)], sustain=1),
    voice("pluck", centred(zero_mean(wave_pluck())), volume=13, pan=200,
          env=[(0, 64), (2, 46), (9, 22), (36, 0)],
          pan_env=[(0, 62), (60, 44), (120, 62)]),
    voice("lead", centred(wave_pulse(8)), volume=34, pan=52,
          env=[(0, 64), (3, 54), (30, 44), (33, 0)], sustain=2,
          fadeout=0x400, vibrato=(0, 24, 3, 18)),
    # The pad loop is 8 samples a cycle: two octaves down make it sound the
    # named note.
    voice("pad", wave_pad(), volume=40, pan=128, relnote=-24,
          env=[(0, 0), (30, 40), (60, 52), (120, 44)], sustain=3,
          fadeout=0x300, vibrato=(0, 80, 2, 6),
          pan_env=[(0, 8), (100, 56), (200, 8)]),
]

KIT, WASH, BASS_I, PLUCK, LEAD_I, PAD_I = range(1, 7)
STEREO_PAN = {PLUCK: (2,), PAD_I: (2,)}     # panning envelopes that loop


# ---------------------------------------------------------------------------
# The song grid: one row per 0.1 s, CHANNELS cells a row

class Song:
    def __init__(self):
        self.cells = [[None] * CHANNELS for _ in range(SONG_ROWS)]
        self.chord = [None] * SONG_ROWS

    def put(self, row, ch, n=0, inst=0, vol=None, fx=0, param=0):
        """vol is the part's dynamic (0-64); the instrument's own level
        scales it, so balancing the mix never means editing the parts."""
        if not 0 <= row < SONG_ROWS:
            return
        cur = self.cells[row][ch]
        if vol is not None and inst:
            level = INSTRUMENTS[inst - 1].level(n or 49)
            vol = (vol * level + 32) // 64
            # a fresh note starts at its sample's level anyway
            vol = None if n and vol == level else 0x10 + vol
        if cur is not None and n == 0 and inst == 0 and vol is None:
            # effect only: merge into a note already placed here
            self.cells[row][ch] = (cur[0], cur[1], cur[2], fx, param)
            return
        self.cells[row][ch] = (n, inst, vol or 0, fx, param)

    def raw_vol(self, row, ch, vol_byte, fx=0, param=0):
        cur = self.cells[row][ch] or (0, 0, 0, 0, 0)
        self.cells[row][ch] = (cur[0], cur[1], vol_byte, fx or cur[3],
                               param or cur[4])

    def pattern(self, order):
        return self.cells[order * ROWS:(order + 1) * ROWS]


SONG = Song()

CHORDS = {
    "Am": ("A3", 3, 7), "F": ("F3", 4, 7), "C": ("C4", 4, 7),
    "G": ("G3", 4, 7), "Em": ("E3", 3, 7), "E": ("E3", 4, 7),
    "Dm": ("D3", 3, 7), "E7": ("E3", 4, 10),
}


def harmony(start, chords):
    """chords: 'Am:8 F:4 G:4' (chord:rows) laid from start on."""
    row = start
    for item in chords.split():
        name, rows = item.split(":")
        for r in range(row, min(row + int(rows), SONG_ROWS)):
            SONG.chord[r] = CHORDS[name]
        row += int(rows)
    return row


def line(ch, inst, start, text, vol=None, fx=None):
    """One token per row: a note name, '.' to hold, '^' for key-off.
    'A5:40' gives that note its own dynamic."""
    for i, tok in enumerate(text.split()):
        row = start + i
        if tok == ".":
            continue
        if tok == "^":
            SONG.put(row, ch, KEY_OFF)
            continue
        name, _, dyn = tok.partition(":")
        v = int(dyn) if dyn else vol
        SONG.put(row, ch, note(name), inst, v)
        if fx:
            SONG.put(row, ch, fx=fx[0], param=fx[1])


# Drum lanes: one character per row.
KIT_TOKENS = {
    "k": ("kick", 46), "K": ("kick", 64),
    "g": ("snare", 16), "s": ("snare", 40), "S": ("snare", 64),
    "1": ("tom1", 60), "2": ("tom2", 60), "3": ("tom3", 64),
    "x": ("hat", 36), "h": ("hat", 64),
}


def place(row, ch, n, inst, vol):
    """A drum hit: a second hit on the drum channel's row moves to the hat
    channel, and a hat never replaces what is already there."""
    if ch == DRUMS and SONG.cells[row][DRUMS] is not None:
        ch = HATS
    elif ch == HATS and SONG.cells[row][HATS] is not None:
        return
    SONG.put(row, ch, n, inst, vol)


def drums(ch, start, text, scale=64, ramp=None):
    """k/K kick, g/s/S snare (ghost to loud), 1-3 toms, x/h closed hat,
    o open hat, c crash. ramp(i) -> 0..64 shapes a crescendo."""
    for i, tok in enumerate(text.replace(" ", "")):
        row = start + i
        if tok in KIT_TOKENS:
            drum, vol = KIT_TOKENS[tok]
            if ramp:
                vol = vol * ramp(i) // 64
            place(row, ch, note(DRUM_KEYS[drum]), KIT, vol * scale // 64)
        elif tok == "o":
            place(row, ch, note("G6"), WASH, 26 * scale // 64)
        elif tok == "c":
            SONG.put(row, ch, note("C5"), WASH, scale)


def repeat(pattern, rows):
    return (pattern * (rows // len(pattern) + 1))[:rows]


def bass(start, end, rhythm, vol=None, octave=-24):
    """rhythm: one token per row from start: 'r' root, 'o' octave up, '5'
    fifth, '^' release."""
    for row in range(start, end):
        tok = rhythm[(row - start) % len(rhythm)]
        if tok == ".":
            continue
        if tok == "^":
            SONG.put(row, BASS, KEY_OFF)
            continue
        root, _, fifth = SONG.chord[row]
        n = note(root) + octave + {"r": 0, "o": 12, "5": fifth}[tok]
        SONG.put(row, BASS, n, BASS_I, vol)


def arp(start, end, every=1, octave=12, vol=None,
        shape=(0, 1, 2, 3, 1, 2, 3, 2), **_):
    """Broken chord across root, third, fifth and octave, at one level: the
    plucks' own decay is their accent."""
    for k, row in enumerate(range(start, end, every)):
        root, third, fifth = SONG.chord[row]
        base = note(root) + octave
        tones = (base, base + third, base + fifth, base + 12)
        SONG.put(row, ARP, tones[shape[k % len(shape)]], PLUCK, vol)


def stab(row, rows, vol, octave=12):
    """A chip chord on the lead's pulse: the root with the arpeggio effect
    cycling its third and fifth, for a few rows."""
    root, third, fifth = SONG.chord[row]
    SONG.put(row, ARP, note(root) + octave, LEAD_I, vol)
    for r in range(row, row + rows):
        SONG.put(r, ARP, fx=FX_ARPEGGIO, param=(third << 4) | fifth)


def pad(start, text, vol=None):
    line(PAD, PAD_I, start, text, vol)


def echo(start, text, delay=3, vol=24, pan=0xD8):
    """The lead's line again, later, quieter and to the right."""
    toks = text.split()
    line(AUX, LEAD_I, start + delay, " ".join(toks), vol)
    for i, tok in enumerate(toks):
        if tok not in (".", "^"):
            SONG.put(start + delay + i, AUX, fx=FX_PANNING, param=pan)


def crash(row, vol=64):
    SONG.put(row, AUX, note("C5"), WASH, vol)


def release(row, channels):
    for ch in channels:
        SONG.put(row, ch, KEY_OFF)


TONAL = (BASS, ARP, LEAD, PAD, AUX)


# ---------------------------------------------------------------------------
# The hook: a question that stays open on E and an answer that comes home
# through G sharp to A. The 3+3+2 rhythm is what you hum afterwards.

HOOK_Q = ("E5 . . A5 . . G5 . E5 . . D5 . . C5 . "
          "D5 . . C5 . . D5 . E5 . . . . . . . ")
HOOK_A = ("E5 . . A5 . . G5 . E5 . . D5 . . C5 . "
          "B4 . . D5 . . G#4 . A4 . . . . . . . ")
HOOK_HARMONY_Q = "Am:16 F:8 G:8"
HOOK_HARMONY_A = "Am:16 E:8 Am:8"


def up(text, steps):
    """The line moved up the A minor scale by `steps` degrees (G sharp
    counts as G and loses its sharp), so a repeat can come back higher and
    still in key."""
    scale = ["C", "D", "E", "F", "G", "A", "B"]
    out = []
    for tok in text.split():
        if tok in (".", "^"):
            out.append(tok)
            continue
        name, _, dyn = tok.partition(":")
        degree = scale.index(name[0]) + steps
        moved = scale[degree % 7] + str(int(name[-1]) + degree // 7)
        out.append(moved + (":" + dyn if dyn else ""))
    return " ".join(out)


# ---------------------------------------------------------------------------
# Sections, each at the row where its picture starts

def title():
    """0-59: the kick and a chip chord on every pulse of the title (every 8
    rows), the hook on the lead from the first row, and the tom fill at 51,
    54, 56 that carries the answer home."""
    harmony(0, HOOK_HARMONY_Q + " " + HOOK_HARMONY_A)
    for row in range(0, 49, 8):
        SONG.put(row, KICK, note("C4"), KIT, 64)
        stab(row, 3, 56)
        SONG.put(row + 3, ARP, KEY_OFF)
    for row in (4, 12, 20, 28, 36, 44):
        drums(HATS, row, "h", 40)
    # The fill: tom and snare together, each hit bigger than the last; the
    # answer's last three notes ride on it.
    drums(SNARE, 51, "1..2..3")
    drums(HATS, 51, "g..s..S", 64)
    drums(KICK, 56, "K")
    stab(56, 3, 64)
    crash(56, 40)
    line(LEAD, LEAD_I, 0, HOOK_Q + " " + HOOK_A[:-10] + " ^", 40)


def pillars():
    """60-139: the pad comes in with the fog, the bass walks in quarters,
    the pluck answers the hook in eighths; the last bar builds over E."""
    harmony(56, "Am:20 F:8 G:8 C:8 Em:8 F:8 Dm:8 E:16")
    pad(60, "E4 . . . . . . . . . . . . . . . "
            "F4 . . . . . . . G4 . . . . . . . "
            "E4 . . . . . . . . . . . . . . . "
            "F4 . . . . . . . D4 . . . . . . . "
            "E4 . . . . . . . . . . . . . . . ", 44)
    bass(60, 124, "r...r...5...o...", 48)
    bass(124, 140, "r.r.r.r.r.r.r.r.")
    for bar in range(4):
        drums(KICK, 60 + bar * 16, "K.......k.K.....", 56)
        drums(SNARE, 60 + bar * 16, "........s.......", 40)
    drums(HATS, 60, repeat("h.", 64), ramp=lambda i: 24 + i * 40 // 64)
    arp(64, 124, every=2, octave=12)
    arp(124, 140, every=1, octave=12,
        shape=(0, 1, 2, 3))
    line(LEAD, LEAD_I, 92,
         "C5 . . . E5 . . . G5 . . . . . A5 . "
         "F5 . . . . . E5 . D5 . . . . . . . "
         "E5 . . . . . . . B4 . . . G#4 . . . ", 34)
    # The build: kick on the beat, the snare from eighths to sixteenths
    drums(KICK, 124, "K...K...K...K...", 58)
    drums(SNARE, 124, "s.s.s.s.ssssssss",
          ramp=lambda i: 20 + i * 44 // 16)
    drums(HATS, 124, "hhhhhhhhhhhhhhhh", ramp=lambda i: 32 + i * 2)


def black_gap():
    """140-149: a break under the black screen. Everything is released; a
    noise riser climbs to the drop and the lead asks for it."""
    release(140, (BASS, ARP, LEAD, PAD))
    SONG.put(140, AUX, note("C4"), WASH, 10)
    for row in range(140, 150):
        SONG.put(row, AUX, fx=FX_PORTA_UP, param=0x0A)
        if row > 140:
            SONG.raw_vol(row, AUX, VOL_SLIDE_UP + 2)
    line(LEAD, LEAD_I, 145, "E5:30 . G#5:36 . B5:40", None)


TUNNEL_LEAD = (
    HOOK_Q +
    "E5 . . A5 . . G5 . E5 . . G5 . . C6 . "
    "B5 . . A5 . . G#5 . B5 . . . . . . . "
    "C6 . . B5 . . A5 . . . E5 . . . . . "
    "F5 . . G5 . . A5 . B5 . . . C6 . B5 . "
    "G#5 . . . . . . . . . . . . . ^ .")


def tunnel():
    """150-259: the drop on the tunnel's first frame, crash and all; the
    full groove, bass in octaves, pluck sixteenths and the whole theme.
    The last bar is 14 rows of toms into the ribbons."""
    start = 150
    harmony(start, "Am:16 F:8 G:8 Am:8 C:8 F:8 E:8 "
                   "Am:8 Em:8 F:8 G:8 E:14")
    crash(start)
    for bar in range(6):
        b = start + bar * 16
        fill = bar in (1, 3, 5)
        drums(KICK, b, "K.....K.K.K.....")
        drums(SNARE, b, "....S.......S.gs" if fill else "....S.......S...")
        drums(HATS, b, "h.x.h.x.h.x.h.xh")
    bass(start, 246, "r.o.r.o.r.o.r.5.")
    arp(start, 246, every=2)
    pad(start, "C5 . . . . . . . . . . . . . . . "
               "C5 . . . . . . . D5 . . . . . . . "
               "C5 . . . . . . . E5 . . . . . . . "
               "C5 . . . . . . . B4 . . . . . . . "
               "C5 . . . . . . . B4 . . . . . . . "
               "A4 . . . . . . . B4 . . . . . . . ", 26)
    line(LEAD, LEAD_I, start, TUNNEL_LEAD, 44)
    echo(182, "B5 . . A5 . . G#5", 3, 20)
    # The fill bar: the groove stops, toms fall high to low, then the snare
    bass(246, 260, "r.....r.....^.")
    release(246, (ARP, PAD))
    drums(SNARE, 246, "1.1.2.2.3.3.SS", ramp=lambda i: 40 + i * 2)
    drums(KICK, 246, "K.....K.....K.")
    drums(HATS, 246, "o...........")


RIBBON_CALL = ("A5 . ^ . E5 . C5 . A5 . ^ . E5 . ^ . "
               "G5 . ^ . D5 . B4 . G5 . ^ . D5 . ^ . "
               "F5 . ^ . C5 . A4 . F5 . ^ . C6 . ^ . "
               "B5 . . . G#5 . ^ .  E5 . ^ .")

RIBBON_ANSWER = ("E6 . ^ . C6 . A5 . E6 . ^ . C6 . A5 . "
                 "D6 . ^ . B5 . G5 . D6 . ^ . B5 . G5 . "
                 "C6 . ^ . A5 . F5 . C6 . ^ . A5 . F5 . "
                 "B5 . . . . . ^ . G#5 . . . B5 . . . ")


def ribbons():
    """260-319: the ribbons follow loudness, so every beat is a loud hit and
    a real gap after it: kick and snare doubled on the hat channel, the bass
    staccato, the chords short, the lead in clipped notes. Am G F E; the
    last bar is three beats, so the rise starts on its own downbeat."""
    start = 260
    harmony(start, "Am:16 G:16 F:16 E:12")
    crash(start, 36)
    for bar in range(4):
        b = start + bar * 16
        drums(KICK, b, "K...K...K...K..." if bar < 3 else "K...K...K...")
        drums(SNARE, b, "....S.......S..." if bar < 3 else "....S...S.S.")
        drums(HATS, b, "k...S...K...S..." if bar < 3 else "K...S...S.S.")
        for beat in range(4 if bar < 3 else 3):
            stab(b + beat * 4, 1, 44)
            SONG.put(b + beat * 4 + 1, ARP, KEY_OFF)
    bass(start, 320, "r^..r^..r^..o^..")
    line(LEAD, LEAD_I, start, RIBBON_CALL, 26)


def ribbons_rising():
    """320-384: the same cadence with its answer an octave up, echoed on
    the right; the kick doubles and the hats run in sixteenths. It ends in
    a snare crescendo and one silent row before the rush."""
    start = 320
    harmony(start, "Am:8 C:8 G:8 Em:8 F:8 Dm:8 E:16 E:1")
    crash(start, 32)
    for bar in range(4):
        b = start + bar * 16
        drums(KICK, b, "K.k.K...K.k.K..." if bar < 3 else "K...K...KKKKKKKK")
        drums(SNARE, b, "....S.......S..." if bar < 3 else "....S...")
        if bar < 3:
            drums(HATS, b, "K...S...K...S...", 40)
        else:
            drums(HATS, b, "K...S...SSSSSSSS")
        if bar < 3:
            for beat in range(4):
                stab(b + beat * 4, 1, 44)
                SONG.put(b + beat * 4 + 1, ARP, KEY_OFF)
    bass(start, 368, "r^..o^..r^..o^5^")
    bass(368, 384, "r.oooooooooooooo")
    # The bass at its full level under the roll: the loudest moment the
    # ribbons answer to, just before they leave.
    for row in range(370, 384):
        SONG.raw_vol(row, BASS, 0x10 + 64)
    line(LEAD, LEAD_I, start, RIBBON_ANSWER, 26)
    echo(start, RIBBON_ANSWER[:95], 2, 18)
    arp(368, 384, shape=(0, 1, 2, 3))
    release(384, TONAL)


RUSH_LEAD = ("A5 . C6 . A5 . G5 . A5 . C6 . D6 . C6 . "
             "B5 . D6 . B5 . A5 . B5 . D6 . G5 . B5 . "
             "G5 . B5 . E5 . G5 . A5 . C6 . E5 . A5 . "
             "F5 . A5 . D6 . C6 . B5 . G#5 . E5 . B5 . ^")


def star_rush():
    """385-449: the most driving part, on its own grid a row after the
    order: four on the floor, open hats off the beat, rolling sixteenth
    bass, the pluck racing, a busy lead line answered by its echo."""
    start = 385
    harmony(start, "F:16 G:16 Em:8 Am:8 Dm:8 E:8 Am:1")
    crash(start)
    for bar in range(4):
        b = start + bar * 16
        drums(KICK, b, "K...K...K...K...")
        drums(SNARE, b, "....S.......S..." if bar < 3 else "....S.......SSSS")
        drums(HATS, b, "x.ohx.ohx.ohxxoh")
    drums(KICK, 449, "K")
    drums(SNARE, 449, "S")
    bass(start, 449, "roooroooroooro5o")
    arp(start, 449, octave=24, shape=(0, 2, 1, 3, 2, 1, 3, 2))
    pad(start, "A4 . . . . . . . . . . . . . . . "
               "B4 . . . . . . . . . . . . . . . "
               "B4 . . . . . . . C5 . . . . . . . "
               "A4 . . . . . . . G#4 . . . . . . . ", 20)
    line(LEAD, LEAD_I, start, RUSH_LEAD, 42)
    SONG.put(449, BASS, note("A1"), BASS_I, 60)
    stab(449, 1, 48)
    release(450, (BASS, ARP, LEAD, AUX))


def star_drift():
    """450-509: the drift lets go: no drums but a soft heartbeat, the pad
    alone with long chords, the pluck twinkling high and slow, and the hook
    at half speed, dreaming."""
    start = 450
    harmony(start, "F:16 C:16 Dm:8 Am:8 E:12")
    pad(start, "A4 . . . . . . . . . . . . . . . "
               "G4 . . . . . . . . . . . . . . . "
               "F4 . . . . . . . E4 . . . . . . . "
               "G#4 . . . . . . . . . . . ", 50)
    bass(start, 510, "r.......^.......", 30)
    arp(start + 2, 510, every=3, octave=24, vol=40,
        shape=(3, 2, 1, 2, 0, 2))
    for bar in range(4):
        drums(KICK, start + bar * 16, "k.k", 22)
    line(LEAD, LEAD_I, start + 4,
         "E5 . . . . . A5 . . . . . G5 . . . "
         "E5 . . . . . D5 . . . . . C5 . . . "
         "D5 . . . . . C5 . . . . . B4 . . . "
         "^ . . . . .", 26)


LINE_LEAD = (
    "C6 . . . A5 . . . E5 . A5 . C6 . D6 . "
    "C6 . . . A5 . . . B5 . . . G5 . . . "
    "E5 . . . G5 . . . C6 . . . B5 . G5 . "
    "A5 . . . F5 . . . G#5 . . . B5 . . . ")


def line_wave():
    """510-579: a two-row pickup, then a bouncing groove in the order's own
    bars for the rainbow line: the kick skips, the tom answers the snare,
    and a new tune with its echo; the last beat hands over to the close."""
    harmony(510, "E:2 Am:8 G:8 F:8 G:8 C:8 Em:8 Dm:8 E:8 E:4")
    drums(SNARE, 510, "gs")
    line(LEAD, LEAD_I, 510, "B4:30 D5:34", None)
    start = 512
    crash(start, 56)
    for bar in range(4):
        b = start + bar * 16
        drums(KICK, b, "K..K..K...K..K..")
        drums(SNARE, b, "....S..2....S.1." if bar % 2 else "....S.......S...")
        drums(HATS, b, "h.xhh.xhh.xhh.xh")
    bass(start, 576, "r..r..o.r..5..o.", 50)
    arp(start, 576, every=2, shape=(0, 2, 3, 1))
    pad(start, "E4 . . . . . . . D4 . . . . . . . "
               "C4 . . . . . . . D4 . . . . . . . "
               "E4 . . . . . . . B3 . . . . . . . "
               "A3 . . . . . . . B3 . . . . . . . ", 24)
    line(LEAD, LEAD_I, start, LINE_LEAD, 40)
    echo(start + 16, LINE_LEAD.split(" . . . ", 1)[1][:60], 3, 18)
    drums(SNARE, 576, "ssSS", ramp=lambda i: 40 + 6 * i)
    drums(KICK, 576, "K...")
    release(576, (ARP, PAD, AUX))


def closing():
    """580-643: the closing title takes up the opening: pulses every eight
    rows again, now with the pad under them and the hook up a third,
    echoed; the answer's last bar is toms into the climax."""
    start = 580
    harmony(start, HOOK_HARMONY_Q + " Am:16 E:16")
    crash(start, 48)
    for row in range(start, start + 64, 8):
        SONG.put(row, KICK, note("C4"), KIT, 60)
        stab(row, 3, 48)
        SONG.put(row + 3, ARP, KEY_OFF)
    for row in range(start + 4, start + 48, 8):
        drums(SNARE, row, "s", 44)
    drums(HATS, start, repeat("h.", 64), 40)
    bass(start, start + 48, "r.......o.......", 44)
    pad(start, "C5 . . . . . . . . . . . . . . . "
               "C5 . . . . . . . D5 . . . . . . . "
               "E5 . . . . . . . . . . . . . . . "
               "B4 . . . . . . . . . . . . . . . ", 34)
    high_q = up(HOOK_Q, 2)
    line(LEAD, LEAD_I, start, high_q + " " + up(HOOK_A[:64], 2) +
         " B5 . . . D6 . . . ^ . . . . . . .", 36)
    echo(start, high_q, 3, 16)
    drums(SNARE, start + 48, "1.1.2.2.3.3.SSSS", ramp=lambda i: 36 + i * 2)
    drums(KICK, start + 48, "K.......K...K.K.")


CLIMAX_LEAD = (
    "C6 . . E6 . . D6 . C6 . . B5 . . A5 . "
    "B5 . . D6 . . C6 . B5 . . G5 . . E5 . "
    "A5 . . C6 . . E6 . . . D6 . C6 . E6 . "
    "F6 . . . E6 . . . D6 . . . B5 . G#5 . ")


def climax():
    """644-707: the loudest and highest part of the song: the full band
    with the kick on every beat, crash on each bar, the theme reaching F6
    in the last bar, echoed, over a moving bass."""
    start = 644
    harmony(start, "F:8 G:8 Em:8 C:8 F:8 G:8 Am:8 C:8 Dm:8 E:8")
    for bar in range(4):
        b = start + bar * 16
        crash(b, 52 if bar == 0 else 40)
        drums(KICK, b, "K...K...K...K.K.")
        drums(SNARE, b, "....S.......S..." if bar < 3 else "....S.......SsSS",
              52)
        drums(HATS, b, "x.hox.hox.hox.ho")
    bass(start, 708, "r.o.r.o5r.o.r.o5")
    # the whole band at its fullest: the bass above its usual level
    for row in range(start, 708):
        if SONG.cells[row][BASS]:
            SONG.raw_vol(row, BASS, 0x10 + 48)
    arp(start, 708, shape=(0, 1, 2, 3, 2, 1, 3, 2))
    pad(start, "A4 . . . . . . . B4 . . . . . . . "
               "B4 . . . . . . . G4 . . . . . . . "
               "A4 . . . . . . . B4 . . . . . . . "
               "C5 . . . . . . . E5 . . . . . . . "
               "F4 . . . . . . . G#4 . . . . . . . ", 32)
    line(LEAD, LEAD_I, start, CLIMAX_LEAD, 50)


def ending():
    """708-767: the cadence that ends it: F G, the dominant held, then A
    minor rings out with the crash; the hook's head comes back softly as a
    farewell, and the last beat counts into the top of the song: its hits
    at 764 and 766 are the title's first row, so the wrap to row 0 and the
    restart 0.2 s later sound as the two last notes of a four-note pickup."""
    start = 708
    harmony(start, "F:8 G:8 E:16 Am:36")
    for bar in range(2):
        b = start + bar * 16
        drums(KICK, b, "K...K...K...K...")
        drums(SNARE, b, "....S.......S..." if bar == 0 else "....S...S.S.SSSS")
        drums(HATS, b, "h.h.h.h.h.h.h.h.")
    bass(start, 740, "r.o.r.o.r.r.r.r.")
    arp(start, 740)
    pad(start, "A4 . . . . . . . B4 . . . . . . . "
               "B4 . . . . . . . . . . . . . . . "
               "C5 . . . . . . . . . . . . . . . ^", 34)
    line(LEAD, LEAD_I, start,
         "C6 . . . D6 . . . E6 . . . . . D6 . "
         "B5 . . . . . . . G#5 . . . B5 . . . "
         "A5 . . . . . . . . . . . . . . . ^", 44)
    # The final chord: everything on A at once, then only its ring.
    crash(740)
    drums(KICK, 740, "K")
    drums(SNARE, 740, "S")
    SONG.put(740, BASS, note("A1"), BASS_I, 64)
    stab(740, 6, 56)
    release(746, (ARP,))
    release(752, (BASS,))
    # the pad fades out well before the restart at 77.0 s could cut it
    release(748, (PAD,))
    line(ARP, PLUCK, 750, "E5:20 . . A5:18 . . G5:16 . E5:14", None)
    # The count-in: the title's first row, softer, twice.
    for row, vol in ((764, 34), (766, 48)):
        SONG.put(row, KICK, note("C4"), KIT, vol)
        SONG.put(row, LEAD, note("E5"), LEAD_I, vol * 40 // 64)
        SONG.put(row + 1, LEAD, KEY_OFF)
        stab(row, 1, vol)
        SONG.put(row + 1, ARP, KEY_OFF)


for section in (title, pillars, black_gap, tunnel, ribbons, ribbons_rising,
                star_rush, star_drift, line_wave, closing, climax, ending):
    section()


# ---------------------------------------------------------------------------
# XM writer

def pack(rows):
    out = bytearray()
    for row in rows:
        for cell in row:
            if cell is None:
                out.append(0x80)
                continue
            flag = 0x80
            body = bytearray()
            for bit, value in zip((1, 2, 4, 8, 16), cell):
                if value:
                    flag |= bit
                    body.append(value)
            out.append(flag)
            out += body
    return bytes(out)


def pad_bytes(text, size, fill=b"\0"):
    raw = text.encode("ascii")[:size]
    return raw + fill * (size - len(raw))


def delta8(data):
    out = bytearray()
    prev = 0
    for v in data:
        out.append((v - prev) & 0xFF)
        prev = v
    return bytes(out)


def envelope_bytes(points):
    points = list(points) + [(0, 0)] * (12 - len(points))
    return b"".join(struct.pack("<HH", t, v) for t, v in points)


def instrument_bytes(ins):
    head = bytearray()
    head += pad_bytes(ins.name, 22)
    head += struct.pack("<BH", 0, len(ins.samples))
    head += struct.pack("<I", 40)
    head += bytes(ins.keymap)
    head += envelope_bytes(ins.env)
    head += envelope_bytes(ins.pan_env)
    head += struct.pack("<BB", len(ins.env), len(ins.pan_env))
    sustain = ins.sustain if ins.sustain is not None else 0
    head += struct.pack("<BBB", sustain, 0, 0)
    # A panning envelope sweeps from its first point to the last and loops.
    pan_loop = len(ins.pan_env) - 1 if ins.pan_env else 0
    head += struct.pack("<BBB", 0, 0, pan_loop)
    vol_type = 0
    if ins.env:
        vol_type = 1 | (2 if ins.sustain is not None else 0)
    pan_type = 1 | 4 if ins.pan_env else 0
    head += struct.pack("<BB", vol_type, pan_type)
    head += struct.pack("<BBBB", *ins.vibrato)
    head += struct.pack("<H", ins.fadeout)
    head += bytes(263 - 4 - len(head))
    out = struct.pack("<I", 263) + head

    for smp in ins.samples:
        length = len(smp.data)
        loop_start, loop_len, kind = (0, length, 1) if smp.loop else (0, 0, 0)
        out += struct.pack("<III", length, loop_start, loop_len)
        out += struct.pack("<BbBBbB", smp.volume, smp.finetune, kind, smp.pan,
                           smp.relnote, 0)
        out += pad_bytes(smp.name, 22)
    for smp in ins.samples:
        out += delta8(smp.data)
    return out


def build():
    out = bytearray()
    out += b"Extended Module: "
    out += pad_bytes("ruce", 20)
    out += b"\x1a"
    out += pad_bytes("compose_music.py", 20, b" ")
    out += struct.pack("<H", 0x0104)
    out += struct.pack("<IHHHHHHHH", 276, ORDERS, 0, CHANNELS, ORDERS,
                       len(INSTRUMENTS), 1, SPEED, BPM)
    out += bytes(range(ORDERS)) + bytes(256 - ORDERS)
    for order in range(ORDERS):
        data = pack(SONG.pattern(order))
        out += struct.pack("<IBHH", 9, 0, ROWS, len(data))
        out += data
    for ins in INSTRUMENTS:
        out += instrument_bytes(ins)
    return bytes(out)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: compose_music.py OUT.xm\n")
        return 2
    with open(argv[1], "wb") as f:
        f.write(build())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
