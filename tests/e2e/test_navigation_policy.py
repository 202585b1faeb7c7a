"""The native navigation policy of the content web view, with the real binary:
frames load inside, top-level moves to other sites go to the desktop's
default handler (a recording one here), new windows are never created."""

import unittest

from harness import HttpsServer, Session, content_filled_with, wait_until

GREEN = (0, 255, 0)
BLUE = (0, 0, 255)

# Turns green once every frame said it loaded (the about:blank frame is read
# directly), then runs `after` a moment later, telling the server first (a
# beacon to /after, which outlives a navigation that `after` starts) so that
# a test can wait for what `after` sets up.
def hosted_page(frames="", after="", expected=0):
    return f"""<!doctype html>
<html><head><meta charset="utf-8"><title>Hosted App</title>
<style>html, body {{ margin: 0; height: 100%; background: #ff0000; }}
iframe {{ position: absolute; top: 40%; left: 45%; width: 4px; height: 4px; border: 0; }}</style>
</head><body>
<script>
var seen = new Set();
var expected = {expected};
function check() {{
  var blank = document.getElementById('blank');
  var blankReady = !blank || (blank.contentDocument && blank.contentDocument.readyState === 'complete');
  if (seen.size >= expected && blankReady && !window.done) {{
    window.done = true;
    document.body.style.background = '#00ff00';
    setTimeout(function () {{ navigator.sendBeacon('/after', ''); {after} }}, 300);
  }}
}}
addEventListener('message', function (e) {{ seen.add(String(e.data)); check(); }});
addEventListener('load', check);
</script>
{frames}
</body></html>
"""


def announcing(name):
    return f"<!doctype html><p>{name}</p><script>parent.postMessage('{name}', '*');</script>"


def start_on(s, label, colour):
    """Launches the application with a recording desktop handler and waits
    until the content shows `colour`; returns (opened, app, geometry)."""
    opened = s.register_url_recorder()
    app = s.launch_app()
    geo = s.geometry(s.wait_for_window(app))
    s.poll_screen(label, lambda img: content_filled_with(img, geo, colour), 40)
    return opened, app, geo


def posts(server, path):
    """The paths of the page's POSTs to this path (with their queries)."""
    return [p for command, _, p in server.requests if command == "POST" and p.split("?", 1)[0] == path]


