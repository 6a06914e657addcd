#!/usr/bin/env python3
"""Checks on the soundtrack, assets/ruce.xm.

The demo's timeline assumes one pass of the song lasts exactly 76.8 s and
that the mix never reaches the player's clamp, so both are checked here from
the bytes (own parser) and from libopenmpt's own render. The score is
composed to the picture: each cut of the timeline starts something new in
the pattern data, no held note outlives its chord or runs into a black
gap, and no crash is cut before it rings out. The render at the demo's own
settings (xm_player.h, through the constants module the build writes) holds
the song's figures: peak and true peak over a pass and the restart, loudness,
offset, stereo width, the ribbons' audio_level and its swing inside each beat,
the energy in the low and high bands over the pass and over the ribbons, the
bass's drive, each drop's bar against the bar before it, the rush's
growth bar by bar, the climax over the star rush and over
every other moment of the song, its growth, the rush's start against the
ribbons' end, the lead on top of the climax at 1-2 kHz, the break at 50 s,
the onsets at the cuts, the count-in's beat across the seam, the clicks,
the pushes' sub-bass and the call near them, the climax's loudest beat, its
last bar against its third, its low mids and its drums, and the bars after
the cuts that must not sag. tests/music/figures.py prints them.

The generator's own arguments are checked too: an output path or --help,
nothing else, and nothing written when it refuses.

Run from the repository root: python3 tests/music/test_module.py
(after a build: the demo's constants come from build/python/ruce_constants.py,
or from the directory PYTHONPATH names, as ctest sets it).
"""

import array
import ctypes
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
ASSET = os.path.join(ROOT, "assets", "ruce.xm")
GENERATOR = os.path.join(ROOT, "tools", "compose_music.py")
sys.path.append(os.path.join(ROOT, "build", "python"))
import ruce_constants as demo  # noqa: E402

ROW_SECONDS = 0.1
ORDERS = 12
ROWS = 64
RATE = demo.AUDIO_RATE
BLOCK = demo.BLOCK_FRAMES


# ---------------------------------------------------------------------------
# A small XM reader, written from the format document rather than from the
# generator, so a fault in one is not mirrored in the other.

class XMError(ValueError):
    pass


def u8(data, pos):
    if pos + 1 > len(data):
        raise XMError("truncated at %d" % pos)
    return data[pos]


def unpack(fmt, data, pos):
    size = struct.calcsize(fmt)
    if pos + size > len(data):
        raise XMError("truncated at %d" % pos)
    return struct.unpack_from(fmt, data, pos)


def parse_xm(data):
    if data[:17] != b"Extended Module: " or u8(data, 37) != 0x1A:
        raise XMError("not an XM file")
    (version,) = unpack("<H", data, 58)
    (header_size, length, restart, channels, npat, nins, flags, speed,
     bpm) = unpack("<IHHHHHHHH", data, 60)
    orders = list(data[80:80 + length])
    song = dict(version=version, header_size=header_size, length=length,
                restart=restart, channels=channels, flags=flags, speed=speed,
                bpm=bpm, orders=orders, patterns=[], instruments=[],
                instrument_names=[], envelopes=[])

    pos = 60 + header_size
    for _ in range(npat):
        hlen, packing, rows, packed = unpack("<IBHH", data, pos)
        if packing != 0:
            raise XMError("unknown packing %d" % packing)
        pos += hlen
        end = pos + packed
        if end > len(data):
            raise XMError("pattern data runs past the end")
        cells = []
        if packed:
            for row in range(rows):
                for ch in range(channels):
                    first = u8(data, pos)
                    pos += 1
                    if first & 0x80:
                        fields = []
                        for bit in (1, 2, 4, 8, 16):
                            if first & bit:
                                fields.append(u8(data, pos))
                                pos += 1
                            else:
                                fields.append(0)
                    else:
                        fields = [first] + list(data[pos:pos + 4])
                        if len(fields) != 5:
                            raise XMError("truncated cell")
                        pos += 4
                    if pos > end:
                        raise XMError("cell crosses the pattern's end")
                    cells.append((row, ch) + tuple(fields))
        if pos != end:
            raise XMError("packed walk used %d of %d bytes"
                          % (packed - (end - pos), packed))
        song["patterns"].append(dict(rows=rows, cells=cells))

    for _ in range(nins):
        start = pos
        (size,) = unpack("<I", data, pos)
        song["instrument_names"].append(
            data[pos + 4:pos + 26].rstrip(b"\0").decode("ascii", "replace"))
        (nsamples,) = unpack("<H", data, pos + 27)
        samples = []
        envelope = None
        if nsamples:
            (sample_header,) = unpack("<I", data, pos + 29)
            envelope = read_envelope(data, start)
            pos = start + size
            for _ in range(nsamples):
                length_, loop_start, loop_len = unpack("<III", data, pos)
                volume, finetune, kind = unpack("<BbB", data, pos + 12)
                if loop_start + loop_len > length_:
                    raise XMError("loop runs past the sample")
                samples.append(dict(length=length_, volume=volume, kind=kind))
                pos += sample_header
            for s in samples:
                pos += s["length"]
        else:
            pos = start + size
        if pos > len(data):
            raise XMError("instrument data runs past the end")
        song["instruments"].append(samples)
        song["envelopes"].append(envelope)
    if pos != len(data):
        raise XMError("%d bytes left after the last instrument"
                      % (len(data) - pos))
    return song


def read_envelope(data, start):
    """The volume envelope of the instrument whose header is at `start`:
    points (tick, 0..64), whether it is on, its sustain point if one is
    set, and the fadeout per tick after a key-off (of 65536)."""
    raw = unpack("<24H", data, start + 129)
    count, = unpack("<B", data, start + 225)
    sustain, = unpack("<B", data, start + 227)
    kind, = unpack("<B", data, start + 233)
    fadeout, = unpack("<H", data, start + 239)
    return dict(points=list(zip(raw[0:2 * count:2], raw[1:2 * count:2])),
                on=bool(kind & 1), sustain=sustain if kind & 2 else None,
                fadeout=fadeout)


def envelope_at(points, tick):
    """The envelope's value at a tick: straight lines between its points,
    the last value held after the last point."""
    for (t0, v0), (t1, v1) in zip(points, points[1:]):
        if tick < t1:
            return v0 + (v1 - v0) * (tick - t0) / (t1 - t0)
    return points[-1][1]


def timing_effects(song):
    """Every cell whose effect would move the song off its 0.1 s rows."""
    found = []
    for index, pat in enumerate(song["patterns"]):
        for row, ch, note, inst, vol, fx, param in pat["cells"]:
            if (fx in (0xB, 0xD, 0xF)
                    or (fx == 0xE and param >> 4 in (0x6, 0xE))):
                found.append((index, row, ch, fx, param))
    return found


def bad_volume_column(song):
    """Volume bytes outside the defined commands (0x10-0x50, 0x60-0xFF)."""
    return [(i, row, ch, vol)
            for i, pat in enumerate(song["patterns"])
            for row, ch, note, inst, vol, fx, param in pat["cells"]
            if vol and (vol < 0x10 or 0x50 < vol < 0x60)]


def tiny_xm(cell, rows=4, trailing=b""):
    """A one-pattern, one-channel-pair module with one interesting cell at
    row 1, to prove the checks above see what they claim to see."""
    channels = 2
    packed = bytearray()
    for row in range(rows):
        for ch in range(channels):
            if row == 1 and ch == 1:
                packed += cell
            else:
                packed.append(0x80)
    head = (b"Extended Module: " + b"t".ljust(20, b"\0") + b"\x1a"
            + b"test".ljust(20, b" ") + struct.pack("<H", 0x0104)
            + struct.pack("<IHHHHHHHH", 276, 1, 0, channels, 1, 1, 1, 5, 125)
            + bytes(256))
    pattern = struct.pack("<IBHH", 9, 0, rows, len(packed)) + packed
    instrument = (struct.pack("<I", 263) + bytes(22) + struct.pack("<BH", 0, 1)
                  + struct.pack("<I", 40) + bytes(263 - 33))
    sample = struct.pack("<III", 4, 0, 0) + bytes(28) + bytes(4)
    return head + pattern + instrument + sample + trailing


class ParserSelfCheck(unittest.TestCase):
    CASES = [
        # (label, packed cell, timing effect expected)
        ("speed F06", bytes([0x98, 0x0F, 0x06]), True),
        ("tempo F7D", bytes([0x98, 0x0F, 0x7D]), True),
        ("jump B00 (unpacked cell)", bytes([49, 1, 0, 0x0B, 0]), True),
        ("break D00", bytes([0x88, 0x0D]), True),
        ("loop E61", bytes([0x98, 0x0E, 0x61]), True),
        ("delay EE2", bytes([0x98, 0x0E, 0xE2]), True),
        ("note cut EC3", bytes([0x9B, 49, 1, 0x0E, 0xC3]), False),
        ("arpeggio 037", bytes([0x93, 49, 1, 0x37]), False),
        ("volume slide in the volume column", bytes([0x85, 49, 0x65]), False),
    ]

    def test_timing_effects_are_seen_where_they_are(self):
        for label, cell, expected in self.CASES:
            with self.subTest(label):
                song = parse_xm(tiny_xm(cell))
                found = timing_effects(song)
                self.assertEqual(bool(found), expected)
                if expected:
                    self.assertEqual(found[0][:3], (0, 1, 1))

    def test_structural_faults_are_rejected(self):
        good = tiny_xm(bytes([0x80]))
        parse_xm(good)
        faults = {
            "extra bytes at the end": tiny_xm(bytes([0x80]), trailing=b"\0"),
            "truncated sample data": good[:-1],
            # a cell claiming a parameter byte the pattern does not have
            "packed walk overruns": tiny_xm(bytes([0x90])),
        }
        for label, data in faults.items():
            with self.subTest(label):
                with self.assertRaises(XMError):
                    parse_xm(data)


