"""The sharing, attachments, invitations and settings dialogs in the real program, each opened
from the workspace and used once as a person would: a task shared with an e-mail address, one of
its files removed, an invitation accepted and the week start changed. Every step is checked in
the List service's own data, not only on the screen."""

import os
import sys
import unittest
from contextlib import ExitStack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from headless import Desktop, wait_for  # noqa: E402
from local_service import LocalService  # noqa: E402
from workspace_driver import close_app, placed_accessibility, start_app, write_signed_in_settings  # noqa: E402

TOKEN = "dialogs-token-of-ann"
TASK = "Book the ferry"
GROUP = "Summer trip"
INVITEE = "ben@example.test"
SEED = {
    "users": [
        {"key": "ann", "username": "ann", "name": "Ann Example", "email": "ann@example.test",
         "timezone": "UTC", "week_starts_on": 0, "show_weekend": True, "token": TOKEN},
        {"key": "priya", "username": "priya", "name": "Priya Natarajan", "email": "priya@example.test"},
    ],
    "categories": [{"key": "trip", "owner": "priya", "name": GROUP, "color": "#f97316"}],
    "todos": [{"key": "ferry", "owner": "ann", "title": TASK, "attachments": [
        {"key": "ticket", "name": "ticket.txt", "text": "Deck 4, seat 12", "content_type": "text/plain"},
        {"key": "map", "name": "harbour-map.txt", "text": "Quay 2", "content_type": "text/plain"},
    ]}],
    # Priya's group offered to Ann and not yet answered: Ann's invitation.
    "shares": [{"key": "offer", "category": "trip", "email": "ann@example.test", "access": "write"}],
}

ENABLED = {"showing", "enabled"}


