"""Headless Chromium driven through its DevTools protocol, with a WebSocket client of
the standard library's own (no package of it is in Debian's python3): a page loaded
from a server of the test's own on the loopback, every console line, browser log
entry and request the page makes, and scripts evaluated in the page.

    with Browser(chromium, work_dir, cores="6,7") as b:
        b.open("http://127.0.0.1:8000/index.html?still=3")
        b.wait_for("document.body.dataset.ready === '1'", 60)
        url = b.evaluate("document.getElementById('canvas').toDataURL('image/png')")
        b.console        # [(level, text)], from the console and the browser's log
        b.requests       # every URL the page asked for
"""
import base64
import http.server
import json
import os
import socket
import struct
import subprocess
import threading
import time

import shutil

import processes
from browser import find_browser, stop_session  # noqa: F401 (the tests find their browser here)

# Chromium writes its DevTools port into this file of its profile once it listens.
PORT_FILE = "DevToolsActivePort"
START_TIMEOUT_S = 30
CALL_TIMEOUT_S = 120


class _Socket:
    """A WebSocket client connection: text frames out (masked, as a client's must be),
    whole messages in."""

    def __init__(self, host, port, path):
        self.sock = socket.create_connection((host, port), timeout=START_TIMEOUT_S)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (path, host, port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            got = self.sock.recv(4096)
            if not got:
                raise ConnectionError("the browser closed the DevTools connection at the handshake")
            head += got
        head, self.buffer = head.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise ConnectionError("DevTools refused the WebSocket: %r" % head[:200])
        self.sock.settimeout(None)
        self.lock = threading.Lock()

    def send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            head = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 1 << 16:
            head = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(data))
        with self.lock:
            self.sock.sendall(head + mask + masked)

    def _read(self, n):
        while len(self.buffer) < n:
            got = self.sock.recv(1 << 20)
            if not got:
                raise ConnectionError("the DevTools connection closed")
            self.buffer += got
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def receive(self):
        """The next whole text message, or None when the browser closed the socket."""
        parts = []
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._read(8))[0]
            mask = self._read(4) if b1 & 0x80 else None
            body = self._read(n)
            if mask:
                body = bytes(b ^ mask[i % 4] for i, b in enumerate(body))
            opcode = b0 & 0x0F
            if opcode == 8:
                return None
            if opcode in (9, 10):
                continue  # DevTools does not ping; a pong needs no answer
            parts.append(body)
            if b0 & 0x80:
                return b"".join(parts).decode()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def _cpu_list(text):
    """The processors of a taskset list such as "2,3" or "4-7"."""
    cpus = set()
    for part in text.split(","):
        a, _, b = part.partition("-")
        cpus.update(range(int(a), int(b or a) + 1))
    return sorted(cpus)


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def end_headers(self):
        # Every answer fresh: a rebuilt site is never read from the browser's cache.
        self.send_header("Cache-Control", "no-store")
        super().end_headers()


class SiteServer:
    """A static server of `folder` on 127.0.0.1 at an ephemeral port, as any web
    server would serve it; the URLs asked of it are kept in `paths`."""

    def __init__(self, folder):
        self.paths = []
        paths = self.paths

        class Handler(_QuietHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=folder, **kw)

            def do_GET(self):
                paths.append(self.path)
                super().do_GET()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path.lstrip("/"))

    def close(self):
        self.server.shutdown()
        self.server.server_close()


SWIFTSHADER = "swiftshader"
LLVMPIPE = "llvmpipe"
# Chromium's flags for each renderer of WebGL and of the compositor's frames.
RENDERERS = {
    # SwiftShader, Chromium's own, which it uses on a machine without a GPU only when
    # told to. (Compositing in software instead would spare a light frame about a
    # third of its time, but reads the canvas back every frame, and Chromium warns of
    # that on the console.)
    SWIFTSHADER: ["--use-angle=swiftshader", "--enable-unsafe-swiftshader"],
    # Mesa's llvmpipe through ANGLE's GL backend over EGL, as on a desktop whose GL
    # driver is Mesa's, and the rasteriser the native demo draws with under Xvfb: the
    # page's speed set beside the native's then measures the page, not the difference
    # between two rasterisers. Chromium lists software GL drivers as unfit for its GPU
    # process and needs telling to use one.
    LLVMPIPE: ["--use-gl=angle", "--use-angle=gl-egl", "--ignore-gpu-blocklist"],
}


