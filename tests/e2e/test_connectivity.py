"""The start page, the connectivity probe and the hosted application."""

import unittest

from harness import HttpsServer, Session, content_filled_with, offline_screen_shown

GREEN = (0, 255, 0)
HOSTED_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Hosted App</title>
<style>html, body { margin: 0; height: 100%; background: #00ff00; }</style>
</head><body></body></html>
"""


class ConnectivityTest(unittest.TestCase):
    def test_offline_screen_shows_while_the_hosted_application_does_not_answer(self):
        with Session("offline_screen_shows_while_the_hosted_application_does_not_answer") as s:
            app = s.launch_app()
            win = s.wait_for_window(app)
            geo = s.geometry(win)
            image = s.poll_screen("offline", lambda img: offline_screen_shown(img, geo), 40)
            print(f"offline screen: {offline_screen_shown(image, geo)[1]}, shot {image.path}")

    def test_content_moves_to_the_hosted_application_and_back_to_offline_when_it_stops_answering(self):
        server = HttpsServer({"/": HOSTED_PAGE})
        try:
            with Session("content_moves_to_the_hosted_application_and_back_to_offline_when_it_stops_answering") as s:
                app = s.launch_app()
                win = s.wait_for_window(app)
                geo = s.geometry(win)

                s.poll_screen("hosted-app", lambda img: content_filled_with(img, geo, GREEN), 40)
                self.assertIn("app.lumivane.example", [host for _, host, _ in server.requests],
                              f"requests seen: {server.requests}")

                server.stop()
                s.poll_screen("offline-after-loss", lambda img: offline_screen_shown(img, geo), 40)

                # The host answers again: the next reachable cycle enters it.
                server = HttpsServer({"/": HOSTED_PAGE})
                s.poll_screen("hosted-app-again", lambda img: content_filled_with(img, geo, GREEN), 40)
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
