"""Native sign-in through the system browser and the lumivane:// return link."""

import base64
import glob
import hashlib
import json
import os
import shlex
import subprocess
import threading
import time
import unittest
import urllib.parse

from harness import IDENTIFIER, HttpsServer, Session, binary_path, wait_until

APP_HOST = "app.lumivane.example"
API_HOST = "api.lumivane.example"
LOGIN_PREFIX = f"https://{APP_HOST}/native/login?"
TOKEN = "e2e-custom-token-7f3a"

# The hosted application's report to its server of each sign-in event it
# receives.
REPORTS = """  function report(kind, detail) {
    fetch('/events', {method: 'POST', headers: {'Content-Type': 'application/json'},
                      body: JSON.stringify({kind: kind, detail: detail})});
  }
  window.addEventListener('lumivane-native:credential', function (e) { report('credential', e.detail); });
  window.addEventListener('lumivane-native:credential-error', function (e) { report('credential-error', e.detail); });
"""

# The hosted application: once loaded it goes to the identity platform's auth
# handler on its own domain (a federated sign-in), and reports the sign-in
# events it receives back to its server.
HOME_PAGE = """<!doctype html>
<html><head><title>Lumivane test</title></head>
<body style="background:#2a6f4e;margin:0">
<script>
{REPORTS}  if (!sessionStorage.getItem('signInStarted')) {
    sessionStorage.setItem('signInStarted', '1');
    setTimeout(function () {
      location.href = '/__/auth/handler?apiKey=test-key&authType=signInViaPopup&providerId=idp.example';
    }, 300);
  }
</script>
</body></html>
""".replace("{REPORTS}", REPORTS)

HANDLER_PAGE = "<!doctype html><title>auth handler</title><p>must not be shown</p>"

# The hosted application with a frame of another site that nobody touches:
# the frame asks for the identity provider's sign-in window every half
# second, twenty times, and the page reports when it is done.
LOOP_HOME_PAGE = """<!doctype html>
<html><head><title>Lumivane test</title></head>
<body style="background:#2a6f4e;margin:0">
<iframe src="https://widgets.example/loop.html"></iframe>
<script>
{REPORTS}  addEventListener('message', function (e) { if (e.data === 'loop-done') report('loop-done', null); });
</script>
</body></html>
""".replace("{REPORTS}", REPORTS)

LOOP_FRAME = """<!doctype html><script>
  var n = 0;
  var t = setInterval(function () {
    window.open('https://account.idp.example/signin?n=' + n);
    if (++n === 20) { clearInterval(t); parent.postMessage('loop-done', '*'); }
  }, 500);
</script>"""


