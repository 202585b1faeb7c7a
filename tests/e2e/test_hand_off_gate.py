"""The gate before the desktop's handlers, with the real binary: one address
per press of a key or a button in the window, whether the page or a frame of
another site asks, and a key held down is one press; what a user's click asks
for still opens once, even after the page awaited a request."""

import time
import unittest

from harness import HttpsServer, Session, content_filled_with, wait_until
from test_navigation_policy import BLUE, GREEN, posts, start_on

YELLOW = (255, 255, 0)

# Left half: a button of the hosted page; right half: a frame of another
# site with a button of its own. Each click asks for ten windows on outside
# addresses. The page turns blue after its own click, yellow after the
# frame's.
TEN_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Hosted App</title>
<style>html, body { margin: 0; height: 100%; background: #00ff00; }
button { position: fixed; left: 0; top: 0; width: 50%; height: 100%; opacity: 0; }
iframe { position: fixed; right: 0; top: 0; width: 50%; height: 100%; border: 0; }</style>
</head><body>
<button id="b">ten</button>
<iframe src="https://widgets.example/ten.html"></iframe>
<script>
document.getElementById('b').addEventListener('click', function () {
  for (var i = 0; i < 10; i++) window.open('https://news.example/top-' + i);
  document.body.style.background = '#0000ff';
});
addEventListener('message', function (e) {
  if (e.data === 'frame-clicked') document.body.style.background = '#ffff00';
});
</script></body></html>"""

FRAME = """<!doctype html>
<style>html, body { margin: 0; height: 100%; } button { width: 100%; height: 100%; opacity: 0; }</style>
<button id="f">ten</button>
<script>
document.getElementById('f').addEventListener('click', function () {
  for (var i = 0; i < 10; i++) window.open('https://news.example/frame-' + i);
  parent.postMessage('frame-clicked', '*');
});
</script>"""

# A "pay" button: the page awaits its own request, then goes to its payment
# route, which the server redirects to an outside payment page.
PAY_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Hosted App</title>
<style>html, body { margin: 0; height: 100%; background: #00ff00; }</style>
</head><body><script>
document.addEventListener('click', async function () {
  var response = await fetch('/session');
  await response.text();
  await new Promise(function (done) { setTimeout(done, 300); });
  location.href = '/pay';
  setTimeout(function () { document.body.style.background = '#0000ff'; }, 1500);
});
</script></body></html>"""

# From the first keydown of "x" to its keyup, the page asks for a window on
# an outside address every 50 ms; it tells the server when the key has
# repeated 20 times, and how many windows it asked for once the key is up.
HELD_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Hosted App</title>
<style>html, body { margin: 0; height: 100%; background: #ff0000; }</style>
</head><body><script>
var asked = 0, repeats = 0, loop = null;
addEventListener('keydown', function (e) {
  if (e.key !== 'x') return;
  if (loop === null) loop = setInterval(function () { window.open('https://news.example/held-' + asked++); }, 50);
  if (e.repeat && ++repeats === 20) navigator.sendBeacon('/repeated', '');
});
addEventListener('keyup', function (e) {
  if (e.key !== 'x' || loop === null) return;
  clearInterval(loop);
  navigator.sendBeacon('/released?asked=' + asked, '');
});
document.body.style.background = '#00ff00';
</script></body></html>"""

# Two links to another site, for a keyboard user, away from the points
# where the test reads the page's colour.
LINKS_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Hosted App</title>
<style>html, body { margin: 0; height: 100%; background: #ff0000; }
p { position: fixed; left: 60%; top: 40%; margin: 0; }</style>
</head><body>
<p><a href="https://news.example/one">one</a> <a href="https://news.example/two">two</a></p>
<script>document.body.style.background = '#00ff00';</script>
</body></html>"""

GATE_REFUSAL = "open_url refused, no key or button was pressed since the last address was opened: "
PAUSE = 3.0  # seconds between two addresses without a press


def click_at(s, geo, fx, fy):
    s.run_x(["xdotool", "mousemove", str(geo.x + int(geo.width * fx)), str(geo.y + int(geo.height * fy)),
             "click", "1"])


def log_lines(s, text):
    return [line.split("] ", 1)[1] for line in s.app_log().splitlines() if text in line]


class HandOffGateTest(unittest.TestCase):
    def test_ten_window_opens_from_one_click_in_the_page_and_in_a_frame_of_another_site_hand_out_one_address_each(self):
        pages = {"/": TEN_PAGE, "/ten.html": FRAME}
        with HttpsServer(pages), Session("ten_window_opens_from_one_click_hand_out_one_address") as s:
            opened, app, geo = start_on(s, "hosted", GREEN)
            # The page's own window.open goes out through the bridge's opener command.
            click_at(s, geo, 0.25, 0.5)
            s.poll_screen("page-clicked", lambda img: content_filled_with(img, geo, BLUE), 30)
            refused_by_the_page = wait_until(
                lambda: (lambda lines: lines if len(lines) >= 9 else None)(log_lines(s, "open_url refused")),
                30, what="nine refusals of the page's calls")
            # The first call went out before the others were refused.
            s.wait_for_url_recorders()
            self.assertEqual(opened(), ["https://news.example/top-0"])
            self.assertEqual(refused_by_the_page,
                             [f"open_url refused, no key or button was pressed since the last address was opened: "
                              f"https://news.example/top-{i}" for i in range(1, 10)])
            # A frame cannot reach the bridge: its requests come as new windows.
            click_at(s, geo, 0.75, 0.5)
            refused_for_the_frame = wait_until(
                lambda: (lambda lines: lines if len(lines) >= 9 else None)(log_lines(s, "nouvelle fenêtre non ouverte")),
                30, what="nine refusals of the frame's requests")
            wait_until(lambda: len(opened()) >= 2, 30, what="the frame's first address handed out")
            s.wait_for_url_recorders()
            self.assertEqual(opened(), ["https://news.example/top-0", "https://news.example/frame-0"])
            self.assertEqual(len(refused_for_the_frame), 9)
            for i, line in enumerate(refused_for_the_frame, start=1):
                self.assertTrue(line.startswith(f"nouvelle fenêtre non ouverte: https://news.example/frame-{i} — "), line)
            self.assertEqual(log_lines(s, "nouvelle fenêtre bloquée"), [])

    def test_an_outside_payment_page_reached_by_a_redirect_after_an_awaited_request_opens_once(self):
        pages = {"/": PAY_PAGE, "/session": "ok", "/checkout": "<p>checkout</p>"}
        with HttpsServer(pages, redirects={"/pay": "https://news.example/checkout"}) as server, \
                Session("payment_page_after_an_await_opens_once") as s:
            opened, app, geo = start_on(s, "hosted", GREEN)
            click_at(s, geo, 0.5, 0.5)
            wait_until(lambda: opened() == ["https://news.example/checkout"], 30, what="the payment page handed out")
            s.poll_screen("page-kept", lambda img: content_filled_with(img, geo, BLUE), 30)
            s.wait_for_url_recorders()
            self.assertEqual(opened(), ["https://news.example/checkout"])
            self.assertIn(("GET", "app.lumivane.example", "/session"), server.requests)
            self.assertEqual(log_lines(s, "refusée"), [])

    def test_a_key_held_down_while_the_page_opens_windows_every_50_ms_hands_out_one_address_per_press_or_pause(self):
        with HttpsServer({"/": HELD_PAGE}) as server, Session("a_key_held_down_is_one_press") as s:
            opened, app, geo = start_on(s, "hosted", GREEN)
            s.run_x(["xdotool", "windowactivate", "--sync", str(s.wait_for_window(app))])
            started = time.monotonic()
            s.run_x(["xdotool", "keydown", "x"])
            try:
                # The X server repeats a held key after 660 ms, 25 times a second.
                wait_until(lambda: posts(server, "/repeated"), 60, what="the page to see the key repeat 20 times")
            finally:
                s.run_x(["xdotool", "keyup", "x"])
            released = wait_until(lambda: posts(server, "/released"), 60, what="the page to see the key go up")
            span = time.monotonic() - started
            asked = int(released[0].split("asked=", 1)[1])
            self.assertGreater(asked, 10)
            wait_until(lambda: len(log_lines(s, GATE_REFUSAL + "https://news.example/held-")) + len(opened()) >= asked,
                       60, what=f"the {asked} requests judged")
            s.wait_for_url_recorders()
            handed_out = opened()
            # The press lets one address out, then the pause one more every 3 seconds at the most.
            self.assertGreaterEqual(len(handed_out), 1)
            self.assertEqual(handed_out[0], "https://news.example/held-0")
            self.assertLessEqual(len(handed_out), 1 + int(span // PAUSE),
                                 f"{len(handed_out)} addresses in {span:.1f} s, the first: {handed_out[:5]}")
            self.assertEqual(len(log_lines(s, GATE_REFUSAL)) + len(handed_out), asked)

    def test_tab_and_enter_on_two_outside_links_within_the_pause_hand_both_to_the_desktop(self):
        with HttpsServer({"/": LINKS_PAGE}), Session("tab_and_enter_on_two_links") as s:
            opened, app, geo = start_on(s, "hosted", GREEN)
            s.run_x(["xdotool", "windowactivate", "--sync", str(s.wait_for_window(app))])
            s.run_x(["xdotool", "key", "Tab", "Return"])
            wait_until(lambda: opened() == ["https://news.example/one"], 30, what="the first link handed out")
            s.run_x(["xdotool", "key", "Tab", "Return"])
            wait_until(lambda: len(opened()) >= 2, 30, what="the second link handed out")
            s.wait_for_url_recorders()
            self.assertEqual(opened(), ["https://news.example/one", "https://news.example/two"])
            self.assertEqual(log_lines(s, "refused"), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
