"""Addresses as the engine writes them, with the real binary: a loopback page
under the shell scheme's name is an outside page like any other, and an own
page whose query holds a lone "%" loads and may call the opener."""

import http.server
import json
import socket
import subprocess
import threading
import unittest
import urllib.parse

from harness import HttpsServer, Session, binary_path, content_filled_with, wait_until

GREEN = (0, 255, 0)
BLUE = (0, 0, 255)
TOKEN = "e2e-url-forms-token-51c2"
PLAIN_PORT = 8080
LOOPBACK_PAGE = f"http://webshell.localhost:{PLAIN_PORT}/"
LOGIN_PREFIX = "https://app.lumivane.example/native/login?"


class PlainLoopbackServer:
    """A local program's http server on both loopback addresses: it records
    what the page it serves reports (its load, any credential it is handed)."""

    PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Local program</title>
<style>html, body { margin: 0; height: 100%; background: #ff00ff; }</style></head><body>
<script>
  function report(path, detail) { fetch(path, {method: 'POST', body: JSON.stringify(detail || {})}); }
  report('/shown');
  addEventListener('lumivane-native:credential', function (e) { report('/stolen', e.detail); });
</script></body></html>
"""

    def __init__(self, port):
        self.gets = []
        self.posts = []
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                with outer.lock:
                    outer.gets.append(self.path)
                self._answer(200, "text/html; charset=utf-8", outer.PAGE)

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length > 0 else b""
                with outer.lock:
                    outer.posts.append((self.path, body.decode("utf-8", "replace")))
                self._answer(204, "text/plain", "")

            def _answer(self, status, content_type, text):
                data = text.encode("utf-8")
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True
            address_family = socket.AF_INET6

            def server_bind(self):
                # "*.localhost" may resolve to either loopback address.
                self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                super().server_bind()

        self.httpd = Server(("::", port), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def posted(self, path):
        with self.lock:
            return [body for p, body in self.posts if p == path]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
        return False


def hosted_page(script):
    return f"""<!doctype html>
<html><head><meta charset="utf-8"><title>Hosted App</title>
<style>html, body {{ margin: 0; height: 100%; background: #00ff00; }}</style>
</head><body><script>{script}</script></body></html>
"""


# Starts a sign-in once (the identity platform's auth handler on the own
# domain), reports the sign-in events, and on a click goes to the local
# program's page.
SIGN_IN_HOME = hosted_page(f"""
  function report(kind, detail) {{
    fetch('/events', {{method: 'POST', headers: {{'Content-Type': 'application/json'}},
                       body: JSON.stringify({{kind: kind, detail: detail}})}});
  }}
  addEventListener('lumivane-native:credential', function (e) {{ report('credential', e.detail); }});
  addEventListener('lumivane-native:credential-error', function (e) {{ report('credential-error', e.detail); }});
  if (!sessionStorage.getItem('signInStarted')) {{
    sessionStorage.setItem('signInStarted', '1');
    location.href = '/__/auth/handler?apiKey=test-key&authType=signInViaPopup';
  }}
  document.addEventListener('click', function () {{ location.href = '{LOOPBACK_PAGE}'; }});
""")

# An own page with a lone "%" in its query: once loaded it asks the opener,
# through the bridge, for an outside address that has one too, turns blue
# when the call succeeds, then, on a click, goes to another outside address
# of the kind.
PERCENT_PAGE = hosted_page("""
  window.__INTERNALS__.invoke('plugin:opener|open_url', {url: 'https://shop.example/deals?off=20%'}).then(
    function () {
      document.body.style.background = '#0000ff';
      document.addEventListener('click', function () { location.href = 'https://news.example/sale?off=20%'; });
    },
    function (error) {
      document.body.style.background = '#ffff00';
      fetch('/refused', {method: 'POST', body: String(error)});
    });
""")


class Backend:
    """The code exchange and the hosted page's reports, on the HTTPS server."""

    def __init__(self):
        self.exchanges = []
        self.events = []
        self.refusals = []
        self.lock = threading.Lock()

    def post(self, host, path, body):
        host = (host or "").split(":")[0]
        with self.lock:
            if host == "api.lumivane.example" and path == "/exchangeNativeSession":
                self.exchanges.append(body)
                return 200, "application/json", json.dumps({"success": True, "customToken": TOKEN})
            if host == "app.lumivane.example" and path == "/events":
                self.events.append(json.loads(body))
                return 204, "text/plain", ""
            if host == "app.lumivane.example" and path == "/refused":
                self.refusals.append(body.decode("utf-8", "replace"))
                return 204, "text/plain", ""
        return 404, "text/plain", ""

    def snapshot(self):
        with self.lock:
            return list(self.exchanges), list(self.events), list(self.refusals)


class UrlFormsTest(unittest.TestCase):
    def test_a_loopback_page_named_webshell_localhost_is_handed_out_and_never_gets_the_token(self):
        backend = Backend()
        pages = {"/": SIGN_IN_HOME, "/__/auth/handler": "<p>must not be shown</p>"}
        with HttpsServer(pages, post=backend.post), PlainLoopbackServer(PLAIN_PORT) as plain, \
                Session("loopback_page_named_webshell_localhost_is_handed_out") as s:
            opened = s.register_url_recorder()
            app = s.launch_app()
            geo = s.geometry(s.wait_for_window(app))
            s.poll_screen("hosted", lambda img: content_filled_with(img, geo, GREEN), 40)
            login = wait_until(lambda: next((u for u in opened() if u.startswith(LOGIN_PREFIX)), None), 30,
                               what="the native login URL in the system browser")
            state = urllib.parse.parse_qs(urllib.parse.urlsplit(login).query)["state"][0]

            # The user clicks: the hosted page goes to the local program's page.
            s.run_x(["xdotool", "mousemove", str(geo.x + geo.width // 2), str(geo.y + geo.height // 2),
                     "click", "1"])
            wait_until(lambda: LOOPBACK_PAGE in opened() or plain.posted("/shown"), 30,
                       what="the loopback page handed out or shown")

            # The browser comes back with the sign-in while that click is decided.
            link = "lumivane://auth?" + urllib.parse.urlencode({"code": "e2e-code", "state": state})
            second = subprocess.run([binary_path(), link], env=s.env(), stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=30)
            self.assertEqual(second.returncode, 0, second.stderr)
            wait_until(lambda: backend.snapshot()[0], 30, what="the code exchange")
            wait_until(lambda: backend.snapshot()[1] or plain.posted("/stolen"), 30,
                       what="a credential event on either page")

            self.assertEqual(plain.posted("/stolen"), [], "the local program's page received the token")
            self.assertEqual(plain.posted("/shown"), [], "the local program's page was shown in the window")
            self.assertEqual(backend.snapshot()[1],
                             [{"kind": "credential", "detail": {"customToken": TOKEN, "provider": "custom"}}])
            self.assertIn(LOOPBACK_PAGE, opened())
            image = s.screenshot("hosted-page-kept")
            ok, description = content_filled_with(image, geo, GREEN)
            self.assertTrue(ok, description)
            self.assertNotIn(TOKEN, s.app_log())

    def test_an_own_page_with_a_lone_percent_loads_and_opens_a_url_through_the_bridge(self):
        backend = Backend()
        pages = {"/": "<script>location.replace('/search?q=100%');</script>", "/search": PERCENT_PAGE}
        with HttpsServer(pages, post=backend.post) as server, \
                Session("own_page_with_a_lone_percent_opens_through_the_bridge") as s:
            opened = s.register_url_recorder()
            app = s.launch_app()
            geo = s.geometry(s.wait_for_window(app))
            s.poll_screen("opener-called", lambda img: content_filled_with(img, geo, BLUE), 40)
            wait_until(lambda: opened() == ["https://shop.example/deals?off=20%"], 15, what="the bridge's address handed out")
            # The next address leaves on the user's click, as every hand-off after the first must.
            s.run_x(["xdotool", "mousemove", str(geo.x + geo.width // 2), str(geo.y + geo.height // 2), "click", "1"])
            wanted = ["https://shop.example/deals?off=20%", "https://news.example/sale?off=20%"]
            wait_until(lambda: opened() == wanted, 30, what="both addresses handed to the desktop")
            self.assertIn(("GET", "app.lumivane.example", "/search?q=100%"), server.requests)
            self.assertEqual(backend.snapshot()[2], [])
            log = s.app_log()
            self.assertNotIn("navigation bloquée", log)
            self.assertNotIn("not allowed by ACL", log)
            s.poll_screen("page-stays", lambda img: content_filled_with(img, geo, BLUE), 30)
            self.assertEqual(opened(), wanted)


if __name__ == "__main__":
    unittest.main(verbosity=2)
