"""Bad things found in the user's folders and process set-up."""

import json
import os
import signal
import subprocess
import unittest

from harness import IDENTIFIER, SCREEN_H, SCREEN_W, Session, binary_path, read_json, wait_until


def state_file(session):
    return os.path.join(session.config_home, IDENTIFIER, ".window-state.json")


def log_file(session):
    return os.path.join(session.state_home, IDENTIFIER, "logs", "lumivane-desktop.log")


def stop(proc):
    os.killpg(proc.pid, signal.SIGTERM)
    proc.wait(timeout=20)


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
                    wait_until(lambda: (lambda g: (g.x, g.y, g.width, g.height) == expected)(s.geometry(win)), 10,
                               what=f"the window at {expected} (now {s.geometry(win)})")

                    # The corrected placement is what the next run starts from.
                    def saved_back():
                        doc = read_json(state_file(s))
                        m = doc.get("main", {})
                        return (m.get("x"), m.get("y"), m.get("width"), m.get("height")) == expected
                    wait_until(saved_back, 10, what=f"{expected} in the window-state file")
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
                wait_until(lambda: os.path.isfile(log_file(s)), 10, what="the log file")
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
            s.wait_for_window(app, timeout=30)
            wait_until(lambda: os.path.isfile(log_file(s)), 10, what="a regular log file in place of the FIFO")
            with open(log_file(s)) as f:
                text = f.read()
            self.assertIn("ignoring the saved window state", text)
            self.assertIn("which was not a regular file", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