class Browser:
    """Headless Chromium in a session of its own, with a 1920 x 1080 window, WebGL on a
    software renderer (RENDERERS), and sound allowed to start without a gesture; stopped, with every
    process of its session, on leaving the with block."""

    def __init__(self, chromium, work_dir, cores=None, extra_args=(), env=None, renderer=SWIFTSHADER):
        """renderer: what draws WebGL and the compositor's frames (RENDERERS).
        cores: a taskset list the browser runs on; as root, the browser then also
        sees only that many processors online (a mount namespace of its own with its
        own /sys/devices/system/cpu/online), as on a machine of that many cores: its
        software rasteriser starts a worker thread per processor it sees, and more
        workers than cores spin against each other; and, where a cpuset cgroup can be
        made (processes.cpuset_group), every thread stays on those cores, even one that
        sets its own affinity."""
        self.work_dir = work_dir
        self.renderer = renderer
        self.profile = os.path.join(work_dir, "chromium-profile")
        os.makedirs(self.profile, exist_ok=True)
        port_file = os.path.join(self.profile, PORT_FILE)
        if os.path.exists(port_file):
            os.remove(port_file)
        run_env = dict(env if env is not None else os.environ, HOME=work_dir)
        run_env.pop("DISPLAY", None)
        argv = [chromium, "--headless=new", "--no-sandbox", "--no-first-run", "--no-default-browser-check",
                ] + RENDERERS[renderer] + ["--window-size=1920,1080",
                "--autoplay-policy=no-user-gesture-required", "--disable-background-timer-throttling",
                "--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows",
                "--remote-debugging-port=0", "--remote-allow-origins=*", "--user-data-dir=" + self.profile]
        argv += list(extra_args) + ["about:blank"]
        self.cpuset = None
        if cores:
            argv = ["taskset", "-c", cores] + argv
            if os.geteuid() == 0 and shutil.which("unshare"):
                online = os.path.join(work_dir, "cpus-online")
                with open(online, "w") as f:
                    f.write("0-%d\n" % (len(_cpu_list(cores)) - 1))
                argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                        'mount --bind "$0" /sys/devices/system/cpu/online && exec "$@"', online] + argv
            # Its rasteriser's workers pin themselves to processors 0 and 1 of two, which
            # taskset's affinity does not stop: on a larger machine they ran on another
            # test's cores, two to five times slower while those were busy. A cpuset
            # keeps them on the cores given.
            group = processes.cpuset_group(cores)
            if group:
                self.cpuset = group[0]
                argv = ["sh", "-c", 'echo $$ > "$0" && exec "$@"', group[1]] + argv
        self.log = open(os.path.join(work_dir, "chromium.log"), "wb")
        # A session of its own, tied to the test's death and followed by the keeper.
        self.proc = processes.popen(argv, stdout=subprocess.DEVNULL, stderr=self.log, env=run_env)
        self.console = []
        self.requests = []
        self.exceptions = []
        self._next_id = 0
        self._answers = {}
        self._cond = threading.Condition()
        self._ws = None
        try:
            self._connect(port_file)
        except BaseException:
            self.close()
            raise

    def _connect(self, port_file):
        deadline = time.monotonic() + START_TIMEOUT_S
        while not os.path.exists(port_file) or not open(port_file).read().strip():
            if self.proc.poll() is not None:
                raise AssertionError("chromium ended at start (status %s); see %s"
                                     % (self.proc.returncode, self.log.name))
            if time.monotonic() > deadline:
                raise AssertionError("chromium did not open its DevTools port in %d s" % START_TIMEOUT_S)
            time.sleep(0.05)
        port = int(open(port_file).read().split()[0])
        import urllib.request
        targets = json.loads(urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=10).read())
        page = next(t for t in targets if t.get("type") == "page")
        path = page["webSocketDebuggerUrl"].split(str(port), 1)[1]
        self._ws = _Socket("127.0.0.1", port, path)
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()
        for domain in ("Runtime", "Log", "Network", "Page"):
            self.call(domain + ".enable")
        # Chromium falls back to SwiftShader, or to no WebGL, where Mesa's EGL is
        # missing: speed figures then would not be llvmpipe's.
        if self.renderer == LLVMPIPE:
            named = self.webgl_renderer()
            if not named or "llvmpipe" not in named:
                raise AssertionError("chromium draws WebGL with %s, not llvmpipe; see %s" % (named, self.log.name))

    def _read_loop(self):
        while True:
            try:
                text = self._ws.receive()
            except (ConnectionError, OSError):
                text = None
            if text is None:
                with self._cond:
                    self._answers["closed"] = True
                    self._cond.notify_all()
                return
            m = json.loads(text)
            if "id" in m:
                with self._cond:
                    self._answers[m["id"]] = m
                    self._cond.notify_all()
            else:
                self._event(m.get("method"), m.get("params", {}))

    def _event(self, method, p):
        if method == "Runtime.consoleAPICalled":
            text = " ".join(str(a.get("value", a.get("description", ""))) for a in p.get("args", []))
            self.console.append((p.get("type"), text))
        elif method == "Runtime.exceptionThrown":
            d = p.get("exceptionDetails", {})
            self.exceptions.append(d.get("exception", {}).get("description") or d.get("text"))
            self.console.append(("exception", self.exceptions[-1]))
        elif method == "Log.entryAdded":
            e = p.get("entry", {})
            self.console.append(("log-" + e.get("level", "?"), "%s: %s" % (e.get("source"), e.get("text"))))
        elif method == "Network.requestWillBeSent":
            self.requests.append(p.get("request", {}).get("url"))

    def call(self, method, timeout=CALL_TIMEOUT_S, **params):
        with self._cond:
            self._next_id += 1
            n = self._next_id
        self._ws.send(json.dumps({"id": n, "method": method, "params": params}))
        deadline = time.monotonic() + timeout
        with self._cond:
            while n not in self._answers:
                if self._answers.get("closed"):
                    raise AssertionError("chromium closed the DevTools connection during %s" % method)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("chromium did not answer %s in %d s" % (method, timeout))
                self._cond.wait(min(left, 1.0))
            m = self._answers.pop(n)
        if "error" in m:
            raise AssertionError("%s failed: %s" % (method, m["error"]))
        return m.get("result", {})

    def open(self, url):
        self.call("Page.navigate", url=url)

    def webgl_renderer(self):
        """The renderer WebGL names in this page, unmasked ("ANGLE (Mesa/X.org, llvmpipe
        ...)"), or None without WebGL."""
        return self.evaluate("""(() => {
            const gl = document.createElement("canvas").getContext("webgl");
            const info = gl && gl.getExtension("WEBGL_debug_renderer_info");
            return info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : null;
        })()""")

    def evaluate(self, expression, timeout=CALL_TIMEOUT_S):
        """The value of a script in the page (a promise is waited for)."""
        r = self.call("Runtime.evaluate", timeout=timeout, expression=expression, returnByValue=True,
                      awaitPromise=True)
        if "exceptionDetails" in r:
            raise AssertionError("the page's script failed: %s" % r["exceptionDetails"])
        return r.get("result", {}).get("value")

    def wait_for(self, expression, timeout, what=None):
        deadline = time.monotonic() + timeout
        while True:
            if self.evaluate("Boolean(%s)" % expression):
                return
            if time.monotonic() > deadline:
                raise AssertionError("%s did not come in %d s" % (what or expression, timeout))
            time.sleep(0.1)

    def close(self):
        if self._ws:
            self._ws.close()
        if self.proc.poll() is None or processes.processes_with(processes.STAT_SESSION, self.proc.pid):
            stop_session(self.proc)
        processes.stop_groups([self.proc])
        if self.cpuset:
            processes.remove_cpuset_group(self.cpuset)
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
