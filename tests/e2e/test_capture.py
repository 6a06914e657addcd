"""ruce-capture end to end, with no display: captures of the same frames agree byte
for byte, a still is the frame a sequence holds, the sound is libopenmpt's own
render block for block (the song's restart at the second pass included; a capture's
last pass fades out before the song wraps, so it ends on silence), and the
videos have the stated frames, rate and sound: the MP4 H.264 and AAC with its index
first, the MKV the pictures and samples exactly. The MP4s' colours are BT.709, tagged,
as decoded here and as headless Chromium plays them; output names that ffmpeg would
read as an option or an address are written as given.

The captures start side by side; the ones past 14 s pay for playing the pillar
field unseen, about 45 s each."""
import array
import math
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import main, not_checked  # noqa: E402
from browser import drawn_frame, find_browser  # noqa: E402
from colour_check import (check_decoder, colour_tags, decoded_levels_off, levels_off, picture,  # noqa: E402
                          shown_frames)
from capture_tools import (BLOCK_BYTES, BLOCK_FRAMES, PROGRESS_LINE, RATE, SHADERS, WIDTH, HEIGHT,  # noqa: E402
                           Workspace, blocks_of, check_blocks, fine_onsets, frame_at_or_after, frame_at_or_before,
                           frame_seconds, read_png,
                           read_tagged_wav, read_wav)
# Frames 0 to PASS_BLOCKS - 1 lie in the first pass; PASS_BLOCKS starts the second.
from ruce_constants import PASS_BLOCKS, PASS_S  # noqa: E402

def project_version():
    text = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")).read()
    return re.search(r"project\(ruce VERSION ([0-9.]+)", text).group(1)


STAR_RANGE = (40.0, 40.3)
TITLE_RANGE = (5.0, 5.5)
# From the song's count-in (76.36 s) over its wrap (76.8 s) into the second pass.
WRAP_RANGE = (76.2, 77.3)
# The count-in's four hits: two before the wrap, the wrapped first row, and the first
# row again where the second pass restarts the song; their gaps agree to 5 ms.
COUNT_IN_HITS, MAX_GAP_SPREAD = 4, 0.005
# The end of a one-pass capture: its sound fades out over the second before the song
# wraps (76.8 s) and is silent from there, so that its last 10 ms are at -40 dBFS or
# quieter; what comes before the fade is the render's.
END_RANGE = (75.5, PASS_S)
FADE_START, END_QUIET_SECONDS, QUIET_UNITS = 75.8, 0.01, 328  # -40 dBFS of 32768
# For video sites: 60 fps at 2160p, inside the title's range so that every demo frame
# it shows is one of the 1080p sequence's.
SITE_RANGE = (5.1, 5.4)
SITE_FPS = 60
SITE_FRAME_SAMPLES = RATE // SITE_FPS  # 735 samples a frame
AAC_FRAME_BYTES = 1024 * 4  # an AAC frame holds 1024 stereo 16-bit samples


# A sound file's tags: the demo's title, and the program's version as its comment.
SOUND_TAGS = {"INAM": "valdrinek - ruce", "ICMT": "ruce-capture %s" % project_version()}


def site_frames(s, e):
    """The 60 fps frames from the first at or after s to the last before e."""
    return range(math.ceil(s * SITE_FPS - 1e-9), math.ceil(e * SITE_FPS - 1e-9))


def shown_at(k):
    """The demo frame on screen when 60 fps frame k begins: frame n shows from n x 1024
    samples until the next."""
    return k * SITE_FRAME_SAMPLES // BLOCK_FRAMES


def enlarged_row(row):
    """A packed RGB row with every pixel doubled."""
    out = bytearray(len(row) * 2)
    for c in range(3):
        out[c::6] = row[c::3]
        out[3 + c::6] = row[c::3]
    return bytes(out)


def check_enlarged(big, small, name):
    """Every 2x2 block of the 3840x2160 picture is its pixel of the 1920x1080 one."""
    wd, ht, rgb = big
    assert (wd, ht) == (2 * WIDTH, 2 * HEIGHT), (name, wd, ht)
    stride, big_stride = WIDTH * 3, 2 * WIDTH * 3
    for y in range(HEIGHT):
        want = enlarged_row(small[y * stride:(y + 1) * stride])
        for dy in (0, 1):
            at = (2 * y + dy) * big_stride
            assert rgb[at:at + big_stride] == want, "%s: row %d is not row %d enlarged" % (
                name, 2 * y + dy, y)