class Regeneration(unittest.TestCase):
    def test_committed_module_is_what_the_generator_writes(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "ruce.xm")
            subprocess.run([sys.executable, "-B", GENERATOR, out], check=True)
            with open(out, "rb") as f:
                fresh = f.read()
        with open(ASSET, "rb") as f:
            committed = f.read()
        self.assertEqual(fresh, committed,
                         "assets/ruce.xm is stale: rerun tools/compose_music.py")


class GeneratorArguments(unittest.TestCase):
    """The generator takes one output path or --help and refuses the rest
    without writing anything. It runs from a copy of tools/ in a scratch
    tree, so its default output lands in the copy's assets/, not ours."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.tree = self.tmp.name
        shutil.copytree(os.path.join(ROOT, "tools"),
                        os.path.join(self.tree, "tools"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        os.mkdir(os.path.join(self.tree, "assets"))
        self.work = os.path.join(self.tree, "work")
        os.mkdir(self.work)

    def run_generator(self, *args):
        before = self.files()
        done = subprocess.run(
            [sys.executable, "-B",
             os.path.join(self.tree, "tools", "compose_music.py")] + list(args),
            cwd=self.work, capture_output=True, text=True, timeout=60)
        return done, self.files() - before

    def files(self):
        found = set()
        for top in ("assets", "work"):
            for base, _, names in os.walk(os.path.join(self.tree, top)):
                found |= {os.path.relpath(os.path.join(base, n), self.tree)
                          for n in names}
        return found

    def test_help_prints_usage_and_writes_nothing(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag):
                done, written = self.run_generator(flag)
                self.assertEqual(done.returncode, 0)
                self.assertTrue(done.stdout.startswith("usage: "))
                self.assertIn("assets/ruce.xm", done.stdout)
                self.assertEqual(done.stderr, "")
                self.assertEqual(written, set())

    def test_anything_else_is_refused_in_one_line(self):
        cases = [
            ["--out", "x.xm"],
            ["-o"],
            ["--help-me"],
            ["a.xm", "b.xm"],
            ["notes.txt"],
        ]
        for args in cases:
            with self.subTest(args=args):
                done, written = self.run_generator(*args)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, "")
                self.assertEqual(len(done.stderr.splitlines()), 1,
                                 done.stderr)
                self.assertEqual(written, set())

    def test_the_default_output_is_the_module_the_build_compiles_in(self):
        done, written = self.run_generator()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(written, {os.path.join("assets", "ruce.xm")})
        with open(os.path.join(self.tree, "assets", "ruce.xm"), "rb") as f:
            fresh = f.read()
        with open(ASSET, "rb") as f:
            self.assertEqual(fresh, f.read())

    def test_an_unwritable_path_fails_and_leaves_nothing(self):
        done, written = self.run_generator(
            os.path.join(self.work, "missing", "ruce.xm"))
        self.assertEqual(done.returncode, 1)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertEqual(written, set())


class SongContract(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(ASSET, "rb") as f:
            cls.data = f.read()
        cls.song = parse_xm(cls.data)

    def test_header(self):
        s = self.song
        self.assertEqual(s["version"], 0x0104)
        self.assertEqual(s["header_size"], 276)
        self.assertEqual(s["length"], ORDERS)
        self.assertEqual(s["restart"], 0)
        self.assertEqual(s["flags"] & 1, 1, "linear frequency table")
        self.assertEqual((s["speed"], s["bpm"]), (5, 125))
        self.assertTrue(4 <= s["channels"] <= 8)
        self.assertLessEqual(len(self.data), 48 * 1024)
        for order in s["orders"]:
            self.assertLess(order, len(s["patterns"]))

    def test_every_pattern_is_64_rows_and_fully_packed(self):
        for i, pat in enumerate(self.song["patterns"]):
            self.assertEqual(pat["rows"], ROWS, "pattern %d" % i)
            self.assertEqual(len(pat["cells"]), ROWS * self.song["channels"])

    def test_nothing_changes_the_timing(self):
        self.assertEqual(timing_effects(self.song), [])
        self.assertEqual(bad_volume_column(self.song), [])

    def test_pitched_parts_stay_in_their_keys(self):
        one_shot = {i + 1 for i, samples in enumerate(self.song["instruments"])
                    if not any(s["kind"] & 3 for s in samples)}
        self.assertTrue(one_shot, "the drums are one-shot samples")
        # the crash and the riser: a loop of noise, whatever key it is
        # played on
        unpitched = one_shot | {self.song["instrument_names"].index("wash") + 1}
        for p, pat in enumerate(self.song["patterns"]):
            held = {}
            for row, ch, note, inst, vol, fx, param in pat["cells"]:
                if inst and 1 <= note <= 96:
                    held[ch] = None if inst in unpitched else note
                if held.get(ch) is None:
                    continue
                allowed = key_at(p * ROWS + row)[1]
                for pitch in cell_pitches(held[ch], note, fx, param):
                    with self.subTest(pattern=p, row=row, channel=ch):
                        self.assertIn((pitch - 1) % 12, allowed)

    def test_the_climax_lifts_a_tone_into_b_minor(self):
        # The pitches that B minor has and A minor lacks must sound there;
        # that the rest fit B minor is checked above.
        rows = song_rows(self.song)[CLIMAX_ROWS[0]:CLIMAX_ROWS[1]]
        kit = self.song["instrument_names"].index("kit") + 1
        classes = {(cell[0] - 1) % 12 for row in rows for cell in row
                   if 1 <= cell[0] <= 96 and cell[1] != kit}
        self.assertTrue({1, 6} <= classes, sorted(classes))   # C sharp, F sharp
        bass = [row[BASS_CHANNEL][0] for row in rows
                if 1 <= row[BASS_CHANNEL][0] <= 96]
        self.assertEqual((bass[0] - 1) % 12, 11, "the climax opens on B")


# A natural minor plus G sharp, the leading tone of its E chord; the climax's
# B minor plus its A sharp.
A_MINOR = {9, 11, 0, 2, 4, 5, 7, 8}
B_MINOR = {11, 1, 2, 4, 6, 7, 9, 10}
CLIMAX_ROWS = (644, 708)
BASS_CHANNEL = 2


def key_at(song_row):
    """(name, pitch classes) of the key the song is in on this row."""
    if CLIMAX_ROWS[0] <= song_row < CLIMAX_ROWS[1]:
        return "B minor", B_MINOR
    return "A minor", A_MINOR


def cell_pitches(held, note, fx, param):
    """What a cell sounds: its note, and the arpeggio's steps on the note
    held in the channel."""
    pitches = [note] if 1 <= note <= 96 else []
    if fx == 0 and param:
        pitches += [held + (param >> 4), held + (param & 15)]
    return pitches


def open_module(lib, path=ASSET):
    """A module (the committed one unless told), opened by libopenmpt."""
    with open(path, "rb") as f:
        data = f.read()
    error = ctypes.c_int(0)
    message = ctypes.c_char_p()
    mod = lib.openmpt_module_create_from_memory2(
        data, len(data), None, None, None, None, ctypes.byref(error),
        ctypes.byref(message), None)
    if not mod:
        raise AssertionError("libopenmpt refused the module: %r" % message.value)
    return mod


def load_openmpt():
    lib = ctypes.CDLL("libopenmpt.so.0")
    lib.openmpt_module_create_from_memory2.restype = ctypes.c_void_p
    lib.openmpt_module_create_from_memory2.argtypes = [
        ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_void_p,
        ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
        ctypes.POINTER(ctypes.c_char_p), ctypes.c_void_p]
    lib.openmpt_module_get_duration_seconds.restype = ctypes.c_double
    lib.openmpt_module_get_duration_seconds.argtypes = [ctypes.c_void_p]
    lib.openmpt_module_read_interleaved_float_stereo.restype = ctypes.c_size_t
    lib.openmpt_module_read_interleaved_float_stereo.argtypes = [
        ctypes.c_void_p, ctypes.c_int32, ctypes.c_size_t, ctypes.c_void_p]
    lib.openmpt_module_destroy.argtypes = [ctypes.c_void_p]
    return lib


class Playback(unittest.TestCase):
    """The song at libopenmpt's default gain and separation: its timing and
    the balance of its parts, whatever the player's master gain."""

    @classmethod
    def setUpClass(cls):
        lib = load_openmpt()
        mod = open_module(lib)
        try:
            cls.duration = lib.openmpt_module_get_duration_seconds(mod)
            buf = array.array("f", bytes(8 * BLOCK))
            addr = buf.buffer_info()[0]
            cls.levels, cls.peaks = [], []
            cls.frames = 0
            while True:
                frames = lib.openmpt_module_read_interleaved_float_stereo(
                    mod, RATE, BLOCK, addr)
                if frames == 0:
                    break
                cls.frames += frames
                block = buf[:2 * frames] if frames < BLOCK else buf
                cls.levels.append(sum(map(abs, block)) / (2 * frames))
                cls.peaks.append(max(max(block), -min(block)))
        finally:
            lib.openmpt_module_destroy(mod)

    def blocks_of_orders(self, first, last):
        per_order = ROWS * ROW_SECONDS * RATE / BLOCK
        return self.levels[int(first * per_order) + 1:
                           int((last + 1) * per_order)]

    def test_one_pass_lasts_76_8_seconds(self):
        self.assertAlmostEqual(self.duration, ORDERS * ROWS * ROW_SECONDS,
                               delta=1e-6)
        # libopenmpt plays one row past the end before it notices the song
        # is over, so a full render is one row longer than the song.
        self.assertEqual(self.frames,
                         round((ORDERS * ROWS + 1) * ROW_SECONDS * RATE))

    def test_mix_stays_clear_of_the_clamp(self):
        self.assertLessEqual(max(self.peaks), 0.8)

    def test_every_order_is_audible(self):
        for order in range(ORDERS):
            with self.subTest(order=order):
                blocks = self.blocks_of_orders(order, order)
                self.assertGreater(sum(blocks) / len(blocks), 0.015)

    def test_title_hits_land_on_the_pulse_bars(self):
        # The opening's bars pulse on these rows; each must be an audible
        # onset: the first block after the row clearly above the last one
        # before it. (The fill at 51 sits in the tail of the stab at 48, so
        # "clearly" cannot mean much more than half as loud again.)
        for row in (8, 16, 24, 32, 40, 48, 51, 54, 56):
            with self.subTest(row=row):
                onset = row * ROW_SECONDS * RATE / BLOCK
                before = self.levels[math.floor(onset) - 1]
                after = self.levels[math.ceil(onset)]
                self.assertGreater(after, 1.5 * before)
                self.assertGreater(after, 0.06)

    def test_ribbon_orders_breathe_with_the_beat(self):
        blocks = self.blocks_of_orders(4, 5)
        mean = sum(blocks) / len(blocks)
        self.assertTrue(0.05 <= mean <= 0.3, mean)
        self.assertLessEqual(max(blocks), 0.3)
        # the stops are silent now: the floor may be 0
        self.assertGreater(max(blocks), 2.0 * min(blocks))
        # not one loud moment but a beat: many blocks well above the floor
        floor = min(blocks)
        hits = sum(1 for b in blocks if b > 2 * floor + 0.02)
        self.assertGreater(hits, 32)


