"""Quick add in the real program against a slow List service: titles typed one after another into
"New task title" at a person's pace, each ended with Return, are all saved whole, once each and in
the order typed, and the field is left empty; whether the save before ends while the next title is
being typed, or only after its Return. What was saved is read from the service's own data and its
request log, not only from the screen."""

import json
import os
import sys
import unittest
from contextlib import ExitStack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from headless import Desktop, TimedOut, wait_for  # noqa: E402
from local_service import LocalService  # noqa: E402
from workspace_driver import close_app, placed_accessibility, start_app, write_signed_in_settings  # noqa: E402

TOKEN = "quick-add-token-of-ann"
SEEDED_TITLE = "Sort the seed packets"
SEED = {
    "users": [{"key": "ann", "username": "ann", "name": "Ann Example", "email": "ann@example.test",
               "timezone": "UTC", "week_starts_on": 0, "token": TOKEN}],
    "todos": [{"key": "seeds", "owner": "ann", "title": SEEDED_TITLE}],
}
# A person's pace: a title of 12 to 16 letters takes 1.8 to 2.4 s to type.
KEY_PACE_MS = 150


class QuickAddWhileSaving(unittest.TestCase):
    def add_one_after_another(self, name, titles, save_delay, list_delay):
        """Types `titles` into the quick-add field, each ended with Return, while the service holds
        every new task's reply `save_delay` s and every read of the task list `list_delay` s."""
        with ExitStack() as stack:
            service = stack.enter_context(LocalService())
            service.seed(SEED)
            desktop = stack.enter_context(Desktop(name, size=(1280, 1024)))
            write_signed_in_settings(desktop, service, TOKEN)
            a11y = placed_accessibility(desktop, stack)
            app, window = start_app(desktop, a11y)
            a11y.wait_for(role="check box", name="Complete " + SEEDED_TITLE, timeout=30)

            # The field lives in the search-and-view panel, which Ctrl+K opens.
            desktop.key(window, "ctrl+k")
            a11y.wait_for(role="entry", name="Search tasks", states={"focused"}, timeout=15)
            a11y.focus_found(role="entry", name="New task title", states={"showing", "enabled"})
            a11y.wait_for(role="entry", name="New task title", states={"focused"})

            service.fault(path="/api/todos/", method="POST", kind="delay", delay=save_delay, times=None)
            service.fault(path="/api/todos/?", method="GET", kind="delay", delay=list_delay, times=None)
            since = max([entry["seq"] for entry in service.log()] or [0])
            for title in titles:
                desktop.type_text(window, title, delay_ms=KEY_PACE_MS)
                desktop.key(window, "Return")
            desktop.screenshot("typed")

            def held():
                return [row["title"] for row in service.state()["todos"]]

            def sent():
                return [json.loads(entry["body_excerpt"])["title"] for entry in service.log(since)
                        if entry["method"] == "POST" and entry["path"].startswith("/api/todos/")]
            try:
                wait_for(lambda: all(title in held() for title in titles), 40,
                         "every title typed saved at the service", interval=0.2)
            except TimedOut:
                self.fail("not every title typed was saved whole: the service holds %r; the titles sent were %r"
                          % (held(), sent()))
            self.assertEqual(sorted(held()), sorted([SEEDED_TITLE] + titles), "each title once, whole")
            self.assertEqual(sent(), titles, "the titles sent, in the order typed")

            for title in titles:
                a11y.wait_for(role="check box", name="Complete " + title, timeout=30)
            field = a11y.wait_for(role="entry", name="New task title", states={"showing"})
            self.assertEqual(a11y.text(field), "", "the field empty once all are sent")
            desktop.screenshot("saved")
            service.clear_faults()
            self.assertEqual(close_app(desktop, a11y, app, window), 0)

    def test_a_title_typed_while_the_one_before_saves_is_saved_whole(self):
        # Each save, with the list read after it, ends while the next title is being typed.
        self.add_one_after_another("quick_add_typing_while_saving",
                                   ["Water the roses", "Feed the dog", "Call the plumber"],
                                   save_delay=0.2, list_delay=0.2)

    def test_a_return_while_the_title_before_saves_saves_the_next_after_it(self):
        # Each save takes longer than typing the next title: every Return after the first comes
        # while the title before it is still being saved.
        self.add_one_after_another("quick_add_return_while_saving",
                                   ["Renew the parking permit", "Feed the dog", "Book the dentist"],
                                   save_delay=4.0, list_delay=0.6)


if __name__ == "__main__":
    unittest.main()