def frames(dir_path):
    return sorted(f for f in os.listdir(dir_path) if f.endswith(".png"))


def test_sequences_stills_and_sound(args):
    with Workspace(args, "capture") as w:
        jobs = {}
        for name, (s, e) in (("star_a", STAR_RANGE), ("star_b", STAR_RANGE),
                             ("title_a", TITLE_RANGE), ("title_b", TITLE_RANGE),
                             ("wrap", WRAP_RANGE), ("end", END_RANGE)):
            # The wrap's range reaches into the second pass, which it asks for.
            passes = ["--passes", 2] if e > 77 else []
            jobs[name] = w.start("--png", w.path(name), "--from", s, "--to", e, *passes)
        jobs["site"] = w.start("--png", w.path("site"), "--from", SITE_RANGE[0], "--to",
                               SITE_RANGE[1], "--size", 2160, "--fps", SITE_FPS)
        # The sound alone, as the sequences (and so the videos) carry it: the pass's end
        # with its fade, and a stretch at 60 fps, cut at its frames.
        jobs["end.wav"] = w.start("--out", w.path("end.wav"), "--from", END_RANGE[0])
        jobs["site.wav"] = w.start("--out", w.path("site.wav"), "--from", SITE_RANGE[0], "--to",
                                   SITE_RANGE[1], "--fps", SITE_FPS)
        stills = {40.2: w.path("star.png"), 5.2: w.path("title.png")}
        for t, path in stills.items():
            jobs[t] = w.start("--still", t, path)
        outs = {}
        for name, p in jobs.items():
            rc, outs[name], err = w.finish(p)
            assert rc == 0, "%s: status %d, %s" % (name, rc, err[-2000:])
        left = [f for _, _, files in os.walk(w.tmp) for f in files if f.endswith(".partial")]
        assert left == [], left

        # Two captures of the same range: the same files, byte for byte.
        for a, b, (s, e) in (("star_a", "star_b", STAR_RANGE), ("title_a", "title_b", TITLE_RANGE)):
            want = ["%06d.png" % n for n in range(frame_at_or_after(s), frame_at_or_after(e))]
            assert frames(w.path(a)) == want, (a, frames(w.path(a)))
            assert frames(w.path(b)) == want, b
            for f in want + ["audio.wav"]:
                assert open(w.path(a, f), "rb").read() == open(w.path(b, f), "rb").read(), (a, f)
            pictures = {open(w.path(a, f), "rb").read() for f in want}
            assert len(pictures) > 1, "%s: every frame the same" % a

        wd, ht, rgb = read_png(w.path("title_a", "%06d.png" % frame_at_or_after(5.2)))
        assert (wd, ht) == (WIDTH, HEIGHT) and max(rgb) > 0

        # 60 fps at 2160p: frames numbered at 60 a second, each the 1080p frame on
        # screen when it begins, enlarged with every pixel a 2x2 block.
        site = list(site_frames(*SITE_RANGE))
        assert frames(w.path("site")) == ["%06d.png" % k for k in site], frames(w.path("site"))
        assert len({shown_at(k) for k in site}) < len(site), "no demo frame shown twice"
        for k in site:
            n = shown_at(k)
            _, _, small = read_png(w.path("title_a", "%06d.png" % n))
            check_enlarged(read_png(w.path("site", "%06d.png" % k)), small, "60 fps frame %d" % k)

        # A still is the frame a sequence holds on screen at that time, as a player
        # shows it (both times lie inside a frame, not at its start), and its line on
        # standard output names that frame and when it is on screen.
        for t, path in stills.items():
            seq = "star_a" if t > 14 else "title_a"
            n = frame_at_or_before(t)
            frame = w.path(seq, "%06d.png" % n)
            assert frame_seconds(n) < t < frame_seconds(n + 1), t
            assert open(path, "rb").read() == open(frame, "rb").read(), "still at %s" % t
            told = re.search(r"^ruce-capture: (.*): frame (\d+), on screen from ([0-9.]+) s until ([0-9.]+) s$",
                             outs[t], re.M)
            assert told and told.group(1) == path and int(told.group(2)) == n, (t, outs[t])
            assert frame_seconds(n) <= float(told.group(3)) <= t < float(told.group(4)) <= frame_seconds(n + 1), \
                (t, told.group(0))

        # Sound: each frame's block is the reference's, across the wrap into the second
        # pass, where the song starts again from its first block. The capture sends
        # the fresh player to the song's start before its first frame, and the
        # reference does the same.
        ref = w.reference(PASS_BLOCKS + 40, (0, PASS_BLOCKS))
        for name, (s, e) in (("title_a", TITLE_RANGE), ("star_a", STAR_RANGE), ("wrap", WRAP_RANGE)):
            first, end = frame_at_or_after(s), frame_at_or_after(e)
            blocks = blocks_of(read_wav(w.path(name, "audio.wav")))
            assert len(blocks) == end - first, (name, len(blocks))
            check_blocks(blocks, first, ref)
        check_last_pass_end(w.path("end", "audio.wav"), ref)
        for sound, sequence in (("end.wav", "end"), ("site.wav", "site")):
            samples, tags = read_tagged_wav(w.path(sound))
            assert samples == read_wav(w.path(sequence, "audio.wav")), "%s is not the sequence's sound" % sound
            assert tags == SOUND_TAGS, (sound, tags)
        # At 60 fps the sound is the same stream, cut at the frames' starts: 735 samples
        # a frame, from the first frame's on.
        site_sound = read_wav(w.path("site", "audio.wav"))
        whole = b"".join(ref)
        assert len(site_sound) == len(site) * SITE_FRAME_SAMPLES * 4, len(site_sound)
        assert site_sound == whole[site[0] * SITE_FRAME_SAMPLES * 4:
                                   (site[-1] + 1) * SITE_FRAME_SAMPLES * 4], "60 fps sound"
        wrap_first = frame_at_or_after(WRAP_RANGE[0])
        assert wrap_first < PASS_BLOCKS < frame_at_or_after(WRAP_RANGE[1])

        # The count-in keeps its beat across the seam, as heard in the capture.
        samples = array.array("h", read_wav(w.path("wrap", "audio.wav")))
        mono = [samples[i] + samples[i + 1] for i in range(0, len(samples), 2)]
        hits = fine_onsets(mono, frame_seconds(wrap_first), COUNT_IN_HITS)
        gaps = [b - a for a, b in zip(hits, hits[1:])]
        assert hits[-1] > frame_seconds(PASS_BLOCKS) > hits[-2], hits
        assert max(gaps) - min(gaps) <= MAX_GAP_SPREAD, ("count-in gaps", hits, gaps)


