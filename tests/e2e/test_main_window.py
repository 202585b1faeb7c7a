"""The main window as the user first sees it."""

import unittest

from harness import BAR_HEIGHT, START_PAGE_BG, Session, colour_close, content_filled_with, hex_colour, wait_until


def property_values(text):
    """The numbers of an `xprop` line such as "_NET_FRAME_EXTENTS(CARDINAL) = 0, 0, 0, 0"."""
    if "=" not in text:
        return None
    return [int(v.strip(), 0) for v in text.split("=", 1)[1].split(",")]


class MainWindowTest(unittest.TestCase):
    def test_main_window_is_undecorated_1280x800_with_a_32px_title_bar_above_the_content(self):
        with Session("main_window_is_undecorated_1280x800_with_a_32px_title_bar_above_the_content") as s:
            app = s.launch_app()
            win = s.wait_for_window(app)
            geo = s.geometry(win)
            self.assertEqual((geo.width, geo.height), (1280, 800), f"window geometry {geo}")

            # GTK asks for no decorations through the Motif hints (flag bit
            # 1: decorations given); openbox then draws no frame at all.
            hints = property_values(s.property(win, "_MOTIF_WM_HINTS"))
            self.assertIsNotNone(hints, "the window sets no _MOTIF_WM_HINTS")
            self.assertTrue(hints[0] & 0x2, f"_MOTIF_WM_HINTS {hints} give no decorations field")
            self.assertEqual(hints[2], 0, f"_MOTIF_WM_HINTS {hints} ask for decorations")
            extents = wait_until(lambda: property_values(s.property(win, "_NET_FRAME_EXTENTS")), 30,
                                 what="openbox to set _NET_FRAME_EXTENTS")
            self.assertEqual(extents, [0, 0, 0, 0], "the window manager framed the window")

            # The start page's dark background below the bar, then the
            # boundary: the bar's last row (its bottom line) is not the
            # content's colour, the first row below it is.
            image = s.poll_screen("start-page", lambda img: content_filled_with(img, geo, START_PAGE_BG), 40)
            columns = [geo.x + 200, geo.x + 330, geo.x + geo.width - 200]
            rows = {x: [image.pixel(x, geo.y + r) for r in range(0, BAR_HEIGHT + 9)] for x in columns}
            report = "; ".join(
                f"x={x - geo.x}: " + " ".join(f"{r}:{hex_colour(col[r])}" for r in range(BAR_HEIGHT - 4, BAR_HEIGHT + 4))
                for x, col in rows.items())
            for x, col in rows.items():
                self.assertFalse(colour_close(col[BAR_HEIGHT - 1], START_PAGE_BG, 3),
                                 f"row {BAR_HEIGHT - 1} (title bar) looks like the content at x={x - geo.x}: {report}")
                for r in range(BAR_HEIGHT, BAR_HEIGHT + 9):
                    self.assertTrue(colour_close(col[r], START_PAGE_BG),
                                    f"row {r} is not the content background at x={x - geo.x}: {report}")
            print(f"window {geo}, screenshot {image.path}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
