"""The score of the ruce soundtrack: the song against the picture.

Each section is written at the row where its scene starts (the tunnel at
row 150, the star rush at 385, ...) and keeps its own bar lines from there.
tools/README-music.md has the form, section by section. compose() writes
the whole song into a fresh grid and returns it.
"""

from .instruments import BASS_I, BRIGHT, KIT, LEAD_I, PLUCK, PUMP, STAB, note
from .notation import (ARP, DRUMS, FX_GLOBAL_VOLUME, bloom_long_notes, FX_TONE_PORTA, FX_VIBRATO, FX_VOL_SLIDE,
                       glide_swelling_notes, AUX, BASS, CYMBAL, FX_EXTENDED, HATS, KEY_OFF,
                       KICK, LEAD, NOTE_DELAY, PAD, SNARE, SONG, TONAL, arp,
                       bass,
                       crash, stop, drums, echo, end_held_notes, harmony,
                       line, pad, release, repeat, riser, stab)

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


def bass_behind_the_kick(start, end):
    """Every bass note that lands with a kick starts a tick (20 ms) after
    it: where the kick, the bass and a lead or a crash attack at once, their
    first swings would stack into a peak over the clamp."""
    for row in range(start, end):
        cell = SONG.cells[row][BASS]
        if cell and 1 <= cell[0] <= 96 and SONG.cells[row][KICK]:
            SONG.put(row, BASS, fx=FX_EXTENDED, param=NOTE_DELAY | 1)


# The song's master level (of 64): the mix's true peak a quarter of a
# decibel under the -1 dBTP the loudness is mastered to.
GLOBAL_VOLUME = 62


# ---------------------------------------------------------------------------
# Sections, each at the row where its picture starts

# The title's hats and the ticks between them (of 64): soft, the hook is
# what the title is about.
TITLE_HAT, TITLE_TICK = 26, 32


