"""The title bar shows its own local page whatever is dropped on it."""

import time
import unittest

from harness import (BAR_HEIGHT, HttpsServer, Session, colour_close, content_filled_with, glyph_drawn, hex_colour,
                     wait_until)

GREEN = (0, 255, 0)
RED = (255, 0, 0)
BAR_BG = (2, 3, 8)

# The whole page is one link to a red page that would fill whatever shows it.
PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Liens</title>
<style>html, body { margin: 0; height: 100%; } a { display: block; height: 100%; background: #00ff00; }</style>
</head><body><a href="https://app.lumivane.example/dropped">lien</a></body></html>
"""
DROPPED = """<!doctype html>
<html><head><meta charset="utf-8"><title>Déposée</title>
<style>html, body { margin: 0; height: 100%; background: #ff0000; }</style></head><body></body></html>
"""


def bar_shows_its_page(image, geo):
    """(ok, description): the bar's background across its width, where no
    button is drawn, and nothing of the dropped page."""
    xs = [geo.x + geo.width // 2 + dx for dx in (-300, -200, 200, 300)]
    seen = [image.pixel(x, geo.y + 3) for x in xs] + [image.pixel(x, geo.y + BAR_HEIGHT - 4) for x in xs]
    ok = all(colour_close(p, BAR_BG, 6) for p in seen)
    return ok, "bar pixels " + ", ".join(hex_colour(p) for p in seen)


class LocalViewsTest(unittest.TestCase):
    def test_a_link_dragged_from_the_content_onto_the_title_bar_leaves_the_bar_on_its_own_page(self):
        with HttpsServer({"/": PAGE, "/dropped": DROPPED}) as server, \
                Session("a_link_dragged_from_the_content_onto_the_title_bar_leaves_the_bar_on_its_own_page") as s:
            app = s.launch_app()
            win = s.wait_for_window(app)
            geo = s.geometry(win)
            s.poll_screen("content", lambda img: content_filled_with(img, geo, GREEN), 40)
            s.poll_screen("bar-before", lambda img: bar_shows_its_page(img, geo), 30)

            # Press on the link, drag it slowly onto the middle of the bar, release.
            start = (geo.x + geo.width // 2, geo.y + geo.height // 2)
            end = (geo.x + geo.width // 2 + 150, geo.y + BAR_HEIGHT // 2)
            s.run_x(["xdotool", "mousemove", str(start[0]), str(start[1]), "sleep", "0.3", "mousedown", "1"])
            steps = 12
            for i in range(1, steps + 1):
                x = start[0] + (end[0] - start[0]) * i // steps
                y = start[1] + (end[1] - start[1]) * i // steps
                s.run_x(["xdotool", "mousemove", str(x), str(y)])
                time.sleep(0.08)
            time.sleep(0.5)
            s.run_x(["xdotool", "mouseup", "1"])

            # Once the drag is over, the bar and the content are as before;
            # the dropped page (red), had either loaded it, would stay.
            def as_before(image):
                bar_ok, bar = bar_shows_its_page(image, geo)
                content_ok, content = content_filled_with(image, geo, GREEN)
                return bar_ok and content_ok, f"{bar}; {content}"

            s.poll_screen("bar-after-drop", as_before, 30)
            self.assertNotIn("/dropped", [path for _, _, path in server.requests], "the dropped link was loaded")
            # Refused before any navigation: nothing had to be blocked.
            self.assertNotIn("navigation bloquée", s.app_log())

            # The bar still drives the window: maximize and restore.
            maximize = (geo.x + geo.width - 46 - 23, geo.y + 16)
            s.run_x(["xdotool", "mousemove", str(maximize[0]), str(maximize[1]), "click", "1"])
            wait_until(lambda: s.geometry(win).width == 1920, 30, what="the window to maximize from the bar")
            big = s.geometry(win)
            restore = (big.x + big.width - 46 - 23, big.y + 16)
            s.poll_screen("restore-drawn", lambda img: glyph_drawn(img, restore), 30)
            s.run_x(["xdotool", "mousemove", str(restore[0]), str(restore[1]), "click", "1"])
            wait_until(lambda: s.geometry(win).width == 1280, 30, what="the window to restore from the bar")
            self.assertNotIn("/dropped", [path for _, _, path in server.requests], "the dropped link was loaded")


if __name__ == "__main__":
    unittest.main(verbosity=2)
