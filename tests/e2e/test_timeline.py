"""The pictures of one full pass of the timeline and into the second, judged on
e2e_full_pass's run (test_full_pass.py): a screenshot in every scene's span showing
that scene's character, the gaps black, the closing title readable as its mask, and
the opening title back after the wrap; in the same run, the scanline overlay over the
pillar field and the tunnel and nothing lit in the gap between them."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ruce_constants import PICTURE_HEIGHT, PICTURE_WIDTH  # noqa: E402
from test_overlay import assert_scanlines, grey as all_grey  # noqa: E402

# Screenshots are sampled on a grid to keep the checks quick.
STEP = 3


def count(img, test, region=(0, 0, PICTURE_WIDTH, PICTURE_HEIGHT), step=STEP):
    n, total, _ = img.region_stats(*region, step=step, test=test)
    return n, total


def grey(r, g, b):
    return max(r, g, b) > 25 and max(r, g, b) - min(r, g, b) < 16


def blue(r, g, b):
    return b > 60 and b > r + 40


def white(r, g, b):
    return r > 180 and g > 180 and b > 180


def lit(r, g, b):
    return max(r, g, b) > 40


def check_title(img):
    n, _ = count(img, white, (700, 505, 1150, 625), step=1)
    assert n > 150, "white title strokes: %d" % n


def check_grey_field(img):
    n, total = count(img, grey)
    assert n > total * 0.05, "grey pixels: %d of %d" % (n, total)


def check_black(img):
    n, total = count(img, lit, step=2)
    assert n == 0, "lit pixels in a gap of the timeline: %d" % n


def check_pillars(img):
    check_grey_field(img)
    # The field fills the lower half of the picture, grey under black lines.
    assert_scanlines(img, 0, PICTURE_WIDTH, 560, 1072, "pillar field")
    assert all_grey(img), "the pillar field should be grey"


def check_gap(img):
    check_black(img)
    # The overlay only darkens, so over black it shows nothing: the frame must stay
    # pure black. (That the host draws the overlay in this gap as well is checked by
    # the frame's unit test.)
    n, total = count(img, lambda r, g, b: max(r, g, b) > 0)
    assert n == 0, "%d of %d pixels lit in the gap" % (n, total)


def check_tunnel(img):
    check_grey_field(img)
    # The tube's walls cover the picture's left and right thirds.
    assert_scanlines(img, 0, 500, 40, 1040, "tunnel, left wall")
    assert_scanlines(img, PICTURE_WIDTH - 500, PICTURE_WIDTH, 40, 1040, "tunnel, right wall")
    assert all_grey(img), "the tunnel should be grey"


def check_blue(img, least=400):
    # A 4-pixel ribbon across the picture shows about 900 samples; one along its
    # height about 500.
    n, total = count(img, blue)
    assert n > least, "blue ribbon pixels: %d of %d samples" % (n, total)


def check_stars(img):
    # Stars are 2-pixel points all over the picture, the ribbons blue near the middle.
    n, _ = count(img, lambda r, g, b: max(r, g, b) > 30 and max(r, g, b) - min(r, g, b) < 20,
                 step=1, region=(0, 0, PICTURE_WIDTH, PICTURE_HEIGHT))
    assert n > 100, "star pixels: %d" % n
    # The ribbons run from the middle towards the viewer, thin where they are far.
    check_blue(img, least=100)


def check_rainbow(img):
    reds, _ = count(img, lambda r, g, b: r > 100 and r > g + 40 and r > b + 40)
    greens, _ = count(img, lambda r, g, b: g > 100 and g > r + 40 and g > b + 40)
    blues, _ = count(img, lambda r, g, b: b > 100 and b > r + 40 and b > g + 40)
    assert min(reds, greens, blues) > 20, "rainbow strokes: red %d green %d blue %d" % (reds, greens, blues)


def check_dots(img):
    n, _ = count(img, lit, step=1)
    assert n > 1000, "lit dots: %d" % n


def project_target(c, r):
    """Where the closing title puts mask cell (row r, column c) on screen, once landed."""
    tx = ((c / 150.0) * 2 - 1) * (150.0 / 29.0) * 0.8
    ty = ((29 - r) / 29.0) * 2 - 1
    # 60 degrees vertical field of view, 16:9, seen from 5 units away.
    half_h = 5.0 * 0.5773502691896257
    half_w = half_h * 16.0 / 9.0
    cx, cy = PICTURE_WIDTH / 2, PICTURE_HEIGHT / 2
    return cx + tx / half_w * cx, cy - ty / half_h * cy


def read_mask(source):
    rows = []
    with open(os.path.join(source, "assets", "title_mask.txt")) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith(";"):
                rows.append(line)
    return rows


def check_dot_title(img, source):
    """Every set cell of the mask shows a dot where it landed, every clear cell away
    from the letters stays dark: the picture reads as the mask does."""
    mask = read_mask(source)
    hit = miss = stray = clear = 0
    for r, row in enumerate(mask):
        for c, cell in enumerate(row):
            x, y = project_target(c, r)
            x, y = int(round(x)), int(round(y))
            near = any(lit(*img.pixel(x + dx, y + dy)) for dx in (-2, -1, 0, 1, 2) for dy in (-2, -1, 0, 1, 2))
            if cell == "#":
                hit += near
                miss += not near
            else:
                clear += 1
                stray += near
    assert hit > 0 and miss <= hit * 0.03, "dots of the title: %d landed, %d missing" % (hit, miss)
    assert stray <= clear * 0.03, "dots where the mask is clear: %d of %d" % (stray, clear)


def shots(source):
    """([(from, to), ...], label, check): each picture is of a frame that began between
    the two demo times of one of the spans, tried in turn, inside its scene and clear
    of its fades; a machine whose frames are too slow to land one there has the scene
    reported, not checked."""
    return [
        ([(2.0, 4.5)], "title", check_title),
        ([(9.5, 13.0)], "pillars", check_pillars),
        ([(14.1, 14.95)], "gap", check_gap),
        ([(19.5, 23.5)], "tunnel", check_tunnel),
        ([(28.5, 31.0)], "ribbons_across", check_blue),
        ([(34.5, 37.5)], "ribbons_rising", check_blue),
        # Both star scenes near a crest of their ribbons' pulse (every 1.82 s: 40.45
        # and 42.27 s, 47.73 and 49.55 s), while the pulse stays above two thirds.
        ([(40.25, 40.8), (42.07, 42.62)], "star_rush", check_stars),
        ([(47.53, 48.08), (49.35, 49.9)], "star_drift", check_stars),
        ([(54.0, 56.5)], "line_wave", check_rainbow),
        ([(61.5, 64.0)], "dot_title_flying", check_dots),
        ([(74.5, 76.8)], "dot_title", lambda img: check_dot_title(img, source)),
        ([(79.0, 81.5)], "title_again", check_title),
    ]


def take_shots(s, source, taken, unplaced):
    """Takes the pictures of shots() while the demo plays under the session s, from
    its start to the opening title of the second pass, and appends (label, (from, to),
    check, picture) to `taken` for each picture placed in its span, and the scenes
    whose spans no frame could be placed in to `unplaced`. Judged afterwards by check_shots(), so that the test's own work stays
    out of the run."""
    for spans, label, check in shots(source):
        for at, end in spans:
            img, placed = s.shot_between(label, at, end)
            if placed:
                break
        if not placed:
            unplaced.append("%s (%s)" % (label, ", ".join("%.2f-%.2f s" % w for w in spans)))
            continue
        taken.append((label, (at, end), check, img))


def check_shots(taken):
    """The failures of the pictures take_shots() took, one line each."""
    failures = []
    for label, (at, end), check, img in taken:
        try:
            check(img)
        except AssertionError as e:
            failures.append("timeline: %s at %.2f-%.2f s: %s" % (label, at, end, e))
    return failures
