"""The page's task store in the real program, through the native commands, against the local
List service: the seeded account is loaded and shown; a change made in the window is
acknowledged and followed by a refresh that also brings in a change made elsewhere; the
offline copy is written beside settings.json under the account's tag, readable by its owner
only; started again with the service stopped, the window shows that copy and says it is
offline; and under another account the copy is neither shown nor kept."""

import json
import os
import re
import sys
import unittest
from contextlib import ExitStack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from headless import Desktop, wait_for  # noqa: E402
from local_service import LocalService  # noqa: E402
from workspace_driver import (cache_path, cache_tag, close_app, file_mode, placed_accessibility,  # noqa: E402
                              start_app, write_signed_in_settings)

ANN_TOKEN = "store-token-of-ann"
BEN_TOKEN = "store-token-of-ben"
TICKED = "Return the library books"
OPEN_TASKS = ["Collect the dry cleaning", TICKED, "Renew the car insurance"]
DONE_TASK = "Post the birthday card"
BEN_TASK = "Ben's own errand"
PHONE_TASK = "Water the balcony herbs"
SEED = {
    "users": [
        {"key": "ann", "username": "ann", "name": "Ann Example", "email": "ann@example.test",
         "timezone": "UTC", "token": ANN_TOKEN},
        {"key": "ben", "username": "ben", "name": "Ben Other", "email": "ben@example.test",
         "timezone": "UTC", "token": BEN_TOKEN},
    ],
    "categories": [{"key": "errands", "owner": "ann", "name": "Errands", "color": "#f97316"}],
    "todos": [
        {"owner": "ann", "title": OPEN_TASKS[0], "category": "errands"},
        {"owner": "ann", "title": OPEN_TASKS[1], "priority": 3},
        {"owner": "ann", "title": OPEN_TASKS[2], "due_date": "2031-05-01"},
        {"owner": "ann", "title": DONE_TASK, "completed": True},
        {"owner": "ben", "title": BEN_TASK},
    ],
}
OFFLINE_NOTICE = "You are reading the last saved copy. Reconnect and refresh to make changes."


def read_copy(path):
    """(file text, stored record, entry) of the offline copy, or None while there is none. The
    file is replaced in one rename, so it is never seen half written."""
    try:
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
    except FileNotFoundError:
        return None
    stored = json.loads(text)
    return text, stored, json.loads(stored["entry"])


def copied_titles(entry):
    return {todo["title"]: todo["completed"] for todo in entry["data"]["todos"]}


