"""window.print() with the real binary: a frame of another site printing on
a timer opens no window and each print is logged; the hosted page's own
print from a click on its button opens the print dialog, which Escape
closes, while the same page's print on a timer opened nothing."""

import unittest

from harness import HttpsServer, Session, content_filled_with, wait_until
from test_navigation_policy import BLUE, GREEN, start_on

HOSTED = "https://app.lumivane.example/"
BLOCKED = f"[WARN][lumivane_desktop_lib] impression bloquée: {HOSTED}"
FRAME_PRINTS = 4

STYLE = ("<style>html, body { margin: 0; height: 100%; background: #ff0000; }"
         "iframe { position: absolute; top: 40%; left: 45%; width: 4px; height: 4px; border: 0; }"
         "button { position: fixed; inset: 0; width: 100%; height: 100%; border: 0; font-size: 40px; }</style>")


def page(body):
    return f"<!doctype html><html><head><meta charset='utf-8'>{STYLE}</head><body>{body}</body></html>"


# Prints once a moment, then tells the top how many times it has; the engine
# holds each print() until the request is answered, so a dialog left open
# would hold the frame there.
FRAME = ("<!doctype html><script>var n = 0; var t = setInterval(function () {"
         " print(); parent.postMessage('printed', '*');"
         f" if (++n === {FRAME_PRINTS}) clearInterval(t); }}, 200);</script>")


def blocked_lines(s):
    """The print refusals in the application's log, without date and time."""
    return [line[line.index("[WARN]"):] for line in s.app_log().splitlines()
            if "impression bloquée" in line and "[WARN]" in line]


def app_windows(s, app):
    return [w for w in s.visible_windows(app.pid) if s.geometry(w).width > 1]


class PrintingTest(unittest.TestCase):
    def test_a_frame_of_another_site_printing_on_a_timer_opens_no_window_and_each_print_is_logged(self):
        # The page turns blue once the frame has printed every time.
        top = page("<script>var printed = 0; addEventListener('message', function (e) {"
                   f" if (e.data === 'printed' && ++printed === {FRAME_PRINTS})"
                   " document.body.style.background = '#0000ff'; });</script>"
                   "<iframe src='https://widgets.example/printer.html'></iframe>")
        with HttpsServer({"/": top, "/printer.html": FRAME}) as server, \
                Session("a_frame_printing_on_a_timer_opens_no_window") as s:
            opened, app, geo = start_on(s, "frame-printed", BLUE)
            self.assertIn(("widgets.example", "/printer.html"), {(h, p) for _, h, p in server.requests})
            lines = wait_until(lambda: blocked_lines(s) if len(blocked_lines(s)) >= FRAME_PRINTS else None, 30,
                               what="every print of the frame in the log")
            self.assertEqual(lines, [BLOCKED] * FRAME_PRINTS)
            self.assertEqual(len(app_windows(s, app)), 1, "a window beside the main one")
            s.wait_for_url_recorders()
            self.assertEqual(opened(), [])

    def test_a_click_on_print_receipt_opens_the_print_dialog_that_escape_closes_and_a_print_on_a_timer_opened_nothing(self):
        # On load the page prints on its own, then turns green; a click on
        # the button, which fills the content, prints the receipt.
        top = page("<button id='receipt' onclick='print()'>print receipt</button><script>"
                   "setTimeout(function () { print();"
                   " document.getElementById('receipt').style.background = '#00ff00'; }, 100);</script>")
        with HttpsServer({"/": top}), Session("a_click_on_print_receipt_opens_the_print_dialog") as s:
            opened, app, geo = start_on(s, "timer-printed", GREEN)
            wait_until(lambda: blocked_lines(s) == [BLOCKED], 30, what="the timer's print in the log")
            main = app_windows(s, app)
            self.assertEqual(len(main), 1, "a window beside the main one before the click")
            # The pointer may already be there, where --sync would wait for ever.
            s.run_x(["xdotool", "mousemove", str(geo.x + geo.width // 2), str(geo.y + geo.height // 2),
                     "click", "1"])
            windows = wait_until(lambda: [w for w in app_windows(s, app) if w not in main], 30,
                                 what="the print dialog")
            self.assertEqual(len(windows), 1, f"windows: {windows}")
            dialog = windows[0]
            self.assertIn("Print", s.property(dialog, "WM_NAME"))
            s.run_x(["xdotool", "windowactivate", "--sync", str(dialog)], check=False)
            s.run_x(["xdotool", "key", "--clearmodifiers", "Escape"])
            wait_until(lambda: app_windows(s, app) == main, 30, what="the print dialog to close")
            self.assertEqual(blocked_lines(s), [BLOCKED])
            image = s.screenshot("after-the-dialog")
            ok, description = content_filled_with(image, geo, GREEN)
            self.assertTrue(ok, description)
            s.wait_for_url_recorders()
            self.assertEqual(opened(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
