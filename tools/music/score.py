"""The score of the ruce soundtrack: the song against the picture.

Each section is written at the row where its scene starts (the tunnel at
row 150, the star rush at 385, ...) and keeps its own bar lines from there.
tools/README-music.md has the form, section by section. compose() writes
the whole song into a fresh grid and returns it.
"""

from .instruments import BASS_I, KIT, LEAD_I, PLUCK, WASH, note
from .notation import (ARP, AUX, BASS, FX_PORTA_UP, HATS, KEY_OFF, KICK,
                       LEAD, PAD, SNARE, SONG, TONAL, VOL_SLIDE_UP, arp,
                       bass, crash, drums, echo, harmony, line, pad,
                       release, repeat, stab)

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


SECTIONS = (title, pillars, black_gap, tunnel, ribbons, ribbons_rising,
            star_rush, star_drift, line_wave, closing, climax, ending)


def compose():
    """The whole song, written into a cleared grid."""
    SONG.clear()
    for section in SECTIONS:
        section()
    return SONG
