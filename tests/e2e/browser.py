"""A video played in headless Chromium from a server of the test's own on the loopback,
which answers byte ranges as web servers do, and the frame the page drew after a
seek, read back from a canvas.

    rgb, report = drawn_frame(video_path, seconds, width, height, work_dir)
"""
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time

import processes

# Chromium's own start, the video's loading and the seek take a few seconds here.
PAGE_TIMEOUT_S = 90
# A page played for this long before it seeks: a real play, not only a load.
PLAY_FIRST_MS = 500

PAGE = """<!DOCTYPE html>
<html><body style="margin:0">
<video id="v" muted playsinline preload="auto" src="/video.mp4"></video>
<canvas id="c" width="%(width)d" height="%(height)d"></canvas>
<script>
const v = document.getElementById("v");
function post(path, body) { return fetch(path, {method: "POST", body: body}); }
function once(what) { return new Promise(r => v.addEventListener(what, r, {once: true})); }
async function run() {
  await v.play();
  await new Promise(r => setTimeout(r, %(play_ms)d));
  const played = v.currentTime;
  v.pause();
  const seeked = once("seeked");
  v.currentTime = %(seconds).6f;
  await seeked;
  while (v.readyState < 4) await new Promise(r => setTimeout(r, 20));
  const c = document.getElementById("c").getContext("2d", {willReadFrequently: true});
  c.drawImage(v, 0, 0, %(width)d, %(height)d);
  const pixels = c.getImageData(0, 0, %(width)d, %(height)d).data;
  await post("/report", JSON.stringify({played: played, currentTime: v.currentTime,
      readyState: v.readyState, videoWidth: v.videoWidth, videoHeight: v.videoHeight}));
  await post("/pixels", pixels);
}
run().catch(e => post("/failed", String(e)));
</script></body></html>
"""

BROWSERS = ("chromium", "chromium-browser", "google-chrome")


def find_browser():
    for name in BROWSERS:
        path = shutil.which(name)
        if path:
            return path
    return None


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def _handler(page, video, results, ranges):
    size = os.path.getsize(video)

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            if self.path == "/":
                body = page.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
            if self.path != "/video.mp4":
                self.send_error(404)
                return
            first, last = 0, size - 1
            asked = re.fullmatch(r"bytes=(\d*)-(\d*)", self.headers.get("Range", ""))
            if asked and (asked.group(1) or asked.group(2)):
                if asked.group(1):
                    first = int(asked.group(1))
                    last = min(int(asked.group(2)), size - 1) if asked.group(2) else size - 1
                else:
                    first = max(0, size - int(asked.group(2)))
                if first > last:
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % size)
                    self.end_headers()
                    return
                ranges.append((first, last))
                self.send_response(206)
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
            else:
                self.send_response(200)
            self.send_header("Content-Type", "video/mp4")
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Content-Length", str(last - first + 1))
            self.end_headers()
            with open(video, "rb") as f:
                f.seek(first)
                left = last - first + 1
                try:
                    while left > 0:
                        chunk = f.read(min(left, 1 << 16))
                        self.wfile.write(chunk)
                        left -= len(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the player cut the answer short, as players do

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            results[self.path.strip("/")] = body
            self.send_response(204)
            self.end_headers()
            if self.path in ("/pixels", "/failed"):
                results["done"].set()

    return Handler


def stop_session(p):
    """Ends every process of the browser's session (it was started in one of its own,
    and its helpers stay in it) and waits for the browser itself."""
    for _ in range(50):
        members = processes.processes_with(processes.STAT_SESSION, p.pid)
        if not members or members == [p.pid] and p.poll() is not None:
            break
        for pid in members:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
    p.wait()


def drawn_frame(browser, video, seconds, width, height, work_dir):
    """Plays `video` in headless Chromium, seeks to `seconds` and reads back the frame
    drawn to a width x height canvas. Returns (packed RGB bytes, the page's report
    with the byte ranges served). Raises AssertionError when the page failed or
    timed out."""
    page = PAGE % {"width": width, "height": height, "seconds": seconds, "play_ms": PLAY_FIRST_MS}
    results, ranges = {"done": threading.Event()}, []
    server = _Server(("127.0.0.1", 0), _handler(page, video, results, ranges))
    serving = threading.Thread(target=server.serve_forever, daemon=True)
    serving.start()
    profile = os.path.join(work_dir, "chromium-profile")
    os.makedirs(profile, exist_ok=True)
    env = dict(os.environ, HOME=work_dir)
    env.pop("DISPLAY", None)
    p = subprocess.Popen([browser, "--headless=new", "--no-sandbox", "--disable-gpu",
                          "--no-first-run", "--no-default-browser-check", "--mute-audio",
                          "--autoplay-policy=no-user-gesture-required",
                          "--user-data-dir=" + profile,
                          "http://127.0.0.1:%d/" % server.server_address[1]],
                         stdout=subprocess.DEVNULL, stderr=open(os.path.join(work_dir, "chromium.log"), "wb"),
                         env=env, start_new_session=True)
    try:
        finished = results["done"].wait(PAGE_TIMEOUT_S)
    finally:
        stop_session(p)
        server.shutdown()
        server.server_close()
    assert finished, "the page did not finish in %d s (see %s)" % (PAGE_TIMEOUT_S, work_dir)
    assert "failed" not in results, "the page failed: %s" % results["failed"].decode(errors="replace")
    report = json.loads(results["report"])
    report["ranges"] = ranges
    rgba = results["pixels"]
    assert len(rgba) == width * height * 4, len(rgba)
    rgb = bytearray(width * height * 3)
    for c in range(3):
        rgb[c::3] = rgba[c::4]
    return bytes(rgb), report
