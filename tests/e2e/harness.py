"""Shared harness of the end-to-end tests.

A `Session` gives one test its own X display (Xvfb), optionally a window
manager (openbox), and a fresh HOME / XDG tree, starts the real binary in it,
finds its window, takes screenshots and reads their pixels. Everything it
started is ended when the session closes, whatever happened before.

The tests run inside netns_run.sh (see CMakeLists.txt), which gives them a
private network where the .example hosts are loopback and a test CA is the
only trusted one; `HttpsServer` is the loopback server that stands for the
hosted application there.
"""

import fcntl
import glob
import http.server
import json
import mmap
import os
import re
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

SCREEN_W, SCREEN_H = 1920, 1080
BAR_HEIGHT = 32
START_PAGE_BG = (2, 3, 8)  # #020308
IDENTIFIER = os.environ.get("LUMIVANE_IDENTIFIER", "example.lumivane.desktop")


def binary_path():
    path = os.environ.get("LUMIVANE_BINARY", "")
    if not path:
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, "..", "..", "build", "lumivane-desktop")
    path = os.path.abspath(path)
    if not os.access(path, os.X_OK):
        raise AssertionError(f"the application binary is missing: {path}")
    return path


def sanitized_build():
    """Whether the binary is the sanitizer build (-DLUMIVANE_SANITIZE=ON)."""
    global _sanitized
    if _sanitized is None:
        try:
            path = binary_path()
        except AssertionError:
            return False  # launching it will say so
        with open(path, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as image:
            _sanitized = image.find(b"libasan.so") >= 0
    return _sanitized


_sanitized = None


def sanitizer_env(env, report_prefix):
    """Options for a sanitizer build of the program: leak detection with the
    system libraries' suppressions, stacks deep enough for them to match,
    recoverable checks reported without stopping the program, and the
    reports written to report_prefix.PID. Options already in the environment
    come after these and win, but for the report path."""
    here = os.path.dirname(os.path.abspath(__file__))
    suppressions = os.path.abspath(os.path.join(here, "..", "lsan.supp"))

    def options(defaults, name, last=""):
        given = env.get(name, "")
        return ":".join(part for part in (defaults, given, last) if part)

    env["ASAN_OPTIONS"] = options("detect_leaks=1:fast_unwind_on_malloc=0:malloc_context_size=10",
                                  "ASAN_OPTIONS", f"log_path={report_prefix}")
    env["LSAN_OPTIONS"] = options(f"suppressions={suppressions}:print_suppressions=0", "LSAN_OPTIONS")
    env["UBSAN_OPTIONS"] = options("print_stacktrace=1:halt_on_error=0", "UBSAN_OPTIONS",
                                   f"log_path={report_prefix}")
    return env


_UBSAN_REPORT = re.compile(r":\d+:\d+: runtime error: ")


def sanitizer_reports(report_prefix, logs):
    """The reports that the sanitizers wrote, as {file name: text}: the files
    named report_prefix.PID, and the undefined-behaviour reports that this
    toolchain's runtime writes to standard error, from the given logs."""
    reports = {}
    for path in sorted(glob.glob(glob.escape(report_prefix) + ".*")):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if text.strip():
            reports[os.path.basename(path)] = text
    for path in logs:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            continue
        for i, line in enumerate(lines):
            if _UBSAN_REPORT.search(line):
                reports.setdefault(os.path.basename(path), "\n".join(lines[i:i + 12]))
    return reports


def output_root():
    root = os.environ.get("LUMIVANE_E2E_OUT")
    if not root:
        root = os.path.join(tempfile.gettempdir(), "lumivane-e2e-out")
    return root


def _tool(name):
    # Prefer the distribution's ImageMagick over any wrapper earlier in PATH.
    for candidate in (f"/usr/bin/{name}",):
        if os.access(candidate, os.X_OK):
            return candidate
    found = shutil.which(name)
    if not found:
        raise AssertionError(f"required tool not found: {name}")
    return found


def wait_until(predicate, timeout, interval=0.1, what="condition"):
    """Polls `predicate` until it returns a truthy value; returns that value.

    Raises AssertionError naming `what` when `timeout` seconds pass first.
    """
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = predicate()
        if last:
            return last
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:.1f}s waiting for {what}")
        time.sleep(interval)


def glyph_drawn(image, centre, radius=10, brightness=120):
    """(ok, description): a title-bar button at `centre` is drawn in the
    enabled colour (73 % white on the dark bar), not the disabled one (24 %)
    nor missing, as before the bar laid itself out at a new width."""
    x, y = centre
    brightest = max(min(image.pixel(px, py))
                    for px in range(x - radius, x + radius + 1) for py in range(y - radius, y + radius + 1))
    return brightest >= brightness, f"brightest pixel {brightest} around {centre}"


