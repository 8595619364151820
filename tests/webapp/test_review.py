"""The reference pipeline's readable review: steps derived from a recording's event lines."""

import os
import random
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources",
                                "app", "webapp"))

import server  # noqa: E402

FRAMES = "/data/webapp/recordings/s1/frames"


def frame(t, name, folder=FRAMES):
    return {"type": "frame", "t": t, "path": f"{folder}/{name}"}


def texts(review):
    return [step["text"] for step in review["steps"]]


class ClicksAndPlaces(unittest.TestCase):
    def test_click_names_the_control_and_the_application(self):
        review = server.derive_steps([
            {"type": "state", "t": 1.0, "app": "Text Editor", "page_title": "notes.txt — Text Editor"},
            {"type": "click", "t": 2.0, "action": "click", "x": 5, "y": 6, "app": "Text Editor",
             "role": "AXButton", "label": "Save", "parent_role": "AXToolbar",
             "parent_label": "Toolbar"},
        ])
        self.assertEqual(texts(review), ["Started in “notes.txt — Text Editor”",
                                         "Clicked “Save” in “Text Editor”"])
        click = review["steps"][1]
        self.assertEqual(click["kind"], "click")
        self.assertEqual(click["parts"], [[False, "Clicked "], [True, "Save"], [False, " in "],
                                          [True, "Text Editor"]])
        self.assertEqual(click["detail"], "button · in “Toolbar”")
        self.assertEqual(click["at"], 1.0)
        self.assertEqual(review["name"], "Task in Text Editor")

    def test_the_recorders_title_key_and_right_clicks(self):
        review = server.derive_steps([
            {"type": "click", "t": 1.0, "action": "click", "app": "Files", "title": "Open"},
            {"type": "click", "t": 2.0, "action": "right-click", "app": "Files", "role": "AXRow",
             "label": "Invoices Q4.pdf"},
            {"type": "click", "t": 3.0, "action": "click", "app": "Files"},
            {"type": "click", "t": 4.0, "action": "click", "parent_label": "Sidebar"},
        ])
        self.assertEqual(texts(review), [
            "Clicked “Open” in “Files”",
            "Right-clicked “Invoices Q4.pdf” in “Files”",
            "Clicked somewhere in “Files”",
            "Clicked in “Sidebar”",
        ])

    def test_a_browser_tab_reads_as_application_and_page(self):
        review = server.derive_steps([
            {"type": "state", "t": 1.0, "app": "Files", "page_title": "Documents"},
            {"type": "state", "t": 10.0, "app": "Firefox", "page_title": "Invoices",
             "url": "https://www.example.com/billing/invoices/"},
            {"type": "state", "t": 20.0, "app": "Files", "page_title": "Documents"},
        ])
        self.assertEqual(texts(review), ["Started in “Files — Documents”",
                                         "Switched to “Firefox — Invoices”",
                                         "Switched back to “Files — Documents”"])
        self.assertEqual(review["steps"][1]["detail"], "example.com/billing/invoices")

    def test_a_title_that_names_its_application_is_not_repeated(self):
        review = server.derive_steps([
            {"type": "state", "t": 1.0, "app": "Firefox", "page_title": "Invoices — Mozilla Firefox"},
        ])
        self.assertEqual(texts(review), ["Started in “Invoices — Mozilla Firefox”"])

    def test_a_window_still_settling_is_one_step(self):
        review = server.derive_steps([
            {"type": "state", "t": 1.0, "app": "Files", "page_title": "Documents"},
            {"type": "state", "t": 10.0, "app": "Firefox", "page_title": "New Tab",
             "url": "about:newtab"},
            {"type": "state", "t": 11.0, "app": "Firefox", "page_title": "Invoices",
             "url": "https://example.com/invoices"},
        ])
        self.assertEqual(texts(review), ["Started in “Files — Documents”",
                                         "Switched to “Firefox — Invoices”"])

    def test_retitling_and_unsaved_marks_are_not_moves(self):
        review = server.derive_steps([
            {"type": "state", "t": 1.0, "app": "Firefox", "page_title": "Inbox",
             "url": "https://mail.example.com/"},
            {"type": "state", "t": 9.0, "app": "Firefox", "page_title": "Inbox (3)",
             "url": "https://mail.example.com/"},
            {"type": "state", "t": 20.0, "app": "Text Editor", "page_title": "notes.txt"},
            {"type": "state", "t": 30.0, "app": "Text Editor", "page_title": "*notes.txt"},
            {"type": "state", "t": 40.0, "app": "Text Editor", "page_title": "notes.txt"},
        ])
        self.assertEqual(texts(review), ["Started in “Firefox — Inbox”",
                                         "Switched to “Text Editor — notes.txt”"])

    def test_an_address_change_under_the_same_title(self):
        review = server.derive_steps([
            {"type": "state", "t": 1.0, "app": "Firefox", "page_title": "Shop",
             "url": "https://shop.example.com/"},
            {"type": "state", "t": 9.0, "app": "Firefox", "page_title": "Shop",
             "url": "https://shop.example.com/cart"},
        ])
        self.assertEqual(texts(review), ["Started in “Firefox — Shop”",
                                         "Went to “shop.example.com/cart”"])

    def test_spreadsheet_selection(self):
        review = server.derive_steps([
            {"type": "state", "t": 1.0, "app": "LibreOffice Calc", "workbook": "Budget.ods",
             "sheet": "Sheet1", "selection": "A1"},
            {"type": "state", "t": 9.0, "app": "LibreOffice Calc", "workbook": "Budget.ods",
             "sheet": "Sheet1", "selection": "B2:B9"},
        ])
        self.assertEqual(texts(review), ["Started in “LibreOffice Calc — Budget.ods — Sheet1”",
                                         "Selected “B2:B9” in “Sheet1”"])


