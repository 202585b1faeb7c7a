"""What the desktop's handler receives when the hosted application asks the
opener for an address, with the real binary: the address as the program
parsed and judged it, never the text the page wrote."""

import threading
import unittest

from harness import HttpsServer, Session, wait_until

# Host case, a default port, a dot segment, spaces and an accent, as a page
# may write them; the handler gets the URL's serialisation.
PAGE_TEXT = "https://News.Example:443/a/../b c?q=caf\u00e9#x y"
HANDED_OVER = "https://news.example/b%20c?q=caf%C3%A9#x%20y"

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Hosted App</title></head><body><script>
  function report(path, text) { fetch(path, {method: 'POST', body: text}); }
  window.__INTERNALS__.invoke('plugin:opener|open_url', {url: %s}).then(
    function () { report('/opened', ''); },
    function (error) { report('/refused', String(error)); });
</script></body></html>
"""


class Answers:
    """The page's report of its call, on the HTTPS server."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reports = []

    def post(self, host, path, body):
        host = (host or "").split(":")[0]
        if host == "app.lumivane.example" and path in ("/opened", "/refused"):
            with self.lock:
                self.reports.append((path, body.decode("utf-8", "replace")))
            return 204, "text/plain", ""
        return 404, "text/plain", ""

    def snapshot(self):
        with self.lock:
            return list(self.reports)


class OpenerHandOffTest(unittest.TestCase):
    def test_the_desktop_receives_the_parsed_address_that_a_page_asked_the_opener_for(self):
        answers = Answers()
        page = PAGE % ("'" + PAGE_TEXT + "'")
        with HttpsServer({"/": page}, post=answers.post), \
                Session("the_desktop_receives_the_parsed_address") as s:
            opened = s.register_url_recorder()
            s.launch_app()
            wait_until(answers.snapshot, 60, what="the page's report of its call")
            self.assertEqual(answers.snapshot(), [("/opened", "")])
            wait_until(opened, 30, what="the address handed to the desktop")
            s.wait_for_url_recorders()
            self.assertEqual(opened(), [HANDED_OVER])


if __name__ == "__main__":
    unittest.main(verbosity=2)