def colour_close(a, b, tolerance=2):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def hex_colour(rgb):
    return "#%02x%02x%02x" % tuple(rgb)


class Image:
    """An RGB screenshot, read from a binary PPM."""

    def __init__(self, path, width, height, data):
        self.path = path
        self.width = width
        self.height = height
        self.data = data

    @classmethod
    def from_ppm(cls, path, ppm):
        # Header: "P6" width height maxval, separated by white space.
        fields = []
        pos = 0
        while len(fields) < 4:
            while ppm[pos:pos + 1].isspace():
                pos += 1
            if ppm[pos:pos + 1] == b"#":
                pos = ppm.index(b"\n", pos) + 1
                continue
            start = pos
            while not ppm[pos:pos + 1].isspace():
                pos += 1
            fields.append(ppm[start:pos])
        if fields[0] != b"P6" or fields[3] != b"255":
            raise AssertionError(f"unexpected screenshot format: {fields}")
        width, height = int(fields[1]), int(fields[2])
        data = ppm[pos + 1:pos + 1 + width * height * 3]
        if len(data) != width * height * 3:
            raise AssertionError("truncated screenshot")
        return cls(path, width, height, data)

    def pixel(self, x, y):
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise AssertionError(f"pixel ({x}, {y}) outside the {self.width}x{self.height} shot")
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def row(self, y, x0, x1):
        i = (y * self.width + x0) * 3
        return self.data[i:i + (x1 - x0) * 3]

    def bounding_box(self, x0, y0, x1, y1, background, tolerance=10):
        """Box (x, y, w, h) of the pixels in [x0,x1)x[y0,y1) that differ from
        `background` by more than `tolerance` in a channel, or None."""
        plain = bytes(background) * (x1 - x0)
        top = bottom = left = right = None
        for y in range(y0, y1):
            row = self.row(y, x0, x1)
            if row == plain:
                continue
            for x in range(x1 - x0):
                p = row[3 * x:3 * x + 3]
                if max(abs(p[c] - background[c]) for c in range(3)) > tolerance:
                    if top is None:
                        top = y
                    bottom = y
                    left = x + x0 if left is None else min(left, x + x0)
                    right = x + x0 if right is None else max(right, x + x0)
        if top is None:
            return None
        return (left, top, right - left + 1, bottom - top + 1)

    def count(self, x0, y0, x1, y1, predicate):
        n = 0
        for y in range(y0, y1):
            row = self.row(y, x0, x1)
            for x in range(x1 - x0):
                if predicate(row[3 * x], row[3 * x + 1], row[3 * x + 2]):
                    n += 1
        return n


class Geometry:
    def __init__(self, x, y, width, height):
        self.x, self.y, self.width, self.height = x, y, width, height

    def __repr__(self):
        return f"{self.width}x{self.height}+{self.x}+{self.y}"


