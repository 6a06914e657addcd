"""Writes an XM module (version 1.04) from pattern cells and instruments.

Knows the file format and nothing of the song: patterns are packed cell by
cell, samples stored as 8-bit deltas, instrument headers 263 bytes.
"""

import struct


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
        if smp.loop_start is None:
            loop_start, loop_len, kind = 0, 0, 0
        else:
            loop_start, loop_len, kind = (smp.loop_start,
                                          length - smp.loop_start, 1)
        out += struct.pack("<III", length, loop_start, loop_len)
        out += struct.pack("<BbBBbB", smp.volume, smp.finetune, kind, smp.pan,
                           smp.relnote, 0)
        out += pad_bytes(smp.name, 22)
    for smp in ins.samples:
        out += delta8(smp.data)
    return out


def module_bytes(name, patterns, instruments, channels, speed, bpm):
    """The XM 1.04 file: one order per pattern in the given order, restart
    at order 0, linear frequency table. patterns: per order, rows of
    `channels` cells, each None or (note, instrument, volume, effect,
    parameter) with 0 for an absent field."""
    out = bytearray()
    out += b"Extended Module: "
    out += pad_bytes(name, 20)
    out += b"\x1a"
    out += pad_bytes("compose_music.py", 20, b" ")
    out += struct.pack("<H", 0x0104)
    orders = len(patterns)
    out += struct.pack("<IHHHHHHHH", 276, orders, 0, channels, orders,
                       len(instruments), 1, speed, bpm)
    out += bytes(range(orders)) + bytes(256 - orders)
    for rows in patterns:
        data = pack(rows)
        out += struct.pack("<IBHH", 9, 0, len(rows), len(data))
        out += data
    for ins in instruments:
        out += instrument_bytes(ins)
    return bytes(out)
