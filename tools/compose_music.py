#!/usr/bin/env python3
"""Compose the ruce soundtrack and write it as an XM module.

The music lives in tools/music/: score.py is the song against the picture
(the only file to read to change the music), notation.py the grid and the
phrases it is written in, instruments.py the synthesised samples and
xm_writer.py the file format. The output is byte-identical on every run.
"""

import os
import sys

from music import notation, score
from music.instruments import INSTRUMENTS
from music.xm_writer import module_bytes

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
DEFAULT_OUT = os.path.join(ROOT, "assets", "ruce.xm")

USAGE = """\
usage: compose_music.py [OUT.xm]

Writes the soundtrack as an XM module to OUT.xm (default: assets/ruce.xm
in this repository, the module the build compiles in). The file is written
whole or not at all.

  -h, --help  print this help and exit
"""


def parse_args(args):
    """(output path, None) or (None, the one-line refusal)."""
    if len(args) > 1:
        return None, ("expected at most one output path, got %d arguments"
                      % len(args))
    if not args:
        return DEFAULT_OUT, None
    out = args[0]
    if out.startswith("-"):
        return None, "unknown option %s (try --help)" % out
    if not out.lower().endswith(".xm"):
        return None, "the output path must end in .xm: %s" % out
    return out, None


def write_whole(path, data):
    """The bytes under a temporary name beside the target, then renamed, so
    a failed write never leaves a half module where the build looks."""
    partial = path + ".partial"
    try:
        with open(partial, "wb") as f:
            f.write(data)
        os.replace(partial, path)
    except OSError:
        if os.path.exists(partial):
            os.remove(partial)
        raise


def module():
    song = score.compose()
    patterns = [song.pattern(order) for order in range(notation.ORDERS)]
    return module_bytes("ruce", patterns, INSTRUMENTS, notation.CHANNELS,
                        notation.SPEED, notation.BPM)


def main(args):
    if any(a in ("-h", "--help") for a in args):
        sys.stdout.write(USAGE)
        return 0
    out, refusal = parse_args(args)
    if refusal:
        sys.stderr.write("compose_music.py: %s\n" % refusal)
        return 2
    try:
        write_whole(out, module())
    except OSError as e:
        sys.stderr.write("compose_music.py: cannot write %s: %s\n"
                         % (out, e.strerror))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
