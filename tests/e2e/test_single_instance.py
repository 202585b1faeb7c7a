"""A second launch hands over to the running instance."""

import subprocess
import time
import unittest

from harness import START_PAGE_BG, Session, content_filled_with, wait_until


class SingleInstanceTest(unittest.TestCase):
    def test_second_launch_exits_zero_without_a_window_and_brings_the_first_forward(self):
        with Session("second_launch_exits_zero_without_a_window_and_brings_the_first_forward") as s:
            app = s.launch_app()
            win = s.wait_for_window(app)
            # Painted once before it goes away, so that what is checked after
            # the hand-over is the restore and not a slow first paint.
            first_geo = s.geometry(win)
            s.poll_screen("before", lambda img: content_filled_with(img, first_geo, START_PAGE_BG), 40)

            # Put the window out of the way: another client in front of it,
            # the application minimized.
            other = s.spawn(["xmessage", "-geometry", "320x120+40+40", "another window"], "xmessage")
            other_win = wait_until(
                lambda: [int(w) for w in s.run_x(["xdotool", "search", "--onlyvisible", "--class", "Xmessage"],
                                                 check=False).split()],
                30, what="the other window")[0]
            s.run_x(["xdotool", "windowminimize", str(win)])
            wait_until(lambda: s.map_state(win) != "IsViewable", 30, what="the window to be minimized")
            s.run_x(["xdotool", "windowactivate", str(other_win)])
            wait_until(lambda: s.active_window() == other_win, 30, what="the other window to take the focus")
            self.assertIsNone(other.poll())

            second = s.launch_app(log_name="second-launch")
            deadline = time.monotonic() + 30
            while second.poll() is None:
                self.assertEqual(s.visible_windows(second.pid), [], "the second launch showed a window")
                if time.monotonic() > deadline:
                    self.fail("the second launch did not exit within 30 s")
                time.sleep(0.05)
            self.assertEqual(second.returncode, 0, "the second launch's exit code")

            wait_until(lambda: s.map_state(win) == "IsViewable", 30, what="the first window to be restored")
            wait_until(lambda: s.active_window() == win, 30,
                       what=f"the first window to have the focus (active: {s.active_window()})")
            self.assertIsNone(app.poll(), "the first instance exited")
            self.assertEqual(s.visible_windows(app.pid), [win])
            # Restored with its content, not as an empty frame.
            geo = s.geometry(win)
            s.poll_screen("after-second-launch", lambda img: content_filled_with(img, geo, START_PAGE_BG), 30)

    def test_a_second_launch_too_long_to_hand_over_exits_with_an_error_and_leaves_the_first_alone(self):
        with Session("a_second_launch_too_long_to_hand_over_exits_with_an_error_and_leaves_the_first_alone") as s:
            app = s.launch_app()
            win = s.wait_for_window(app)
            # Over the hand-over's 1 MiB, within what one launch may carry.
            second = s.launch_app([chr(ord("a") + i) * (110 * 1024) for i in range(10)], log_name="second-launch")
            try:
                code = second.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.fail("the second launch did not exit within 30 s")
            # An exit code, not a signal: no core dump, no crash report.
            self.assertEqual(code, 1, "the second launch's exit code")
            self.assertIn("error while running Lumivane Desktop: single-instance: "
                          "the argument list is too long to hand over", s.app_log("second-launch"))
            self.assertIsNone(app.poll(), "the first instance exited")
            self.assertEqual(s.visible_windows(app.pid), [win])


if __name__ == "__main__":
    unittest.main(verbosity=2)
