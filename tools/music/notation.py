"""How the score is written down: the song grid and the phrases that fill it.

The song is one 768-row timeline (row = order x 64 + row, a row 0.1 s) that
is cut into the twelve patterns afterwards, because the picture's cuts do
not fall on order boundaries. SONG is the grid the score's sections write
into; each helper below places one kind of part (a melody line, a drum
lane, a bass rhythm, a broken chord) on it from the chord in force.
"""

from .instruments import (BASS_I, BRIGHT, DRUM_KEYS, INSTRUMENTS, KIT,
                          LEAD_I, PAD_I, PLUCK, PUMP, STAB, WASH, note)

ROWS = 64
ORDERS = 12
SONG_ROWS = ROWS * ORDERS
SPEED = 5
BPM = 125
CHANNELS = 8

# Kick and bass stay in the middle; everything that is not low end gets a
# place of its own left or right of them. Kick, snare and toms share one
# channel: they never need to ring over each other, and where two land on
# one row the hat channel takes the second. The crashes and risers have a
# channel of their own, so that no echo note ever cuts a crash short.
DRUMS, HATS, BASS, ARP, LEAD, PAD, AUX, CYMBAL = range(CHANNELS)
KICK = SNARE = DRUMS

# The rows the picture is black (the timeline's frames with no scene): no
# held note runs into one.
BLACK_GAPS = ((140, 150), (250, 260), (500, 510))
# Instruments that hold their note until a key-off; the others die away by
# themselves.
SUSTAINING = (BASS_I, LEAD_I, PAD_I, STAB, BRIGHT, PUMP)
# Instruments that swell in from silence: a new note on one would cut the
# old note to nothing before the swell, a click, so it glides instead.
SWELLING = (PAD_I,)
# The glide between two swelling notes: 128 of the linear table's units
# a tick, two semitones, so a chord change is over in a tick or two.
LEGATO_SPEED = 0x20

KEY_OFF = 97
FX_ARPEGGIO = 0x0
FX_PORTA_UP = 0x1
# 3xx glides to the cell's note without restarting it; 4xy is vibrato
# (speed x, depth y); Axy slides the volume up by x or down by y a tick.
FX_TONE_PORTA = 0x3
FX_VIBRATO = 0x4
FX_VOL_SLIDE = 0xA
# Gxx: the global volume, 0-64.
FX_GLOBAL_VOLUME = 0x10
FX_PANNING = 0x8
# Exx with x = D: the note waits that many ticks into its row.
FX_EXTENDED = 0xE
NOTE_DELAY = 0xD0
VOL_SLIDE_DOWN = 0x60
VOL_SLIDE_UP = 0x70


# ---------------------------------------------------------------------------
# The song grid: one row per 0.1 s, CHANNELS cells a row

class Song:
    def __init__(self):
        self.clear()

    def clear(self):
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
    # B minor, the climax's key a tone up
    "Bm": ("B3", 3, 7), "D": ("D4", 4, 7), "A": ("A3", 4, 7),
    "F#": ("F#3", 4, 7),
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
    "x": ("tick", 40), "h": ("hat", 56),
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


def bass(start, end, rhythm, vol=None, octave=-12):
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
    """A chip chord on the stab's pulse: the root with the arpeggio effect
    cycling its third and fifth, for a few rows."""
    root, third, fifth = SONG.chord[row]
    SONG.put(row, ARP, note(root) + octave, STAB, vol)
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
    SONG.put(row, CYMBAL, note("C5"), WASH, vol)


def riser(start, end, vol, slide):
    """Noise gliding up from `start` to the hit at `end`, growing as it
    climbs."""
    SONG.put(start, CYMBAL, note("C4"), WASH, vol)
    for row in range(start, end):
        SONG.put(row, CYMBAL, fx=FX_PORTA_UP, param=slide)
        if row > start:
            SONG.raw_vol(row, CYMBAL, VOL_SLIDE_UP + 2)


def release(row, channels):
    for ch in channels:
        SONG.put(row, ch, KEY_OFF)


def stop(row, channels):
    """Every voice of these channels let go on the row, whatever it was
    playing: the envelopes' releases take them down in about 0.1 s, a
    stop that lands with a cut of the picture and never clicks."""
    for ch in channels:
        SONG.put(row, ch, KEY_OFF)


TONAL = (BASS, ARP, LEAD, PAD, AUX)


def harmony_ends(song):
    """Rows where a held note has to stop: every change of chord and the
    first row of every black gap."""
    ends = {start for start, _ in BLACK_GAPS}
    ends |= {row for row in range(1, SONG_ROWS)
             if song.chord[row] != song.chord[row - 1]}
    return sorted(ends)


def end_held_notes(song):
    """A key-off wherever a note on a sustaining instrument is still held
    when its chord changes or the picture goes black: no note outlives its
    harmony, whatever a part wrote."""
    ends = set(harmony_ends(song))
    for ch in range(CHANNELS):
        held = False
        for row in range(SONG_ROWS):
            cell = song.cells[row][ch]
            n = cell[0] if cell else 0
            if held and row in ends and n == 0:
                song.cells[row][ch] = (KEY_OFF,) + (cell or (0, 0, 0, 0, 0))[1:]
                n = KEY_OFF
            if n == KEY_OFF or (cell and cell[2] == 0x10):
                held = False
            elif 1 <= n <= 96:
                held = cell[1] in SUSTAINING


def glide_swelling_notes(song):
    """A note on a swelling instrument that follows one still held on its
    channel glides there with 3xx (no instrument number, so the envelope
    runs on): the chord changes under a pad that never stops."""
    for ch in range(CHANNELS):
        held = False
        for row in range(SONG_ROWS):
            cell = song.cells[row][ch]
            if not cell:
                continue
            n, inst, vol, fx, param = cell
            if n == KEY_OFF or vol == 0x10:
                held = False
            elif 1 <= n <= 96:
                if held and inst in SWELLING and fx == 0:
                    song.cells[row][ch] = (n, 0, vol, FX_TONE_PORTA,
                                           LEGATO_SPEED)
                    continue
                held = inst in SWELLING


# A lead note held this many rows or more blooms: a vibrato from its third
# row (speed 4, depth 3 of 15) and, over its last two rows, a fall of
# four steps of volume a row (A01), so it lets go before the next.
BLOOM_ROWS = 6
BLOOM_VIBRATO = 0x43
BLOOM_FALL = 0x01
BLOOM_FALL_ROWS = 2


def bloom_long_notes(song, ch, instruments):
    """Vibrato and a fall on every long note of these instruments on
    channel ch, where the cells have no effect of their own."""
    start = None
    for row in range(SONG_ROWS + 1):
        cell = song.cells[row][ch] if row < SONG_ROWS else (KEY_OFF, 0, 0, 0, 0)
        if cell is None:
            continue
        n, inst, vol = cell[0], cell[1], cell[2]
        ends = 1 <= n <= KEY_OFF or vol == 0x10
        if not ends:
            continue
        if start is not None and row - start >= BLOOM_ROWS:
            for r in range(start + 2, row):
                fx = (FX_VOL_SLIDE, BLOOM_FALL) if r >= row - BLOOM_FALL_ROWS \
                    else (FX_VIBRATO, BLOOM_VIBRATO)
                cur = song.cells[r][ch] or (0, 0, 0, 0, 0)
                if cur[3] == 0 and cur[4] == 0:
                    song.cells[r][ch] = cur[:3] + fx
        start = row if 1 <= n <= 96 and inst in instruments else None
