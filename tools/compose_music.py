#!/usr/bin/env python3
"""Compose the ruce soundtrack and write it as an XM module.

Usage: python3 tools/compose_music.py OUT.xm

Everything is synthesised with integer arithmetic (fixed-point oscillators,
a fixed-seed xorshift for noise), so the module comes out byte-identical on
every machine and Python version.

The song is 12 orders of 64 rows at speed 5 / 125 BPM: a row is 0.1 s, a
beat is 4 rows, a bar is 16 rows and each order carries four chords.
"""

import struct
import sys

ROWS = 64
SPEED = 5
BPM = 125
CHANNELS = 6

# Channel layout. Kick, snare and toms share one channel, as they never need
# to ring over each other; the hats get their own so the groove never drops.
DRUMS, HATS, BASS, CHORD, LEAD, PAD = range(CHANNELS)

KEY_OFF = 97
FX_ARPEGGIO = 0x0
FX_EXTENDED = 0xE
NOTE_CUT = 0xC0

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


def sine_osc(freq_q8, rate):
    """Step of the magic-circle oscillator (Q16) for freq_q8/256 Hz.

    2*pi*65536 = 411775; small angle approximation is plenty for drums.
    """
    return 411775 * freq_q8 // (rate * 256)


def synth_kick(length=1150, rate=8363):
    # A falling sine sweep: the click at the top gives the attack, the low
    # tail is the body. Played higher it doubles as the toms.
    out = []
    x, y = 0, 1 << 14
    freq = 170 << 8
    amp = 1 << 16
    for i in range(length):
        e = sine_osc(freq, rate)
        x -= (y * e) >> 16
        y += (x * e) >> 16
        freq = max(44 << 8, freq - (freq >> 8))
        v = (((y * amp) >> 16) * 3) >> 8    # drive past full scale, then clip
        if i > length * 3 // 4:
            v = v * (length - i) // (length // 4)
        out.append(clamp8(v))
        amp -= amp >> 9
    return out


def synth_snare(length=1000, rate=8363):
    noise = Noise(0x1234567)
    out = []
    x, y = 0, 1 << 14
    e = sine_osc(190 << 8, rate)
    tone = 1 << 16
    hiss = 1 << 16
    for i in range(length):
        x -= (y * e) >> 16
        y += (x * e) >> 16
        v = ((y >> 7) * tone >> 16) * 7 // 8
        v += noise.next8() * hiss >> 16
        if i > length * 3 // 4:
            v = v * (length - i) // (length // 4)
        out.append(clamp8(v))
        tone -= tone >> 8
        hiss -= hiss >> 9
    return out


def synth_hat(length=520):
    # First difference of white noise leaves only the top of the spectrum.
    noise = Noise(0xBADC0DE)
    out = []
    prev = 0
    amp = 1 << 16
    for i in range(length):
        n = noise.next8()
        v = ((n - prev) * amp) >> 16
        prev = n
        if i > length * 3 // 4:
            v = v * (length - i) // (length // 4)
        out.append(clamp8(v))
        amp -= amp >> 8 if amp > 1 << 14 else amp >> 7
    return out


def wave_pulse(width, size=32, level=96):
    return [level if i < width else -level for i in range(size)]


def wave_bass(size=32):
    # Square plus a falling saw: the square gives weight, the saw an edge
    # that survives small speakers.
    out = []
    for i in range(size):
        sq = 64 if i < size // 2 else -64
        saw = 48 - (96 * i) // size
        out.append(clamp8(sq + saw))
    return out


def wave_tri(size=32, level=100):
    out = []
    for i in range(size):
        p = (4 * i * level) // size
        if p <= level:
            v = p
        elif p <= 3 * level:
            v = 2 * level - p
        else:
            v = p - 4 * level
        out.append(clamp8(v))
    return out


