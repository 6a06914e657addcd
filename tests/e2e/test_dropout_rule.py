"""The sound tests' rule for dropouts in a span that keeps the audio rate: a few are
a busy server's, a stream of them fails. Needs no display or sound server."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pace  # noqa: E402

# (span s, dropouts, fails): 6 s hold 258 blocks, so 3 is the bound; 32 s hold 1378,
# and 1 % of them, 13, is the larger.
CASES = [
    (6.0, 0, False),
    (6.0, 1, False),  # one server hiccup
    (6.0, 3, False),
    (6.0, 4, True),
    (6.5, 6, True),  # a break every second
    (32.0, 13, False),
    (32.0, 14, True),
    (0.5, 3, False),
]


# Spans of one run, each within its own bound, and whether the run fails: three
# breaks in each of twelve spans of 5 s (the 60 s hold 2583 blocks, 25 allowed in
# all) are a stream; one here and there is not.
RUNS = [
    ([(5.0, 3)] * 12, True),
    ([(5.0, 1)] * 12, False),
    ([(5.0, 3)] + [(5.0, 0)] * 11, False),
]


def main():
    failures = []
    for spans, fails in RUNS:
        lines, over = pace.too_many_dropouts(pace.with_total(
            [("w%d" % i, seconds, n) for i, (seconds, n) in enumerate(spans)]))
        print(lines[-1])
        if bool(over) != fails:
            failures.append("%s: %s" % (lines[-1], "passed" if fails else "failed"))
    for seconds, dropouts, fails in CASES:
        lines, over = pace.too_many_dropouts([("w", seconds, dropouts)])
        print(lines[0])
        if bool(over) != fails:
            failures.append("%g s with %d dropouts: %s" % (seconds, dropouts, "passed" if fails else "failed"))
    if failures:
        print("FAIL:\n  " + "\n  ".join(failures))
        sys.exit(1)
    print("PASS")


if __name__ == "__main__":
    main()
