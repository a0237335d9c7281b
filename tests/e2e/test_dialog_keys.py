"""Keys in menus and dialogs, in the real program, pressed as a person presses them; where the focus
goes is what an AT-SPI listener hears (tests/support/atspi_events.py), as a screen reader would.

- Escape in a task's open menu, on one of its items or on its button, closes the menu and leaves
  the focus on its "Actions for …" button.
- Tab and Shift+Tab go round the controls of the dialog on top and reach nothing else: not the
  web view's unnamed object, not the dialog element, not the dialog below. New task, New group,
  "Discard unsaved changes?" over New group, Attachments, and Sharing over the task editor.
- With Orca running, Escape in a task's menu closes it, and Orca says its button, collapsed.
- Sharing, with Orca running: each person's "Remove access", "Invitation link" and "Copy link"
  say whose they are; removing the last person leaves the focus on the dialog's first control,
  Close; Escape then closes Sharing and the focus goes back where Sharing was opened from: the
  task's menu, closed meanwhile as the task is no longer shared, gives its "Actions for …" button,
  which Orca says, and the next Tab goes on from there. Sharing opened from the task editor gives
  the focus back to the editor's "Sharing".
"""

import os
import sys
import unittest
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

import test_announcements as announcements  # noqa: E402
import test_screen_reader as reader  # noqa: E402
from atspi_events import EventLog  # noqa: E402
from headless import Desktop, wait_for  # noqa: E402
from local_service import LocalService  # noqa: E402
from workspace_driver import close_app, placed_accessibility, start_app, write_signed_in_settings  # noqa: E402

TOKEN = "dialog-keys-token-of-ann"
SHARED = "Plan the harbour walk"
USERS = [{"key": "ann", "username": "ann", "name": "Ann Example", "email": "ann@example.test", "timezone": "UTC",
          "token": TOKEN},
         {"key": "bo", "username": "bo", "email": "bo@example.test"}]
SEED = {
    "users": USERS,
    "todos": [{"key": "walk", "owner": "ann", "title": SHARED}]
    + [{"owner": "ann", "title": "Errand %02d" % i} for i in range(4)],
    # Bo has accepted; an address without an account waits, with an invitation link.
    "shares": [{"todo": "walk", "user": "bo", "access": "read"},
               {"todo": "walk", "email": "zed@example.test", "access": "write"}],
}
FOCUSED = "object:state-changed:focused"
ENABLED = {"showing", "enabled"}