def wave_pad(size=32):
    # Triangle with a touch of its octave: soft, but not a pure tone.
    tri = wave_tri(size)
    return [clamp8(tri[i] * 9 // 10 + tri[(2 * i) % size] // 4)
            for i in range(size)]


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
                 fadeout=0, vibrato=(0, 0, 0, 0)):
        self.name = name
        self.samples = samples
        self.keymap = keymap or [0] * 96
        self.env = env or []
        self.sustain = sustain
        self.fadeout = fadeout
        self.vibrato = vibrato

    def level(self, n):
        return self.samples[self.keymap[n - 1]].volume


def voice(name, data, env, sustain=None, fadeout=0, vibrato=(0, 0, 0, 0),
          **sample):
    # A 32-sample loop at C-4 plays at 8363/32 Hz, a shade under middle C;
    # finetune 2 pulls it onto pitch so the waveforms sound the note they
    # name.
    return Instrument(name, [Sample(name, data, loop=True, finetune=2,
                                    **sample)],
                      env=env, sustain=sustain, fadeout=fadeout,
                      vibrato=vibrato)


# The whole kit is one instrument, split across the keyboard: kick (and the
# toms, which are the kick played higher) up to F-5, the snare around C-6,
# the hat around C-7. Each is transposed down two octaves so those keys
# play it at its natural rate. One instrument header instead of three
# keeps the module small.
DRUM_KEYS = {"kick": "C4", "tom1": "C5", "tom2": "G4", "tom3": "D4",
             "snare": "C6", "hat": "C7"}

INSTRUMENTS = [
    Instrument("drums", [
        Sample("kick", synth_kick(), volume=64),
        Sample("snare", synth_snare(), volume=60, relnote=-24),
        Sample("hat", synth_hat(), volume=64, pan=160, relnote=-24),
    ], keymap=[0] * 66 + [1] * 12 + [2] * 18),
    voice("bass", wave_bass(), volume=36,
          env=[(0, 64), (4, 44), (30, 26)], sustain=2, fadeout=0x700),
    voice("pluck", wave_pulse(16), volume=30, pan=92,
          env=[(0, 64), (3, 46), (14, 22), (40, 0)]),
    voice("lead", wave_pulse(8), volume=40, pan=150,
          env=[(0, 64), (4, 50), (24, 42)], sustain=2, fadeout=0x500,
          vibrato=(0, 24, 3, 20)),
    voice("pad", wave_pad(), volume=28, pan=112,
          env=[(0, 6), (14, 44), (40, 36)], sustain=2, fadeout=0x180),
]

KIT, BASS_I, PLUCK, LEAD_I, PAD_I = range(1, 6)


def hit(pat, row, ch, drum, vol=None):
    pat.put(row, ch, note(DRUM_KEYS[drum]), KIT, vol)



# ---------------------------------------------------------------------------
# Pattern building

class Pattern:
    def __init__(self):
        self.cells = [[None] * CHANNELS for _ in range(ROWS)]

    def put(self, row, ch, n=0, inst=0, vol=None, fx=0, param=0):
        """vol is the part's dynamic (0-64); the instrument's own level
        scales it, so balancing the mix never means editing the parts."""
        cur = self.cells[row][ch]
        if vol is not None and inst:
            level = INSTRUMENTS[inst - 1].level(n or 49)
            vol = (vol * level + 32) // 64
            if n and vol == level:
                vol = None          # a fresh note starts at this level anyway
        if cur is not None and n == 0 and inst == 0 and vol is None:
            # effect only: merge into a note already placed here
            self.cells[row][ch] = (cur[0], cur[1], cur[2], fx, param)
            return
        self.cells[row][ch] = (n, inst, 0 if vol is None else 0x10 + vol,
                               fx, param)

    def pack(self):
        out = bytearray()
        for row in self.cells:
            for cell in row:
                if cell is None:
                    out.append(0x80)
                    continue
                n, inst, vol, fx, param = cell
                flag = 0x80
                body = bytearray()
                for bit, value in ((1, n), (2, inst), (4, vol), (8, fx),
                                   (16, param)):
                    if value:
                        flag |= bit
                        body.append(value)
                out.append(flag)
                out += body
        return bytes(out)