def title():
    """0-59: the kick and a chip chord on every pulse of the title (every 8
    rows), the hook on the lead from the first row, and the tom fill at 51,
    54, 56 that carries the answer home. The first row also sets the
    master level, so a restart at row 0 finds it too."""
    SONG.put(0, CYMBAL, fx=FX_GLOBAL_VOLUME, param=GLOBAL_VOLUME)
    harmony(0, HOOK_HARMONY_Q + " " + HOOK_HARMONY_A)
    for row in range(0, 49, 8):
        SONG.put(row, KICK, note("C4"), KIT, 64)
        stab(row, 3, 56)
        SONG.put(row + 3, ARP, KEY_OFF)
    for row in (4, 12, 20, 28, 36, 44):
        drums(HATS, row, "h", TITLE_HAT)
    # the tick on the off-beats between, from the second beat: the air
    # over the hook
    for row in range(6, 48, 4):
        drums(HATS, row, "x", TITLE_TICK)
    # The fill: tom and snare together, each hit bigger than the last; the
    # answer's last three notes ride on it.
    drums(SNARE, 51, "1..2..3")
    drums(HATS, 51, "g..s..S", 64)
    drums(KICK, 56, "K")
    stab(56, 3, 56)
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
    # The drop at the pillars' first frame: crash, kick, the bass at full
    # and a chord, then the fog settles and the groove swells back.
    crash(60, 56)
    stab(60, 4, 64)
    SONG.put(64, ARP, KEY_OFF)
    bass(60, 124, "r...r...5...o...", 56)
    for row in (60, 64, 68, 72):
        SONG.raw_vol(row, BASS, 0x10 + PILLARS_DROP_BASS)
    # and its second bar carries the weight on, a little lower, so the
    # drop lasts two bars before the fog settles
    for row in range(76, 92, 4):
        SONG.raw_vol(row, BASS, 0x10 + PILLARS_SECOND_BASS)
    bass(124, 140, "r.r.r.r.r.r.r.r.")
    for bar in range(4):
        drums(KICK, 60 + bar * 16, "K.......k.K.....", 56)
        drums(SNARE, 60 + bar * 16, "....s...s.......", 40)
    drums(HATS, 60, "hxhxhxhxhxhxhxhx", 52)
    drums(HATS, 76, repeat("hx", 48), ramp=lambda i: 40 + i * 24 // 48)
    arp(66, 124, every=2, octave=12)
    arp(124, 140, every=1, octave=12,
        shape=(0, 1, 2, 3))
    line(LEAD, LEAD_I, 92,
         "C5 . . . E5 . . . G5 . . . . . A5 . "
         "F5 . . . . . E5 . D5 . . . . . . . "
         "E5 . . . . . . . B4 . . . G#4 . . . ", 40)
    # The build: kick on the beat, the snare from eighths to sixteenths,
    # held under the drop it leads to
    drums(KICK, 124, "K...K...K...K...", 46)
    drums(SNARE, 124, "s.s.s.s.ssssssss",
          ramp=lambda i: 16 + i * 32 // 16)
    drums(HATS, 124, "hhhhhhhhhhhhhhhh", ramp=lambda i: 24 + i * 2)


# The bass on the pillars' first beats: the drop's weight.
PILLARS_DROP_BASS = 52
PILLARS_SECOND_BASS = 40
# and on the tunnel's first bar
TUNNEL_DROP_BASS = 46


def black_gap():
    """140-149: a break under the black screen. Everything is released; a
    noise riser climbs to the drop and the lead asks for it."""
    harmony(140, "E:10")
    release(140, (BASS, ARP, LEAD, PAD))
    riser(140, 150, 10, 0x0A)
    line(LEAD, LEAD_I, 145, "E5:30 . G#5:36 . B5:40", None)


TUNNEL_LEAD = (
    HOOK_Q +
    "E5 . . A5 . . G5 . E5 . . G5 . . C6 . "
    "B5 . . A5 . . G#5 . B5 . . . . . . . "
    "C6 . . B5 . . A5 . . . E5 . . . . . "
    "F5 . . G5 . . A5 . B5 . . . C6 . B5 . "
    "G#5 . . . . . . . . . . . . . ^ .")


# The tunnel's six bars, each its own (kick, snare, hats): the drop with
# open hats, a fill, the groove, a skipping kick, sixteenth hats that push,
# and the last, all fill, into the ribbons.
TUNNEL_DRUMS = (
    ("K.....K.K.K.....", "....S.......S...", "xhoxxhoxxhoxxhox"),
    ("K.....K.K.K.....", "....S.......S.gs", "hxhxhxhxhxhxhxhx"),
    ("K.....K...K..K..", "....S..g....S...", "hxhxhxhxhxhxhxox"),
    ("K..K..K...K.....", "....S.......S.gs", "hxhxhxhxhhhxhxhx"),
    ("K.....K.K.K.....", "....S...g...S...", "hhhhhhhhhhhhhhhh"),
    ("K.....K.K.K.K...", "....S.......SsSS", "hxhxohxxhxhxohxx"),
)


def tunnel():
    """150-259: the drop on the tunnel's first frame, crash and all; the
    full groove, bass in octaves, pluck sixteenths and the whole theme.
    The last bar is 14 rows of toms into the ribbons."""
    start = 150
    harmony(start, "Am:16 F:8 G:8 Am:8 C:8 F:8 E:8 "
                   "Am:8 Em:8 F:8 G:8 E:14")
    crash(start)
    stab(start, 4, 64)
    SONG.put(start + 4, ARP, KEY_OFF)
    for bar, (kick, snare, hats) in enumerate(TUNNEL_DRUMS):
        b = start + bar * 16
        drums(KICK, b, kick)
        drums(SNARE, b, snare)
        drums(HATS, b, hats)
    crash(start + 64, 40)
    bass(start, 246, "r.o.r.o.r.o.r.5.")
    for row in range(start, start + 8):
        if SONG.cells[row][BASS]:
            SONG.raw_vol(row, BASS, 0x10 + TUNNEL_DROP_BASS)
    bass_behind_the_kick(start, start + 16)
    arp(start + 4, start + 64, every=2)
    arp(start + 64, 246, every=1, shape=(0, 2, 1, 3, 2, 1, 3, 2))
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
    drums(SNARE, 246, "1.1.2.2.3.3.SS", ramp=lambda i: 36 + i)
    drums(KICK, 246, "K.....K.....k.")
    drums(HATS, 246, "o...........")


RIBBON_CALL = ("A5 . ^ . E5 . C5 . A5 . ^ . E5 . ^ . "
               "G5 . ^ . D5 . B4 . G5 . ^ . D5 . ^ . "
               "F5 . ^ . C5 . A4 . F5 . ^ . C6 . ^ . "
               "B5 . . . G#5 . ^ .  E5 . ^ .")

RIBBON_ANSWER = ("E6 . ^ . C6 . A5 . E6 . ^ . C6 . A5 . "
                 "D6 . ^ . B5 . G5 . D6 . ^ . B5 . G5 . "
                 "C6 . ^ . A5 . F5 . C6 . ^ . A5 . F5 . "
                 "B5 . . . . . ^ . G#5 . . . B5 . . . ")


def ribbon_beat(row, kind, on_two):
    """One beat of the ribbons' pump. On every beat the kick (or, on two and
    four, the snare), the bass, the pump an octave over it and a chip
    chord land together: in a pumping beat ("p") they let go after half the
    beat, so the loudness, and the ribbons' height with it, rises and sinks
    inside every beat, and the hats fill the gap with air. A pushed beat
    ("h", and "H", its louder last beat) is the drum and the pump alone,
    an octave down, held through the beat, for a rise that the stop after
    it ("s", every voice released, the lead too, but for soft ghost snares
    into the next downbeat) lets fall. The lead is written first."""
    if kind == "s":
        for r in range(row, row + 4):
            for ch in TONAL:
                SONG.cells[r][ch] = None
        stop(row, TONAL)
        drums(HATS, row + 2, "gs", RIBBON_STOP_GHOSTS)
        return
    held = kind in "hH"
    level = RIBBON_HELD if held else RIBBON_PUMPED
    drum = "S" if on_two else "K"
    drums(KICK, row, drum + "." + ("g" if held else "") + ".", RIBBON_DRUMS)
    drums(HATS, row, RIBBON_AIR_HELD if held else RIBBON_AIR)
    # the hats above their usual level: the kit's hat is quiet, and here it
    # is the ribbons' whole top end
    for r in range(row, row + 4):
        if SONG.cells[r][HATS]:
            SONG.raw_vol(r, HATS, 0x10 + RIBBON_HATS)
    if level["stab"]:
        stab(row, 2, 64)
        SONG.raw_vol(row, ARP, 0x10 + level["stab"])
        SONG.put(row + 2, ARP, KEY_OFF)
    tone = "o" if on_two and not held else "r"
    if level["bass"]:
        bass(row, row + 4, tone + ("..." if held else ".^."),
             octave=level["bass_octave"])
        SONG.raw_vol(row, BASS, 0x10 + level["bass"])
    root = note(SONG.chord[row][0])
    SONG.put(row, PAD, root + level["pump_octave"] + (12 if tone == "o" else 0),
             PUMP, None)
    SONG.raw_vol(row, PAD, 0x10 + (RIBBON_PUSH_PEAK if kind == "H"
                                   else level["pump"]))
    if not held:
        SONG.put(row + 2, PAD, KEY_OFF)


def ribbon_bars(start, bars):
    """bars: one word a bar, one letter a beat (p, h, s, see ribbon_beat)."""
    row = start
    for word in bars.split():
        for beat, kind in enumerate(word):
            ribbon_beat(row, kind, beat % 2 == 1)
            row += 4
    return row


# The ribbons' levels (volume column, 0-64) and octaves (from the chord's
# root, A3 for A minor), and the hats in the beat's gap: the air that the
# pump's silence leaves room for.
RIBBON_DRUMS, RIBBON_HATS = 44, 30
RIBBON_PUMPED = {"bass": 26, "bass_octave": -12, "pump": 44, "pump_octave": 0,
                 "stab": 20}
# A pushed beat is the pump alone, an octave down and at full: a square at
# 80-110 Hz, which every speaker plays, the most height for its loudness.
RIBBON_HELD = {"bass": 0, "bass_octave": -24, "pump": 50, "pump_octave": -12,
               "stab": 0}
RIBBON_AIR, RIBBON_AIR_HELD = "..hh", "...."
# A push's last beat ("H") swells over its first: the ribbons stand highest
# just before they fall.
RIBBON_PUSH_PEAK = 64
# The ghost snares in a stop, soft: the fall is the stop's.
RIBBON_STOP_GHOSTS = 24
# The lead's call and answer: near the pushes, so that the tune is heard
# over the beat.
RIBBON_LEAD, RIBBON_CALL_OPENING = 46, 54


def ribbons():
    """260-319: the ribbons' height follows loudness, so the section is all
    weight and punch: Am G F E in bars that pump on every beat, and at the
    end of the second and the fourth bar a pushed beat into a one-beat stop,
    so the ribbons leap and fall and leap again on the next downbeat."""
    start = 260
    harmony(start, "Am:16 G:16 F:16 E:12")
    crash(start, 40)
    line(LEAD, LEAD_I, start, RIBBON_CALL, RIBBON_LEAD)
    # the call's first bar stands out: the tune that the pumping answers
    line(LEAD, LEAD_I, start, RIBBON_CALL[:RIBBON_CALL.index("G5")],
         RIBBON_CALL_OPENING)
    ribbon_bars(start, "pppp phHs pppp hHs")
    crash(292, 32)


def ribbons_rising():
    """320-384: the same pump with the call's answer an octave up, echoed
    on the right, the chords moving twice a bar; a push and a stop at the
    end of the second bar and again into the last, which climbs out of its
    stop in a roll, kept soft so that the rush lands over it. Row 384 is
    silent before the rush."""
    start = 320
    harmony(start, "Am:8 C:8 G:8 Em:8 F:8 Dm:8 E:16 E:1")
    crash(start, 40)
    line(LEAD, LEAD_I, start, RIBBON_ANSWER, 30)
    echo(start, RIBBON_ANSWER[:95], 2, 18)
    ribbon_bars(start, "pppp phHs pphH")
    crash(352, 32)
    # The last bar: a stop on its downbeat, then the roll climbs out of
    # the silence into the rush, the snare from eighths to sixteenths.
    ribbon_beat(368, "s", False)
    drums(KICK, 372, "K...K...K.K.", ramp=lambda i: 32 + 2 * i)
    drums(SNARE, 372, "..s...s.ssss", ramp=lambda i: 20 + 4 * i)
    drums(HATS, 372, "hxhxhxhxhxhx", 28)
    bass(372, 384, "r...r...r.r.")
    for row in range(372, 384):
        if SONG.cells[row][BASS]:
            SONG.raw_vol(row, BASS, 0x10 + ROLL_BASS + (row - 372) // 2)
    for row in range(372, 384, 4):
        stab(row, 4, 64)
        SONG.raw_vol(row, ARP, 0x10 + ROLL_STAB + (row - 372))
    release(384, TONAL)


# The bass and the stabs under the roll, climbing from here: soft, so that
# the rush's first bar lands well over the ribbons' last.
ROLL_STAB = 22
ROLL_BASS = 20


# The rush's bass and hats bar by bar (volume column, 0-64): it builds.
RUSH_BASS = (16, 20, 24, 28)
# Its snare under full: on two and four it lands with the kick.
RUSH_SNARE = 54
# Its pluck, pad and lead: the rush's loudest bar over the ribbons'.
RUSH_PLUCK, RUSH_PAD, RUSH_LEAD_VOL = 48, 40, 56
# The kick: four on the floor carries the rush's weight in its body, under
# the climax's; its growth is in the hats, the bass and the crashes.
RUSH_KICK = 44
RUSH_LAST_LEAD = 40
RUSH_HATS = (48, 56, 62, 64)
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
    crash(start + 48, 48)
    for bar in range(4):
        b = start + bar * 16
        # the last beat is the snare's alone: a kick under its roll would
        # stack their first swings into the song's tallest peak
        drums(KICK, b, "K...K...K...K..." if bar < 3 else "K...K...K.......",
              RUSH_KICK)
        drums(SNARE, b, "....S.......S..." if bar < 3 else "....S.......SSSS",
              RUSH_SNARE)
        drums(HATS, b, "xxohxxohxxohxxoh" if bar < 2 else "xhohxhohxhohxhoh",
              RUSH_HATS[bar])
    drums(KICK, 449, "K")
    drums(SNARE, 449, "S")
    bass(start, 449, "roooroooroooro5o")
    # the bass grows bar by bar with the picture's speed
    for row in range(start, 449):
        if SONG.cells[row][BASS]:
            SONG.raw_vol(row, BASS, 0x10 + RUSH_BASS[(row - start) // 16])
    # the pluck an octave under the lead, so the two never fight over
    # 0.5-2 kHz
    arp(start, 449, octave=12, vol=RUSH_PLUCK,
        shape=(0, 2, 1, 3, 2, 1, 3, 2))
    pad(start, "A4 . . . . . . . . . . . . . . . "
               "B4 . . . . . . . . . . . . . . . "
               "B4 . . . . . . . C5 . . . . . . . "
               "A4 . . . . . . . G#4 . . . . . . . ", RUSH_PAD)
    line(LEAD, LEAD_I, start, RUSH_LEAD, RUSH_LEAD_VOL)
    # the lead climbs into the last bar with the rest
    for row in range(start + 48, 449):
        cell = SONG.cells[row][LEAD]
        if cell and 1 <= cell[0] <= 96:
            SONG.raw_vol(row, LEAD, 0x10 + RUSH_LAST_LEAD)
    SONG.put(449, BASS, note("A2"), BASS_I, 60)
    stab(449, 1, 48)
    release(450, (BASS, ARP, LEAD, AUX))


def star_drift():
    """450-499: the drift lets go: no drums but a soft heartbeat, the pad
    alone with long chords, the pluck twinkling high and slow, and the hook
    at half speed, dreaming. At 500 the picture cuts to black and the music
    stops with it, every voice let go on the same row."""
    start = 450
    harmony(start, "F:16 C:16 Dm:8 Am:8 E:2")
    pad(start, "A4 . . . . . . . . . . . . . . . "
               "G4 . . . . . . . . . . . . . . . "
               "F4 . . . . . . . E4 . . . . . . . "
               "G#4 .", 50)
    bass(start, 500, "r.......^.......", 30)
    arp(start + 2, 500, every=3, octave=24, vol=40,
        shape=(3, 2, 1, 2, 0, 2))
    for bar in range(3):
        drums(KICK, start + bar * 16, "k.k", 22)
    drums(KICK, 498, "k", 22)
    line(LEAD, LEAD_I, start + 4,
         "E5 . . . . . A5 . . . . . G5 . . . "
         "E5 . . . . . D5 . . . . . C5 . . . "
         "D5 . . . . . C5 . . . . . B4 .", 26)
    stop(500, TONAL + (CYMBAL,))


LINE_LEAD = (
    "C6 . . . A5 . . . E5 . A5 . C6 . D6 . "
    "C6 . . . A5 . . . B5 . . . G5 . . . "
    "E5 . . . G5 . . . C6 . . . B5 . G5 . "
    "A5 . . . F5 . . . G#5 . . . B5 . . . ")


def line_wave():
    """500-579: the black second is the line wave's pickup: silence, then
    a riser from 503 and the snare and the lead's B D into the downbeat at
    510, the line's first frame. Then a bouncing groove in its own bars:
    the kick skips, the tom answers the snare, and a new tune with its
    echo; the last six rows hand over to the close."""
    harmony(500, "E:10 Am:8 G:8 F:8 G:8 C:8 Em:8 Dm:8 E:8 E:6")
    riser(503, 510, 6, 0x0C)
    drums(SNARE, 506, "g.gs", 48)
    line(LEAD, LEAD_I, 506, "B4:26 . D5:30 .", None)
    start = 510
    crash(start, 60)
    for bar in range(4):
        b = start + bar * 16
        drums(KICK, b, "K..K..K...K..K..")
        drums(SNARE, b, "....S..2....S.1." if bar % 2 else "....S.......S...")
        drums(HATS, b, "hxxhhxxhhxxhhxxh")
    bass(start, 574, "r..r..o.r..5..o.", 50)
    arp(start, 574, every=2, shape=(0, 2, 3, 1))
    pad(start, "E4 . . . . . . . D4 . . . . . . . "
               "C4 . . . . . . . D4 . . . . . . . "
               "E4 . . . . . . . B3 . . . . . . . "
               "A3 . . . . . . . B3 . . . . . . . ", 32)
    line(LEAD, LEAD_I, start, LINE_LEAD, 46)
    echo(start + 16, LINE_LEAD.split(" . . . ", 1)[1][:60], 3, 18)
    # the last half bar breaks down to the tune, the hats and the pad, so
    # the close lands over it: the drums and the bass leave at 564
    for row in range(LINE_BREAKDOWN, 574):
        for ch in (DRUMS, BASS):
            SONG.cells[row][ch] = None
    release(LINE_BREAKDOWN, (BASS,))
    drums(SNARE, 574, "s.ssSS", ramp=lambda i: 28 + 5 * i)
    drums(KICK, 574, "K.....")
    release(574, (ARP, PAD, AUX))


# The line wave's breakdown into the close (row).
LINE_BREAKDOWN = 564


# The closing's first three bars (snare, hats), each adding to the last.
CLOSING_DRUMS = (
    ("....s.......s...", "hxhxhxhxhxhxhxhx"),
    ("....s.......s.gg", "hxhxhxhxhxhxhxox"),
    ("....s..g....s.g.", "hxoxhxoxhxoxhxox"),
)


def closing():
    """580-643: the closing title takes up the opening: pulses every eight
    rows again, now with the pad under them and the hook up a third,
    echoed; the answer's last bar is toms into the climax."""
    start = 580
    harmony(start, HOOK_HARMONY_Q + " Am:16 E:16")
    crash(start, 48)
    for row in range(start, start + 64, 8):
        SONG.put(row, KICK, note("C4"), KIT, 60)
        stab(row, 3, 56)
        SONG.put(row + 3, ARP, KEY_OFF)
    # bar by bar something new: the snare's backbeat, then its pickup
    # ghosts and the open hats, then the pluck over the hook's answer
    for bar, (snare, hats) in enumerate(CLOSING_DRUMS):
        drums(SNARE, start + bar * 16, snare, 48)
        drums(HATS, start + bar * 16, hats, 48)
    arp(start + 32, start + 48, every=2, octave=24, vol=52,
        shape=(0, 2, 1, 3))
    bass(start, start + 48, "r.......o.......", 60)
    pad(start, "C5 . . . . . . . . . . . . . . . "
               "C5 . . . . . . . D5 . . . . . . . "
               "E5 . . . . . . . . . . . . . . . "
               "B4 . . . . . . . . . . . . . . . ", 48)
    high_q = up(HOOK_Q, 2)
    high_a = up(HOOK_A[:64], 2)
    line(LEAD, LEAD_I, start, high_q + " " + high_a +
         " B5 . . . D6 . . . ^ . . . . . . .", 50)
    echo(start, high_q + " " + high_a, 3, 16)
    drums(SNARE, start + 48, "1.1.2.2.3.3.SSSS", ramp=lambda i: 24 + i)
    drums(KICK, start + 48, "K.......K...k.k.", 44)


# The hook come home: its question and answer a tone up, in B minor, and
# an octave over the title's, where the whole song has been heading.
CLIMAX_LEAD = (
    "F#6 . . B6 . . A6 . F#6 . . E6 . . D6 . "
    "E6 . . D6 . . E6 . F#6 . . . . . . . "
    "F#6 . . B6 . . A6 . F#6 . . E6 . . D6 . "
    "C#6 . . E6 . . A#5 . B5 . . . A#5 . . . ")
# Its long notes, (row from the climax's start, effect, parameter): the
# open F sharp swells and takes a vibrato, the home B rises into the
# leading tone with a glide.
CLIMAX_ACCENTS = ((26, FX_VIBRATO, 0x46), (28, FX_VIBRATO, 0x48),
                  (30, FX_VOL_SLIDE, 0x20), (57, FX_VIBRATO, 0x36))


def climax():
    """644-707: the lift. The song steps up a tone into B minor and the
    hook returns there, on the bright lead an octave over the title's,
    up to B6, the highest note of the song: i VI VII under the question,
    i V i V under the answer, whose F sharp at the end slides down a
    semitone into the ending's F, back home in A minor. The closing's E
    chord is the pivot (IV of the new key). The drums lead it: kick on
    every beat at full, the snare on two and four, a crash on each bar,
    sixteenth hats; the bass is low and off the beat, so the kick's attack
    has the bottom to itself, and everything else sits
    over the low mids. It grows bar by bar to its last."""
    start = 644
    harmony(start, "Bm:16 G:8 A:8 Bm:16 F#:8 Bm:4 F#:4")
    # the echo, three rows behind, stops on the ending's downbeat
    echo(start, " ".join(CLIMAX_LEAD.split()[:61]), 3, CLIMAX_ECHO, pan=0x40)
    line(LEAD, BRIGHT, start, CLIMAX_LEAD, 64)
    for row, fx, param in CLIMAX_ACCENTS:
        SONG.put(start + row, LEAD, fx=fx, param=param)
    SONG.put(start + 60, LEAD, fx=FX_TONE_PORTA, param=0x10)
    bass(start, 708, "..r.", octave=-24)
    arp(start, 708, octave=24, shape=(0, 1, 2, 3, 2, 1, 3, 2))
    pad(start, "D5 . . . . . . . . . . . . . . . "
               "D5 . . . . . . . C#5 . . . . . . . "
               "D5 . . . . . . . . . . . . . . . "
               "C#5 . . . . . . . ")
    for bar in range(4):
        b = start + bar * 16
        lift = CLIMAX_LIFT[bar]
        crash(b, 56 if bar == 0 else 44)
        drums(KICK, b, "K...K...K...K..." if bar < 3 else "K...K...K.......",
              lift["kick"])
        drums(SNARE, b, "....S.......S..." if bar < 3 else "....S.......SsSS",
              lift["snare"])
        drums(HATS, b, "xxhoxhhoxxhoxhho", lift["hats"])
        for row in range(b, b + 16):
            if SONG.cells[row][BASS]:
                SONG.raw_vol(row, BASS, 0x10 + lift["bass"])
            if SONG.cells[row][ARP]:
                SONG.raw_vol(row, ARP, 0x10 + lift["pluck"])
            for ch in (LEAD, AUX, PAD):
                cell = SONG.cells[row][ch]
                if cell and 1 <= cell[0] <= 96:
                    SONG.raw_vol(row, ch, 0x10 + lift[ch])
    # The last bar ends on the ribbons' push: the pump at full under the
    # drums, the snare's roll and the lead, the song's loudest beat.
    for row in range(CLIMAX_PUSH, 708, 4):
        SONG.put(row, PAD, note(SONG.chord[row][0]) - 12, PUMP, None)
        SONG.raw_vol(row, PAD, 0x10 + CLIMAX_PUSH_PUMP)
    # as in the ribbons, the push is the pump alone under the drums: the
    # bass and the pluck give it the bottom and the middle
    for row in range(CLIMAX_PUSH - 2, 708):
        for ch in (BASS, ARP):
            SONG.cells[row][ch] = None
    # the bass's release is over before the push lands
    release(CLIMAX_PUSH - 2, (BASS,))
    release(CLIMAX_PUSH, (ARP,))
    release(708, (AUX,))


# The climax's push (row) and its pump, at the ribbons' pushes' level: the
# lead, the hats and the crash on top make it the louder.
CLIMAX_PUSH, CLIMAX_PUSH_PUMP = 700, 64


# The climax's levels bar by bar (volume column, 0-64): the drums at the
# top from the first bar, everything else climbing, so its last bar is the
# loudest of the song.
CLIMAX_LIFT = [
    {"kick": 64, "snare": 52, "hats": 40, "bass": 46, "pluck": 10,
     LEAD: 40, AUX: 12, PAD: 22},
    {"kick": 64, "snare": 52, "hats": 48, "bass": 48, "pluck": 12,
     LEAD: 44, AUX: 14, PAD: 24},
    {"kick": 64, "snare": 52, "hats": 56, "bass": 50, "pluck": 13,
     LEAD: 47, AUX: 15, PAD: 26},
    {"kick": 64, "snare": 52, "hats": 64, "bass": 52, "pluck": 14,
     LEAD: 50, AUX: 16, PAD: 28},
]
CLIMAX_ECHO = 16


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
        drums(HATS, b, "hxhxhxhxhxhxhxhx")
    bass(start, 740, "r.o.r.o.r.r.r.r.")
    arp(start, 740)
    pad(start, "A4 . . . . . . . B4 . . . . . . . "
               "B4 . . . . . . . . . . . . . . . "
               "C5 . . . . . . . . . . . . . . . ^", 42)
    line(LEAD, LEAD_I, start,
         "C6 . . . D6 . . . E6 . . . . . D6 . "
         "B5 . . . . . . . G#5 . . . B5 . . . "
         "A5 . . . . . . . . . . . . . . . ^", 44)
    # The final chord: everything on A at once, then only its ring.
    crash(740, 52)
    drums(KICK, 740, "K", 56)
    drums(SNARE, 740, "S")
    SONG.put(740, BASS, note("A2"), BASS_I, 64)
    stab(740, 6, 56)
    release(746, (ARP,))
    release(752, (BASS,))
    # the pad fades out well before the restart at 77.0 s could cut it
    release(748, (PAD,))
    line(ARP, PLUCK, 750, "E5:20 . . A5:18 . . G5:16 . E5:14", None)
    # The count-in: the title's first row, softer, twice, on the beat of
    # the seam. The song wraps at 76.8 s and the demo restarts it on the
    # first block of sound after 77.0 s, block 3317 at 77.021 s, so the
    # two first rows 0.221 s apart are the last two notes of the run; the
    # note delay puts the first two 0.22 s before them (76.36, 76.58 s).
    for row, delay, vol in ((763, 3, 34), (765, 4, 48)):
        late = (FX_EXTENDED, NOTE_DELAY | delay)
        SONG.put(row, KICK, note("C4"), KIT, vol, *late)
        SONG.put(row, LEAD, note("E5"), LEAD_I, vol * 40 // 64, *late)
        SONG.put(row, ARP, note("A4"), STAB, vol, *late)
        # let go a row after, so each hit starts from quiet: the stab's
        # detuned voices swell as they come into phase and would blur the
        # next hit's onset
        for ch in (LEAD, ARP):
            SONG.put(row + 1, ch, KEY_OFF)


SECTIONS = (title, pillars, black_gap, tunnel, ribbons, ribbons_rising,
            star_rush, star_drift, line_wave, closing, climax, ending)


def compose():
    """The whole song, written into a cleared grid."""
    SONG.clear()
    for section in SECTIONS:
        section()
    end_held_notes(SONG)
    glide_swelling_notes(SONG)
    bloom_long_notes(SONG, LEAD, (LEAD_I, BRIGHT))
    return SONG