class Session:
    """One display, one fresh user tree, the processes of one test."""

    def __init__(self, name, window_manager=True):
        self.name = name
        self.out = os.path.join(output_root(), name)
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)
        self.home = os.path.join(self.out, "home")
        self.config_home = os.path.join(self.home, ".config")
        self.state_home = os.path.join(self.home, ".local", "state")
        self.data_home = os.path.join(self.home, ".local", "share")
        self.cache_home = os.path.join(self.home, ".cache")
        # The program's temporary files (update packages) stay with the test.
        self.tmp_dir = os.path.join(self.out, "tmp")
        for d in (self.config_home, self.state_home, self.data_home, self.cache_home, self.tmp_dir):
            os.makedirs(d)
        # Short path: the single-instance socket lives here (sun_path limit).
        self.runtime_dir = tempfile.mkdtemp(prefix="lumivane-rt-")
        os.chmod(self.runtime_dir, 0o700)
        self._procs = []
        self._display_lock = None
        self._log_files = []
        self._shots = 0
        self._url_recorder = None
        self.display = None
        self.sanitizer_prefix = os.path.join(self.out, "sanitizer")
        try:
            self._start_display()
            if window_manager:
                self._start_window_manager()
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        # A report fails a test that passed; a test that failed already keeps its own failure.
        self.close(raise_reports=exc_type is None)
        return False

    # -- processes -------------------------------------------------------

    def env(self):
        env = dict(os.environ)
        env.update(
            HOME=self.home,
            XDG_CONFIG_HOME=self.config_home,
            XDG_STATE_HOME=self.state_home,
            XDG_DATA_HOME=self.data_home,
            XDG_CACHE_HOME=self.cache_home,
            XDG_RUNTIME_DIR=self.runtime_dir,
            TMPDIR=self.tmp_dir,
            DISPLAY=self.display,
        )
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        if sanitized_build():
            sanitizer_env(env, self.sanitizer_prefix)
        return env

    def spawn(self, argv, log_name, env=None):
        log = open(os.path.join(self.out, log_name + ".log"), "ab")
        self._log_files.append(log)
        proc = subprocess.Popen(
            argv,
            env=env or self.env(),
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
        self._procs.append(proc)
        return proc

    def register_url_recorder(self, schemes=("http", "https", "mailto", "tel")):
        """Makes a recording program the desktop's default handler for these
        schemes; returns a function giving the URLs it was asked to open."""
        record = os.path.join(self.out, "opened-urls.txt")
        script = os.path.join(self.out, "record-url.sh")
        self._url_recorder = script
        with open(script, "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\nprintf \'%%s\\n\' "$1" >> %s\n' % shlex.quote(record))
        os.chmod(script, 0o755)
        apps = os.path.join(self.data_home, "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "lumivane-test-recorder.desktop"), "w", encoding="utf-8") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\n"
                    f"Exec={script} %u\nNoDisplay=true\n"
                    "MimeType=" + "".join(f"x-scheme-handler/{s};" for s in schemes) + "\n")
        with open(os.path.join(self.config_home, "mimeapps.list"), "w", encoding="utf-8") as f:
            f.write("[Default Applications]\n")
            for scheme in schemes:
                f.write(f"x-scheme-handler/{scheme}=lumivane-test-recorder.desktop\n")

        def opened():
            try:
                with open(record, encoding="utf-8") as f:
                    return [line.rstrip("\n") for line in f if line.strip()]
            except FileNotFoundError:
                return []

        return opened

    def url_recorders_running(self):
        """The recording handlers started so far that have not ended (any
        process whose command line names the recorder's script)."""
        running = []
        if self._url_recorder is None:
            return running
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if self._url_recorder.encode() in argv:
                running.append(int(pid))
        return running

    def wait_for_url_recorders(self, timeout=30):
        """Waits until every hand-off launched so far is written down. The
        desktop starts the handler before the program's decision returns, so
        once none runs, whatever was handed out is in the record."""
        wait_until(lambda: not self.url_recorders_running(), timeout, what="the recording handlers to end")

    def app_log(self, log_name="app"):
        """What the application wrote to standard output and error so far."""
        with open(os.path.join(self.out, log_name + ".log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def launch_app(self, args=(), log_name="app"):
        return self.spawn([binary_path(), *args], log_name)

    def run_x(self, argv, check=True, timeout=30):
        """Runs a short X client on the session's display; returns stdout."""
        result = subprocess.run(
            argv, env=self.env(), stdin=subprocess.DEVNULL,
            capture_output=True, text=True, timeout=timeout,
        )
        if check and result.returncode != 0:
            raise AssertionError(
                f"{' '.join(argv)} failed ({result.returncode}): {result.stderr.strip()}")
        return result.stdout

    def close(self, raise_reports=True):
        """Ends every process of the session; then a sanitizer report that a
        program of the session wrote is an AssertionError (printed instead
        when raise_reports is false)."""
        for proc in reversed(self._procs):
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        # Time enough for a sanitizer build's leak check at exit.
        for proc in reversed(self._procs):
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
            # Children of the process (web processes) share its group.
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        self._procs.clear()
        for log in self._log_files:
            log.close()
        self._log_files.clear()
        if self._display_lock is not None:
            os.close(self._display_lock)
            self._display_lock = None
        shutil.rmtree(self.runtime_dir, ignore_errors=True)
        reports = sanitizer_reports(self.sanitizer_prefix, glob.glob(os.path.join(glob.escape(self.out), "*.log")))
        if reports:
            text = "\n".join(f"--- {name}\n{report}" for name, report in reports.items())
            if raise_reports:
                raise AssertionError(f"the sanitizers reported errors (in {self.out}):\n{text}")
            print(f"the sanitizers also reported errors (in {self.out}):\n{text}", file=sys.stderr)

    # -- display ---------------------------------------------------------

    def _reserve_display(self):
        # Tests run in parallel in separate PID namespaces, where Xvfb's own
        # lock file cannot tell a live server from a stale one; an flock on
        # our own file in the shared /tmp can.
        locks = "/tmp/.lumivane-e2e-displays"
        os.makedirs(locks, mode=0o700, exist_ok=True)
        for n in range(120, 400):
            fd = os.open(f"{locks}/X{n}.lock", os.O_CREAT | os.O_RDWR, 0o600)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(fd)
                continue
            if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
                os.close(fd)
                continue
            self._display_lock = fd
            return n
        raise AssertionError("no free X display number")

    def _start_display(self):
        n = self._reserve_display()
        self.display = f":{n}"
        xvfb = self.spawn(
            ["Xvfb", self.display, "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24",
             "-nolisten", "tcp", "-noreset", "-br"],
            "xvfb")

        def ready():
            if xvfb.poll() is not None:
                raise AssertionError(f"Xvfb exited with {xvfb.returncode}; see {self.out}/xvfb.log")
            r = subprocess.run(["xdpyinfo", "-display", self.display], env=self.env(),
                               capture_output=True)
            return r.returncode == 0

        wait_until(ready, 60, what=f"Xvfb on {self.display}")

    def _start_window_manager(self):
        wm = self.spawn(["openbox", "--sm-disable"], "openbox")

        def ready():
            if wm.poll() is not None:
                raise AssertionError(f"openbox exited with {wm.returncode}")
            out = self.run_x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
            return "window id" in out

        wait_until(ready, 60, what="openbox to manage the display")

    # -- windows ---------------------------------------------------------

    def visible_windows(self, pid):
        out = self.run_x(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], check=False)
        return [int(w) for w in out.split()]

    def wait_for_window(self, proc, timeout=60):
        """The one visible top-level window of `proc`, once it is mapped."""

        def found():
            if proc.poll() is not None:
                raise AssertionError(
                    f"the application exited with {proc.returncode} before showing a window; "
                    f"see {self.out}")
            windows = [w for w in self.visible_windows(proc.pid) if self.geometry(w).width > 1]
            return windows

        windows = wait_until(found, timeout, interval=0.2, what="the application window")
        if len(windows) != 1:
            raise AssertionError(f"expected one window, found {len(windows)}: {windows}")
        return windows[0]

    def geometry(self, window):
        """Absolute position and size of the window's client area."""
        out = self.run_x(["xwininfo", "-id", str(window)])
        values = {}
        for line in out.splitlines():
            key, _, value = line.strip().partition(":")
            values[key] = value.strip()
        return Geometry(int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
                        int(values["Width"]), int(values["Height"]))

    def map_state(self, window):
        out = self.run_x(["xwininfo", "-id", str(window)])
        for line in out.splitlines():
            if "Map State:" in line:
                return line.split(":", 1)[1].strip()
        return ""

    def property(self, window, name):
        return self.run_x(["xprop", "-id", str(window), name], check=False).strip()

    def active_window(self):
        out = self.run_x(["xdotool", "getactivewindow"], check=False).strip()
        return int(out) if out.isdigit() else None

    # -- screenshots -----------------------------------------------------

    def screenshot(self, label):
        """Saves a PNG of the whole screen in the output dir; returns its pixels."""
        self._shots += 1
        path = os.path.join(self.out, f"{self._shots:02d}-{label}.png")
        self.run_x([_tool("import"), "-window", "root", path], timeout=60)
        ppm = subprocess.run([_tool("convert"), path, "-depth", "8", "ppm:-"],
                             capture_output=True, check=True, timeout=60).stdout
        return Image.from_ppm(path, ppm)

    def poll_screen(self, label, predicate, timeout, interval=0.3):
        """Takes screenshots until `predicate(image)` holds; keeps the last one.

        `predicate` returns (ok, description); on time-out the last
        description is part of the failure.
        """
        deadline = time.monotonic() + timeout
        while True:
            image = self.screenshot(label)
            ok, description = predicate(image)
            if ok:
                return image
            if time.monotonic() >= deadline:
                raise AssertionError(
                    f"timed out after {timeout:.0f}s waiting for {label}: {description} "
                    f"(last shot {image.path})")
            os.remove(image.path)
            self._shots -= 1
            time.sleep(interval)


# -- what the content area shows ----------------------------------------------


def content_corners(geo):
    """Points of the content area away from the centred panels."""
    top = geo.y + BAR_HEIGHT
    return [
        (geo.x + 8, top + 8),
        (geo.x + geo.width - 9, top + 8),
        (geo.x + 8, geo.y + geo.height - 9),
        (geo.x + geo.width - 9, geo.y + geo.height - 9),
        (geo.x + geo.width // 4, geo.y + geo.height // 2),
    ]


def content_filled_with(image, geo, colour):
    """(ok, description): every sampled content point has `colour`."""
    seen = [image.pixel(x, y) for x, y in content_corners(geo)]
    ok = all(colour_close(p, colour) for p in seen)
    return ok, "content pixels " + ", ".join(hex_colour(p) for p in seen)


def offline_screen_shown(image, geo):
    """(ok, description): the start page's offline panel is on screen.

    The dark background fills the content area and, in its centre, a panel
    taller than the loading panel (logo and one line, under 90 px) holds white
    text: the heading, the explanation and the retry button make it 120 px or
    more.
    """
    ok, description = content_filled_with(image, geo, START_PAGE_BG)
    if not ok:
        return False, description
    box = image.bounding_box(geo.x + 4, geo.y + BAR_HEIGHT + 4,
                             geo.x + geo.width - 4, geo.y + geo.height - 4, START_PAGE_BG)
    if box is None:
        return False, "the content area is empty"
    x, y, w, h = box
    centre_x = geo.x + geo.width / 2
    centre_y = geo.y + BAR_HEIGHT + (geo.height - BAR_HEIGHT) / 2
    white = image.count(x, y, x + w, y + h, lambda r, g, b: min(r, g, b) >= 235)
    description = f"panel {w}x{h}+{x}+{y} with {white} white pixels"
    if abs((x + w / 2) - centre_x) > 40 or abs((y + h / 2) - centre_y) > 60:
        return False, description + " is not centred"
    if w > 360:
        return False, description + " is wider than the panel"
    if h < 120:
        return False, description + " is the height of the loading panel, not of the offline one"
    if white < 30:
        return False, description + " has no white text"
    return True, description


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


# -- loopback HTTPS server ----------------------------------------------------


class SlowBody:
    """A body sent a chunk at a time, with a pause after each, behind a
    Content-Length that it reaches only after `length` bytes: a download that
    stays under way for as long as a test needs. `sent` counts the bytes
    written so far."""

    def __init__(self, length, chunk=16384, pause=0.002):
        self.length, self.chunk, self.pause = length, chunk, pause
        self.sent = 0

    def send(self, wfile, stopped):
        block = b"#" * self.chunk
        while self.sent < self.length and not stopped.is_set():
            part = block[:self.length - self.sent]
            try:
                wfile.write(part)
                wfile.flush()
            except (OSError, ValueError):
                return  # the client went away
            self.sent += len(part)
            time.sleep(self.pause)


class HttpsServer:
    """Serves fixed pages over TLS on 127.0.0.1 with the namespace's server
    certificate (valid for the .example hosts, signed by the test CA); the
    paths in `slow` get their SlowBody."""

    def __init__(self, pages, port=443, post=None, redirects=None, slow=None):
        tls_dir = os.environ.get("LUMIVANE_E2E_TLS_DIR")
        if not tls_dir:
            raise AssertionError("not inside netns_run.sh: LUMIVANE_E2E_TLS_DIR is not set")
        self.pages = pages
        # post(host, path, body bytes) -> (status, content type, body text)
        self.post = post
        self.redirects = redirects or {}
        self.slow = slow or {}
        self._stopped = threading.Event()
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                outer.requests.append((self.command, self.headers.get("Host"), self.path))
                target = outer.redirects.get(self.path.split("?", 1)[0])
                if target is not None:
                    self.send_response(302)
                    self.send_header("Location", target)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                slow = outer.slow.get(self.path.split("?", 1)[0])
                if slow is not None:
                    self.send_response(200)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.send_header("Content-Length", str(slow.length))
                    self.end_headers()
                    slow.send(self.wfile, outer._stopped)
                    return
                body = outer.pages.get(self.path.split("?", 1)[0])
                if body is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data = body.encode("utf-8")
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length > 0 else b""
                host = self.headers.get("Host")
                outer.requests.append((self.command, host, self.path))
                if outer.post is None:
                    status, content_type, text = 404, "text/plain", ""
                else:
                    status, content_type, text = outer.post(host, self.path, body)
                data = text.encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                with outer._lock:
                    outer._connections.add(self.connection)

            def finish(self):
                with outer._lock:
                    outer._connections.discard(self.connection)
                super().finish()

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                # The probe connects and hangs up without a handshake.
                pass

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(tls_dir, "server.crt"),
                                os.path.join(tls_dir, "server.key"))
        self._lock = threading.Lock()
        self._connections = set()
        self.httpd = Server(("127.0.0.1", port), Handler)
        # The handshake runs in the connection's thread, so a silent client
        # cannot hold up the accept loop.
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True,
                                                do_handshake_on_connect=False)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        """Stops listening and drops open connections: the host is gone."""
        self._stopped.set()
        if self.httpd is not None:
            self.httpd.shutdown()
            self.httpd.server_close()
            self.httpd = None
            with self._lock:
                for conn in list(self._connections):
                    try:
                        conn.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False