# Chords: root note name for the chip chord (played around octave 3-4) and
# the arpeggio offsets of the third and the fifth.
CHORDS = {
    "Am": ("A3", 3, 7), "F": ("F3", 4, 7), "C": ("C4", 4, 7),
    "G": ("G3", 4, 7), "Em": ("E3", 3, 7), "E": ("E3", 4, 7),
    "Dm": ("D3", 3, 7),
}

MAIN = ["Am", "F", "C", "G"]        # title, pillars, tunnel, rainbow, close
RIBBON = ["Am", "G", "F", "E"]      # the falling cadence under the ribbons
STARS = ["F", "G", "Em", "Am"]
FINALE = ["Am", "F", "G", "E"]      # ends on E so the loop lands on Am


def chord_at(prog, row):
    return CHORDS[prog[row // 16]]


def melody(pat, ch, inst, text, vol=None, start=0):
    """Write one token per row: a note name, '.' to hold, '^' for key-off."""
    for i, tok in enumerate(text.split()):
        row = start + i
        if tok == ".":
            continue
        if tok == "^":
            pat.put(row, ch, KEY_OFF)
        else:
            pat.put(row, ch, note(tok), inst, vol)


def drum_line(pat, text, start=0, vols=None, double=False):
    """k kick, K loud kick, s snare, S loud snare, 1-3 toms high to low."""
    kit = {"k": ("kick", 48), "K": ("kick", 64),
           "s": ("snare", 40), "S": ("snare", 60),
           "1": ("tom1", 60), "2": ("tom2", 58), "3": ("tom3", 58)}
    for i, tok in enumerate(text.replace(" ", "")):
        if tok in kit:
            drum, vol = kit[tok]
            if vols is not None:
                vol = vols(start + i, vol)
            hit(pat, start + i, DRUMS, drum, vol)
            if double:
                hit(pat, start + i, HATS, drum, vol * 3 // 4)


def hats(pat, every, vol_on, vol_off, start=0, end=ROWS, skip=()):
    for row in range(start, end, every):
        if row % 16 in skip:
            continue
        vol = vol_on if row % 4 == 0 else vol_off
        hit(pat, row, HATS, "hat", vol)


def chip_chord(pat, ch, inst, prog, vol=None, shift=0, start=0, end=ROWS,
               every=16):
    """A held note with the arpeggio effect on every row: a one-voice chord."""
    for row in range(start, end):
        root, third, fifth = chord_at(prog, row)
        if row % every == 0:
            pat.put(row, ch, note(root) + shift, inst, vol)
        pat.put(row, ch, fx=FX_ARPEGGIO, param=(third << 4) | fifth)


def broken_chord(pat, prog, octave_shift=12, vol_accent=64, vol=44,
                 shape=(0, 1, 2, 3, 1, 2, 3, 2), every=1, start=0, end=ROWS):
    """Sixteenth-note arpeggio across root, third, fifth and octave."""
    for row in range(start, end, every):
        root, third, fifth = chord_at(prog, row)
        base = note(root) + octave_shift
        tones = (base, base + third, base + fifth, base + 12)
        step = shape[(row // every) % len(shape)]
        pat.put(row, CHORD, tones[step], PLUCK,
                vol_accent if row % 4 == 0 else vol)


def bass_line(pat, prog, rhythm, vol=None, cut=None, octave=-12):
    """rhythm: 16 tokens per bar, 'r' root, 'o' octave up, '5' the fifth."""
    for row in range(ROWS):
        tok = rhythm[row % len(rhythm)]
        if tok == ".":
            continue
        root, _, fifth = chord_at(prog, row)
        n = note(root) + octave
        n += {"r": 0, "o": 12, "5": fifth}[tok]
        if cut:
            pat.put(row, BASS, n, BASS_I, vol, FX_EXTENDED, NOTE_CUT | cut)
        else:
            pat.put(row, BASS, n, BASS_I, vol)


def pad_voice(pat, names, vol=None):
    """A long note per bar on the pad channel: a slow counter-line."""
    for bar, name in enumerate(names):
        pat.put(bar * 16, PAD, note(name), PAD_I, vol)


THEME = ("A4 . . C5 . . E5 . . . D5 . C5 . B4 . "
         "C5 . . . A4 . . . . . F4 . A4 . C5 . "
         "G4 . . C5 . . E5 . . . G5 . E5 . D5 . "
         "D5 . . . . . B4 . . . G4 . B4 . D5 .")

THEME_HIGH = ("E5 . . A5 . . C6 . . . B5 . A5 . G5 . "
              "A5 . . . F5 . . . . . A5 . C6 . . . "
              "G5 . . E5 . . G5 . . . C6 . B5 . G5 . "
              "B5 . . . D6 . . . . . . . B5 . D6 .")

RIBBON_CALL = ("A4 . A4 . C5 . A4 . E5 . . . D5 . C5 . "
               "B4 . . . D5 . . . G4 . . . ^ . . . "
               "A4 . A4 . C5 . A4 . F5 . . . E5 . D5 . "
               "E5 . . . G#4 . . . B4 . . . ^ . . .")

RIBBON_ANSWER = ("E5 . E5 . A5 . E5 . C6 . . . B5 . A5 . "
                 "G5 . . . B5 . . . D5 . . . ^ . . . "
                 "F5 . F5 . A5 . F5 . C6 . . . B5 . A5 . "
                 "G#5 . . . . . . . B5 . . . E5 . ^ .")

STARS_TUNE = ("C6 . . . . . . . A5 . . . C6 . . . "
              "D6 . . . . . . . B5 . . . G5 . . . "
              "B5 . . . . . . . G5 . . . E5 . . . "
              "A5 . . . . . . . E5 . . . A5 . ^ .")

FINALE_TUNE = ("A5 . . . E5 . . . A5 . . . C6 . . . "
               "C6 . . . A5 . . . F5 . . . A5 . . . "
               "B5 . . . D6 . . . B5 . . . G5 . . . "
               "G#5 . . . . . . . B5 . . . G#5 . . .")

# Kick on the downbeat and beat 3 with a push after it, snare on the
# backbeat; the fill bar hands over to the next chord with two snare ghosts.
GROOVE = "K...S...K.K.S..."
GROOVE_FILL = "K...S...K.K.S.ss"


def title():
    """The opening: the kick and a chord stab land on every pulse of the
    title bars (every 8 rows), and a tom run at 51, 54, 56 answers them."""
    p = Pattern()
    for row in range(0, 49, 8):
        hit(p, row, DRUMS, "kick", 64)
    # The fill: tom and snare together, each hit bigger than the last.
    for row, tom, snare in ((51, "tom1", 48), (54, "tom2", 56),
                            (56, "kick", 64)):
        hit(p, row, DRUMS, tom, 64)
        hit(p, row, HATS, "snare", snare)
    hit(p, 60, DRUMS, "snare", 28)
    hit(p, 62, DRUMS, "snare", 40)
    for row in range(0, 49, 8):
        root, third, fifth = chord_at(MAIN, row)
        p.put(row, CHORD, note(root) + 12, PLUCK, 64)
    for row in range(ROWS):
        root, third, fifth = chord_at(MAIN, row)
        p.put(row, CHORD, fx=FX_ARPEGGIO, param=(third << 4) | fifth)
    for row in (4, 12, 20, 28, 36, 44, 58, 60, 62):
        hit(p, row, HATS, "hat", 16)
    bass_line(p, MAIN, "r" + "." * 15, vol=40)
    pad_voice(p, ["E4", "F4", "E4", "D4"])
    # The finale leaves the lead on G sharp: it resolves here, on the first
    # pulse, so the loop back from the end sounds like an arrival.
    p.put(0, LEAD, note("A5"), LEAD_I, 48)
    p.put(6, LEAD, KEY_OFF)
    return p


def pillars():
    """Fog and pillars: the pad holds the chords, the bass walks in on
    quarter notes and the hats swell towards the tunnel."""
    p = Pattern()
    for row in range(0, ROWS, 8):
        hit(p, row, DRUMS, "kick", 56)
    drum_line(p, "s.s.S.SS", start=56)
    for row in range(0, ROWS, 2):
        hit(p, row, HATS, "hat", 10 + row * 30 // ROWS)
    bass_line(p, MAIN, "r...r...r...o...")
    chip_chord(p, PAD, PAD_I, MAIN, shift=12)
    broken_chord(p, MAIN, vol_accent=36, vol=24, every=2, start=32)
    return p


def tunnel(with_theme):
    """The tube: straight driving eighths in the bass, the pluck running
    sixteenths; the second pass adds the theme on top."""
    p = Pattern()
    for bar in range(4):
        drum_line(p, GROOVE_FILL if bar == 3 else GROOVE, start=bar * 16)
    hats(p, 2, 44, 26)
    bass_line(p, MAIN, "r.o.r.o.r.o.r.5.")
    broken_chord(p, MAIN)
    if with_theme:
        melody(p, LEAD, LEAD_I, THEME)
        chip_chord(p, PAD, PAD_I, MAIN, vol=20, shift=12)
    else:
        pad_voice(p, ["E4", "F4", "E4", "D4"], vol=40)
    return p


def ribbon(answer):
    """The ribbons follow loudness, so every beat is a loud hit followed by
    a real gap: staccato bass on the offbeats, no sustained chords. The hat
    channel doubles the kick and snare on the beats, which is what makes
    those hits twice as loud as anything else in the song."""
    p = Pattern()
    p.put(0, PAD, KEY_OFF)
    for bar in range(4):
        if answer and bar == 3:
            drum_line(p, "K...S...K.S.SSSS", start=bar * 16,
                      vols=lambda r, v: min(64, 36 + (r - 56) * 4)
                      if r >= 56 else v, double=True)
        elif answer:
            drum_line(p, "K...S..KK...S...", start=bar * 16, double=True)
        else:
            drum_line(p, "K...S...K...S...", start=bar * 16, double=True)
    hats(p, 4, 0, 22, start=2)
    bass_line(p, RIBBON, "..r...o...r..5.o" if answer else "..r...r...r...o.",
              vol=64, cut=3)
    for bar in range(4):
        root, third, fifth = CHORDS[RIBBON[bar]]
        for row in (bar * 16, bar * 16 + 10):
            p.put(row, CHORD, note(root) + 12, PLUCK, 56)
            for r in range(row, row + 4):
                p.put(r, CHORD, fx=FX_ARPEGGIO, param=(third << 4) | fifth)
    melody(p, LEAD, LEAD_I, RIBBON_ANSWER if answer else RIBBON_CALL, vol=48)
    return p


def stars(with_tune):
    """Star fields: no kick drum, a high sixteenth arpeggio and a soft pad;
    the second pass floats a slow tune over it."""
    p = Pattern()
    for row in range(ROWS):
        hit(p, row, HATS, "hat", 14 if row % 4 == 2 else 7)
    broken_chord(p, STARS, octave_shift=24, vol_accent=40, vol=28,
                 shape=(0, 2, 1, 3, 2, 1, 3, 2))
    bass_line(p, STARS, "r......." + "........", vol=36)
    chip_chord(p, PAD, PAD_I, STARS, shift=12)
    if with_tune:
        melody(p, LEAD, LEAD_I, STARS_TUNE, vol=44)
        for row in (0, 32):
            hit(p, row, DRUMS, "kick", 30)
        hit(p, 60, DRUMS, "snare", 24)
        hit(p, 62, DRUMS, "snare", 32)
    return p


def rainbow():
    """The rainbow line: the theme an octave up over the full band."""
    p = Pattern()
    for bar in range(4):
        drum_line(p, GROOVE_FILL if bar == 3 else "K...S..KK...S.K.",
                  start=bar * 16)
    hats(p, 1, 40, 18)
    bass_line(p, MAIN, "r.o.r.o.r.o.5.o.")
    broken_chord(p, MAIN, vol_accent=48, vol=34)
    chip_chord(p, PAD, PAD_I, MAIN, vol=24, shift=12)
    melody(p, LEAD, LEAD_I, THEME_HIGH)
    return p


def closing():
    """The closing title gathers: pulses on every 8 rows as in the opening,
    the theme returns quietly over pad and arpeggio."""
    p = Pattern()
    for row in range(0, ROWS, 8):
        hit(p, row, DRUMS, "kick", 52)
    for row in (12, 28, 44, 60):
        hit(p, row, DRUMS, "snare", 36)
    hats(p, 2, 24, 12)
    bass_line(p, MAIN, "r...o...r...o...", vol=44)
    broken_chord(p, MAIN, vol_accent=40, vol=26, every=2)
    chip_chord(p, PAD, PAD_I, MAIN, shift=12)
    melody(p, LEAD, LEAD_I, THEME, vol=36)
    return p


def finale():
    """The end: the band drives through Am and F, the snare doubles over
    G, then rolls in sixteenths over E major, rising all the way into the
    downbeat of the opening so the loop sounds like an arrival."""
    p = Pattern()
    drum_line(p, GROOVE + GROOVE)
    drum_line(p, "K.S.K.S.K.S.K.SS", start=32)
    drum_line(p, "SSSSSSSS" + "1.1.2.3.", start=48,
              vols=lambda r, v: 30 + (r - 48) * 2 if r < 56 else v)
    hats(p, 2, 44, 26, end=48)
    bass_line(p, FINALE, "r.o.r.o.r.o.r.o.")
    broken_chord(p, FINALE, end=48)
    chip_chord(p, PAD, PAD_I, FINALE, vol=28, shift=12)
    melody(p, LEAD, LEAD_I, FINALE_TUNE)
    return p


PATTERNS = [title(), pillars(), tunnel(False), tunnel(True), ribbon(False),
            ribbon(True), stars(False), stars(True), rainbow(), closing(),
            finale()]

#        title pillars tunnel      ribbons stars  rainbow close  end
ORDERS = [0,    1,      2,  3,      4,  5,  6,  7, 8,      9, 8, 10]


# ---------------------------------------------------------------------------
# XM writer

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


def instrument_bytes(ins):
    head = bytearray()
    head += pad_bytes(ins.name, 22)
    head += struct.pack("<BH", 0, len(ins.samples))
    head += struct.pack("<I", 40)
    head += bytes(ins.keymap)
    env = list(ins.env) + [(0, 0)] * (12 - len(ins.env))
    for tick, value in env:
        head += struct.pack("<HH", tick, value)
    head += bytes(48)                       # no panning envelope
    head += struct.pack("<BB", len(ins.env), 0)
    sustain = ins.sustain if ins.sustain is not None else 0
    head += struct.pack("<BBB", sustain, 0, 0)
    head += struct.pack("<BBB", 0, 0, 0)
    vol_type = 0
    if ins.env:
        vol_type = 1 | (2 if ins.sustain is not None else 0)
    head += struct.pack("<BB", vol_type, 0)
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
    out += struct.pack("<IHHHHHHHH", 276, len(ORDERS), 0, CHANNELS,
                       len(PATTERNS), len(INSTRUMENTS), 1, SPEED, BPM)
    out += bytes(ORDERS) + bytes(256 - len(ORDERS))
    for pat in PATTERNS:
        data = pat.pack()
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