def check_last_pass_end(path, ref):
    """A one-pass capture's sound: the render's up to the fade, then never louder than
    the render, and at the end silent."""
    first = frame_at_or_after(END_RANGE[0])
    sound = read_wav(path)
    assert len(sound) == (PASS_BLOCKS - first) * BLOCK_BYTES, len(sound)
    fade_block = frame_at_or_after(FADE_START) - 1
    check_blocks(blocks_of(sound)[:fade_block - first], first, ref)
    got = array.array("h", sound)
    want = array.array("h", b"".join(ref[first:PASS_BLOCKS]))
    louder = [i for i, (a, b) in enumerate(zip(got, want)) if abs(a) > abs(b) + 1]
    assert louder == [], "the fade is louder than the render at %d samples" % len(louder)
    pass_end = 2 * round(PASS_S * RATE - first * BLOCK_FRAMES)
    tail = got[pass_end - 2 * round(END_QUIET_SECONDS * RATE):pass_end]
    assert max(map(abs, tail)) <= QUIET_UNITS, ("the last 10 ms", max(map(abs, tail)))
    assert max(map(abs, want[pass_end - 2 * round(0.3 * RATE):pass_end])) > 10 * QUIET_UNITS, \
        "the render itself is loud there: the count-in"


def ffprobe(path, *entries):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=" + ",".join(entries),
                          "-of", "default=noprint_wrappers=1", path],
                         check=True, capture_output=True, text=True).stdout
    streams, current = [], {}
    for line in out.splitlines():
        key, _, value = line.partition("=")
        if key in current:
            streams.append(current)
            current = {}
        current[key] = value
    return streams + [current]