class DialogsByHand(unittest.TestCase):
    def state(self, table):
        return self.service.state()[table]

    def wait_for_rows(self, table, condition, what):
        return wait_for(lambda: [row for row in self.state(table) if condition(row)], 15,
                        "the service to hold %s" % what, interval=0.1)

    # Controls are pressed only while showing and enabled: while a dialog runs a task or asks a
    # question, its own controls are disabled, and a dialog below another is busy until the
    # one above it closes. So no button of a covered dialog is ever pressed through the one on top.
    def press(self, name, role="push button"):
        self.a11y.press_found(role=role, name=name, states=ENABLED)

    def wait_for_message(self, text):
        """The dialog's message line (role alert, which the accessibility bus calls a
        notification) showing `text`."""
        wait_for(lambda: text in self.a11y.texts("notification"), 20, "the message %r" % text, interval=0.1)

    def shown(self, text):
        """Whether a block of the page shows `text` in its own text (a bold name is a node of
        the role "unknown")."""
        return any(text in block for role in ("section", "paragraph", "unknown") for block in self.a11y.texts(role))

    def type_into(self, label, text):
        a11y = self.a11y
        field = a11y.wait_for(role="entry", name=label, states=ENABLED)
        a11y.focus(field)
        a11y.wait_for(role="entry", name=label, states={"focused"})
        self.desktop.type_text(self.window, text)
        wait_for(lambda: a11y.text(a11y.wait_for(role="entry", name=label, states={"focused"})) == text, 10,
                 "the typed text in the %s field" % label)

    # -- the steps --------------------------------------------------------------------------------

    def open_task_editor(self):
        self.a11y.press_found(role="push button", name_re="^" + TASK, states=ENABLED)
        self.a11y.wait_for(role="dialog", name="Edit task")

    def share_with_an_address(self):
        a11y = self.a11y
        self.press("Sharing")
        a11y.wait_for(role="dialog", name="Sharing")
        a11y.wait_for_text("No invitations or collaborators yet.", role="paragraph")
        self.type_into("Email address", INVITEE)
        self.desktop.screenshot("01-sharing-typed")
        self.press("Invite person")

        shares = self.wait_for_rows("shares", lambda row: row["email"] == INVITEE, "the new share")
        self.assertEqual([(row["todo"], row["category"], row["access"], row["status"]) for row in shares],
                         [(self.ids["ferry"], None, "read", "waiting")])
        self.wait_for_message("Invitation created.")
        a11y.wait_for(role="entry", name="Invitation link for " + INVITEE)
        a11y.wait_for(role="push button", name="Copy link for " + INVITEE)
        self.desktop.screenshot("02-shared")
        self.press("Close")
        a11y.wait_gone(role="dialog", name="Sharing")

    def remove_an_attachment(self):
        a11y = self.a11y
        self.press("Attachments")
        a11y.wait_for(role="dialog", name="Attachments")
        rows = wait_for(lambda: a11y.find(role="push button", name="Remove attachment", states=ENABLED), 20,
                        "the attachments' rows")
        self.assertEqual(len(rows), 2)
        self.assertTrue(self.shown("ticket.txt") and self.shown("harbour-map.txt"))
        self.desktop.screenshot("03-attachments")
        # The rows come in the order the files were added: the ticket's button is the first.
        a11y.press(rows[0])
        a11y.wait_for(role="dialog", name="Remove attachment?")
        self.assertIn("Remove “ticket.txt” from this task? This cannot be undone.", a11y.texts("paragraph"))
        self.desktop.screenshot("04-remove-attachment-question")
        # While the question is open the row buttons are disabled: the enabled one is its own.
        self.press("Remove attachment")
        wait_for(lambda: [row["name"] for row in self.state("attachments")] == ["harbour-map.txt"], 15,
                 "the ticket to be gone from the service")
        a11y.wait_gone(role="dialog", name="Remove attachment?")
        wait_for(lambda: len(a11y.find(role="push button", name="Remove attachment", states=ENABLED)) == 1, 15,
                 "the ticket's row to leave the list")
        self.assertFalse(self.shown("ticket.txt"))
        self.press("Close")
        a11y.wait_gone(role="dialog", name="Attachments")

    def accept_the_invitation(self):
        a11y = self.a11y
        self.a11y.press_found(role="push button", name_re="Invitations", states=ENABLED)
        a11y.wait_for(role="dialog", name="Invitations")
        wait_for(lambda: self.shown(GROUP), 20, "the invitation's row")
        self.assertTrue(self.shown("From Priya Natarajan. Can edit."))
        self.desktop.screenshot("05-invitation")
        self.press("Accept")
        self.wait_for_rows("shares", lambda row: row["id"] == self.ids["offer"] and row["status"] == "accepted",
                           "the invitation accepted")
        self.wait_for_message("Invitation accepted.")
        a11y.wait_for_text("No pending invitations.", role="paragraph")
        self.press("Close")
        a11y.wait_gone(role="dialog", name="Invitations")
        # The group now has its place among Ann's lists.
        a11y.wait_for(role="push button", name_re=GROUP, states={"showing"})

    def start_weeks_on_sunday(self):
        a11y = self.a11y
        self.press("Settings")
        a11y.wait_for(role="dialog", name="Settings")
        week = a11y.wait_for(role="combo box", name="Week starts on", states=ENABLED)
        self.assertEqual(week.name, "Week starts on")
        self.a11y.press_found(role="menu item", name="Sunday")
        self.desktop.screenshot("06-settings-sunday")
        self.press("Save settings")
        user = self.wait_for_rows("users", lambda row: row["username"] == "ann" and row["week_starts_on"] == 6,
                                  "Ann's week starting on Sunday")[0]
        self.assertEqual((user["show_weekend"], user["timezone"]), (True, "UTC"))
        a11y.wait_gone(role="dialog", name="Settings")

    def test_share_remove_a_file_accept_an_invitation_and_change_the_week_start(self):
        with ExitStack() as self.stack:
            self.service = self.stack.enter_context(LocalService())
            self.ids = self.service.seed(SEED)["keys"]
            self.desktop = self.stack.enter_context(Desktop("workspace_dialogs", size=(1280, 1024)))
            write_signed_in_settings(self.desktop, self.service, TOKEN)
            self.a11y = placed_accessibility(self.desktop, self.stack)
            app, self.window = start_app(self.desktop, self.a11y)
            self.a11y.wait_for(role="check box", name="Complete " + TASK, timeout=30)
            # Ann's own task names no owner (it is hers) and is not shared yet.
            self.assertEqual([node.name for node in self.a11y.find(role="push button", name_re="^" + TASK)],
                             [TASK + " Medium"])

            self.open_task_editor()
            self.share_with_an_address()
            self.remove_an_attachment()
            self.press("Cancel")
            self.a11y.wait_gone(role="dialog")
            # The row's name runs its marks together ("MediumShared"): the page puts no text
            # between the priority and the share mark, only an icon.
            self.a11y.wait_for(role="push button", name_re="^" + TASK + " Medium ?Shared$", states={"showing"})
            self.accept_the_invitation()
            self.start_weeks_on_sunday()

            self.assertEqual(close_app(self.desktop, self.a11y, app, self.window), 0)


if __name__ == "__main__":
    unittest.main()
