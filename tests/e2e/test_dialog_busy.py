"""A dialog at work in the real program: while the sharing dialog still loads its public link
(the List service holds that answer back), the person's row it has already drawn offers no
change — its access choice cannot be changed to a value nothing will send — and once the load
has ended the same choice is sent and kept. The dialog's own button, pressed from the keyboard,
keeps the focus across the task it starts. The service's data are read back."""

import os
import sys
import unittest
from contextlib import ExitStack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from headless import Desktop, wait_for  # noqa: E402
from local_service import LocalService  # noqa: E402
from page_inspector import PageInspector, environment, free_port  # noqa: E402
from workspace_driver import BINARY, close_app, placed_accessibility, write_signed_in_settings  # noqa: E402

TOKEN = "busy-dialog-token-of-ann"
TASK = "Plan the harbour walk"
FRIEND = "bo@example.test"
SEED = {
    "users": [
        {"key": "ann", "username": "ann", "name": "Ann Example", "email": "ann@example.test",
         "timezone": "UTC", "token": TOKEN},
        {"key": "bo", "username": "bo", "name": "Bo Berg", "email": FRIEND},
    ],
    "todos": [{"key": "walk", "owner": "ann", "title": TASK}],
    "shares": [{"key": "bo-walk", "todo": "walk", "user": "bo", "access": "read"}],
}
# The public link's answer is held until the test has looked at the dialog at work and lets it
# go: a hold of a fixed time counts on the test's steps ending first, which a busy machine need
# not grant (the tried change then goes through). This only bounds the hold.
HELD_AT_MOST = 300
ENABLED = {"showing", "enabled"}
ACCESS = "Access for " + FRIEND
# What the person's access choice shows, as the page draws it.
SHOWN_ACCESS = ("(() => { const box = document.querySelector('select[aria-label=\"%s\"]');"
                " return box ? box.selectedOptions[0].textContent : null; })()" % ACCESS)


class DialogAtWork(unittest.TestCase):
    def share(self):
        return [row for row in self.service.state()["shares"] if row["id"] == self.ids["bo-walk"]][0]

    def changes(self):
        return [(entry["method"], entry["path"]) for entry in self.service.log()
                if entry["method"] not in ("GET", "HEAD") and entry["path"].startswith("/api/shares/")]

    def hold_public_link(self):
        """Holds back the next answer about the public link until `release`; gives the fault,
        with the request log's place at that moment."""
        since = max([entry["seq"] for entry in self.service.log()], default=0)
        held = self.service.fault(method="GET", path="/api/public-links/", delay=HELD_AT_MOST, hold=True)
        return dict(held, since=since)

    def answer(self, held):
        """The status the held request was answered with; None while it is held (or not made)."""
        entries = [entry for entry in self.service.log(held["since"]) if entry["fault"] == held["id"]]
        return entries[0]["status"] if entries else None

    def focused(self):
        return [(node.role, node.name) for node in self.a11y.find(states={"focused"})]

    def test_a_row_drawn_while_the_dialog_loads_offers_no_change_until_the_load_ends(self):
        with ExitStack() as stack:
            self.service = stack.enter_context(LocalService())
            self.ids = self.service.seed(SEED)["keys"]
            desktop = stack.enter_context(Desktop("dialog_busy", size=(1280, 1024)))
            write_signed_in_settings(desktop, self.service, TOKEN)
            self.a11y = a11y = placed_accessibility(desktop, stack)
            port = free_port()
            app = desktop.start([BINARY], env=environment(port))
            window = desktop.wait_for_window("List")
            a11y.wait_for_app("corvane")
            page = stack.enter_context(PageInspector(port))
            a11y.wait_for(role="check box", name="Complete " + TASK, timeout=30)

            held = self.hold_public_link()
            a11y.choose_in_menu("Actions for " + TASK, role="push button", name="Sharing", states=ENABLED)
            a11y.wait_for(role="dialog", name="Sharing")

            # The people are drawn; the public link is still on its way.
            choice = a11y.wait_for(role="combo box", name=ACCESS, states={"showing"})
            self.assertFalse(a11y.find(role="paragraph", name="No active public link."))
            self.assertNotIn("enabled", choice.states, "the access choice is offered while the dialog loads")
            self.assertTrue(a11y.find(role="push button", name="Remove access for " + FRIEND, states={"showing"}))
            self.assertFalse(a11y.find(role="push button", name="Remove access for " + FRIEND, states={"enabled"}))
            desktop.screenshot("01-loading")
            # A person who tries the choice anyway changes nothing.
            a11y.press_found(role="menu item", name="Can edit")
            self.assertIsNone(self.answer(held), "the public link was answered before the dialog was tried")
            self.service.release(held)
            a11y.wait_for_text("No active public link.", role="paragraph")
            a11y.wait_for(role="combo box", name=ACCESS, states=ENABLED)
            self.assertEqual(page.evaluate(SHOWN_ACCESS), "View only")
            self.assertEqual((self.share()["access"], self.changes()), ("read", []))
            desktop.screenshot("02-loaded")

            # Once the load has ended the same choice is sent and kept.
            a11y.press_found(role="menu item", name="Can edit")
            wait_for(lambda: self.share()["access"] == "write", 15, "the service to give Bo edit access")
            self.assertEqual(self.changes(), [("PATCH", "/api/shares/%d/" % self.ids["bo-walk"])])
            a11y.wait_for(role="push button", name="Reload sharing", states=ENABLED)
            self.assertEqual(page.evaluate(SHOWN_ACCESS), "Can edit")

            # Pressed from the keyboard, "Reload sharing" is disabled while it works and has the
            # focus again when it is done.
            held = self.hold_public_link()
            a11y.focus_found(role="push button", name="Reload sharing", states=ENABLED)
            wait_for(lambda: ("push button", "Reload sharing") in self.focused(), 10, "the focus on Reload sharing")
            desktop.key(window, "space")
            a11y.wait_for(role="push button", name="Reload sharing", states={"showing"})
            wait_for(lambda: not a11y.find(role="push button", name="Reload sharing", states={"enabled"}), 10,
                     "Reload sharing to be at work")
            self.service.wait_for_request("GET", "/api/public-links/", since=held["since"])
            self.service.release(held)
            a11y.wait_for(role="push button", name="Reload sharing", states=ENABLED)
            wait_for(lambda: ("push button", "Reload sharing") in self.focused(), 10,
                     "the focus back on Reload sharing")
            desktop.screenshot("03-reloaded")

            desktop.key(window, "Escape")
            a11y.wait_gone(role="dialog", name="Sharing")
            self.assertEqual(close_app(desktop, a11y, app, window), 0)


if __name__ == "__main__":
    unittest.main()