class StoreInTheRealApp(unittest.TestCase):
    def check_box(self, title, completed):
        return ("Reopen " if completed else "Complete ") + title

    def wait_for_tasks(self, tasks, timeout=30):
        """Waits for the check box of every (title, completed); gives the boxes as found."""
        return [self.a11y.wait_for(role="check box", name=self.check_box(title, done), timeout=timeout)
                for title, done in tasks]

    def assert_nothing_of(self, titles):
        for title in titles:
            self.assertFalse(self.a11y.find(name_re=re.escape(title)), title)

    def load_signed_in(self):
        service, a11y = self.service, self.a11y
        boxes = self.wait_for_tasks([(title, False) for title in OPEN_TASKS] + [(DONE_TASK, True)])
        self.assertIn("checked", boxes[-1].states)
        a11y.wait_for_text("Up to date", role="status bar")
        self.assert_nothing_of([BEN_TASK])
        self.desktop.screenshot("01-loaded")

        # The page asked through the native commands: every List request reached the service
        # with Ann's token, which only the native side holds.
        reads = [entry for entry in service.log() if entry["path"].startswith("/api/")]
        self.assertIn("/api/todos/?scope=all", [entry["path"] for entry in reads])
        for entry in reads:
            self.assertEqual(entry["headers"].get("authorization"), "Bearer " + ANN_TOKEN, entry)

        path = cache_path(self.desktop)
        text, stored, entry = wait_for(lambda: read_copy(path), 30, "the offline copy")
        tag = cache_tag(service.list_base, ANN_TOKEN)
        self.assertTrue(text.startswith('{"tokenTag":"%s","entry":"' % tag), text[:120])
        self.assertEqual(list(stored), ["tokenTag", "entry"])
        self.assertEqual(file_mode(path), 0o600)
        self.assertEqual(sorted(os.listdir(os.path.dirname(path))), ["list-cache.json", "settings.json"])
        self.assertEqual(entry["format"], 1)
        self.assertEqual(str(entry["accountId"]), str(self.ids["ann"]))
        self.assertEqual(entry["data"]["user"]["id"], self.ids["ann"])
        self.assertEqual(copied_titles(entry), {**{title: False for title in OPEN_TASKS}, DONE_TASK: True})
        self.assertEqual([group["name"] for group in entry["data"]["categories"]], ["Errands"])

    def change_and_refresh(self):
        service, a11y = self.service, self.a11y
        # Made elsewhere (the phone), so only a refresh can bring it into the window.
        status, added = service.json_request("POST", "/api/todos/", {"title": PHONE_TASK}, token=ANN_TOKEN)
        self.assertEqual(status, 201, added)
        since = max([entry["seq"] for entry in service.log()] or [0])

        a11y.press_found("check", role="check box", name=self.check_box(TICKED, False), states={"enabled"})
        a11y.wait_for(role="check box", name=self.check_box(TICKED, True), states={"checked", "enabled"})
        ticked = [row for row in service.state()["todos"] if row["title"] == TICKED]
        self.assertEqual([row["completed"] for row in ticked], [True])
        # The acknowledged change is followed by a full re-read, which brings the other change.
        self.wait_for_tasks([(PHONE_TASK, False)], timeout=10)
        entries = service.log(since)
        patches = [entry for entry in entries if entry["method"] == "PATCH"]
        self.assertEqual([(entry["path"], entry["status"], json.loads(entry["body_excerpt"])) for entry in patches],
                         [("/api/todos/%d/" % ticked[0]["id"], 200, {"completed": True})])
        self.assertTrue([entry for entry in entries if entry["method"] == "GET" and entry["seq"] > patches[0]["seq"]
                         and entry["path"].startswith("/api/todos/")], entries)
        self.desktop.screenshot("02-ticked-and-refreshed")

        # The copy follows the refreshed data.
        wanted = {**{title: title == TICKED for title in OPEN_TASKS}, DONE_TASK: True, PHONE_TASK: False}
        wait_for(lambda: copied_titles(read_copy(cache_path(self.desktop))[2]) == wanted, 15,
                 "the offline copy to hold the refreshed tasks")

    def reopen_offline(self):
        a11y = self.a11y
        path = cache_path(self.desktop)
        with open(path, "rb") as handle:
            saved = handle.read()
        self.service.stop()
        app, window = start_app(self.desktop, a11y)

        a11y.wait_for_text("Offline copy", role="status bar")
        a11y.wait_for_text(OFFLINE_NOTICE, role="status bar")
        shown = [(title, title == TICKED) for title in OPEN_TASKS] + [(DONE_TASK, True), (PHONE_TASK, False)]
        for box in self.wait_for_tasks(shown):
            # Nothing can be changed while offline.
            self.assertNotIn("enabled", box.states, box)
        self.assertFalse(a11y.find(role="push button", name="New task", states={"enabled"}))
        self.assert_nothing_of([BEN_TASK])
        self.desktop.screenshot("03-offline-copy")
        # Read under the same account, the copy stays as it was.
        with open(path, "rb") as handle:
            self.assertEqual(handle.read(), saved)
        return app, window

    def another_account_offline(self):
        a11y = self.a11y
        write_signed_in_settings(self.desktop, self.service, BEN_TOKEN)
        app, window = start_app(self.desktop, a11y)
        a11y.wait_for_text("Offline copy", role="status bar")
        wait_for(lambda: not os.path.exists(cache_path(self.desktop)), 15, "Ann's copy to be removed")
        self.assertFalse(a11y.find(role="check box"))
        self.assert_nothing_of(OPEN_TASKS + [DONE_TASK, PHONE_TASK])
        self.desktop.screenshot("04-other-account-offline")
        return app, window

    def test_load_change_offline_copy_and_restart_offline(self):
        with ExitStack() as stack:
            self.service = stack.enter_context(LocalService())
            self.ids = self.service.seed(SEED)["keys"]
            self.desktop = stack.enter_context(Desktop("store_in_the_real_app", size=(1280, 1024)))
            write_signed_in_settings(self.desktop, self.service, ANN_TOKEN)
            self.a11y = placed_accessibility(self.desktop, stack)

            app, window = start_app(self.desktop, self.a11y)
            self.load_signed_in()
            self.change_and_refresh()
            self.assertEqual(close_app(self.desktop, self.a11y, app, window), 0)

            app, window = self.reopen_offline()
            self.assertEqual(close_app(self.desktop, self.a11y, app, window), 0)

            app, window = self.another_account_offline()
            self.assertEqual(close_app(self.desktop, self.a11y, app, window), 0)


if __name__ == "__main__":
    unittest.main()
