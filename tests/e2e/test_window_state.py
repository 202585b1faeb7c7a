"""The main window's size is kept from one run to the next."""

import os
import unittest

from harness import IDENTIFIER, Session, read_json, wait_until


class WindowStateTest(unittest.TestCase):
    def test_window_size_is_restored_after_a_normal_close(self):
        with Session("window_size_is_restored_after_a_normal_close") as s:
            app = s.launch_app()
            win = s.wait_for_window(app)
            s.run_x(["xdotool", "windowsize", str(win), "1000", "700"])
            wait_until(lambda: (lambda g: (g.width, g.height) == (1000, 700))(s.geometry(win)), 30,
                       what="the window to take the size 1000x700")

            # A normal close, as the window manager's close button sends it.
            s.run_x(["wmctrl", "-i", "-c", hex(win)])
            try:
                code = app.wait(timeout=60)
            except Exception:
                self.fail("the application did not exit within 60 s of the close request")
            self.assertEqual(code, 0, "exit code after the main window closed")

            state_file = os.path.join(s.config_home, IDENTIFIER, ".window-state.json")
            self.assertTrue(os.path.isfile(state_file), f"{state_file} was not written")
            read_json(state_file)  # raises on a file that is not JSON

            again = s.launch_app(log_name="app-second-run")
            win2 = s.wait_for_window(again)
            wait_until(lambda: (lambda g: (g.width, g.height) == (1000, 700))(s.geometry(win2)), 30,
                       what=f"the restored size 1000x700 (now {s.geometry(win2)})")
            s.screenshot("restored")


if __name__ == "__main__":
    unittest.main(verbosity=2)