# Rows of the song (order x 64 + row) where the picture cuts to a new scene:
# the pillars, the black gap, the tunnel, the ribbons, the ribbons rising,
# the star rush, the star drift, the line wave and the closing title.
CUT_ROWS = [60, 140, 150, 260, 320, 385, 450, 510, 580]
# The star drift's cut to black, where the music stops with the picture.
BREAK_ROW = 500
# A channel "enters" when it starts a note after this many rows without one.
ENTRY_GAP_ROWS = 8
KEY_OFF = 97


def song_rows(song):
    """The cells of the whole song in play order: rows[r][ch] = cell."""
    channels = song["channels"]
    rows = []
    for order in song["orders"]:
        grid = [[(0, 0, 0, 0, 0)] * channels for _ in range(ROWS)]
        for row, ch, *cell in song["patterns"][order]["cells"]:
            grid[row][ch] = tuple(cell)
        rows += grid
    return rows


def changes_at(rows, at):
    """What the pattern data starts or stops on row `at`: channels entering
    after a rest, channels released, and whether every cell differs from the
    row a bar before (a changed drum pattern)."""
    entering, leaving = [], []
    for ch, cell in enumerate(rows[at]):
        note = cell[0]
        if note == KEY_OFF:
            leaving.append(ch)
        elif 1 <= note <= 96:
            before = rows[max(0, at - ENTRY_GAP_ROWS):at]
            if not any(1 <= r[ch][0] <= 96 for r in before):
                entering.append(ch)
    return entering, leaving


