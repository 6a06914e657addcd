#!/usr/bin/env python3
"""Prints the soundtrack's figures, measured as tests/music/test_module.py
measures them: libopenmpt at the demo's settings, one pass and the restart.

usage: python3 tests/music/figures.py [MODULE.xm] [--gain MILLIBEL]

MODULE.xm defaults to assets/ruce.xm; --gain replaces the player's master
gain, to see an older module at the gain it was mixed for.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_module  # noqa: E402


def main(args):
    if any(a in ("-h", "--help") for a in args):
        sys.stdout.write(__doc__.split("\n\n", 1)[1])
        return 0
    path, settings = test_module.ASSET, test_module.player_settings()
    rest = list(args)
    while rest:
        arg = rest.pop(0)
        if arg == "--gain" and rest and rest[0].lstrip("-").isdigit():
            settings[test_module.OPENMPT_MASTERGAIN] = int(rest.pop(0))
        elif not arg.startswith("-"):
            path = arg
        else:
            sys.stderr.write("figures.py: unknown argument %s\n" % arg)
            return 2
    print("%s at %+d mB" % (path, settings[test_module.OPENMPT_MASTERGAIN]))
    for name, value in test_module.Render(path, settings).figures().items():
        print("  %-48s %8.3f" % (name, value))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