def decoded_sound(path, *options):
    return subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", *options, "-f", "s16le",
                           "-acodec", "pcm_s16le", "-"], check=True, capture_output=True).stdout


def sound_tags(path):
    """A sound file's title and comment, wherever the container keeps them."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format_tags:stream_tags", "-of",
                          "default=noprint_wrappers=1", path], check=True, capture_output=True, text=True).stdout
    tags = {}
    for line in out.splitlines():
        key, _, value = line.partition("=")
        key = key.replace("TAG:", "").lower()
        if key in ("title", "comment"):
            tags[key] = value
    return tags


def decoded_frame(path, n):
    return subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vf", "select=eq(n\\,%d)" % n,
                           "-vsync", "0", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24",
                           "-"], check=True, capture_output=True).stdout


def decoded_frame_count(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                          "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path],
                         check=True, capture_output=True, text=True).stdout
    return int(out.strip())


def top_level_boxes(path):
    """The kinds of an MP4 file's top-level boxes, in file order."""
    data = open(path, "rb").read()
    kinds, at = [], 0
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if size == 1:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
        elif size == 0:
            size = len(data) - at
        assert size >= 8, (path, kinds, at)
        kinds.append(kind.decode("latin-1"))
        at += size
    return kinds


def correlation(a, b):
    """Pearson's r of two equally long runs of 16-bit samples, lag 0."""
    x, y = array.array("h", a), array.array("h", b)
    assert len(x) == len(y) and len(x) > 0
    sxy = sum(p * q for p, q in zip(x, y))
    sxx = sum(p * p for p in x)
    syy = sum(q * q for q in y)
    return sxy / math.sqrt(sxx * syy)


# AAC is lossy but close: the first 2 s decoded correlate with libopenmpt's render at
# 0.99998 when aligned; one sample late or early they fall to 0.982, a block off to
# 0.04. The bound tells a shifted or wrong sound from a merely lossy one.
MIN_AAC_CORRELATION = 0.999
# Opus, resampled to 48 kHz and back, correlates at 0.998 here over the first 1.5 s
# (AAC one sample off its place falls to 0.982); its length comes back within a
# sample of the WAV's.
MIN_OPUS_CORRELATION = 0.99
OPUS_LENGTH_SLACK = 48


# The MP4's colours: BT.709 at limited range, the stream tagged so; the MKV the
# renderer's sRGB values at full range, no matrix.
VIDEO_TAGS = {"pix_fmt": "yuv420p", "color_space": "bt709", "color_range": "tv",
              "color_primaries": "bt709", "color_transfer": "bt709"}
ARCHIVE_TAGS = {"pix_fmt": "bgr0", "color_space": "gbr", "color_range": "pc",
                "color_primaries": "bt709", "color_transfer": "iec61966-2-1"}
# The line wave's rainbow, the demo's one coloured scene: a second of it at 1080p for
# the browser to play and seek in, and its frames from 53.5 s as PNGs and at 2160p60.
# Each pays for the pillar field played unseen, about 10 s here.
WAVE_RANGE = (53.0, 54.0)
WAVE_PROBE_RANGE = (53.5, 53.6)
# Decoded as tagged, the lit 8 x 8 blocks' means lie within this many levels of the
# still's on average (1.2 at 1080p, 0.7 at 2160p here); decoded as BT.601 they lie at
# least MATRIX_MARGIN times as far (3.6 and 3.5 here), so that the comparison tells
# the two matrices apart. Made with BT.601 and untagged, as the MP4s once were, the
# 1080p frame lay 3.5 levels off as BT.709 and 1.1 as BT.601.
MAX_LEVELS_OFF = 3.0
MATRIX_MARGIN = 2.0
# The browser's frame lies this close to the same frame decoded as tagged and shown
# (rounded and clipped) here, block for block (0.6 levels here; 2.4 from the BT.601
# decode). Against the still it lies 3.2 levels off, the 4:2:0 brightening at the
# strokes' edges that a tagged decode shown here has too (3.0): see colour_check.
MAX_BROWSER_LEVELS_OFF = 1.0
# The still's frame is shown from its start to the next frame's: the browser seeks
# to its middle.
SEEK_INTO_FRAME = 0.5