def click_centre(s, geo, server):
    """A click in the middle of the content, once the page's `after` has run."""
    wait_until(lambda: posts(server, "/after"), 30, what="the page's script to be in place")
    s.run_x(["xdotool", "mousemove", str(geo.x + geo.width // 2), str(geo.y + geo.height // 2), "click", "1"])


def no_new_window(test, s, app):
    windows = s.visible_windows(app.pid)
    test.assertEqual(len([w for w in windows if s.geometry(w).width > 1]), 1, f"windows: {windows}")


class NavigationPolicyTest(unittest.TestCase):
    def test_frames_of_other_sites_blank_srcdoc_data_and_redirects_load_inside_and_open_nothing_outside(self):
        frames = (
            "<iframe src='https://widgets.example/frame.html'></iframe>"
            "<iframe id='blank' src='about:blank'></iframe>"
            "<iframe srcdoc=\"<script>parent.postMessage('srcdoc', '*')</script>\"></iframe>"
            "<iframe src=\"data:text/html,<script>parent.postMessage('data', '*')</script>\"></iframe>"
            "<iframe src='https://app.lumivane.example/to-video'></iframe>"
            "<iframe src='https://payments.example/hop.html'></iframe>"
        )
        pages = {
            "/": hosted_page(frames, after="document.body.style.background = '#0000ff';", expected=5),
            "/frame.html": announcing("widgets"),
            "/landed.html": announcing("video"),
            "/hop.html": "<script>location.replace('https://news.example/hopped.html');</script>",
            "/hopped.html": announcing("hopped"),
        }
        with HttpsServer(pages, redirects={"/to-video": "https://video.example/landed.html"}) as server, \
                Session("frames_load_inside_and_open_nothing_outside") as s:
            opened, app, geo = start_on(s, "frames-loaded", BLUE)
            # Every frame's navigation was decided before it loaded.
            s.wait_for_url_recorders()
            self.assertEqual(opened(), [])
            hosts = {(host, path) for _, host, path in server.requests}
            for wanted in [("widgets.example", "/frame.html"), ("app.lumivane.example", "/to-video"),
                           ("video.example", "/landed.html"), ("news.example", "/hopped.html")]:
                self.assertIn(wanted, hosts)
            self.assertNotIn("navigation bloquée", s.app_log())
            no_new_window(self, s, app)

    def test_a_script_navigation_and_a_redirect_to_another_site_are_cancelled_the_page_stays_and_both_open_outside(self):
        # The script's navigation comes with no action of the user; the
        # redirect follows the user's click, as each hand-off after the first
        # must.
        after = ("location.href = 'https://news.example/a?x=1';"
                 "document.addEventListener('click', function () {"
                 "  location.assign('https://app.lumivane.example/away');"
                 "  setTimeout(function () { document.body.style.background = '#0000ff'; }, 1500);"
                 "});")
        pages = {"/": hosted_page(after=after), "/a": "<p>a</p>", "/b": "<p>b</p>"}
        with HttpsServer(pages, redirects={"/away": "https://news.example/b"}) as server, \
                Session("script_navigation_and_redirect_are_cancelled_and_open_outside") as s:
            opened, app, geo = start_on(s, "hosted", GREEN)
            wait_until(lambda: opened() == ["https://news.example/a?x=1"], 30, what="the script's navigation handed out")
            click_centre(s, geo, server)
            urls = wait_until(lambda: opened() if len(opened()) >= 2 else None, 30, what="two hand-offs")
            self.assertEqual(urls, ["https://news.example/a?x=1", "https://news.example/b"])
            s.poll_screen("page-kept", lambda img: content_filled_with(img, geo, BLUE), 30)
            no_new_window(self, s, app)

    def test_a_link_to_another_site_opens_outside_and_a_data_navigation_is_blocked_and_logged(self):
        # The whole page is the link. The same click then has the page ask for
        # a data: URL, and later turn blue if it is still the same document.
        page = hosted_page(after="""
          var a = document.createElement('a');
          a.href = 'https://news.example/article';
          a.style.cssText = 'position:fixed;inset:0;display:block';
          document.body.appendChild(a);
          document.addEventListener('click', function () {
            setTimeout(function () { location.href = 'data:text/plain,blocked'; }, 800);
            setTimeout(function () { document.body.style.background = '#0000ff'; }, 2500);
          });""")
        with HttpsServer({"/": page, "/article": "<p>article</p>"}) as server, \
                Session("link_opens_outside_and_data_navigation_is_blocked") as s:
            opened, app, geo = start_on(s, "hosted", GREEN)
            click_centre(s, geo, server)
            wait_until(lambda: opened() == ["https://news.example/article"], 30, what="the article handed out")
            wait_until(lambda: "navigation bloquée: data:text/plain,blocked" in s.app_log(), 30,
                       what="the blocked data: navigation in the log")
            self.assertIn("[WARN][lumivane_desktop_lib] navigation bloquée: data:text/plain,blocked", s.app_log())
            s.poll_screen("page-stays", lambda img: content_filled_with(img, geo, BLUE), 30)
            s.wait_for_url_recorders()
            self.assertEqual(opened(), ["https://news.example/article"])
            no_new_window(self, s, app)

    def test_window_open_of_another_site_opens_outside_and_creates_no_window(self):
        page = hosted_page(after="""
          document.body.addEventListener('click', function () {
            window.result = window.open('https://news.example/popup', '_blank');
            document.body.style.background = '#0000ff';
          });""")
        with HttpsServer({"/": page}) as server, Session("window_open_opens_outside_and_creates_no_window") as s:
            opened, app, geo = start_on(s, "hosted", GREEN)
            click_centre(s, geo, server)
            s.poll_screen("clicked", lambda img: content_filled_with(img, geo, BLUE), 30)
            wait_until(lambda: opened() == ["https://news.example/popup"], 30, what="the pop-up handed out")
            s.wait_for_url_recorders()
            no_new_window(self, s, app)
            self.assertEqual(opened(), ["https://news.example/popup"])

    def test_a_blank_own_page_link_opens_nothing_and_the_log_shows_the_shell_refusal(self):
        # The whole page is a "_blank" link to a page of the hosted application.
        page = hosted_page(after="""
          var a = document.createElement('a');
          a.href = 'https://app.lumivane.example/other';
          a.target = '_blank';
          a.style.cssText = 'position:fixed;inset:0;display:block';
          document.body.appendChild(a);
          document.addEventListener('click', function () {
            setTimeout(function () { document.body.style.background = '#0000ff'; }, 1500);
          });""")
        with HttpsServer({"/": page, "/other": "<p>other</p>"}) as server, \
                Session("blank_own_page_link_opens_nothing") as s:
            opened, app, geo = start_on(s, "hosted", GREEN)
            click_centre(s, geo, server)
            wait_until(lambda: "open refused by the shell's open setting: https://app.lumivane.example/other"
                       in s.app_log(), 30, what="the shell's refusal in the log")
            s.poll_screen("page-stays", lambda img: content_filled_with(img, geo, BLUE), 30)
            s.wait_for_url_recorders()
            self.assertEqual(opened(), [])
            self.assertNotIn(("app.lumivane.example", "/other"), {(h, p) for _, h, p in server.requests})
            no_new_window(self, s, app)

    def test_after_a_hand_off_the_window_regaining_focus_tells_the_page_once(self):
        # A link to another site goes out; the page counts the return events
        # and tells the server when it loses and gains the focus, with the
        # count so far. A minimize and an activation handled in one turn of
        # the loop would reach the page as no focus change at all.
        page = hosted_page(after="""
          window.returns = 0;
          addEventListener('lumivane-native:external-returned', function () {
            window.returns += 1;
            document.body.style.background = window.returns === 1 ? '#0000ff' : '#ffff00';
          });
          addEventListener('blur', function (e) {
            if (e.target === window) fetch('/blurred', {method: 'POST'});
          });
          addEventListener('focus', function (e) {
            if (e.target !== window) return;
            // After every listener of this focus, the navigation script's included.
            setTimeout(function () { fetch('/focused?returns=' + window.returns, {method: 'POST'}); }, 0);
          });
          var a = document.createElement('a');
          a.href = 'https://news.example/article';
          a.style.cssText = 'position:fixed;inset:0;display:block';
          document.body.appendChild(a);""")
        with HttpsServer({"/": page}) as server, Session("return_after_hand_off") as s:
            opened, app, geo = start_on(s, "hosted", GREEN)
            win = s.wait_for_window(app)
            click_centre(s, geo, server)
            wait_until(lambda: opened() == ["https://news.example/article"], 30, what="the article handed out")

            def away_and_back(times):
                # The user goes to the browser; the page sees the window go
                # before it comes back.
                focused = len(posts(server, "/focused"))
                s.run_x(["xdotool", "windowminimize", str(win)])
                wait_until(lambda: s.map_state(win) != "IsViewable", 30, what="the window to be minimized")
                wait_until(lambda: len(posts(server, "/blurred")) >= times, 30,
                           what="the page to lose the focus")
                s.run_x(["xdotool", "windowactivate", "--sync", str(win)], check=False)
                return wait_until(lambda: posts(server, "/focused")[focused:], 30,
                                  what="the page to have the focus again")[-1]

            away_and_back(1)
            s.poll_screen("returned", lambda img: content_filled_with(img, geo, BLUE), 30)
            # Once only: a second focus change tells nothing more.
            self.assertEqual(away_and_back(2), "/focused?returns=1")
            image = s.screenshot("still-once")
            ok, description = content_filled_with(image, geo, BLUE)
            self.assertTrue(ok, description)


if __name__ == "__main__":
    unittest.main(verbosity=2)
