"""ruce-capture's failures: each is one line on standard error, status 2, and leaves no
file that looks finished (nor any partial one) behind. Its help and version: on
standard output, status 0, nothing written."""
import os
import re
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import main  # noqa: E402
from capture_tools import Workspace  # noqa: E402

# A stand-in ffmpeg: "encode" takes the pictures and fails only when adding the sound;
# "refuse" fails at once, as an ffmpeg without libx264 would.
FAKE_FFMPEG = {
    "refuse": '#!/bin/sh\necho "Unknown encoder libx264" >&2\nexit 1\n',
    "encode": '#!/bin/sh\ncase "$*" in\n  *pipe:0*) cat > /dev/null; exit 0;;\n'
              '  *) echo "Could not mux the sound" >&2; exit 1;;\nesac\n',
}


def fake_path(w, kind):
    d = w.path("bin-" + kind)
    os.makedirs(d, exist_ok=True)
    tool = os.path.join(d, "ffmpeg")
    with open(tool, "w") as f:
        f.write(FAKE_FFMPEG[kind])
    os.chmod(tool, stat.S_IRWXU)
    return d + ":/usr/bin:/bin"


def test_errors(args):
    with Workspace(args, "capture-errors") as w:
        out = w.path("out")
        os.makedirs(out)
        a_file = w.path("a_file")
        open(a_file, "w").close()
        no_ffmpeg = w.path("empty-bin")
        os.makedirs(no_ffmpeg)
        cases = [
            # (arguments, PATH or None, what the line says)
            (["--frames", "3"], None, "unknown argument: --frames"),
            (["--png"], None, "a value is missing after --png"),
            (["--png", out, "--to"], None, "a value is missing after --to"),
            (["--png", out, "--from", "five"], None, "--from needs seconds"),
            (["--png", out, "--passes", "-2"], None, "--passes needs a whole number"),
            (["--png", out, "--from", "6", "--to", "5"], None, "--from 6 must come before --to 5"),
            (["--png=" + out, "--from=5", "--to=5"], None, "--from 5 must come before --to 5"),
            (["--png", out, "--from", "80"], None,
             "--from 80 is past the end of 1 pass (77 s); add --passes 2"),
            (["--png", out, "--from", "76.9", "--to", "200"], None,
             "--to 200 is past the end of 1 pass (77 s); add --passes 3"),
            (["--still", "80", os.path.join(out, "x.png")], None,
             "--still 80 is past the end of 1 pass (77 s); add --passes 2"),
            (["--out", os.path.join(out, "demo.mp4"), "--size", "1440"], None,
             "--size takes 1080 or 2160"),
            (["--out=" + os.path.join(out, "demo.mp4"), "--fps=50"], None, "--fps takes 60"),
            ([], None, "nothing to capture"),
            (["--still", "1", os.path.join(w.tmp, "no", "such", "dir.png")], None,
             "cannot write"),
            (["--png", os.path.join(a_file, "frames")], None, "cannot make the directory"),
            (["--png", a_file], None, "not a directory"),
            (["--out", os.path.join(a_file, "demo.mp4")], None, "cannot write"),
            (["--out", os.path.join(out, "demo.mp4")], no_ffmpeg, "ffmpeg not found"),
            (["--out", os.path.join(out, "demo.flac")], no_ffmpeg, "ffmpeg not found on the PATH; it encodes"),
            (["--out", os.path.join(out, "demo.opus"), "--to", "0.2"], "encode",
             "ffmpeg failed while encoding the sound: Could not mux the sound"),
            (["--out", os.path.join(out, "demo.mp4"), "--to", "0.2"], "refuse",
             "ffmpeg failed while encoding the pictures: Unknown encoder libx264"),
            (["--out", os.path.join(out, "demo.mkv"), "--to", "0.2"], "encode",
             "ffmpeg failed while adding the sound: Could not mux the sound"),
        ]
        for argv, path, says in cases:
            env = dict(w.env)
            if path in FAKE_FFMPEG:
                env["PATH"] = fake_path(w, path)
            elif path:
                env["PATH"] = path
            rc, _, err = w.run(*argv, env=env)
            lines = err.splitlines()
            assert rc == 2, "%s: status %d, %r" % (argv, rc, err)
            assert len(lines) == 1 and lines[0].startswith("ruce-capture: "), (argv, err)
            assert says in lines[0], (argv, lines[0])
            assert os.listdir(out) == [], (argv, os.listdir(out))
            assert os.path.getsize(a_file) == 0


def test_png_makes_its_folders(args):
    with Workspace(args, "capture-folders") as w:
        # As --help says: DIR is made with every missing folder above it.
        for argv in (["--png", w.path("a", "b", "c") + "/"], ["--png=" + w.path("d", "e")]):
            rc, _, err = w.run(*(argv + ["--to", "0.05"]))
            assert rc == 0, (argv, rc, err)
            made = argv[-1].split("=", 1)[-1]
            assert sorted(os.listdir(made)) == ["000000.png", "000001.png", "000002.png",
                                                "audio.wav"], (argv, os.listdir(made))


def project_version(source):
    text = open(os.path.join(source, "CMakeLists.txt")).read()
    return re.search(r"project\(ruce VERSION ([0-9.]+)", text).group(1)


def test_help_and_version(args):
    with Workspace(args, "capture-help") as w:
        out = w.path("out")
        os.makedirs(out)
        helps = set()
        for argv in (["--help"], ["-h"], ["--out", os.path.join(out, "x.mp4"), "--help"]):
            rc, text, err = w.run(*argv)
            assert (rc, err) == (0, ""), (argv, rc, err)
            helps.add(text)
        assert len(helps) == 1, helps
        text = helps.pop()
        assert text.startswith("usage: ruce-capture "), text
        for option in ("--out", "--png", "--still", "--from", "--to", "--passes", "--size", "--fps",
                       "--no-overlay", "--version"):
            assert "\n  " + option in text, (option, text)
        rc, text, err = w.run("--version")
        assert (rc, err) == (0, ""), (rc, err)
        assert text == "ruce-capture %s\n" % project_version(w.source), text
        assert os.listdir(out) == [], os.listdir(out)


if __name__ == "__main__":
    main([("errors", test_errors), ("png_makes_its_folders", test_png_makes_its_folders),
          ("help_and_version", test_help_and_version)])