def check_progress(err, name, frames):
    """The progress lines off a terminal count the frames written of those the capture
    writes, from 0, and end at all of them."""
    told = [tuple(map(int, m.groups())) for m in PROGRESS_LINE.finditer(err)]
    assert told, "%s: no progress told: %r" % (name, err[-2000:])
    assert all(total == frames for _, _, total in told), (name, frames, told)
    assert [w for _, w, _ in told] == sorted(w for _, w, _ in told), (name, told)
    assert told[-1] == (100, frames, frames), (name, told)


def check_colours(path, n, want, scale):
    """Frame n of a tagged MP4, decoded as its tags say, has the still's colours."""
    check_decoder()
    tags, tagged, as_601, lit = decoded_levels_off(path, n, want, scale)
    print("%s frame %d: %d lit blocks, %.2f levels off as tagged, %.2f as BT.601" % (
        os.path.basename(path), n, lit, tagged, as_601), flush=True)
    assert tags == VIDEO_TAGS, (path, tags)
    assert lit > 100, (path, "too few lit blocks to judge colours", lit)
    assert tagged <= MAX_LEVELS_OFF, (path, tagged)
    assert as_601 >= MATRIX_MARGIN * tagged, (path, "the matrices are not told apart", tagged, as_601)


def check_in_browser(w, mp4, n, want):
    """Chromium plays the MP4 from a server with byte ranges, seeks to frame n and
    draws it as a player that follows the tags does."""
    browser = find_browser()
    if not browser:
        not_checked("the MP4 in a browser: no chromium on the PATH")
        return
    work = w.path("browser")
    os.makedirs(work)
    rgb, report = drawn_frame(browser, mp4, frame_seconds(n + SEEK_INTO_FRAME), WIDTH, HEIGHT, work)
    drawn = picture(rgb, WIDTH, HEIGHT)
    as_tagged, as_601 = shown_frames(mp4, n, WIDTH, HEIGHT)
    off, lit = levels_off(drawn, want)
    off_tagged, _ = levels_off(drawn, as_tagged)
    off_601, _ = levels_off(drawn, as_601)
    print("browser: %s, byte ranges %s; frame %d %.2f levels off the still, %.2f off the frame "
          "shown as tagged, %.2f as BT.601" % ({k: v for k, v in report.items() if k != "ranges"},
                                               report["ranges"], n, off, off_tagged, off_601), flush=True)
    assert report["readyState"] == 4 and report["played"] > 0, report
    assert (report["videoWidth"], report["videoHeight"]) == (WIDTH, HEIGHT), report
    assert abs(report["currentTime"] - frame_seconds(n + SEEK_INTO_FRAME)) < 1e-3, report
    assert report["ranges"], ("the browser asked for no byte range", report)
    assert lit > 100, lit
    assert off_tagged <= MAX_BROWSER_LEVELS_OFF, ("the browser's frame %d" % n, off_tagged, off_601)
    assert off_601 >= MATRIX_MARGIN * off_tagged, ("the browser's frame %d" % n, off_tagged, off_601)


