"""Pop-ups nobody asked for and outside sites that cannot be reached, with the
real binary: a frame's timers open nothing, and a refused connection to
another site goes to the desktop's default handler (a recording one here)
while the hosted page stays."""

import time
import unittest

from harness import HttpsServer, Session, content_filled_with, wait_until
from test_navigation_policy import BLUE, hosted_page, no_new_window, start_on

# What the frame asks for on its own, once it loaded: web pages of another
# site (one of them twice), a telephone number and a page of the hosted
# application, each by window.open from a timer.
FRAME_REQUESTS = [
    "https://news.example/a",
    "https://news.example/b",
    "https://news.example/a",
    "tel:+33123456789",
    "https://app.lumivane.example/own",
]


def frame_page():
    calls = "".join(f"setTimeout(function () {{ window.open('{url}'); }}, {100 * (i + 1)});"
                    for i, url in enumerate(FRAME_REQUESTS))
    done = 100 * (len(FRAME_REQUESTS) + 2)
    return (f"<!doctype html><script>{calls}"
            f"setTimeout(function () {{ parent.postMessage('widgets', '*'); }}, {done});</script>")


class PopupsAndFailedLoadsTest(unittest.TestCase):
    def test_a_cross_origin_frame_calling_window_open_on_timers_opens_nothing_outside(self):
        # The page turns blue once the frame made all its requests. A second
        # frame cannot load at all: nothing listens on other.example:8443.
        frames = ("<iframe src='https://widgets.example/frame.html'></iframe>"
                  "<iframe src='https://other.example:8443/frame'></iframe>")
        pages = {
            "/": hosted_page(frames, after="document.body.style.background = '#0000ff';", expected=1),
            "/frame.html": frame_page(),
        }
        with HttpsServer(pages) as server, Session("frame_pop_ups_open_nothing_outside") as s:
            opened, app, geo = start_on(s, "frame-done", BLUE)
            wait_until(lambda: len([line for line in s.app_log().splitlines()
                                    if "nouvelle fenêtre bloquée" in line]) >= len(FRAME_REQUESTS),
                       30, what="every request of the frame in the log")
            s.wait_for_url_recorders()
            blocked = [line.split("] ", 1)[1] for line in s.app_log().splitlines()
                       if "nouvelle fenêtre bloquée" in line]
            self.assertEqual(blocked, [f"nouvelle fenêtre bloquée: {url}" for url in FRAME_REQUESTS])
            self.assertEqual(opened(), [])
            self.assertIn(("widgets.example", "/frame.html"), {(h, p) for _, h, p in server.requests})
            self.assertNotIn(("app.lumivane.example", "/own"), {(h, p) for _, h, p in server.requests})
            no_new_window(self, s, app)

    def test_a_refused_connection_to_an_outside_site_goes_to_the_browser_and_the_hosted_page_stays(self):
        # Nothing listens on other.example:8443. The page turns blue a while
        # later only if its document is still the one shown.
        after = ("location.href = 'https://other.example:8443/';"
                 "setTimeout(function () { document.body.style.background = '#0000ff'; }, 2500);")
        with HttpsServer({"/": hosted_page(after=after)}), Session("refused_outside_load_goes_outside") as s:
            opened, app, geo = start_on(s, "page-kept", BLUE)
            wait_until(lambda: opened() == ["https://other.example:8443/"], 30, what="the refused site handed out")
            time.sleep(1)
            image = s.screenshot("still-hosted")
            ok, description = content_filled_with(image, geo, BLUE)
            self.assertTrue(ok, description)
            s.wait_for_url_recorders()
            self.assertEqual(opened(), ["https://other.example:8443/"])
            no_new_window(self, s, app)


if __name__ == "__main__":
    unittest.main(verbosity=2)