def s256(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


class Backend:
    """The exchange endpoint and the page's event reports, on the one loopback server."""

    def __init__(self, answer):
        self.answer = answer
        self.exchanges = []
        self.events = []
        self.lock = threading.Lock()

    def post(self, host, path, body):
        host = (host or "").split(":")[0]
        with self.lock:
            if host == API_HOST and path == "/exchangeNativeSession":
                self.exchanges.append(body)
                return 200, "application/json", json.dumps(self.answer)
            if host == APP_HOST and path == "/events":
                self.events.append(json.loads(body))
                return 204, "text/plain", ""
        return 404, "text/plain", ""

    def snapshot(self):
        with self.lock:
            return list(self.exchanges), list(self.events)


class SignInTest(unittest.TestCase):
    def prepare(self, s):
        """A recording system browser, and the program installed as the desktop installs it."""
        apps = os.path.join(s.data_home, "applications")
        os.makedirs(apps, exist_ok=True)
        self.opened = os.path.join(s.out, "browser-opened.txt")
        recorder = os.path.join(s.out, "record-browser.sh")
        with open(recorder, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> {shlex.quote(self.opened)}\n')
        os.chmod(recorder, 0o755)
        with open(os.path.join(apps, "recording-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recording browser\n"
                    f"Exec={recorder} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n")
        with open(os.path.join(s.config_home, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n"
                    "x-scheme-handler/https=recording-browser.desktop\n"
                    "x-scheme-handler/http=recording-browser.desktop\n")

        # The install step, into a prefix with a space in its name. Nothing
        # names the program for lumivane:// links but its installed entry.
        prefix = os.path.join(s.out, "install prefix")
        build_dir = os.path.dirname(binary_path())
        installed = subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix],
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
        with open(os.path.join(s.out, "install.log"), "w") as f:
            f.write(installed.stdout + installed.stderr)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        applications = os.path.join(prefix, "share", "applications")
        with open(os.path.join(applications, f"{IDENTIFIER}.desktop"), encoding="utf-8") as f:
            entry = f.read().splitlines()
        self.assertIn("MimeType=x-scheme-handler/lumivane;", entry)
        self.assertIn(f'Exec="{prefix}/bin/lumivane-desktop" %u', entry)
        validated = subprocess.run(["desktop-file-validate", os.path.join(applications, f"{IDENTIFIER}.desktop")],
                                   capture_output=True, text=True)
        self.assertEqual(validated.returncode, 0, validated.stdout + validated.stderr)
        # The install refreshed the desktop database of its prefix.
        with open(os.path.join(applications, "mimeinfo.cache"), encoding="utf-8") as f:
            self.assertIn(f"x-scheme-handler/lumivane={IDENTIFIER}.desktop;", f.read().splitlines())
        self.desktop_env = dict(s.env(), XDG_DATA_DIRS=os.path.join(prefix, "share"))

    def login_urls(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as f:
            return [u for u in f.read().splitlines() if u.startswith(LOGIN_PREFIX)]

    def login_url(self):
        urls = self.login_urls()
        return urls[-1] if urls else None

    def open_return_link(self, s, url):
        """What the browser does with the link: the desktop opens it with its handler."""
        # The launched program inherits gio's output: reading it to its end
        # waits for that second launch too.
        opened = subprocess.run(["gio", "open", url], env=self.desktop_env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=60)
        with open(os.path.join(s.out, "second-launch.log"), "wb") as f:
            f.write(opened.stdout + opened.stderr)
        return opened.returncode

    def run_sign_in(self, name, answer):
        backend = Backend(answer)
        pages = {"/": HOME_PAGE, "/__/auth/handler": HANDLER_PAGE}
        with Session(name) as s, HttpsServer(pages, post=backend.post):
            self.prepare(s)
            app = s.launch_app()
            s.wait_for_window(app)

            login = wait_until(self.login_url, 60, interval=0.2, what="the native login URL in the system browser (the content web "
                                     "view's navigation handler starts the sign-in)")
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(login).query, strict_parsing=True)
            self.assertEqual(list(query), ["challenge", "state", "provider"])
            self.assertEqual(query["provider"], ["google"])
            challenge, state = query["challenge"][0], query["state"][0]
            self.assertEqual((len(challenge), len(state)), (43, 43))

            code = "e2e-code-1234"
            link = "lumivane://auth?" + urllib.parse.urlencode({"code": code, "state": state})
            self.assertEqual(self.open_return_link(s, link), 0, "gio open's exit code")
            self.assertIsNone(app.poll(), "the first instance exited")

            exchanges = wait_until(lambda: backend.snapshot()[0], 30, what="the code exchange")
            self.assertEqual(len(exchanges), 1)
            sent = json.loads(exchanges[0])
            self.assertEqual(list(sent), ["code", "verifier"])
            self.assertEqual(sent["code"], code)
            self.assertEqual(s256(sent["verifier"]), challenge)

            events = wait_until(lambda: backend.snapshot()[1], 30, what="the page's sign-in event")
            time.sleep(0.5)  # nothing else may follow
            events = backend.snapshot()[1]
            logs = "".join(open(p, encoding="utf-8", errors="replace").read()
                           for p in glob.glob(os.path.join(s.state_home, IDENTIFIER, "logs", "*")))
            return events, logs

    def test_sign_in_returns_through_the_deep_link_and_hands_the_token_to_the_page(self):
        events, logs = self.run_sign_in("sign_in_returns_through_the_deep_link_and_hands_the_token_to_the_page",
                                        {"success": True, "customToken": TOKEN})
        self.assertEqual(events, [{"kind": "credential", "detail": {"customToken": TOKEN, "provider": "custom"}}])
        self.assertIn("jeton recu, remise a la page", logs)
        self.assertNotIn(TOKEN, logs)

    def test_a_refused_exchange_reaches_the_page_as_a_credential_error(self):
        events, logs = self.run_sign_in("a_refused_exchange_reaches_the_page_as_a_credential_error",
                                        {"success": False})
        self.assertEqual(events, [{"kind": "credential-error",
                                   "detail": {"message": "La connexion n'a pas pu être reprise."}}])
        self.assertIn("echange du code: reprise de session refusee (200 OK)", logs)

    def test_a_frame_nobody_touched_asking_for_the_sign_in_in_a_loop_opens_the_browser_once_and_its_return_completes(self):
        backend = Backend({"success": True, "customToken": TOKEN})
        pages = {"/": LOOP_HOME_PAGE, "/loop.html": LOOP_FRAME}
        name = "a_frame_nobody_touched_asking_for_the_sign_in_in_a_loop_opens_the_browser_once"
        with Session(name) as s, HttpsServer(pages, post=backend.post):
            self.prepare(s)
            app = s.launch_app()
            s.wait_for_window(app)
            first = wait_until(self.login_url, 60, interval=0.2, what="the native login URL in the system browser")
            # Ten seconds of requests, more than three pauses of the gate.
            wait_until(lambda: [e for e in backend.snapshot()[1] if e["kind"] == "loop-done"], 60,
                       what="the frame's last request")
            waits = "connexion non demarree: une connexion est deja en cours"
            wait_until(lambda: s.app_log().count(waits) >= 19, 30, what="the frame's requests after the first")
            self.assertEqual(self.login_urls(), [first])
            self.assertEqual(s.app_log().count(waits), 19)
            self.assertEqual(s.app_log().count("connexion demarree, retour attendu"), 1)

            # The return link that answers the browser's page is the one awaited.
            state = urllib.parse.parse_qs(urllib.parse.urlsplit(first).query)["state"][0]
            link = "lumivane://auth?" + urllib.parse.urlencode({"code": "e2e-code-loop", "state": state})
            self.assertEqual(self.open_return_link(s, link), 0, "gio open's exit code")
            wait_until(lambda: [e for e in backend.snapshot()[1] if e["kind"] == "credential"], 30,
                       what="the token in the page")
            events = [e for e in backend.snapshot()[1] if e["kind"] != "loop-done"]
            self.assertEqual(events, [{"kind": "credential", "detail": {"customToken": TOKEN, "provider": "custom"}}])
            self.assertNotIn("state inattendu", s.app_log())
            self.assertIsNone(app.poll(), "the first instance exited")


if __name__ == "__main__":
    unittest.main(verbosity=2)