def test_video(args):
    import shutil
    if not shutil.which("ffmpeg") or not shutil.which("ffprobe"):
        print("SKIP: no ffmpeg")
        return
    with Workspace(args, "capture-video") as w:
        # Names that ffmpeg would take for an option and for a protocol's address,
        # given as they are, from the run directory.
        mp4_name, mkv_name = "-b.mp4", "demo:1.mkv"
        mp4, mkv, still = w.path("run", mp4_name), w.path("run", mkv_name), w.path("still.png")
        site, wave, wave_site = w.path("site.mp4"), w.path("wave.mp4"), w.path("wave-site.mp4")
        probe_frame = 60
        mkv_to = 1.5  # frames 0 to 64: the probe frame is among them
        site_to = 0.5  # 30 frames at 60 fps
        jobs = [w.start("--out", mp4_name, "--from", 0, "--to", 2),
                w.start("--out", mkv_name, "--from", 0, "--to", mkv_to),
                w.start("--still", frame_seconds(probe_frame), still),
                w.start("--out=" + site, "--size=2160", "--fps=60", "--to=%s" % site_to),
                w.start("--out", wave, "--from", WAVE_RANGE[0], "--to", WAVE_RANGE[1]),
                w.start("--out", wave_site, "--size", 2160, "--fps", 60, "--from", WAVE_PROBE_RANGE[0],
                        "--to", WAVE_PROBE_RANGE[1]),
                w.start("--png", w.path("wave"), "--from", WAVE_PROBE_RANGE[0], "--to", WAVE_PROBE_RANGE[1]),
                w.start("--out", w.path("short.flac"), "--to", mkv_to),
                w.start("--out", w.path("short.opus"), "--to", mkv_to)]
        errs = []
        for p in jobs:
            rc, _, err = w.finish(p)
            assert rc == 0, err[-2000:]
            errs.append(err)
        # The two that play the pillar field unseen run long enough to tell their
        # progress: the frames they write, from 0, at their own rate.
        check_progress(errs[4], "wave.mp4", frame_at_or_after(WAVE_RANGE[1]) - frame_at_or_after(WAVE_RANGE[0]))
        check_progress(errs[5], "wave-site.mp4", len(site_frames(*WAVE_PROBE_RANGE)))
        assert sorted(os.listdir(w.tmp)) == sorted(["run", "home", "still.png", "site.mp4", "wave.mp4",
                                                    "wave-site.mp4", "wave", "short.flac", "short.opus"])
        assert sorted(os.listdir(w.path("run"))) == sorted(["fullscreen.vert", "scanlines.frag", mp4_name,
                                                            mkv_name])

        # MP4, for players and the web: H.264 at the frames' own rate, AAC-LC at 320 kb/s
        # or more, the index (moov) ahead of the data so that playing can start early.
        count = frame_at_or_after(2.0)
        video, sound = ffprobe(mp4, "codec_name", "profile", "pix_fmt", "width", "height",
                               "r_frame_rate", "avg_frame_rate", "nb_frames", "sample_rate",
                               "channels", "bit_rate")
        assert video["codec_name"] == "h264" and video["pix_fmt"] == "yuv420p", video
        assert (video["width"], video["height"]) == (str(WIDTH), str(HEIGHT))
        # 44100 / 1024 in lowest terms.
        assert video["r_frame_rate"] == video["avg_frame_rate"] == "11025/256", video
        assert int(video["nb_frames"]) == count, video
        assert (sound["codec_name"], sound["profile"]) == ("aac", "LC"), sound
        assert sound["sample_rate"] == "44100" and sound["channels"] == "2", sound
        assert int(sound["bit_rate"]) >= 320000, sound
        boxes = top_level_boxes(mp4)
        assert "moov" in boxes and "mdat" in boxes and boxes.index("moov") < boxes.index("mdat"), boxes

        # Decoded, the AAC has exactly the frames' samples (the encoder's lead-in cut off)
        # and follows the reference from the first block on, sample for sample in time.
        ref = w.reference(count, (0,))
        pcm = decoded_sound(mp4)
        assert len(pcm) == count * BLOCK_BYTES, len(pcm)
        r = correlation(pcm, b"".join(ref[:count]))
        assert r >= MIN_AAC_CORRELATION, "the MP4's sound correlates with the reference at %.5f" % r

        # MKV, for keeping and editing: lossless pictures and the samples themselves.
        mkv_video, mkv_sound = ffprobe(mkv, "codec_name", "sample_rate", "channels")
        assert (mkv_video["codec_name"], mkv_sound["codec_name"]) == ("ffv1", "pcm_s16le")
        assert (mkv_sound["sample_rate"], mkv_sound["channels"]) == ("44100", "2"), mkv_sound
        short = frame_at_or_after(mkv_to)
        assert decoded_frame_count(mkv) == short
        mkv_pcm = decoded_sound(mkv)
        assert len(mkv_pcm) == short * BLOCK_BYTES, len(mkv_pcm)
        check_blocks(blocks_of(mkv_pcm), 0, ref)

        # The sound alone: FLAC the MKV's samples exactly; Opus, at its own 48 kHz,
        # decoded back to 44.1 kHz, the same sound within its loss and as long. Both
        # tagged with the title and the version.
        flac, opus = w.path("short.flac"), w.path("short.opus")
        assert [s["codec_name"] for s in ffprobe(flac, "codec_name")] == ["flac"]
        assert [(s["codec_name"], s["sample_rate"]) for s in ffprobe(opus, "codec_name", "sample_rate")] == [
            ("opus", "48000")]
        assert decoded_sound(flac) == mkv_pcm, "the FLAC is not the MKV's sound"
        opus_pcm = decoded_sound(opus, "-ar", str(RATE))
        assert abs(len(opus_pcm) - len(mkv_pcm)) <= OPUS_LENGTH_SLACK * 4, (len(opus_pcm), len(mkv_pcm))
        n = min(len(opus_pcm), len(mkv_pcm))
        r = correlation(opus_pcm[:n], mkv_pcm[:n])
        assert r >= MIN_OPUS_CORRELATION, "the Opus sound correlates with the MKV's at %.5f" % r
        for path in (flac, opus):
            tags = sound_tags(path)
            assert tags == {"title": SOUND_TAGS["INAM"], "comment": SOUND_TAGS["ICMT"]}, (path, tags)

        # Frame 60 of the MKV is the still at its time exactly; of the MP4, within the
        # encoder's loss.
        _, _, want = read_png(still)
        assert decoded_frame(mkv, probe_frame) == want, "the MKV's frame %d is not the still" % probe_frame
        got = decoded_frame(mp4, probe_frame)
        assert len(got) == len(want)
        step = 97
        diff = sum(abs(a - b) for a, b in zip(got[::step], want[::step])) / len(want[::step])
        assert diff < 3.0, "frame %d differs from the still by %.2f on average" % (probe_frame, diff)
        assert colour_tags(mkv) == ARCHIVE_TAGS, colour_tags(mkv)

        # For video sites: 3840x2160 at exactly 60 fps, its sound the same stream for
        # the frames' time. Frame 20 begins at 14700 samples, inside demo frame 14: the
        # still of that frame, enlarged, within the encoder's loss.
        count = round(site_to * SITE_FPS)
        video, sound = ffprobe(site, "codec_name", "width", "height", "r_frame_rate",
                               "avg_frame_rate", "nb_frames", "duration")
        assert (video["width"], video["height"]) == (str(2 * WIDTH), str(2 * HEIGHT)), video
        assert video["r_frame_rate"] == video["avg_frame_rate"] == "60/1", video
        assert int(video["nb_frames"]) == count, video
        assert sound["codec_name"] == "aac" and float(sound["duration"]) == site_to, sound
        pcm = decoded_sound(site)
        samples = count * SITE_FRAME_SAMPLES * 4
        # The last AAC frame is decoded whole, past the stream's end.
        assert samples <= len(pcm) < samples + AAC_FRAME_BYTES, len(pcm)
        r = correlation(pcm[:samples], b"".join(ref)[:samples])
        assert r >= MIN_AAC_CORRELATION, "the 60 fps sound correlates at %.5f" % r
        small_still = w.path("small.png")
        w.run_ok("--still", frame_seconds(shown_at(20)), small_still)
        _, _, small = read_png(small_still)
        got = decoded_frame(site, 20)
        assert len(got) == len(small) * 4
        diffs = []
        for y in range(1, 2 * HEIGHT, 37):
            for x in range(0, 2 * WIDTH, 11):
                a = got[(y * 2 * WIDTH + x) * 3:(y * 2 * WIDTH + x) * 3 + 3]
                b = small[((y // 2) * WIDTH + x // 2) * 3:((y // 2) * WIDTH + x // 2) * 3 + 3]
                diffs.append(sum(abs(p - q) for p, q in zip(a, b)) / 3)
        diff = sum(diffs) / len(diffs)
        assert diff < 3.0, "the 60 fps frame 20 differs from its still by %.2f on average" % diff

        # Colours, where the demo has them: the line wave's rainbow. Each MP4's frame,
        # decoded as its tags say, and as a browser draws it, has the PNG's colours.
        wave_first = frame_at_or_after(WAVE_RANGE[0])
        probe = frame_at_or_after(WAVE_PROBE_RANGE[0])
        _, _, wave_still = read_png(w.path("wave", "%06d.png" % probe))
        wave_still = picture(wave_still, WIDTH, HEIGHT)
        check_colours(wave, probe - wave_first, wave_still, 1)
        # The first 60 fps frame on screen with the probe frame.
        k = next(k for k in site_frames(*WAVE_PROBE_RANGE) if shown_at(k) == probe)
        check_colours(wave_site, k - site_frames(*WAVE_PROBE_RANGE)[0], wave_still, 2)
        check_in_browser(w, wave, probe - wave_first, wave_still)


def cached(build, name):
    for line in open(os.path.join(build, "CMakeCache.txt")):
        if line.startswith(name + ":"):
            return line.split("=", 1)[1].strip()
    raise KeyError(name)


def test_where_the_shaders_are(args):
    """The overlay's shaders are taken from the working directory, else from beside
    the program, else from the install's lib/ruce/ seen from a copy in its bin/, both
    from one place; none found, or a pair that does not build, stops the capture unless
    --no-overlay asks for none."""
    import shutil
    with Workspace(args, "capture-shaders") as w:
        t = 1.0
        bare, half = w.path("bare"), w.path("half")
        alone, broken = w.path("alone", "ruce-capture"), w.path("broken", "ruce-capture")
        install_bin = w.path("install", "bin", "ruce-capture")
        app = w.path("install", cached(w.build, "CMAKE_INSTALL_LIBDIR"), "ruce")
        for folder in (bare, half, app, os.path.dirname(alone), os.path.dirname(broken),
                       os.path.dirname(install_bin)):
            os.makedirs(folder)
        for program in (alone, broken, install_bin):
            shutil.copy(w.program, program)
        for name in SHADERS:
            shutil.copy(w.path("run", name), app)
            shutil.copy(w.path("run", name), os.path.dirname(broken))
        with open(os.path.join(os.path.dirname(broken), "scanlines.frag"), "w") as f:
            f.write("void main() { this is no GLSL }\n")
        # Only one of the two here: the pair beside the program is taken instead.
        shutil.copy(w.path("run", "fullscreen.vert"), half)
        w.run_ok("--still", t, w.path("with.png"))
        _, _, with_overlay = read_png(w.path("with.png"))
        cases = [
            # (name, program, working directory, options, status, what the one line says,
            #  the picture: "overlay" or "bare")
            ("beside the program", None, bare, [], 0, None, "overlay"),
            ("one shader in the working directory", None, half, [], 0, None, "overlay"),
            ("an install's lib/ruce from its bin", install_bin, bare, [], 0, None, "overlay"),
            ("nowhere", alone, bare, [], 2,
             "ruce-capture: no fullscreen.vert and scanlines.frag in the working directory, %s/ or %s/%s/; "
             "--no-overlay captures without the overlay" % (os.path.dirname(alone), os.path.dirname(alone),
                                                           os.path.relpath(app, w.path("install", "bin"))),
             None),
            ("nowhere, and none asked for", alone, bare, ["--no-overlay"], 0, None, "bare"),
            ("a pair that does not build", broken, bare, [], 2, "do not build; --no-overlay", None),
        ]
        bare_picture = None
        for k, (name, program, cwd, options, status, says, picture) in enumerate(cases):
            out = w.path("shot-%d.png" % k)
            rc, _, err = w.run("--still", t, out, *options, program=program, cwd=cwd)
            assert rc == status, (name, rc, err[-2000:])
            if says:
                last = err.splitlines()[-1]
                assert says in last and last.startswith("ruce-capture: "), (name, err)
            else:
                assert err == "", (name, err)
            if picture is None:
                assert not os.path.exists(out) and not os.path.exists(out + ".partial"), name
                continue
            _, _, got = read_png(out)
            if picture == "overlay":
                assert got == with_overlay, "%s: not the picture with the overlay" % name
            else:
                bare_picture = got
        # The scanlines only darken.
        assert bare_picture != with_overlay and sum(with_overlay[::31]) < sum(bare_picture[::31])


if __name__ == "__main__":
    main([("sequences_stills_and_sound", test_sequences_stills_and_sound),
          ("video", test_video),
          ("where_the_shaders_are", test_where_the_shaders_are)])