class DialogKeys(unittest.TestCase):
    # Keys and the focus as the announcement tests press and read them; Orca started and heard as
    # the screen-reader tests do.
    key = announcements.SaidAndFocused.key
    focused = announcements.SaidAndFocused.focused
    wait_focused = announcements.SaidAndFocused.wait_focused
    start_orca = reader.ScreenReader.start_orca
    said = reader.ScreenReader.said
    hear = reader.ScreenReader.hear

    def open_app(self, stack, name):
        self.service = stack.enter_context(LocalService())
        self.service.seed(SEED)
        self.desktop = stack.enter_context(Desktop(name, size=(1280, 1024)))
        write_signed_in_settings(self.desktop, self.service, TOKEN)
        self.a11y = placed_accessibility(self.desktop, stack)
        self.app, self.window = start_app(self.desktop, self.a11y)
        self.a11y.wait_for(role="check box", name="Complete Errand 00", states={"showing"}, timeout=60)
        self.log = stack.enter_context(EventLog(self.desktop, [FOCUSED]))

    def press(self, key, what):
        """Presses `key` and gives what took the focus then, as the listener heard it: (role, name,
        tag). (The control focused before may be heard late, after the key: it is passed over.)"""
        before = [name for _, name in self.focused()]
        mark = self.log.mark()
        self.key(key)
        event = self.log.wait_for(lambda event: event["type"] == FOCUSED and event["detail1"] == 1
                                  and event["source"].get("name") not in before,
                                  "the focus after %s %s" % (key, what), mark=mark)
        source = event["source"]
        return source.get("role"), source.get("name"), source.get("tag")

    def go_round(self, dialog, first, last):
        """From the focus in the dialog `dialog`, Tab until its first control `first` takes the focus,
        then on to the next; then Shift+Tab back over the first to its last control `last`. Each
        control reached is a named control of the page (nothing unnamed, not the dialog itself).
        Gives the names Tab reached."""
        reached = []
        for _ in range(40):
            reached.append(self.press("Tab", "in %s" % dialog))
            if reached[-1][1] == first:
                break
        else:
            self.fail("Tab in %s never came back to %r: %r" % (dialog, first, reached))
        after_first = self.press("Tab", "from %s's first control" % dialog)
        back = [self.press("shift+Tab", "in %s" % dialog) for _ in range(2)]
        for role, name, tag in reached + [after_first] + back:
            self.assertTrue(name and tag and role not in ("dialog", "filler", "document web"),
                            "Tab in %s reached %r: %r" % (dialog, (role, name, tag), reached))
        self.assertEqual(reached[-2][1], last, "Tab from the last control of %s" % dialog)
        self.assertEqual([name for _, name, _ in back], [first, last], "Shift+Tab in %s" % dialog)
        self.assertTrue(self.a11y.find(role="dialog", name=dialog), "%s is still open" % dialog)
        return [name for _, name, _ in reached] + [after_first[1]]

    def test_escape_closes_a_row_menu_and_tab_keeps_to_the_dialog_on_top(self):
        with ExitStack() as stack:
            self.open_app(stack, "dialog_keys_tab")
            a11y = self.a11y
            menu = "Actions for Errand 01"

            # Escape on a menu's item, and on its button.
            a11y.focus(a11y.wait_for(name=menu, attributes={"tag": "summary"}, states={"showing"}))
            self.wait_focused("push button", menu, "the row menu's button")
            self.key("Return")
            a11y.wait_for(role="push button", name="Sharing", states={"showing"})
            self.assertEqual(self.press("Tab", "in the row menu")[1], "Edit task")
            self.assertEqual(self.press("Escape", "in the row menu")[:2], ("push button", menu))
            a11y.wait_gone(role="push button", name="Sharing", states={"showing"})
            self.key("Return")
            a11y.wait_for(role="push button", name="Sharing", states={"showing"})
            self.key("Escape")
            a11y.wait_gone(role="push button", name="Sharing", states={"showing"})
            self.wait_focused("push button", menu, "the row menu's button after Escape on it")
            self.desktop.screenshot("row-menu-closed-by-escape")

            for key, dialog, field, last in (("n", "New task", "Title", "Create task"),
                                             ("N", "New group", "Group name", "Create group")):
                self.key(key)
                a11y.wait_for(role="dialog", name=dialog)
                self.wait_focused("entry", field, "the first field of %s" % dialog)
                self.go_round(dialog, "Close", last)
                self.key("Escape")
                a11y.wait_gone(role="dialog", name=dialog)

            # Something typed in New group, Escape asks whether to discard it: the question keeps
            # Tab to itself.
            self.key("N")
            a11y.wait_for(role="dialog", name="New group")
            self.wait_focused("entry", "Group name", "the new group's name")
            self.desktop.type_text(self.window, "Boats")
            self.key("Escape")
            a11y.wait_for(role="dialog", name="Discard unsaved changes?")
            self.wait_focused("push button", "Cancel", "the question's Cancel")
            self.assertEqual(self.go_round("Discard unsaved changes?", "Cancel", "Discard changes"),
                             ["Discard changes", "Cancel", "Discard changes"])
            self.desktop.screenshot("tab-in-the-question-over-new-group")
            self.key("Escape")
            a11y.wait_gone(role="dialog", name="Discard unsaved changes?")
            self.wait_focused("entry", "Group name", "the new group's name after the question")
            self.go_round("New group", "Close", "Create group")
            self.key("Escape")
            a11y.wait_for(role="dialog", name="Discard unsaved changes?")
            self.key("Tab", "Return")
            a11y.wait_gone(role="dialog", name="New group")

            a11y.choose_in_menu(menu, role="push button", name="Files (0)", states=ENABLED)
            a11y.wait_for(role="dialog", name="Attachments")
            a11y.wait_for_text("No attachments yet.", role="paragraph")
            self.wait_focused("push button", "Close", "the Attachments dialog's Close")
            self.go_round("Attachments", "Close", "Reload attachments")
            self.key("Escape")
            a11y.wait_gone(role="dialog", name="Attachments")
            self.assertEqual(close_app(self.desktop, a11y, self.app, self.window), 0)

    def heard(self, key, until, what):
        """Presses `key` (none for None) and waits until Orca says `until`, as a person waits to hear
        where a key took them before pressing the next (Orca drops what it has not said yet when
        the focus moves on)."""
        mark = len(self.said())
        if not self.hear(key, until, mark):
            self.fail("Orca did not say %r for %s: %s" % (until, what, self.said()[mark:]))

    def test_sharing_names_whose_each_control_is_and_gives_the_focus_back_where_it_was_opened(self):
        with ExitStack() as stack:
            self.open_app(stack, "dialog_keys_sharing")
            a11y = self.a11y
            self.start_orca()
            self.desktop.focus(self.window)
            menu = "Actions for " + SHARED

            # Escape in the task's menu closes it with Orca running too; then Sharing is opened from
            # the menu with the keys.
            a11y.focus(a11y.wait_for(name=menu, attributes={"tag": "summary"}, states={"showing"}))
            self.heard(None, menu, "the shared task's menu button")
            self.heard("Return", "expanded", "the menu opened")
            self.heard("Tab", "Edit task", "the menu's first item")
            self.heard("Escape", menu + " collapsed", "the menu closed by Escape")
            self.heard("Return", "expanded", "the menu opened again")
            for item in ("Edit task", "Files (0)", "Sharing"):
                self.heard("Tab", item, "the menu's %s" % item)
            self.heard("Return", "Close push button", "Sharing opened")
            a11y.wait_for(role="dialog", name="Sharing")
            removes = wait_for(lambda: a11y.find(role="push button", name_re="^Remove access", states=ENABLED), 20,
                               "the people's Remove access")
            self.assertEqual([node.name for node in removes],
                             ["Remove access for bo@example.test", "Remove access for zed@example.test"])
            self.assertEqual([node.name for node in a11y.find(role="entry", name_re="^Invitation link")],
                             ["Invitation link for zed@example.test"])
            self.assertEqual([node.name for node in a11y.find(role="push button", name_re="^Copy link")],
                             ["Copy link for zed@example.test"])
            self.desktop.screenshot("sharing-names")

            # Each person removed with the keys: the focus goes to the next person's Remove access,
            # and after the last to the dialog's first control.
            a11y.focus_found(role="push button", name="Remove access for bo@example.test", states=ENABLED)
            self.heard(None, "Remove access for bo@example.test", "bo's Remove access")
            for person, then in (("bo", "Remove access for zed@example.test"), ("zed", "Close")):
                self.heard("Return", "Cancel push button", "the question for %s" % person)
                self.heard("Tab", "Remove access push button", "the question's Remove access")
                self.heard("Return", then, "what has the focus once %s is removed" % person)
                a11y.wait_gone(role="dialog", name="Remove access?")
            a11y.wait_for_text("No invitations or collaborators yet.", role="paragraph")
            self.wait_focused("push button", "Close", "the dialog's first control after the last removal")
            self.assertEqual(self.service.state()["shares"], [])

            # Escape: the task's menu closed meanwhile (the task is no longer shared), and its button
            # takes the focus at once, before any redraw: the next periodic refresh is held at the
            # service while Sharing closes. Orca says it, and Tab goes on from there.
            self.service.fault(path="/api/auth/me/", method="GET", kind="delay", delay=30, times=1)
            wait_for(lambda: not self.service.faults(), 40, "the next refresh held at the service", interval=0.1)
            mark = len(self.said())
            self.assertEqual(self.press("Escape", "in Sharing")[:2], ("push button", menu),
                             "the focus given back where Sharing was opened from")
            a11y.wait_gone(role="dialog", name="Sharing")
            self.wait_focused("push button", menu, "the menu's button Sharing was opened from")
            self.assertTrue(self.hear(None, menu, mark), "Orca said %s" % self.said()[mark:])
            self.desktop.screenshot("sharing-closed")
            self.assertNotEqual(self.press("Tab", "after Sharing closed")[1], "Corvane menu")

            # Opened from the task editor: Tab keeps to Sharing over it, and Escape gives the focus
            # back to the editor's Sharing.
            a11y.press_found(role="push button", name_re="^" + SHARED, states=ENABLED)
            a11y.wait_for(role="dialog", name="Edit task")
            a11y.focus_found(role="push button", name="Sharing", states=ENABLED)
            self.wait_focused("push button", "Sharing", "the editor's Sharing")
            self.key("Return")
            a11y.wait_for(role="dialog", name="Sharing")
            a11y.wait_for(role="push button", name="Publish public link", states=ENABLED)
            self.wait_focused("push button", "Close", "Sharing's Close")
            self.go_round("Sharing", "Close", "Reload sharing")
            self.key("Escape")
            a11y.wait_gone(role="dialog", name="Sharing")
            self.wait_focused("push button", "Sharing", "the editor's Sharing, which opened it")
            self.key("Escape")
            a11y.wait_gone(role="dialog", name="Edit task")
            self.assertEqual(close_app(self.desktop, a11y, self.app, self.window), 0)

if __name__ == "__main__":
    unittest.main()
