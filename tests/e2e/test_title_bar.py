"""The title bar over a loopback hosted application: real clicks on its buttons."""

import unittest

from harness import BAR_HEIGHT, HttpsServer, Session, content_filled_with, glyph_drawn, wait_until

GREEN = (0, 255, 0)
BLUE = (0, 0, 255)
BAR_BG = (2, 3, 8)

# Page A is one big link to page B.
PAGE_A = """<!doctype html>
<html><head><meta charset="utf-8"><title>Accueil « A »</title>
<style>html, body { margin: 0; height: 100%; } a { display: block; height: 100%; background: #00ff00; }</style>
</head><body><a href="/b"></a></body></html>
"""
PAGE_B = """<!doctype html>
<html><head><meta charset="utf-8"><title>Deuxième page, nettement plus longue</title>
<style>html, body { margin: 0; height: 100%; background: #0000ff; }</style>
</head><body></body></html>
"""


def title_text_box(image, geo):
    """The box of what the bar draws in its middle (the title), or None."""
    return image.bounding_box(geo.x + geo.width // 4, geo.y + 4, geo.x + 3 * geo.width // 4,
                              geo.y + BAR_HEIGHT - 4, BAR_BG, tolerance=40)


class TitleBarTest(unittest.TestCase):
    def test_title_bar_buttons_drive_the_window_and_the_content_history(self):
        server = HttpsServer({"/": PAGE_A, "/b": PAGE_B})
        try:
            with Session("title_bar_buttons_drive_the_window_and_the_content_history") as s:
                app = s.launch_app()
                win = s.wait_for_window(app)
                geo = s.geometry(win)

                def click(x, y):
                    s.run_x(["xdotool", "mousemove", str(x), str(y), "click", "1"])

                def shows(label, colour, timeout=20):
                    g = s.geometry(win)
                    return s.poll_screen(label, lambda img: content_filled_with(img, g, colour), timeout)

                def click_button(label, centre):
                    # Once the bar shows the button where it is now drawn.
                    s.poll_screen(label, lambda img: glyph_drawn(img, centre), 30)
                    click(*centre)

                def native_title():
                    return s.property(win, "_NET_WM_NAME")

                # Buttons from the left: back, forward, reload; from the right: close, maximize, minimize.
                def back(g): return (g.x + 10 + 17, g.y + 16)
                def forward(g): return (g.x + 10 + 36 + 17, g.y + 16)
                def reload_(g): return (g.x + 10 + 72 + 17, g.y + 16)
                def close(g): return (g.x + g.width - 23, g.y + 16)
                def maximize(g): return (g.x + g.width - 46 - 23, g.y + 16)
                def minimize(g): return (g.x + g.width - 92 - 23, g.y + 16)

                a_shot = shows("page-a", GREEN, 30)
                wait_until(lambda: "Accueil « A »" in native_title(), 30, what="the native title of page A")
                # The bar shows the title once its state push arrived (every 250 ms).
                a_shot = s.poll_screen("bar-title-a", lambda img: (title_text_box(img, geo) is not None, "no title"), 30)
                a_box = title_text_box(a_shot, geo)

                click(geo.x + geo.width // 2, geo.y + geo.height // 2)
                b_shot = shows("page-b", BLUE)
                wait_until(lambda: "Deuxième page" in native_title(), 30, what="the native title of page B")
                b_shot = s.poll_screen(
                    "bar-title-b", lambda img: (title_text_box(img, geo) not in (None, a_box), "same title"), 30)
                self.assertGreater(title_text_box(b_shot, geo)[2], a_box[2], "the longer title is not wider")

                # Back, forward and reload work on the content's history.
                # The bar learns from its state push that it can go back, then forward.
                s.poll_screen("back-enabled", lambda img: glyph_drawn(img, back(geo)), 20)
                click(*back(geo))
                shows("back-to-a", GREEN)
                s.poll_screen("forward-enabled", lambda img: glyph_drawn(img, forward(geo)), 20)
                click(*forward(geo))
                shows("forward-to-b", BLUE)
                loads_of_b = sum(1 for _, _, path in server.requests if path == "/b")
                click(*reload_(geo))
                wait_until(lambda: sum(1 for _, _, path in server.requests if path == "/b") > loads_of_b, 30,
                           what="the reload of page B")

                # Maximize and restore, by the button and by a double press on the bar.
                click(*maximize(geo))
                wait_until(lambda: s.geometry(win).width == 1920, 30, what="the window to maximize")
                big = s.geometry(win)
                s.screenshot("maximized")
                click_button("restore-drawn", maximize(big))
                wait_until(lambda: s.geometry(win).width == 1280, 30, what="the window to restore")
                geo = s.geometry(win)

                # A press held on the bar moves the window with the mouse.
                bar_spot = (geo.x + geo.width // 2, geo.y + 8)
                s.run_x(["xdotool", "mousemove", str(bar_spot[0]), str(bar_spot[1]), "mousedown", "1"])
                # The move starts once the press went through the bridge, from
                # wherever the pointer is then: nudge it between two spots until
                # the window follows, then learn which spot the move started at.
                nudges = [(bar_spot[0] + 4, bar_spot[1] + 2), bar_spot]

                def pointer_at(x, y):
                    s.run_x(["xdotool", "mousemove", str(x), str(y)])

                def follows():
                    for spot in nudges:
                        pointer_at(*spot)
                        if (s.geometry(win).x, s.geometry(win).y) != (geo.x, geo.y):
                            return True
                    return False

                wait_until(follows, 30, what="a press held on the bar to start moving the window")
                probe = (bar_spot[0] + 8, bar_spot[1] + 4)
                pointer_at(*probe)
                offsets = {(probe[0] - x, probe[1] - y): (x, y) for x, y in nudges}
                anchor = offsets[wait_until(lambda: (lambda g: (g.x - geo.x, g.y - geo.y) if (
                    g.x - geo.x, g.y - geo.y) in offsets else None)(s.geometry(win)), 30,
                    what="the window to follow the pointer")]
                for step in range(1, 6):
                    pointer_at(anchor[0] + 20 * step, anchor[1] + 10 * step)
                moved = wait_until(lambda: (lambda g: g if (g.x, g.y) == (geo.x + 100, geo.y + 50) else None)(
                    s.geometry(win)), 30, what=f"the window to move from {geo} by (100, 50)")
                s.run_x(["xdotool", "mouseup", "1"])
                geo = moved
                bar_spot = (geo.x + geo.width // 2, geo.y + 8)
                s.run_x(["xdotool", "mousemove", str(bar_spot[0]), str(bar_spot[1]), "click", "--repeat", "2",
                         "--delay", "80", "1"])
                wait_until(lambda: s.geometry(win).width == 1920, 30, what="a double press to maximize")
                big = s.geometry(win)
                click_button("restore-drawn-again", maximize(big))
                wait_until(lambda: s.geometry(win).width == 1280, 30, what="the window to restore again")
                geo = s.geometry(win)

                # Minimize, bring it back, then close: the application ends normally.
                click_button("minimize-drawn", minimize(geo))
                wait_until(lambda: "Iconic" in s.property(win, "WM_STATE") or s.map_state(win) != "IsViewable", 30,
                           what="the window to minimize")
                s.run_x(["xdotool", "windowactivate", "--sync", str(win)], check=False)
                wait_until(lambda: s.map_state(win) == "IsViewable", 30, what="the window to come back")
                geo = s.geometry(win)
                click_button("before-close", close(geo))
                wait_until(lambda: app.poll() is not None, 15, what="the application to exit")
                self.assertEqual(app.returncode, 0)
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
