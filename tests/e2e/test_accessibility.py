"""What the real program shows must reach a screen reader: read through AT-SPI, the header's
connection badge and the offline notice say what they show, on line and off line."""

import os
import sys
import unittest
from contextlib import ExitStack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from headless import Desktop, wait_for  # noqa: E402
from local_service import LocalService  # noqa: E402
from workspace_driver import close_app, placed_accessibility, start_app, write_signed_in_settings  # noqa: E402

TOKEN = "a11y-token-of-ann"
OFFLINE_NOTICE = "You are reading the last saved copy. Reconnect and refresh to make changes."
EMBEDDED = "\ufffc"
SEED = {
    "users": [{"key": "ann", "username": "ann", "name": "Ann Example", "email": "ann@example.test",
               "timezone": "UTC", "week_starts_on": 0, "show_weekend": True, "token": TOKEN}],
    "todos": [{"key": "ferry", "owner": "ann", "title": "Book the ferry"}],
}


class ReadByAScreenReader(unittest.TestCase):
    def live_regions(self, role):
        """The own text of every showing node of a live role ("status bar" for role=status,
        "notification" for role=alert): what a screen reader announces, not a child's text."""
        texts = []
        for node in self.a11y.find(role=role, states={"showing"}):
            try:
                texts.append(self.a11y.text(node))
            except Exception:  # a node redrawn away between the two calls
                continue
        return texts

    def wait_for_live(self, role, text):
        wait_for(lambda: text in self.live_regions(role), 30, "a %s reading %r" % (role, text), interval=0.1)

    def test_the_connection_badge_and_the_offline_notice_read_as_shown(self):
        with ExitStack() as stack:
            self.service = stack.enter_context(LocalService())
            self.service.seed(SEED)
            self.desktop = stack.enter_context(Desktop("accessibility_live", size=(1280, 1024)))
            write_signed_in_settings(self.desktop, self.service, TOKEN)
            self.a11y = placed_accessibility(self.desktop, stack)
            app, window = start_app(self.desktop, self.a11y)
            self.a11y.wait_for(role="check box", name="Complete Book the ferry", timeout=30)

            self.wait_for_live("status bar", "Up to date")
            self.assertEqual(self.live_regions("status bar"), ["Up to date"])

            # The service goes away; the next refresh finds no one and the window keeps the copy.
            self.service.stop()
            self.desktop.key(window, "ctrl+r")
            self.wait_for_live("status bar", "Offline copy")
            self.wait_for_live("status bar", OFFLINE_NOTICE)
            self.assertEqual(sorted(self.live_regions("status bar")), sorted(["Offline copy", OFFLINE_NOTICE]))
            # The failed refresh is an alert that names itself and offers to try again.
            # (The button is an object embedded in the alert's text.)
            alerts = [text.replace(EMBEDDED, "").strip() for text in self.live_regions("notification")]
            self.assertEqual(alerts, ["Could not load data from the server."])
            self.a11y.wait_for(role="push button", name="Try again", states={"showing"})
            self.desktop.screenshot("offline")

            self.assertEqual(close_app(self.desktop, self.a11y, app, window), 0)


if __name__ == "__main__":
    unittest.main()
