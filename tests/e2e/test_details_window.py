"""The update-details window under a window manager that frames it: opened
from the title bar's pill, closed with Escape and opened again, it keeps its
inner size."""

import unittest

from harness import wait_until
from test_update import UpdateRun


class DetailsWindowTest(unittest.TestCase):
    def test_the_details_window_opened_twice_is_470x280_both_times(self):
        run = UpdateRun(self, "the_details_window_opened_twice_is_470x280_both_times")
        self.addCleanup(run.close)
        s = run.session
        x0, y0, x1, y1 = run.approve()
        pill = ((x0 + x1) // 2, (y0 + y1) // 2)

        def details_windows():
            return [w for w in s.visible_windows(run.app.pid) if w != run.window]

        seen = []
        for opening in ("first", "second"):
            run.click(*pill)
            details = wait_until(lambda: (details_windows() or [None])[0], 30,
                                 what=f"the details window, {opening} opening")
            geo = s.geometry(details)

            # The page is up (its accent icon and button are drawn), so its
            # Escape handler listens.
            def drawn(image, geo=geo):
                box = run.accent_box(image, geo.x, geo.y, geo.x + geo.width, geo.y + geo.height)
                return box is not None, f"accent in the details window {geo}: {box}"

            s.poll_screen(f"details-{opening}", drawn, 30)
            # The window manager framed it, so outer and inner sizes differ.
            extents = s.property(details, "_NET_FRAME_EXTENTS")
            self.assertTrue("=" in extents and any(int(v) > 0 for v in extents.split("=")[1].split(",")),
                            f"no frame around the details window: {extents}")
            seen.append(s.geometry(details))

            s.run_x(["xdotool", "windowactivate", "--sync", str(details)])
            s.run_x(["xdotool", "key", "--clearmodifiers", "Escape"])

            # A search that fails while windows go away finds nothing at all:
            # the main window must be found, the details window not.
            def only_main_left():
                windows = s.visible_windows(run.app.pid)
                return run.window in windows and details not in windows

            wait_until(only_main_left, 30, what=f"Escape to close the details window alone, {opening} opening")

        self.assertEqual([(g.width, g.height) for g in seen], [(470, 280), (470, 280)], f"inner sizes {seen}")
        self.assertEqual((seen[1].x, seen[1].y), (seen[0].x, seen[0].y), f"positions {seen}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
