"""How far a video's frame, decoded as its colour tags say, lies from the picture it was
made from.

The pictures' strokes are a pixel or two wide under scanlines, so single pixels of a
lossy 4:2:0 frame differ from the picture's whatever the colour matrix; the means of
8 x 8 blocks do not, and a wrong matrix moves every coloured block the same way."""
import subprocess

import numpy as np

BLOCK = 8
# A block counts as lit when its brightest channel's mean reaches this: the black
# around the strokes, where every matrix gives the same black, says nothing.
LIT_LEVEL = 16
# Luma weights (Kr, Kb) of the matrices a stream's colour_space may name.
MATRICES = {"bt709": (0.2126, 0.0722), "smpte170m": (0.299, 0.114), "bt470bg": (0.299, 0.114)}
# The Y' and C'b/C'r codes of 0 and of full scale: limited ("tv") and full ("pc").
RANGES = {"tv": (16.0, 219.0, 224.0), "pc": (0.0, 255.0, 255.0)}


def colour_tags(path):
    """The first video stream's colour tags, as ffprobe names them."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=pix_fmt,color_space,color_range,color_primaries,color_transfer",
                          "-of", "default=noprint_wrappers=1", path],
                         check=True, capture_output=True, text=True).stdout
    return dict(line.partition("=")[::2] for line in out.splitlines())


def yuv420_frame(path, n, width, height):
    """Frame n of a yuv420p video as its three planes of codes, untouched."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vf", "select=eq(n\\,%d)" % n,
                          "-vsync", "0", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                          "-"], check=True, capture_output=True).stdout
    luma, chroma = width * height, (width // 2) * (height // 2)
    assert len(raw) == luma + 2 * chroma, (path, n, len(raw))
    planes = np.frombuffer(raw, np.uint8).astype(np.float64)
    y = planes[:luma].reshape(height, width)
    u = planes[luma:luma + chroma].reshape(height // 2, width // 2)
    v = planes[luma + chroma:].reshape(height // 2, width // 2)
    return y, u, v


def to_rgb(y, u, v, matrix, colour_range, shown=True):
    """R'G'B' levels (0-255) of Y'CbCr planes, 4:2:0 chroma repeated over its 2 x 2
    pixels: with `shown` rounded and clipped as a player shows them, otherwise as
    computed."""
    kr, kb = MATRICES[matrix]
    black, luma_scale, chroma_scale = RANGES[colour_range]
    u = np.repeat(np.repeat(u, 2, axis=0), 2, axis=1)
    v = np.repeat(np.repeat(v, 2, axis=0), 2, axis=1)
    ey = (y - black) / luma_scale
    cb, cr = (u - 128.0) / chroma_scale, (v - 128.0) / chroma_scale
    r = ey + 2.0 * (1.0 - kr) * cr
    b = ey + 2.0 * (1.0 - kb) * cb
    g = (ey - kr * r - kb * b) / (1.0 - kr - kb)
    rgb = np.stack([r, g, b], axis=-1) * 255.0
    return np.clip(np.rint(rgb), 0, 255) if shown else rgb


def block_means(rgb, block):
    """Each channel's mean over block x block tiles of an (h, w, 3) picture."""
    h, w, _ = rgb.shape
    return rgb.reshape(h // block, block, w // block, block, 3).mean(axis=(1, 3))


def picture(rgb_bytes, width, height):
    return np.frombuffer(rgb_bytes, np.uint8).reshape(height, width, 3).astype(np.float64)


def levels_off(decoded, want, scale=1):
    """The mean difference, in levels, between the block means of a decoded frame
    (`scale` times the picture's size, each pixel a scale x scale block) and those of
    the picture, over the picture's lit 8 x 8 blocks; and how many blocks were lit."""
    ours = block_means(want, BLOCK)
    theirs = block_means(decoded, BLOCK * scale)
    assert ours.shape == theirs.shape, (ours.shape, theirs.shape)
    lit = ours.max(axis=-1) >= LIT_LEVEL
    return float(np.abs(theirs[lit] - ours[lit]).mean()), int(lit.sum())


def decoded_levels_off(path, n, want, scale=1):
    """Frame n of the video decoded by the matrix and range of its tags, and again as
    BT.601 at the same range: how far each lies from the picture `want`, by
    levels_off. Returns (tags, as tagged, as BT.601, lit blocks).

    The levels are taken as computed, before a player clips them: next to a thin
    saturated stroke, 4:2:0 gives the black pixels half the stroke's chroma, and a
    player, clipping their channels that fall below black, shows those blocks
    brighter (here 2 to 3 levels on average at 1080p, under 1 at 2160p, where each
    chroma sample is one pixel's own) under any matrix."""
    tags = colour_tags(path)
    height, width, _ = want.shape
    y, u, v = yuv420_frame(path, n, width * scale, height * scale)
    assert tags["pix_fmt"] == "yuv420p", (path, tags)
    assert tags["color_space"] in MATRICES and tags["color_range"] in RANGES, (
        path, "no colour tags to decode by", tags)
    tagged, lit = levels_off(to_rgb(y, u, v, tags["color_space"], tags["color_range"], False), want, scale)
    as_601, _ = levels_off(to_rgb(y, u, v, "smpte170m", tags["color_range"], False), want, scale)
    return tags, tagged, as_601, lit


def shown_frames(path, n, width, height):
    """Frame n of the video as a player shows it, decoded by its tags' matrix and as
    BT.601, each rounded and clipped."""
    tags = colour_tags(path)
    assert tags["color_space"] in MATRICES and tags["color_range"] in RANGES, (
        path, "no colour tags to decode by", tags)
    y, u, v = yuv420_frame(path, n, width, height)
    return (to_rgb(y, u, v, tags["color_space"], tags["color_range"]),
            to_rgb(y, u, v, "smpte170m", tags["color_range"]))


# 100 % red, green and blue as BT.709 and BT.601 put them at limited range (the
# standards' own tables, rounded): what to_rgb must give back, within a level.
REFERENCE_BARS = {"bt709": [(63, 102, 240), (173, 42, 26), (32, 240, 118)],
                  "smpte170m": [(81, 90, 240), (145, 54, 34), (41, 240, 110)]}


def check_decoder():
    """to_rgb turns the standards' own codes for red, green and blue back into them."""
    for matrix, bars in REFERENCE_BARS.items():
        for code, want in zip(bars, [(255, 0, 0), (0, 255, 0), (0, 0, 255)]):
            y = np.full((2, 2), float(code[0]))
            u, v = np.full((1, 1), float(code[1])), np.full((1, 1), float(code[2]))
            got = to_rgb(y, u, v, matrix, "tv")[0, 0]
            assert np.abs(got - want).max() <= 1, (matrix, code, got, want)
