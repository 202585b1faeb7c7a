"""Bad things found in the user's folders and process set-up."""

import json
import os
import signal
import subprocess
import threading
import unittest

from harness import (IDENTIFIER, SCREEN_H, SCREEN_W, HttpsServer, Session, binary_path, content_filled_with,
                     glyph_drawn, read_json, wait_until)

BLUE = (0, 0, 255)
MAX_BRIDGE_MESSAGE = 8 * 1024 * 1024

# An own page that sends, through the bridge, one message of as many empty
# objects as fit under the cap (about 2.8 million), posts how its call was
# settled, and turns blue.
WIDE_MESSAGE_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Hosted App</title>
<style>html, body { margin: 0; height: 100%; background: #00ff00; }</style>
</head><body><script>
  var room = __MAX__ - JSON.stringify({ cmd: 'x', args: { a: [] } }).length;
  var objects = new Array(Math.floor((room + 1) / 3));
  for (var i = 0; i < objects.length; i++) objects[i] = {};
  function settled(outcome) {
    return fetch('/settled', { method: 'POST', body: JSON.stringify({ outcome: outcome, count: objects.length }) })
      .then(function () { document.body.style.background = '#0000ff'; });
  }
  window.__INTERNALS__.invoke('x', { a: objects }).then(
    function (value) { return settled('resolved: ' + JSON.stringify(value)); },
    function (error) { return settled('rejected: ' + error); });
</script></body></html>
""".replace("__MAX__", str(MAX_BRIDGE_MESSAGE))


def state_file(session):
    return os.path.join(session.config_home, IDENTIFIER, ".window-state.json")


def log_file(session):
    return os.path.join(session.state_home, IDENTIFIER, "logs", "lumivane-desktop.log")


def stop(proc):
    os.killpg(proc.pid, signal.SIGTERM)
    proc.wait(timeout=60)


class HardeningTest(unittest.TestCase):
    def test_a_window_saved_off_screen_or_too_large_opens_on_the_screen(self):
        # No window manager: nothing but the program keeps the window reachable.
        with Session("a_window_saved_off_screen_or_too_large_opens_on_the_screen", window_manager=False) as s:
            cases = [
                ("far off", dict(x=30000, y=30000, width=1000, height=700), (SCREEN_W - 1000, SCREEN_H - 700, 1000, 700)),
                ("just right of the screen", dict(x=SCREEN_W + 20, y=100, width=1000, height=700),
                 (SCREEN_W - 1000, 100, 1000, 700)),
                ("larger than the screen", dict(x=0, y=0, width=40000, height=40000), (0, 0, SCREEN_W, SCREEN_H)),
            ]
            for n, (name, saved, expected) in enumerate(cases):
                with self.subTest(name):
                    os.makedirs(os.path.dirname(state_file(s)), exist_ok=True)
                    entry = dict(saved, maximized=False, visible=True, fullscreen=False)
                    with open(state_file(s), "w") as f:
                        json.dump({"main": entry}, f)
                    app = s.launch_app(log_name=f"app-{n}")
                    win = s.wait_for_window(app)
                    wait_until(lambda: (lambda g: (g.x, g.y, g.width, g.height) == expected)(s.geometry(win)), 30,
                               what=f"the window at {expected} (now {s.geometry(win)})")

                    # The corrected placement is what the next run starts from.
                    def saved_back():
                        doc = read_json(state_file(s))
                        m = doc.get("main", {})
                        return (m.get("x"), m.get("y"), m.get("width"), m.get("height")) == expected
                    wait_until(saved_back, 30, what=f"{expected} in the window-state file")
                    s.screenshot(f"placed-{n}")
                    stop(app)

    def test_the_window_opens_with_standard_output_closed(self):
        with Session("the_window_opens_with_standard_output_closed") as s:
            log = open(os.path.join(s.out, "app.log"), "ab")
            app = subprocess.Popen([binary_path()], env=s.env(), stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT, start_new_session=True,
                                   preexec_fn=lambda: os.close(1))
            s._procs.append(app)
            try:
                s.wait_for_window(app)
                self.assertEqual(os.readlink(f"/proc/{app.pid}/fd/1"), "/dev/null")
                # The log file holds log lines only, never the display's traffic.
                wait_until(lambda: os.path.isfile(log_file(s)), 30, what="the log file")
                with open(log_file(s), "rb") as f:
                    for line in f.read().splitlines():
                        self.assertTrue(line.startswith(b"[20"), f"not a log line: {line[:80]!r}")
            finally:
                log.close()

    def test_fifos_at_the_window_state_and_log_paths_do_not_hold_up_the_start(self):
        with Session("fifos_at_the_window_state_and_log_paths_do_not_hold_up_the_start") as s:
            for path in (state_file(s), log_file(s)):
                os.makedirs(os.path.dirname(path), exist_ok=True)
                os.mkfifo(path)
            app = s.launch_app()
            s.wait_for_window(app, timeout=60)
            wait_until(lambda: os.path.isfile(log_file(s)), 30, what="a regular log file in place of the FIFO")
            with open(log_file(s)) as f:
                text = f.read()
            self.assertIn("ignoring the saved window state", text)
            self.assertIn("which was not a regular file", text)

    def test_a_page_message_of_millions_of_objects_is_settled_and_the_window_still_answers(self):
        reports = []
        lock = threading.Lock()

        def post(host, path, body):
            if path == "/settled":
                with lock:
                    reports.append(json.loads(body))
                return 204, "text/plain", ""
            return 404, "text/plain", ""

        with HttpsServer({"/": WIDE_MESSAGE_PAGE}, post=post), \
                Session("a_page_message_of_millions_of_objects_is_settled_and_the_window_still_answers") as s:
            app = s.launch_app()
            win = s.wait_for_window(app)
            geo = s.geometry(win)

            def settled():
                with lock:
                    return list(reports)
            # Read in time linear in its size, the message is answered in a
            # few seconds; read in quadratic time, in about half an hour.
            report = wait_until(settled, 90, what="the page's call to be settled")[0]
            self.assertEqual(report["outcome"], "rejected: Command x not found")
            self.assertGreater(report["count"], 2790000)
            s.poll_screen("settled", lambda img: content_filled_with(img, geo, BLUE), 30)

            # The window still answers: the title bar's maximize button, then a second launch.
            def maximize(g): return (g.x + g.width - 46 - 23, g.y + 16)
            s.run_x(["xdotool", "mousemove", *map(str, maximize(geo)), "click", "1"])
            wait_until(lambda: s.geometry(win).width == SCREEN_W, 30, what="the window to maximize")
            # Once the bar shows the button where it now is.
            restore = maximize(s.geometry(win))
            s.poll_screen("restore-drawn", lambda img: glyph_drawn(img, restore), 30)
            s.run_x(["xdotool", "mousemove", *map(str, restore), "click", "1"])
            wait_until(lambda: s.geometry(win).width == geo.width, 30, what="the window to restore")
            second = s.launch_app(log_name="second-launch")
            try:
                code = second.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.fail("the second launch was not handed over")
            self.assertEqual(code, 0, "the second launch's exit code")
            self.assertIsNone(app.poll(), "the first instance exited")
            self.assertEqual(s.visible_windows(app.pid), [win])
            s.poll_screen("still-there", lambda img: content_filled_with(img, s.geometry(win), BLUE), 20)


if __name__ == "__main__":
    unittest.main(verbosity=2)
