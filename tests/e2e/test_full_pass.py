"""One pass of the timeline and into the second, played once under Xvfb with the
default device (an ALSA file device capturing everything played, into the null
device, which never blocks) and the fault library's log, and judged for three things:

- the pictures: a screenshot in every scene's span and the overlay's scanlines
  (test_timeline.py);
- the sound: every captured block against libopenmpt's render, and the song's restart
  at the wrap, its writes there timed by a thread that polls the capture's size
  (test_audio_capture.py);
- the machine's own pace in each scene span, read from the log and saved as the
  profile that the sound tests use (machine.py).

Each is judged whatever the others found, and every failure is reported.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import machine  # noqa: E402
import test_audio_capture  # noqa: E402
import test_timeline  # noqa: E402
from harness import Session, main, not_checked  # noqa: E402
from pace import Run, fmt, parse_log  # noqa: E402


def judged(part, failures, check):
    """Runs check(); a failure, or a broken step inside it, joins the failures under
    the part's name."""
    try:
        check()
    except Exception as e:  # a broken step of one part must not hide the others
        failures.append("%s: %s%s" % (part, "" if isinstance(e, AssertionError) else type(e).__name__ + ": ", e))


def save_profile(args, log, gl):
    made = machine.profile_of(args, Run(parse_log(log)), gl, "e2e_full_pass, played a pass and into "
                              "the second while taking the timeline's %d screenshots" % len(
                                  test_timeline.shots(args.source)))
    machine.save(args, made)
    print(machine.describe(made))
    for w in made["spans"]:
        print("  %-15s %4.1f-%4.1f s  %s of the audio rate" % (
            w["name"], w["start"], w["end"], fmt(w["rate"] and 100 * w["rate"], "%.0f %%")))


def test_full_pass(args):
    failures, taken, unplaced = [], [], []
    played = False
    with Session(args) as s:
        gl = machine.renderer(s)
        env, log = machine.logged_env(s)
        s.start_demo(env=env)
        s.watch_capture()
        growth = test_audio_capture.Growth(s.capture)
        try:
            s.wait_window()
            test_timeline.take_shots(s, args.source, taken, unplaced)
            test_audio_capture.wait_followed(s, growth)
            played = True
        except AssertionError as e:
            failures.append("the run: %s" % e)
        finally:
            polls = growth.stop()
        if played:
            s.key("Escape")
            rc = s.wait_exit(30)
            if rc != 0:
                failures.append("the demo's exit: status %d; stderr: %s" % (rc, s.stderr()))
            elif s.stderr() != "":
                failures.append("the demo's exit: it printed %r" % s.stderr())
        failures += test_timeline.check_shots(taken)
        if played:
            judged("sound", failures, lambda: test_audio_capture.check_capture(args, s, polls))
            judged("machine profile", failures, lambda: save_profile(args, log, gl))
        else:
            failures.append("sound and machine profile: not judged, the run did not reach the "
                            "second pass")
    print("timeline: checked %s" % ", ".join(label for label, _, _, _ in taken))
    if unplaced:
        not_checked("timeline: the frames of this machine came too far apart to land one "
                    "inside: %s" % ", ".join(unplaced))
    if played and not taken:
        failures.append("timeline: no picture could be placed inside its span")
    assert not failures, "\n".join(failures)


if __name__ == "__main__":
    main([("full_pass", test_full_pass)])