class Form(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(ASSET, "rb") as f:
            cls.song = parse_xm(f.read())
        cls.rows = song_rows(cls.song)

    def test_no_order_is_a_copy_of_another(self):
        orders = self.song["orders"]
        self.assertEqual(len(set(orders)), len(orders))
        seen = {}
        for order in range(ORDERS):
            data = tuple(map(tuple, self.rows[order * ROWS:(order + 1) * ROWS]))
            self.assertNotIn(data, seen, "order %d repeats order %s"
                             % (order, seen.get(data)))
            seen[data] = order

    def test_each_cut_starts_a_section_in_the_pattern_data(self):
        for at in CUT_ROWS + [BREAK_ROW]:
            with self.subTest(order=at // ROWS, row=at % ROWS):
                entering, leaving = changes_at(self.rows, at)
                self.assertTrue(entering or leaving,
                                "nothing enters or leaves at the cut")

    def test_changes_at_sees_entries_and_releases(self):
        # a fixture: channel 0 rests, then plays; channel 1 plays, then stops
        rest, note, off = (0, 0, 0, 0, 0), (49, 1, 0, 0, 0), (KEY_OFF, 0, 0, 0, 0)
        rows = [[rest, note] for _ in range(12)] + [[note, off]]
        self.assertEqual(changes_at(rows, 12), ([0], [1]))
        rows[6][0] = note
        self.assertEqual(changes_at(rows, 12), ([], [1]))

    def test_the_title_pulses_are_kit_hits(self):
        kit = 1
        for row in (0, 8, 16, 24, 32, 40, 48, 51, 54, 56):
            with self.subTest(row=row):
                self.assertIn(kit, [cell[1] for cell in self.rows[row]])

    def test_bass_and_kick_sit_in_the_middle(self):
        with open(ASSET, "rb") as f:
            data = f.read()
        pans = sample_pans(data)
        self.assertEqual(pans[("kit", "kick")], 128)
        self.assertEqual(pans[("bass", "bass")], 128)


TICKS_PER_ROW = 5
# The rows the picture is black, first and last + 1: the timeline's frames
# with no scene (14-15 s, 25-26 s after the tunnel, 50-51 s).
BLACK_GAP_ROWS = ((140, 150), (250, 260), (500, 510))
# A key-off must end a note within this many ticks (0.4 s): its release is
# a tail, not a note of its own.
MAX_RELEASE_TICKS = 20
# "Decayed" and "ended": 20 dB down.
DECAYED = 0.1
CRASH_NOTE = 61   # C-5 on the wash: the crash (the open hat and the riser
                  # are other keys)
NOTE_NAMES = ("C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B")


def note_name(n):
    return "%s%d" % (NOTE_NAMES[(n - 1) % 12], (n - 1) // 12)


def sustains(song, inst):
    """Whether an instrument holds its note until a key-off: a looped
    sample whose envelope stops at a sustain point or never falls to 0."""
    samples = song["instruments"][inst - 1]
    env = song["envelopes"][inst - 1]
    if not any(s["kind"] & 3 for s in samples):
        return False
    if not env["on"]:
        return True
    return env["sustain"] is not None or env["points"][-1][1] > 0


def release_ticks(env):
    """The most ticks a key-off can take to bring a note 20 dB under where
    it was: the envelope goes on from wherever the note stands (through
    its sustain point, if it has not reached it) while the fadeout runs
    down; None if some key-off never gets there."""
    if not env["on"]:
        return 0     # a key-off without an envelope silences the note
    points = env["points"]
    held = points[env["sustain"] if env["sustain"] is not None else -1][0]
    worst = 0
    for at in range(held + 1):
        start = envelope_at(points, at)
        for tick in range(1, 65536):
            fade = max(0.0, 1.0 - env["fadeout"] * tick / 65536)
            if envelope_at(points, at + tick) * fade <= DECAYED * start:
                break
        else:
            return None
        worst = max(worst, tick)
    return worst


def held_notes(rows, held_by):
    """(channel, note, first row, end row) of every note whose instrument
    satisfies held_by: it ends on the next row of its channel with a note,
    a key-off or the volume set to 0, or with the song."""
    found = []
    for ch in range(len(rows[0])):
        start = None
        for row, cells in enumerate(rows + [None]):
            cell = cells[ch] if cells else (KEY_OFF, 0, 0, 0, 0)
            ends = 1 <= cell[0] <= KEY_OFF or cell[2] == 0x10
            if start is not None and ends:
                found.append((ch, rows[start][ch][0], start, row))
                start = None
            if 1 <= cell[0] <= 96 and held_by(cell[1]):
                start = row
    return found


def notes_over_their_harmony(rows, held_by, harmony_ends):
    """The held notes still sounding at the first row after their start
    where the chord changes or the picture goes black, as (channel from
    1, note name, first row, last row)."""
    faults = []
    for ch, n, start, end in held_notes(rows, held_by):
        limit = next((r for r in harmony_ends if r > start), len(rows))
        if end > limit:
            faults.append((ch + 1, note_name(n), start, end - 1))
    return faults


def score_harmony_ends():
    """Rows where the score's chord changes, and the first rows of the
    black gaps."""
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    from music import score
    chords = score.compose().chord
    ends = {row for row in range(1, len(chords))
            if chords[row] != chords[row - 1]}
    return sorted(ends | {first for first, _ in BLACK_GAP_ROWS})


def decay_ticks(env):
    """Ticks from a note's start until its envelope is 20 dB under its
    peak."""
    points = env["points"]
    peak_tick, peak = max(points, key=lambda p: p[1])
    tick = peak_tick
    while envelope_at(points, tick) > DECAYED * peak:
        tick += 1
    return tick


def cut_crashes(rows, wash, ring_ticks):
    """(row, row of the cut) of every crash that something else on its
    channel stops (a note, a key-off, a volume or an effect) before it has
    rung for ring_ticks; another crash may take over sooner."""
    cut = []
    for row, cells in enumerate(rows):
        for ch, cell in enumerate(cells):
            if cell[:2] != (CRASH_NOTE, wash):
                continue
            for later in range(row + 1, len(rows)):
                nxt = rows[later][ch]
                if nxt[:2] == (CRASH_NOTE, wash):
                    break
                if nxt[0] or nxt[2] or nxt[3] or nxt[4]:
                    if (later - row) * TICKS_PER_ROW < ring_ticks:
                        cut.append((row, later))
                    break
    return cut


class Endings(unittest.TestCase):
    """Every held note ends where its harmony does, and every crash rings
    out."""

    @classmethod
    def setUpClass(cls):
        with open(ASSET, "rb") as f:
            cls.song = parse_xm(f.read())
        cls.rows = song_rows(cls.song)
        cls.wash = cls.song["instrument_names"].index("wash") + 1

    def held_by(self, inst):
        return sustains(self.song, inst)

    def test_no_held_note_outlives_its_chord_or_runs_into_the_black(self):
        faults = notes_over_their_harmony(self.rows, self.held_by,
                                          score_harmony_ends())
        self.assertEqual(faults, [], "(channel, note, first row, last row)")

    def test_a_key_off_ends_every_held_note_within_0_4_s(self):
        # wherever the note stands: a key-off before the sustain point
        # must not let the note run on to it
        held = [i + 1 for i in range(len(self.song["instruments"]))
                if self.song["instruments"][i] and self.held_by(i + 1)]
        self.assertGreaterEqual(len(held), 4, "bass, lead, pad, stab, ...")
        for inst in held:
            with self.subTest(self.song["instrument_names"][inst - 1]):
                ticks = release_ticks(self.song["envelopes"][inst - 1])
                self.assertIsNotNone(ticks)
                self.assertLessEqual(ticks, MAX_RELEASE_TICKS)

    def test_the_walk_finds_notes_held_over_a_change(self):
        rest, off = (0, 0, 0, 0, 0), (KEY_OFF, 0, 0, 0, 0)
        held, short = (49, 1, 0, 0, 0), (49, 2, 0, 0, 0)
        cut_to_zero = (0, 0, 0x10, 0, 0)
        cases = [
            # (label, cells of one channel from row 0, faults)
            ("over the change", [held, rest, rest, rest, off], [(1, "C4", 0, 3)]),
            ("off on the change", [held, rest, rest, off], []),
            ("the next note on the change", [held, rest, rest, held, off], []),
            ("cut to volume 0", [held, rest, cut_to_zero, rest, rest], []),
            ("to the song's end", [rest, held, rest, rest, rest],
             [(1, "C4", 1, 4)]),
            ("a note that dies by itself", [short, rest, rest, rest, rest], []),
        ]
        for label, cells, faults in cases:
            with self.subTest(label):
                rows = [[c] for c in cells]
                self.assertEqual(notes_over_their_harmony(
                    rows, lambda inst: inst == 1, [3]), faults)

    def test_no_crash_is_cut_before_it_has_rung_out(self):
        ring = decay_ticks(self.song["envelopes"][self.wash - 1])
        self.assertGreaterEqual(ring, 50, "the crash rings for a second")
        self.assertEqual(cut_crashes(self.rows, self.wash, ring), [],
                         "(crash row, row that cuts it)")

    def test_each_hit_cut_lands_with_a_crash(self):
        for cut in HIT_CUTS:
            row = round(cut / ROW_SECONDS)
            with self.subTest(row=row):
                self.assertIn((CRASH_NOTE, self.wash),
                              [cell[:2] for cell in self.rows[row]])

    def test_no_crash_comes_just_before_a_hit_cut(self):
        # the crash belongs on the cut: one a bar before it is the drop
        # arriving early
        for cut in HIT_CUTS:
            row = round(cut / ROW_SECONDS)
            with self.subTest(row=row):
                early = [r for r in range(row - CRASH_LEAD_ROWS, row)
                         if (CRASH_NOTE, self.wash) in
                         [cell[:2] for cell in self.rows[r]]]
                self.assertEqual(early, [])

    def test_the_crash_walk_sees_a_cut(self):
        crash, rest = (CRASH_NOTE, 2, 64, 0, 0), (0, 0, 0, 0, 0)
        echo, slide = (70, 5, 0, 0, 0), (0, 0, 0x62, 0, 0)
        cases = [
            ("a note after 2 rows", [crash, rest, echo], [(0, 2)]),
            ("a volume slide after 1 row", [crash, slide], [(0, 1)]),
            ("the next crash", [crash, crash, rest], []),
            ("a note after 4 rows", [crash, rest, rest, rest, echo], []),
        ]
        for label, cells, cut in cases:
            with self.subTest(label):
                self.assertEqual(cut_crashes([[c] for c in cells], 2, 20), cut)


def sample_pans(data):
    """{(instrument name, sample name): panning} read from the bytes."""
    song = parse_xm(data)
    pos = 60 + song["header_size"]
    for _ in range(len(song["patterns"])):
        hlen, _, _, packed = struct.unpack_from("<IBHH", data, pos)
        pos += hlen + packed
    pans = {}
    for _ in song["instruments"]:
        size, = struct.unpack_from("<I", data, pos)
        name = data[pos + 4:pos + 26].rstrip(b"\0").decode()
        count, = struct.unpack_from("<H", data, pos + 27)
        pos += size
        lengths = []
        for _ in range(count):
            length, = struct.unpack_from("<I", data, pos)
            pan = data[pos + 15]
            sname = data[pos + 18:pos + 40].rstrip(b"\0").decode()
            pans[(name, sname)] = pan
            lengths.append(length)
            pos += 40
        pos += sum(lengths)
    return pans


def player_settings():
    """The demo's render settings, from the header that the player and the
    e2e reference renderer both compile, so the three cannot drift."""
    return {OPENMPT_MASTERGAIN: demo.XM_MASTER_GAIN_MILLIBEL,
            OPENMPT_SEPARATION: demo.XM_STEREO_SEPARATION_PERCENT,
            OPENMPT_TAPS: demo.XM_INTERPOLATION_TAPS}


OPENMPT_MASTERGAIN, OPENMPT_SEPARATION, OPENMPT_TAPS = 1, 2, 3
PASS_SECONDS = ORDERS * ROWS * ROW_SECONDS
# The demo restarts the song when its 77 s timeline wraps: until then the
# song has gone on from its restart position for 0.2 s.
TIMELINE_SECONDS = demo.PASS_S
AFTER_RESTART_SECONDS = 1.0
# The ribbon scenes read audio_level, from 26.0 s to 38.5 s.
RIBBON_SPAN = (demo.SCENE_SPANS["ribbons_across"][0], demo.SCENE_SPANS["ribbons_rising"][1])
# Bands of the mono mix's energy over a pass: the mud and the air.
LOW_BAND_HZ, HIGH_BAND_HZ = 120.0, 4000.0
STAR_RUSH, CLIMAX = demo.SCENE_SPANS["star_rush"], (64.0, 70.4)
# The star drift's last frames and the black after its cut at 50.0 s.
BREAK_CUT = demo.SCENE_SPANS["star_drift"][1]
BEFORE_BREAK, AFTER_BREAK = (BREAK_CUT - 0.4, BREAK_CUT - 0.1), (BREAK_CUT, BREAK_CUT + 0.3)
# The line wave's first frame; onsets are looked for within half a second.
LINE_WAVE_CUT, ONSET_SEARCH = demo.SCENE_SPANS["line_wave"][0], 0.5
ONSET_FRAME = 441   # 10 ms
# The cuts the music hits: the tunnel's drop, the ribbons, the ribbons
# rising, the star rush, the closing title and the climax; each the
# strongest onset within 0.3 s, so no fill before it outdoes it.
HIT_CUTS = tuple(demo.SCENE_SPANS[name][0] for name in (
    "pillars", "tunnel", "ribbons_across", "ribbons_rising", "star_rush",
    "dot_title")) + (64.4,)
HIT_SEARCH, HIT_TOLERANCE = 0.3, 0.01
# No crash in the half second before a hit cut.
CRASH_LEAD_ROWS = 5
# The drops: (cut, start of the bar before it, as the music's bar lines
# fall: the pillars' build before the black second, the ribbons' last bar
# before the rush's silent row), each bar after the cut louder by DROP_LU;
# the rush's by RUSH_DROP_LU, and the closing title's (a breakdown before
# it) by CLOSING_DROP_LU.
DROPS = ((6.0, 4.4), (15.0, 12.4), (26.0, 24.4), (38.5, 36.8), (51.0, 49.4),
         (64.4, 62.8))
DROP_LU, RUSH_DROP_LU, CLOSING_DROP_LU = 1.5, 3.0, 1.0
# The rush's last bar over its first, and the most any bar may fall from
# the one before.
RUSH_GROWTH_LU, RUSH_DIP_LU = 1.0, 0.5
# The bass has drive: this much of its energy above DRIVE_HZ, and its
# harmonics stop at about DRIVE_TOP_HZ, under the lead's band.
DRIVE_HZ, MIN_BASS_DRIVE = 600.0, 0.01
DRIVE_TOP_HZ, MAX_BASS_TOP = 1500.0, 0.002
A4_NOTE = 58
# Loudness as a listener's meter reads it (K-weighted, ITU-R BS.1770):
# the song is mixed to -14 LUFS integrated with its true peak at -1 dBTP or
# under, as streaming sites ask, and every span below is measured on it.
INTEGRATED_LUFS, LUFS_TOLERANCE = -14.0, 0.3
MAX_TRUE_PEAK_DBTP = -1.0
MOMENTARY_SECONDS, MOMENTARY_HOP = 0.4, 0.01
# The climax as the picture has it (rows 644-707), its first and last bar,
# and the hand-over from the ribbons' last bar to the star rush's first.
CLIMAX_SPAN = (64.4, 70.8)
BAR_SECONDS = 1.6
RIBBONS_END, RUSH_START = (36.8, 38.4), (38.5, 40.1)
# The climax is the song's peak by this much, grows by this much from its
# first bar to its last, and the rush starts no further below the ribbons.
PEAK_MARGIN_LU, GROWTH_LU, HANDOVER_LU = 1.0, 1.0, 1.0
# The theme's band, where the bright lead must be on top in the climax.
THEME_BAND_HZ = (1000.0, 2000.0)
LEAD_CHANNEL = 4
# The ribbons' sections beat by beat (0.4 s from 26.0 s): audio_level
# swings by this much inside a beat, as the median over the beats.
RIBBON_BEATS = (26.0, 38.4)
BEAT_SECONDS = 0.4
MIN_BEAT_SWING = 0.06
# ... and the leaps into the stops: the 90th percentile of the swings. (It
# was 0.20 while the pushes were sub-bass, a square at A1, the most height
# for the least loudness; at 80-110 Hz, where every speaker plays them and
# under the climax's loudest beat, they leap a little less.)
MIN_BEAT_LEAP = 0.18
# A click: 1 ms at -30 dBFS or louder with a 1 ms under -60 dBFS within
# the next 2 ms.
CLICK_FRAMES, CLICK_LOUD, CLICK_SILENT = 44, -30.0, -60.0
# The ribbons' pushes (rows 280-287, 308-315, 340-347, 360-367): at most
# this share of their energy below SUB_HZ, so that every speaker plays
# them, and the lead's call within CALL_REACH_LU of their loudest.
PUSHES = ((28.0, 28.8), (30.8, 31.6), (34.0, 34.8), (36.0, 36.8))
SUB_HZ, MAX_PUSH_SUB = 60.0, 0.40
CALL_REACH_LU = 8.0
# The climax's low mids, where the bass and the pad crowd the drums.
MUD_BAND_HZ, MAX_CLIMAX_MUD = (120.0, 500.0), 0.40
# Channels of kick, snare, toms and hats, and the least share of the
# climax's energy they hold: the drums lead it, where the bass used to
# hold half of it and they a twentieth.
DRUM_CHANNELS = (0, 1)
MIN_CLIMAX_DRUMS = 0.15
# Where the ribbons rising, the closing title and the pillars start, and
# how far a bar of the closing may fall under the one before, the
# pillars' second bar under their first.
RISING_START = demo.SCENE_SPANS["ribbons_rising"][0]
CLOSING_START = demo.SCENE_SPANS["dot_title"][0]
PILLARS_START = demo.SCENE_SPANS["pillars"][0]
CLOSING_DIP_LU, PILLARS_SAG_LU = 0.3, 3.0

# The count-in across the seam: two notes before the song wraps at 76.8 s,
# the wrapped first row, and the first row again where the next pass
# restarts the song, on the first block after 77.0 s. Their gaps agree to
# within 5 ms; onsets are placed to the millisecond.
SEAM_SPAN, SEAM_HITS, MAX_SEAM_SPREAD = (76.2, 77.25), 4, 0.005
FINE_HOP, FINE_WIDTH, HITS_APART = 44, 88, 0.1


def k_weighting(frequencies, rate=RATE):
    """The complex response of BS.1770's K filter (its high shelf and its
    high pass, derived for this rate from their analogue prototypes) at
    the given frequencies."""
    z = np.exp(-2j * np.pi * np.asarray(frequencies) / rate)
    shelf_hz, gain_db, shelf_q = 1681.974450955533, 3.999843853973347, 0.7071752369554196
    k = math.tan(math.pi * shelf_hz / rate)
    vh = 10 ** (gain_db / 20)
    vb = vh ** 0.4996667741545416
    a0 = 1 + k / shelf_q + k * k
    shelf = ((vh + vb * k / shelf_q + k * k) / a0 + 2 * (k * k - vh) / a0 * z
             + (vh - vb * k / shelf_q + k * k) / a0 * z * z) / (
        1 + 2 * (k * k - 1) / a0 * z + (1 - k / shelf_q + k * k) / a0 * z * z)
    pass_hz, pass_q = 38.13547087602444, 0.5003270373238773
    k = math.tan(math.pi * pass_hz / rate)
    a0 = 1 + k / pass_q + k * k
    high_pass = (1 - 2 * z + z * z) / (
        1 + 2 * (k * k - 1) / a0 * z + (1 - k / pass_q + k * k) / a0 * z * z)
    return shelf * high_pass


def k_weighted(stereo):
    """Both channels through the K filter, applied to the whole signal at
    once in the frequency domain; a second of padding keeps the filter's
    tail from wrapping round."""
    size = len(stereo) + RATE
    spectrum = np.fft.rfft(stereo, size, axis=0)
    response = k_weighting(np.fft.rfftfreq(size, 1.0 / RATE))
    return np.fft.irfft(spectrum * response[:, None], size, axis=0)[:len(stereo)]


def lufs(mean_square):
    return -0.691 + 10 * np.log10(np.maximum(mean_square, 1e-20))


def solo_module(data, keep):
    """The module with every channel but those in `keep` emptied: the
    stem of those channels, mixed as in the whole song."""
    song = parse_xm(data)
    pos = 60 + song["header_size"]
    out = bytearray(data[:pos])
    for pat in song["patterns"]:
        hlen, _, rows, packed = unpack("<IBHH", data, pos)
        pos += hlen + packed
        cells = {(row, ch): cell for row, ch, *cell in pat["cells"]}
        body = bytearray()
        for row in range(rows):
            for ch in range(song["channels"]):
                cell = cells[(row, ch)] if ch in keep else (0,) * 5
                flag = 0x80 | sum(bit for bit, v in zip((1, 2, 4, 8, 16), cell)
                                  if v)
                body.append(flag)
                body += bytes(v for v in cell if v)
        out += struct.pack("<IBHH", 9, 0, rows, len(body)) + body
    return bytes(out + data[pos:])


def fine_onsets(mono, start, count):
    """The times of the `count` sharpest rises in loudness of a mono run
    that begins at `start` s, at least 0.1 s apart: 2 ms windows every
    1 ms, each rise over the 4 ms before it."""
    frames = (len(mono) - FINE_WIDTH) // FINE_HOP
    first = np.arange(frames) * FINE_HOP
    total = np.concatenate([[0.0], np.cumsum(np.asarray(mono, np.float64) ** 2)])
    loud = np.sqrt((total[first + FINE_WIDTH] - total[first]) / FINE_WIDTH)
    rise = np.zeros_like(loud)
    rise[4:] = loud[4:] - loud[:-4]
    found = []
    for i in np.argsort(rise)[::-1]:
        t = start + (i * FINE_HOP + FINE_WIDTH) / RATE
        if all(abs(t - f) >= HITS_APART for f in found):
            found.append(t)
        if len(found) == count:
            break
    return sorted(found)


def demo_levels(blocks):
    """audio_level after each block, as the audio step forms it: a float
    sum of |s| over the block's 2048 samples in order, times 1/2048, 0.1 of
    that rounded, then one fused multiply-add with 0.9 of the last level."""
    libm = ctypes.CDLL("libm.so.6")
    libm.fmaf.restype = ctypes.c_float
    libm.fmaf.argtypes = [ctypes.c_float] * 3
    sums = np.cumsum(np.abs(blocks), axis=1, dtype=np.float32)[:, -1]
    taken = np.float32(0.1) * (sums * np.float32(1.0 / (2 * BLOCK)))
    level, out = 0.0, []
    for share in taken:
        level = libm.fmaf(0.9, level, float(share))
        out.append(level)
    return np.array(out, np.float32)


def demo_render(path=ASSET, settings=None):
    """Float blocks of 1024 frames as the demo renders them: libopenmpt at
    the demo's settings repeating for ever for one 77 s pass of the
    timeline, then sent back to the start as the demo's restart does, and
    one more second."""
    lib = load_openmpt()
    lib.openmpt_module_set_render_param.argtypes = [
        ctypes.c_void_p, ctypes.c_int, ctypes.c_int32]
    lib.openmpt_module_set_repeat_count.argtypes = [
        ctypes.c_void_p, ctypes.c_int32]
    lib.openmpt_module_set_position_order_row.argtypes = [
        ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32]
    mod = open_module(lib, path)
    lib.openmpt_module_set_repeat_count(mod, -1)
    for param, value in (settings or player_settings()).items():
        lib.openmpt_module_set_render_param(mod, param, value)
    per_pass = math.ceil(TIMELINE_SECONDS * RATE / BLOCK)
    after = math.ceil(AFTER_RESTART_SECONDS * RATE / BLOCK)
    blocks = np.zeros((per_pass + after, 2 * BLOCK), np.float32)
    try:
        for b in range(len(blocks)):
            if b == per_pass:
                lib.openmpt_module_set_position_order_row(mod, 0, 0)
            lib.openmpt_module_read_interleaved_float_stereo(
                mod, RATE, BLOCK, blocks[b].ctypes.data)
    finally:
        lib.openmpt_module_destroy(mod)
    return blocks, per_pass


class Render:
    """One demo render and the measures taken from it."""

    def __init__(self, path=ASSET, settings=None):
        self.path, self.settings = path, settings
        self.blocks, per_pass = demo_render(path, settings)
        self.levels = demo_levels(self.blocks[:per_pass])
        frames = self.blocks.reshape(-1, 2)
        self.stereo = frames[:round(PASS_SECONDS * RATE)].astype(np.float64)
        self.left, self.right = self.stereo[:, 0], self.stereo[:, 1]
        self.mono = self.left + self.right

    def span(self, seconds):
        return self.stereo[round(seconds[0] * RATE):round(seconds[1] * RATE)]

    def rms(self, seconds):
        return math.sqrt(np.mean(self.span(seconds) ** 2))

    def decibels_over(self, seconds, reference):
        return 20 * math.log10(self.rms(seconds) / self.rms(reference))

    def ribbon_levels(self):
        """audio_level in the frames that draw the ribbons."""
        t = (np.arange(len(self.levels)) + 1) * BLOCK / RATE
        return self.levels[(t >= RIBBON_SPAN[0]) & (t <= RIBBON_SPAN[1])]

    def band_shares(self, seconds=None):
        """Shares of the mono mix's energy below 120 Hz and above 4 kHz, over
        the pass or a span of it."""
        mono = self.mono if seconds is None else self.span(seconds).sum(axis=1)
        power = np.abs(np.fft.rfft(mono)) ** 2
        freq = np.fft.rfftfreq(len(mono), 1.0 / RATE)
        total = power.sum()
        return (power[freq < LOW_BAND_HZ].sum() / total,
                power[freq > HIGH_BAND_HZ].sum() / total)

    def strongest_onset(self, at, search):
        """Time of the strongest onset within `search` s of `at`. Onset
        strength: how much louder each 10 ms of the mix is than the 10 ms
        before it."""
        first = round((at - search) * RATE) // ONSET_FRAME
        last = round((at + search) * RATE) // ONSET_FRAME
        frames = self.mono[(first - 1) * ONSET_FRAME:last * ONSET_FRAME]
        loudness = np.sqrt(np.mean(frames.reshape(-1, ONSET_FRAME) ** 2,
                                   axis=1))
        return (first + int(np.argmax(np.diff(loudness)))) * ONSET_FRAME / RATE

    def weighted_power(self):
        """The K-weighted power of the pass, both channels summed, frame
        by frame (computed once)."""
        if not hasattr(self, "_power"):
            self._power = (k_weighted(self.stereo) ** 2).sum(axis=1)
        return self._power

    def loudness(self, seconds):
        """LUFS over a span, ungated."""
        power = self.weighted_power()
        return lufs(power[round(seconds[0] * RATE):round(seconds[1] * RATE)]
                    .mean())

    def momentary(self):
        """(start times, LUFS) of every 400 ms window, 10 ms apart."""
        power = self.weighted_power()
        total = np.concatenate([[0.0], np.cumsum(power)])
        width = round(MOMENTARY_SECONDS * RATE)
        starts = np.arange(0, len(power) - width + 1,
                           round(MOMENTARY_HOP * RATE))
        return starts / RATE, lufs((total[starts + width] - total[starts])
                                   / width)

    def integrated_loudness(self):
        return self.gated_loudness((0.0, PASS_SECONDS))

    def gated_loudness(self, seconds):
        """BS.1770's gated loudness of a span, as a meter reads the span on
        its own: 400 ms blocks inside it overlapping by three quarters, the
        absolute gate at -70 LUFS, the relative 10 LU under what passes
        it."""
        starts, loud = self.momentary()
        keep = ((np.round(starts / MOMENTARY_HOP) % 10 == 0)
                & (starts >= seconds[0] - 1e-9)
                & (starts + MOMENTARY_SECONDS <= seconds[1] + 1e-9))
        power = 10 ** ((loud[keep] + 0.691) / 10)
        power = power[lufs(power) > -70.0]
        gate = lufs(power.mean()) - 10.0
        return float(lufs(power[lufs(power) > gate].mean()))

    def true_peak_dbtp(self):
        """The peak of the pass and the restart four times oversampled
        (band-limited), in dB of full scale."""
        frames = self.blocks.reshape(-1, 2).astype(np.float64)
        chunk, edge, worst = 1 << 16, 1024, 0.0
        for first in range(0, len(frames), chunk):
            lo = max(0, first - edge)
            part = frames[lo:first + chunk + edge]
            fine = np.fft.irfft(np.fft.rfft(part, axis=0), 4 * len(part),
                                axis=0) * 4
            inner = fine[4 * (first - lo):4 * (first - lo + chunk)]
            worst = max(worst, float(np.abs(inner).max()))
        return 20 * math.log10(worst)

    def climax_peak_over_the_rest(self):
        """The loudest 400 ms inside the climax over the loudest outside
        it, in LU."""
        starts, loud = self.momentary()
        ends = starts + MOMENTARY_SECONDS
        inside = (starts >= CLIMAX_SPAN[0]) & (ends <= CLIMAX_SPAN[1])
        outside = (ends <= CLIMAX_SPAN[0]) | (starts >= CLIMAX_SPAN[1])
        return float(loud[inside].max() - loud[outside].max())

    def climax_growth(self):
        first = (CLIMAX_SPAN[0], CLIMAX_SPAN[0] + BAR_SECONDS)
        last = (CLIMAX_SPAN[1] - BAR_SECONDS, CLIMAX_SPAN[1])
        return float(self.loudness(last) - self.loudness(first))

    def drop(self, cut, bar_before):
        """How much louder the bar after a cut is than the bar before it
        (gated, in LU)."""
        return (self.gated_loudness((cut, cut + BAR_SECONDS))
                - self.gated_loudness((bar_before, bar_before + BAR_SECONDS)))

    def rush_bars(self):
        """The star rush's four bars, gated, in LUFS."""
        return [self.gated_loudness((STAR_RUSH[0] + k * BAR_SECONDS,
                                     STAR_RUSH[0] + (k + 1) * BAR_SECONDS))
                for k in range(4)]

    def bass_share_above(self, hz):
        """The share of the bass channel's energy above `hz`, from a render
        of that channel alone."""
        with open(self.path, "rb") as f:
            data = f.read()
        with tempfile.TemporaryDirectory() as tmp:
            stem = os.path.join(tmp, "stem.xm")
            with open(stem, "wb") as f:
                f.write(solo_module(data, {BASS_CHANNEL}))
            mono = Render(stem, self.settings).mono
        power = np.abs(np.fft.rfft(mono)) ** 2
        freq = np.fft.rfftfreq(len(mono), 1.0 / RATE)
        return float(power[freq > hz].sum() / power.sum())

    def rush_over_ribbons_end(self):
        return float(self.loudness(RUSH_START) - self.loudness(RIBBONS_END))

    def beat_swings(self):
        """How far audio_level moves inside each beat of the ribbons."""
        t = (np.arange(len(self.levels)) + 1) * BLOCK / RATE
        beats = round((RIBBON_BEATS[1] - RIBBON_BEATS[0]) / BEAT_SECONDS)
        swings = []
        for beat in range(beats):
            first = RIBBON_BEATS[0] + beat * BEAT_SECONDS
            inside = self.levels[(t >= first) & (t < first + BEAT_SECONDS)]
            swings.append(float(inside.max() - inside.min()))
        return swings

    def theme_band_by_channel(self):
        """Each channel's energy between 1 and 2 kHz in the climax, from a
        render of that channel alone, in dB."""
        with open(self.path, "rb") as f:
            data = f.read()
        found = []
        with tempfile.TemporaryDirectory() as tmp:
            for ch in range(parse_xm(data)["channels"]):
                stem = os.path.join(tmp, "stem.xm")
                with open(stem, "wb") as f:
                    f.write(solo_module(data, {ch}))
                mono = Render(stem, self.settings).span(CLIMAX_SPAN).sum(axis=1)
                power = np.abs(np.fft.rfft(mono)) ** 2
                freq = np.fft.rfftfreq(len(mono), 1.0 / RATE)
                band = (freq >= THEME_BAND_HZ[0]) & (freq < THEME_BAND_HZ[1])
                found.append(10 * math.log10(power[band].sum() + 1e-30))
        return found

    def lead_over_the_rest_in_the_theme_band(self):
        band = self.theme_band_by_channel()
        return band[LEAD_CHANNEL] - max(band[:LEAD_CHANNEL]
                                        + band[LEAD_CHANNEL + 1:])

    def seam_onsets(self):
        """The count-in's hits across the wrap and the restart."""
        frames = self.blocks.reshape(-1, 2).astype(np.float64)
        mono = frames[round(SEAM_SPAN[0] * RATE):round(SEAM_SPAN[1] * RATE)]
        return fine_onsets(mono.sum(axis=1), SEAM_SPAN[0], SEAM_HITS)

    def figures(self):
        """The song's figures, by name, for a report or a comparison."""
        ribbons = self.ribbon_levels()
        low, high = self.band_shares()
        return {
            "ribbons audio_level 10th percentile": np.percentile(ribbons, 10),
            "ribbons audio_level 90th percentile": np.percentile(ribbons, 90),
            "energy below 120 Hz (%)": 100 * low,
            "energy above 4 kHz (%)": 100 * high,
            "climax over star rush (dB)": self.decibels_over(CLIMAX, STAR_RUSH),
            "50.0-50.3 s over 49.6-49.9 s (dB)":
                self.decibels_over(AFTER_BREAK, BEFORE_BREAK),
            "strongest onset near 51.0 s (ms late)": 1000 * (
                self.strongest_onset(LINE_WAVE_CUT, ONSET_SEARCH)
                - LINE_WAVE_CUT),
            "peak |sample|, pass and restart": float(np.abs(self.blocks).max()),
            "integrated loudness (LUFS)": self.integrated_loudness(),
            "true peak, pass and restart (dBTP)": self.true_peak_dbtp(),
            "climax's loudest 400 ms over the rest (LU)":
                self.climax_peak_over_the_rest(),
            "climax's last bar over its first (LU)": self.climax_growth(),
            "rush's first bar over ribbons' last (LU)":
                self.rush_over_ribbons_end(),
            "lead over the next voice, 1-2 kHz, climax (dB)":
                self.lead_over_the_rest_in_the_theme_band(),
            "ribbons audio_level swing in a beat, median":
                float(np.median(self.beat_swings())),
            "ribbons audio_level swing in a beat, 90th percentile":
                float(np.percentile(self.beat_swings(), 90)),
            "ribbons' energy below 120 Hz (%)":
                100 * self.band_shares(RIBBON_BEATS)[0],
            "ribbons' energy above 4 kHz (%)":
                100 * self.band_shares(RIBBON_BEATS)[1],
            "bass channel's energy above 600 Hz (%)":
                100 * self.bass_share_above(DRIVE_HZ),
            "bass channel's energy above 1.5 kHz (%)":
                100 * self.bass_share_above(DRIVE_TOP_HZ),
            "bar after 58.0 s over the bar before (LU)":
                self.drop(CLOSING_START, CLOSING_START - BAR_SECONDS),
            **{"bar after %.1f s over the bar before (LU)" % cut:
               self.drop(cut, before) for cut, before in DROPS},
            "rush's last bar over its first (LU)":
                self.rush_bars()[-1] - self.rush_bars()[0],
            "rush's largest fall from a bar to the next (LU)":
                -min(np.diff(self.rush_bars())),
            "count-in gaps across the seam, longest - shortest (ms)":
                1000 * float(np.ptp(np.diff(self.seam_onsets()))),
            "clicks, pass and restart": len(self.clicks()),
            "pushes' energy below 60 Hz (%)": 100 * self.pushes_sub_share(),
            "lead's call under the pushes (LU)": self.call_under_pushes(),
            "climax's loudest 400 ms over the rest's, RMS (dB)":
                self.climax_loudest_beat_over_the_rest(),
            "climax's last bar over its third (LU)":
                self.climax_last_over_third(),
            "climax's energy at 120-500 Hz (%)":
                100 * self.band_share(CLIMAX_SPAN, MUD_BAND_HZ),
            "climax's drums' share of its energy (%)":
                100 * self.climax_drums_share(),
            "rush's loudest bar over the ribbons' loudest (LU)":
                max(self.rush_bars()) - max(self.ribbon_bars()),
            "closing's largest fall from a bar to the next (LU)":
                -min(np.diff(self.closing_bars())),
            "pillars' second bar under their first (LU)":
                self.pillars_sag(),
        }

    def clicks(self):
        """Times of the clicks of the pass and the restart: 1 ms at
        CLICK_LOUD or louder with 1 ms under CLICK_SILENT within the next
        2 ms, a note that stops with nothing to mask it."""
        frames = self.blocks.reshape(-1, 2).astype(np.float64)
        count = len(frames) // CLICK_FRAMES
        ms = np.sqrt(np.mean(frames[:count * CLICK_FRAMES]
                             .reshape(count, -1) ** 2, axis=1))
        db = 20 * np.log10(np.maximum(ms, 1e-12))
        after = np.minimum(db[1:-1], db[2:])
        found = np.nonzero((db[:-2] >= CLICK_LOUD) & (after < CLICK_SILENT))[0]
        # one stop can pass the test on two neighbouring milliseconds
        starts = [i for k, i in enumerate(found) if k == 0 or i - found[k - 1] > 2]
        return [float(i * CLICK_FRAMES / RATE) for i in starts]

    def band_share(self, seconds, band):
        mono = self.span(seconds).sum(axis=1)
        power = np.abs(np.fft.rfft(mono)) ** 2
        freq = np.fft.rfftfreq(len(mono), 1.0 / RATE)
        return float(power[(freq >= band[0]) & (freq < band[1])].sum()
                     / power.sum())

    def pushes_sub_share(self):
        """The pushes' energy below 60 Hz, over the four pushes together."""
        mono = np.concatenate([self.span(p).sum(axis=1) for p in PUSHES])
        power = np.abs(np.fft.rfft(mono)) ** 2
        freq = np.fft.rfftfreq(len(mono), 1.0 / RATE)
        return float(power[freq < SUB_HZ].sum() / power.sum())

    def stem(self, channels):
        """A render of these channels alone, at the same settings."""
        with open(self.path, "rb") as f:
            data = f.read()
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "stem.xm")
            with open(path, "wb") as f:
                f.write(solo_module(data, set(channels)))
            return Render(path, self.settings)

    def call_under_pushes(self):
        """The pushes' loudest 400 ms over the lead's loudest in the
        ribbons, soloed, in LU: how far the call sits under the beats."""
        starts, loud = self.momentary()
        ends = starts + MOMENTARY_SECONDS
        in_pushes = np.zeros(len(starts), bool)
        for first, last in PUSHES:
            in_pushes |= (starts >= first - 1e-9) & (ends <= last + 1e-9)
        lead_starts, lead = self.stem({LEAD_CHANNEL}).momentary()
        in_ribbons = ((lead_starts >= RIBBON_BEATS[0])
                      & (lead_starts + MOMENTARY_SECONDS <= RIBBON_BEATS[1]))
        return float(loud[in_pushes].max() - lead[in_ribbons].max())

    def loudest_rms(self, inside):
        """The loudest 400 ms (RMS of both channels, in dBFS) among the
        windows 10 ms apart whose start time passes `inside`."""
        power = (self.stereo ** 2).mean(axis=1)
        total = np.concatenate([[0.0], np.cumsum(power)])
        width = round(MOMENTARY_SECONDS * RATE)
        starts = np.arange(0, len(power) - width + 1,
                           round(MOMENTARY_HOP * RATE))
        keep = inside(starts / RATE, (starts + width) / RATE)
        ms = (total[starts + width] - total[starts])[keep] / width
        return float(10 * np.log10(ms.max()))

    def climax_loudest_beat_over_the_rest(self):
        """The climax's loudest 400 ms over the loudest elsewhere, as an
        unweighted meter (and a big speaker) has them: the pushes' sub
        counts here."""
        return (self.loudest_rms(lambda a, b: (a >= CLIMAX_SPAN[0])
                                 & (b <= CLIMAX_SPAN[1]))
                - self.loudest_rms(lambda a, b: (b <= CLIMAX_SPAN[0])
                                   | (a >= CLIMAX_SPAN[1])))

    def climax_last_over_third(self):
        third = (CLIMAX_SPAN[0] + 2 * BAR_SECONDS,
                 CLIMAX_SPAN[0] + 3 * BAR_SECONDS)
        last = (CLIMAX_SPAN[1] - BAR_SECONDS, CLIMAX_SPAN[1])
        return float(self.loudness(last) - self.loudness(third))

    def climax_drums_share(self):
        """Kick, snare, toms and hats over the whole climax's energy."""
        drums = self.stem(DRUM_CHANNELS).span(CLIMAX_SPAN)
        return float(np.sum(drums ** 2) / np.sum(self.span(CLIMAX_SPAN) ** 2))

    def bars(self, first, count, end=None):
        """Gated loudness of `count` bars from `first` s, the last one
        cut at `end` if given."""
        out = []
        for k in range(count):
            a = first + k * BAR_SECONDS
            b = a + BAR_SECONDS if end is None else min(end, a + BAR_SECONDS)
            out.append(self.gated_loudness((a, b)))
        return out

    def ribbon_bars(self):
        """The ribbons' bars, each section's from its own first row: the
        ribbons' fourth bar ends where the ribbons rising start."""
        return (self.bars(RIBBON_BEATS[0], 4, RISING_START)
                + self.bars(RISING_START, 4, RIBBON_BEATS[1]))

    def closing_bars(self):
        return self.bars(CLOSING_START, 4)

    def pillars_sag(self):
        first, second = self.bars(PILLARS_START, 2)
        return float(first - second)


class DemoRender(unittest.TestCase):
    """The song as the demo plays it: libopenmpt at the demo's settings, in
    the demo's blocks, on into the restart of the next pass."""

    @classmethod
    def setUpClass(cls):
        cls.render = Render()
        cls.blocks = cls.render.blocks
        cls.left, cls.right = cls.render.left, cls.render.right
        cls.mono = cls.render.mono

    def span(self, seconds):
        return self.render.span(seconds)

    def rms(self, seconds):
        return self.render.rms(seconds)

    def decibels_over(self, seconds, reference):
        return self.render.decibels_over(seconds, reference)

    def order_span(self, order):
        return (order * ROWS * ROW_SECONDS, (order + 1) * ROWS * ROW_SECONDS)

    def test_no_sample_reaches_the_clamp_in_a_pass_and_over_the_restart(self):
        # with half a decibel to spare for another libopenmpt's rounding
        peak = float(np.abs(self.blocks).max())
        self.assertLess(peak, 10 ** (-0.5 / 20))

    def test_no_offset_over_the_pass_or_any_order(self):
        for label, seconds in [("pass", (0.0, PASS_SECONDS))] + [
                ("order %d" % o, self.order_span(o)) for o in range(ORDERS)]:
            with self.subTest(label):
                offsets = np.abs(self.span(seconds).mean(axis=0))
                self.assertLess(offsets.max(), 0.003)

    def test_side_sits_6_to_12_db_under_the_mid(self):
        side = np.sum((self.left - self.right) ** 2)
        ratio = 10 * math.log10(side / np.sum(self.mono ** 2))
        self.assertTrue(-12.0 <= ratio <= -6.0, ratio)

    def test_the_ribbons_rise_and_fall_with_the_music(self):
        # The height follows max(audio_level, 0.1): the loud tenth of the
        # scenes must stand well above that floor, and the quiet tenth well
        # below the loud.
        window = self.render.ribbon_levels()
        low, high = np.percentile(window, 10), np.percentile(window, 90)
        self.assertGreaterEqual(high, 0.20)
        self.assertGreaterEqual(high - low, 0.10)

    def test_the_low_end_is_light_and_the_ribbons_have_air(self):
        cases = [
            # (span, most energy below 120 Hz, least above 4 kHz)
            ("pass", None, 0.35, 0.05),
            ("ribbons", RIBBON_BEATS, 0.50, 0.03),
        ]
        for label, seconds, most_low, least_high in cases:
            with self.subTest(label):
                low, high = self.render.band_shares(seconds)
                self.assertLessEqual(low, most_low)
                self.assertGreaterEqual(high, least_high)

    def test_the_bass_has_drive_and_stays_under_300_hz(self):
        # a sine-like bass (0.1 % over 600 Hz) reads as a test tone; its
        # drive puts harmonics up to about 1.3 kHz
        self.assertGreaterEqual(self.render.bass_share_above(DRIVE_HZ),
                                MIN_BASS_DRIVE)
        self.assertLessEqual(self.render.bass_share_above(DRIVE_TOP_HZ),
                             MAX_BASS_TOP)
        with open(ASSET, "rb") as f:
            rows = song_rows(parse_xm(f.read()))
        notes = {row[BASS_CHANNEL][0] for row in rows
                 if 1 <= row[BASS_CHANNEL][0] <= 96}
        self.assertLess(440 * 2 ** ((max(notes) - A4_NOTE) / 12), 300.0)

    def test_the_drops_hit(self):
        least = {38.5: RUSH_DROP_LU}
        cases = [(cut, before, least.get(cut, DROP_LU)) for cut, before in DROPS]
        cases.append((CLOSING_START, CLOSING_START - BAR_SECONDS,
                      CLOSING_DROP_LU))
        for cut, before, lu in cases:
            with self.subTest(cut=cut):
                self.assertGreaterEqual(self.render.drop(cut, before), lu)

    def test_no_section_sags_after_its_cut(self):
        closing = self.render.closing_bars()
        cases = [
            # (label, fall in LU, the most allowed)
            ("closing, bar to bar", -min(np.diff(closing)), CLOSING_DIP_LU),
            ("pillars' second bar", self.render.pillars_sag(), PILLARS_SAG_LU),
            ("ribbons' loudest bar over the rush's",
             max(self.render.ribbon_bars()) - max(self.render.rush_bars()),
             0.0),
        ]
        for label, fall, most in cases:
            with self.subTest(label):
                self.assertLessEqual(fall, most)

    def test_the_rush_builds_bar_by_bar(self):
        bars = self.render.rush_bars()
        self.assertGreaterEqual(bars[-1] - bars[0], RUSH_GROWTH_LU, bars)
        self.assertGreaterEqual(min(np.diff(bars)), -RUSH_DIP_LU, bars)

    def test_the_rush_drives_harder_than_the_drift_and_the_climax_is_loudest(self):
        rms = [self.rms(self.order_span(o)) for o in range(ORDERS)]
        self.assertGreater(rms[6], 1.5 * rms[7])
        self.assertEqual(int(np.argmax(rms)), 10)
        self.assertGreaterEqual(self.decibels_over(CLIMAX, STAR_RUSH), 2.0)

    def test_the_music_breaks_with_the_cut_to_black(self):
        self.assertLessEqual(self.decibels_over(AFTER_BREAK, BEFORE_BREAK), -6.0)

    def test_the_line_wave_lands_on_its_first_frame(self):
        onset = self.render.strongest_onset(LINE_WAVE_CUT, ONSET_SEARCH)
        self.assertLessEqual(abs(onset - LINE_WAVE_CUT), 0.05)

    def test_the_loudness_is_where_it_was_mixed(self):
        self.assertLessEqual(abs(self.render.integrated_loudness()
                                 - INTEGRATED_LUFS), LUFS_TOLERANCE)
        self.assertLessEqual(self.render.true_peak_dbtp(), MAX_TRUE_PEAK_DBTP)

    def test_the_climax_is_the_peak_of_the_song_and_grows(self):
        self.assertGreaterEqual(self.render.climax_peak_over_the_rest(),
                                PEAK_MARGIN_LU)
        self.assertGreaterEqual(self.render.climax_growth(), GROWTH_LU)

    def test_the_rush_takes_over_at_the_ribbons_level(self):
        self.assertGreaterEqual(self.render.rush_over_ribbons_end(),
                                -HANDOVER_LU)

    def test_the_lead_is_the_loudest_voice_of_the_climax_at_1_to_2_khz(self):
        self.assertGreater(self.render.lead_over_the_rest_in_the_theme_band(),
                           0.0)

    def test_the_ribbons_swing_inside_every_beat(self):
        swings = self.render.beat_swings()
        self.assertEqual(len(swings), 31)
        self.assertGreaterEqual(float(np.median(swings)), MIN_BEAT_SWING)
        # and some beats leap: a push falling into a stop
        self.assertGreaterEqual(float(np.percentile(swings, 90)), MIN_BEAT_LEAP)

    def test_the_count_in_keeps_its_beat_across_the_seam(self):
        hits = self.render.seam_onsets()
        # two before the wrap, the wrapped first row, the restarted one
        self.assertLess(hits[1], PASS_SECONDS - HITS_APART)
        self.assertAlmostEqual(hits[2], PASS_SECONDS, delta=MAX_SEAM_SPREAD)
        self.assertGreater(hits[3], TIMELINE_SECONDS)
        gaps = np.diff(hits)
        self.assertLessEqual(float(np.ptp(gaps)), MAX_SEAM_SPREAD, gaps)

    def test_fine_onsets_place_hits_to_the_millisecond(self):
        # clicks of decaying noise at known times over a quiet hiss
        rng = np.random.default_rng(7)
        mono = 0.001 * rng.standard_normal(RATE)
        times = (0.1003, 0.3217, 0.5408, 0.7622)
        for t, level in zip(times, (0.3, 0.5, 0.8, 0.4)):
            at = round(t * RATE)
            mono[at:at + 2000] += level * np.exp(-np.arange(2000) / 400) * \
                rng.standard_normal(2000)
        found = fine_onsets(mono, 10.0, 4)
        for want, got in zip(times, found):
            self.assertAlmostEqual(got, 10.0 + want, delta=0.003)
        for want, got in zip(np.diff(times), np.diff(found)):
            self.assertAlmostEqual(got, want, delta=0.001)

    def test_no_note_stops_with_a_click(self):
        self.assertEqual(self.render.clicks(), [], "times (s)")

    def test_the_click_finder_sees_a_cut_and_not_a_release(self):
        tone = 0.3 * np.sin(np.arange(RATE // 10) * 2 * np.pi * 220 / RATE)
        released = tone * np.minimum(1.0, np.linspace(8.0, 0.0, len(tone)))
        cases = [("cut", tone, 1), ("released", released, 0)]
        for label, wave, count in cases:
            with self.subTest(label):
                fake = Render.__new__(Render)
                stereo = np.concatenate([wave, np.zeros(RATE // 10)])
                fake.blocks = np.repeat(stereo, 2).astype(np.float32)
                self.assertEqual(len(fake.clicks()), count)

    def test_the_pushes_play_on_every_speaker_with_the_call_in_reach(self):
        self.assertLessEqual(self.render.pushes_sub_share(), MAX_PUSH_SUB)
        self.assertLessEqual(self.render.call_under_pushes(), CALL_REACH_LU)

    def test_the_climax_is_led_by_its_drums(self):
        cases = [
            # (figure, value, least, most)
            ("loudest beat over the rest's (dB)",
             self.render.climax_loudest_beat_over_the_rest(), 0.0, None),
            ("last bar over the third (LU)",
             self.render.climax_last_over_third(), 0.0, None),
            ("share at 120-500 Hz",
             self.render.band_share(CLIMAX_SPAN, MUD_BAND_HZ), None,
             MAX_CLIMAX_MUD),
            ("drums' share", self.render.climax_drums_share(),
             MIN_CLIMAX_DRUMS, None),
        ]
        for label, value, least, most in cases:
            with self.subTest(label):
                if least is not None:
                    self.assertGreaterEqual(value, least)
                if most is not None:
                    self.assertLessEqual(value, most)

    def test_the_hits_land_on_the_cuts(self):
        # No fill or roll before a cut may hit harder than the cut itself.
        for cut in HIT_CUTS:
            with self.subTest(cut=cut):
                onset = self.render.strongest_onset(cut, HIT_SEARCH)
                self.assertLessEqual(abs(onset - cut), HIT_TOLERANCE)


if __name__ == "__main__":
    unittest.main()
