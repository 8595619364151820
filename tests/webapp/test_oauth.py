"""The reference pipeline's sign-in callback: the provider's redirect becomes a vuvuvuv: link."""

import os
import sys
import unittest
import urllib.parse

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources",
                                "app", "webapp"))

import server  # noqa: E402


def items(location):
    url = urllib.parse.urlsplit(location)
    return url.scheme, dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))


class Callback(unittest.TestCase):
    def test_outcomes(self):
        cases = [
            ("code=abc&state=Acme", {"ok": "1", "vendor": "Acme"}),
            ("code=abc&vendor=Acme+Mail&state=x", {"ok": "1", "vendor": "Acme Mail"}),
            ("error=access_denied", {"ok": "0", "message": "access_denied"}),
            ("error=access_denied&error_description=You+said+no&code=abc",
             {"ok": "0", "message": "You said no"}),
            ("", {"ok": "0", "message": "the sign-in returned no code"}),
            ("code=", {"ok": "0", "message": "the sign-in returned no code"}),
        ]
        for query, expected in cases:
            with self.subTest(query=query):
                scheme, got = items(server.oauth_location(query))
                self.assertEqual(scheme, "vuvuvuv")
                self.assertEqual(got, expected)

    def test_texts_that_need_escaping_arrive_whole(self):
        scheme, got = items(server.oauth_location(
            urllib.parse.urlencode({"error": "x", "error_description": "a&b=c ü", "state": "A&B"})))
        self.assertEqual(got, {"ok": "0", "vendor": "A&B", "message": "a&b=c ü"})


if __name__ == "__main__":
    unittest.main()