class Typing(unittest.TestCase):
    def test_a_click_into_a_field_then_its_new_value_reads_as_typing(self):
        review = server.derive_steps([
            {"type": "state", "t": 1.0, "app": "Firefox", "page_title": "Compose",
             "url": "https://mail.example.com/compose"},
            {"type": "click", "t": 2.0, "app": "Firefox", "role": "AXTextField",
             "label": "Subject"},
            {"type": "state", "t": 2.1, "app": "Firefox", "page_title": "Compose",
             "url": "https://mail.example.com/compose", "focus_role": "AXTextField",
             "focus_title": "Subject", "focus_value": ""},
            {"type": "speech", "t": 3.0, "text": "now the subject"},
            {"type": "state", "t": 8.0, "app": "Firefox", "page_title": "Compose",
             "url": "https://mail.example.com/compose", "focus_role": "AXTextField",
             "focus_title": "Subject", "focus_value": "Quarterly invoices"},
        ])
        self.assertEqual(texts(review), ["Started in “Firefox — Compose”", "Typed in “Subject”",
                                         "Said “now the subject”"])
        self.assertEqual(review["steps"][1]["detail"], "Quarterly invoices")

    def test_a_click_into_a_field_without_typing_stays_a_click(self):
        review = server.derive_steps([
            {"type": "click", "t": 2.0, "app": "Mail", "role": "AXTextField", "label": "To"},
            {"type": "state", "t": 2.1, "app": "Mail", "focus_role": "AXTextField",
             "focus_title": "To", "focus_value": ""},
        ])
        self.assertIn("Clicked the “To” field in “Mail”", texts(review))
        self.assertNotIn("type", [s["kind"] for s in review["steps"]])

    def test_a_field_named_only_by_its_content_is_not_named_by_it(self):
        review = server.derive_steps([
            {"type": "click", "t": 2.0, "app": "Mail", "role": "AXTextField",
             "label": "my secret draft", "value": "my secret draft"},
        ])
        self.assertEqual(texts(review), ["Clicked a text field in “Mail”"])


class SpeechAndClipboard(unittest.TestCase):
    def test_what_was_said_sits_in_time_order_and_close_utterances_join(self):
        review = server.derive_steps([
            {"type": "state", "t": 1.0, "app": "Files", "page_title": "Documents"},
            {"type": "speech", "t": 2.0, "text": "first I open the folder", "source": "mic"},
            {"type": "speech", "t": 4.0, "text": "then the report", "source": "mic"},
            {"type": "click", "t": 20.0, "app": "Files", "label": "Report.pdf"},
            {"type": "speech", "t": 21.0, "text": "done", "source": "mic"},
        ])
        self.assertEqual(texts(review), ["Started in “Files — Documents”",
                                         "Said “first I open the folder then the report”",
                                         "Clicked “Report.pdf” in “Files”", "Said “done”"])
        self.assertEqual(review["said"], ["first I open the folder", "then the report", "done"])
        self.assertEqual(review["counts"]["speech"], 3)

    def test_copied_text_is_shown_unless_it_reads_like_a_secret(self):
        review = server.derive_steps([
            {"type": "state", "t": 1.0, "app": "Editor", "clipboard": "hello there"},
            {"type": "state", "t": 9.0, "app": "Editor", "clipboard": "sk-ABCDEF1234567890abc"},
        ])
        copies = [s for s in review["steps"] if s["kind"] == "copy"]
        self.assertEqual(len(copies), 2)
        self.assertEqual(copies[0]["detail"], "“hello there”")
        self.assertNotIn("detail", copies[1])


