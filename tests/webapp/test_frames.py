"""The reference pipeline's review and frame routes: token-checked, confined to the data folder."""

import http.client
import json
import os
import shutil
import sys
import tempfile
import threading
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources",
                                "app", "webapp"))

import server  # noqa: E402

SESSION = "20250101-120000-ab12"
JPEG = b"\xff\xd8\xff\xe0 a frame \xff\xd9"


class DataFolder(unittest.TestCase):
    """A data folder with one recorded session, and the folder beside it that must stay out."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="velko-webapp-")
        self.home = os.path.join(self.base, "data")
        self.outside = os.path.join(self.base, "outside")
        os.makedirs(self.outside)
        with open(os.path.join(self.outside, "secret.jpg"), "wb") as f:
            f.write(b"outside the data folder")
        self.frames = os.path.join(self.home, "webapp", "recordings", SESSION, "frames")
        os.makedirs(self.frames)
        with open(os.path.join(self.frames, "1000.jpg"), "wb") as f:
            f.write(JPEG)
        sessions = os.path.join(self.home, "capture", "sessions")
        os.makedirs(sessions)
        with open(os.path.join(sessions, f"{SESSION}.jsonl"), "w", encoding="utf-8") as f:
            for event in ({"type": "state", "t": 1.0, "app": "Files", "page_title": "Documents"},
                          {"type": "frame", "t": 1.5, "path": os.path.join(self.frames, "1000.jpg")}):
                f.write(json.dumps(event) + "\n")
        with open(os.path.join(sessions, f"{SESSION}.clicks.jsonl"), "w", encoding="utf-8") as f:
            f.write(json.dumps({"type": "click", "t": 2.0, "app": "Files", "label": "Open"}) + "\n")
            f.write("not json\n")
        self.saved = server.HOME, server.TOKEN
        server.HOME = self.home

    def tearDown(self):
        server.HOME, server.TOKEN = self.saved
        shutil.rmtree(self.base, ignore_errors=True)


class Confinement(DataFolder):
    def test_a_kept_frame_is_found(self):
        self.assertEqual(server.frame_file(SESSION, "1000.jpg"),
                         os.path.realpath(os.path.join(self.frames, "1000.jpg")))

    def test_names_that_could_leave_their_folder_are_refused(self):
        for session, name in [
            (SESSION, "../1000.jpg"), (SESSION, "..%2F1000.jpg"), (SESSION, "a/1000.jpg"),
            (SESSION, ".hidden.jpg"), (SESSION, "/etc/passwd"), (SESSION, "1000.jpg\0.png"),
            (SESSION, ""), (SESSION, "1000.txt"), (SESSION, "1000"), ("..", "1000.jpg"),
            (".", "1000.jpg"), ("../outside", "secret.jpg"), ("", "1000.jpg"),
            (f"{SESSION}/..", "1000.jpg"), (None, "1000.jpg"), (SESSION, None),
        ]:
            with self.subTest(session=session, name=name):
                self.assertIsNone(server.frame_file(session, name))

    def test_a_link_out_of_the_data_folder_is_refused(self):
        os.symlink(os.path.join(self.outside, "secret.jpg"), os.path.join(self.frames, "2000.jpg"))
        self.assertIsNone(server.frame_file(SESSION, "2000.jpg"))
        linked = os.path.join(self.home, "webapp", "recordings", "linked")
        os.symlink(self.outside, linked)
        self.assertIsNone(server.confined_file(self.home, "webapp", "recordings", "linked",
                                               "secret.jpg"))

    def test_a_link_that_stays_inside_is_followed(self):
        os.symlink(os.path.join(self.frames, "1000.jpg"), os.path.join(self.frames, "3000.jpg"))
        self.assertEqual(server.frame_file(SESSION, "3000.jpg"),
                         os.path.realpath(os.path.join(self.frames, "1000.jpg")))

    def test_only_regular_files(self):
        os.makedirs(os.path.join(self.frames, "4000.jpg"))
        self.assertIsNone(server.frame_file(SESSION, "4000.jpg"))
        self.assertIsNone(server.frame_file(SESSION, "5000.jpg"))

    def test_review_of_a_session_reads_its_files(self):
        review = server.review_of(SESSION)
        self.assertEqual([s["text"] for s in review["steps"]],
                         ["Started in “Files — Documents”", "Clicked “Open” in “Files”"])
        self.assertEqual(review["steps"][0]["frames"], ["1000.jpg"])
        self.assertEqual(review["session"], SESSION)
        self.assertEqual(review["workflow"], f"screen-{SESSION}")
        self.assertIsNone(server.review_of("no-such-session"))
        self.assertIsNone(server.review_of("../capture"))

    def test_sessions_are_listed(self):
        rows = server.list_sessions()
        self.assertEqual([r["id"] for r in rows], [SESSION])
        self.assertEqual(rows[0]["frames"], 1)
        self.assertGreater(rows[0]["bytes"], len(JPEG))
        self.assertFalse(rows[0]["in_use"])


class Routes(DataFolder):
    """The routes through a real server on a loopback port."""

    def setUp(self):
        super().setUp()
        server.TOKEN = "t0k\"en<"
        self.httpd = server.Server(("127.0.0.1", 0), server.Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)
        self.thread.start()

    def tearDown(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        super().tearDown()

    def get(self, path, token=True, cookie=False):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        headers = {}
        if token:
            headers["X-Velko-Token"] = server.TOKEN
        if cookie:
            headers["Cookie"] = 'velko_token="t0k\\"en<"'
        conn.request("GET", path, headers=headers)
        answer = conn.getresponse()
        body = answer.read()
        conn.close()
        return answer.status, answer.getheader("Content-Type"), body

    def test_a_frame_with_the_token(self):
        status, kind, body = self.get(f"/api/frames/{SESSION}/1000.jpg")
        self.assertEqual((status, kind, body), (200, "image/jpeg", JPEG))

    def test_a_frame_without_the_token_or_with_only_the_cookie(self):
        self.assertEqual(self.get(f"/api/frames/{SESSION}/1000.jpg", token=False)[0], 401)
        self.assertEqual(self.get(f"/api/frames/{SESSION}/1000.jpg", token=False, cookie=True)[0],
                         401)

    def test_no_way_out_through_the_frame_route(self):
        for path in [f"/api/frames/{SESSION}/..%2F..%2F..%2Fcapture%2Fsessions%2F{SESSION}.jsonl",
                     f"/api/frames/{SESSION}/../../../../outside/secret.jpg",
                     "/api/frames/../outside/secret.jpg", "/api/frames/%2e%2e/secret.jpg",
                     f"/api/frames/{SESSION}", f"/api/frames/{SESSION}/",
                     f"/api/frames/{SESSION}/1000.jpg/x"]:
            with self.subTest(path=path):
                status, _, body = self.get(path)
                self.assertEqual(status, 404)
                self.assertNotIn(b"outside the data folder", body)

    def test_review_and_sessions(self):
        status, _, body = self.get(f"/api/review?session={SESSION}")
        self.assertEqual(status, 200)
        review = json.loads(body)
        self.assertEqual(len(review["steps"]), 2)
        self.assertEqual(self.get("/api/review?session=nope")[0], 404)
        self.assertEqual(self.get("/api/review?session=..%2Fx")[0], 400)
        self.assertEqual(self.get("/api/review", token=False)[0], 401)
        # Without a session named, the newest one.
        self.assertEqual(json.loads(self.get("/api/review")[2])["session"], SESSION)
        status, _, body = self.get("/api/sessions")
        self.assertEqual(status, 200)
        self.assertEqual([r["id"] for r in json.loads(body)["sessions"]], [SESSION])

    def test_the_page_carries_the_token_escaped_and_its_module_script(self):
        status, kind, body = self.get("/", token=False, cookie=True)
        self.assertEqual(status, 200)
        self.assertTrue(kind.startswith("text/html"))
        page = body.decode()
        self.assertIn('content="t0k&quot;en&lt;"', page)
        self.assertIn('<script type="module" src="./assets/app.js">', page)

    def test_every_asset_the_page_names_is_served(self):
        assets = os.path.join(os.path.dirname(server.__file__), "assets")
        for name in sorted(os.listdir(assets)):
            with self.subTest(asset=name):
                status, kind, _ = self.get(f"/assets/{name}", token=False, cookie=True)
                self.assertEqual(status, 200)
                self.assertTrue(kind.startswith(("text/javascript", "text/css", "image/svg+xml")))


class ImportedSessions(DataFolder):
    def test_a_session_processed_without_files_can_still_be_reviewed(self):
        server.remember_events("imported", [{"type": "click", "t": 1.0, "app": "Mail",
                                             "label": "Send"}])
        self.assertEqual([s["text"] for s in server.review_of("imported")["steps"]],
                         ["Clicked “Send” in “Mail”"])
        for n in range(server.PROCESSED_KEEP):
            server.remember_events(f"other-{n}", [])
        self.assertIsNone(server.review_of("imported"))


if __name__ == "__main__":
    unittest.main()