class Frames(unittest.TestCase):
    def test_each_frame_goes_to_the_step_before_it(self):
        review = server.derive_steps([
            frame(0.5, "500.jpg"),
            {"type": "state", "t": 1.0, "app": "Files", "page_title": "Documents"},
            frame(1.2, "1200.jpg"),
            {"type": "click", "t": 5.0, "app": "Files", "label": "Open"},
            frame(5.1, "5100.jpg"),
            {"type": "speech", "t": 5.5, "text": "opening it"},
            frame(6.0, "6000.jpg"),
            frame(7.0, "7000.jpg"),
            frame(8.0, "8000.jpg"),
            frame(9.0, "9000.jpg"),
            frame(9.5, "elsewhere.jpg", folder="/tmp"),
        ], FRAMES)
        start, click, said = review["steps"]
        self.assertEqual(start["frames"], ["500.jpg", "1200.jpg"])
        self.assertEqual(start["frame_count"], 2)
        self.assertEqual(click["frames"], ["5100.jpg", "7000.jpg", "9000.jpg"])
        self.assertEqual(click["frame_count"], 5)
        self.assertEqual(said["frames"], [])
        self.assertEqual(review["counts"]["frames"], 8)

    def test_without_a_folder_every_frame_counts(self):
        review = server.derive_steps([
            {"type": "click", "t": 1.0, "app": "Files", "label": "Open"},
            frame(2.0, "a.jpg", folder="/anywhere"),
        ])
        self.assertEqual(review["steps"][0]["frames"], ["a.jpg"])


class Robustness(unittest.TestCase):
    EVENTS = [
        {"type": "started", "t": 0.5},
        {"type": "state", "t": 1.0, "app": "Files", "page_title": "Documents"},
        frame(1.1, "1100.jpg"),
        {"type": "click", "t": 2.0, "app": "Files", "label": "Open"},
        {"type": "speech", "t": 2.5, "text": "open it"},
        {"type": "state", "t": 3.0, "app": "Firefox", "page_title": "Invoices"},
        {"type": "warning", "t": 0.6, "warning": "clicks will be missing"},
    ]

    def test_the_same_events_in_any_order_give_the_same_review(self):
        first = server.derive_steps(self.EVENTS, FRAMES)
        shuffled = list(self.EVENTS)
        random.Random(4).shuffle(shuffled)
        self.assertEqual(server.derive_steps(shuffled, FRAMES), first)
        self.assertEqual(first["notes"], ["clicks will be missing"])
        self.assertEqual(first["duration"], 2.5)
        self.assertEqual(first["started"], 0.5)

    def test_malformed_lines_are_ignored(self):
        review = server.derive_steps([
            "not an object", 5, None, {"t": 1.0}, {"type": "click", "t": "soon", "app": 7},
            {"type": "state", "t": True, "app": "?"}, {"type": "speech", "t": 1.0, "text": "  "},
            {"type": "frame", "t": 1.0, "path": 12}, {"type": "click", "t": float("nan")},
        ])
        self.assertEqual(texts(review), ["Clicked somewhere", "Switched to “another window”",
                                         "Clicked somewhere"])
        self.assertTrue(all(step["at"] == 0 for step in review["steps"]))
        self.assertEqual(review["said"], [])
        self.assertEqual(review["counts"]["frames"], 0)

    def test_nothing_recorded(self):
        review = server.derive_steps([])
        self.assertEqual(review["steps"], [])
        self.assertEqual(review["name"], "Recorded task")
        self.assertIsNone(review["started"])


if __name__ == "__main__":
    unittest.main()
