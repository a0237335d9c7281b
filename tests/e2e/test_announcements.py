"""What the real program says without moving the person's place, and where it leaves the keyboard
focus when a change takes the focused control away, driven with real keys.

The page says such things through a polite live region: each message is a new paragraph in a
`status` region, which reaches assistive technology as an element added to the region
(tests/support/atspi_events.py). Debian 12's Orca does not voice the live regions of this web
view at all (its WebKitGtk script ignores those events), so an AT-SPI listener stands in for it.

- The focus on a task's check box, every request to the service failing: the periodic refresh
  shows the offline copy and the box keeps the focus, held unavailable; going offline is said
  once, through two failed refreshes, and coming back ("Up to date") once; a routine refresh
  says nothing, and the box is never focused anew.
- Typing in the search field: once typing pauses, the number of tasks shown is said, once for
  each pause.
- The Sharing dialog of a task shared with three people: "Remove access", confirmed with the
  keys, gives the focus to the next person's "Remove access", else to the one before's, else to
  the dialog's first control (Close), and "Access removed." is said each time.
- Sign out, from the sidebar's button and from the application menu, confirmed with the keys:
  "Signed out." is said and the focus is on a "Sign in" button, whose Return signs in again.
"""

import os
import sys
import unittest
from contextlib import ExitStack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from atspi_events import EventLog  # noqa: E402
from headless import Desktop, TimedOut, wait_for  # noqa: E402
from local_service import LocalService  # noqa: E402
from test_sign_in import FakeBrowser  # noqa: E402
from workspace_driver import close_app, placed_accessibility, start_app, write_signed_in_settings  # noqa: E402

TOKEN = "announce-token-of-ann"
SHARED = "Plan the harbour walk"
PEOPLE = ["bo", "cy", "di"]
SEED = {
    "users": [{"key": "ann", "username": "ann", "name": "Ann Example", "email": "ann@example.test",
               "timezone": "UTC", "token": TOKEN}]
    + [{"key": person, "username": person, "email": person + "@example.test"} for person in PEOPLE],
    "todos": [{"key": "walk", "owner": "ann", "title": SHARED}]
    + [{"owner": "ann", "title": "Errand %02d" % i} for i in range(6)],
    "shares": [{"todo": "walk", "user": person, "access": "read"} for person in PEOPLE],
    # Whom the account site signs in when the browser comes to it.
    "sign_in_user": "ann",
}
OFFLINE = "You are reading the last saved copy. Reconnect and refresh to make changes."
KINDS = ["object:state-changed:focused", "object:children-changed:add"]
ENABLED = {"showing", "enabled"}


class SaidAndFocused(unittest.TestCase):
    def open_app(self, stack, name):
        self.service = stack.enter_context(LocalService())
        self.service.seed(SEED)
        self.desktop = stack.enter_context(Desktop(name, size=(1280, 1024)))
        # Signing in again goes through the browser, which comes back to the account site at once.
        FakeBrowser(self.desktop)
        write_signed_in_settings(self.desktop, self.service, TOKEN)
        self.a11y = placed_accessibility(self.desktop, stack)
        self.app, self.window = start_app(self.desktop, self.a11y)
        self.a11y.wait_for(role="check box", name="Complete Errand 00", states={"showing"}, timeout=60)

    def key(self, *keys):
        self.desktop.key(self.window, *keys)

    def focused(self):
        """The page's focused controls, as (role, name); the document itself is left out (it
        says it is focused while the focus is anywhere in it)."""
        return [(node.role, node.name) for node in self.a11y.find(states={"focused"}) if node.role != "document web"]

    def wait_focused(self, role, name, what):
        try:
            wait_for(lambda: self.focused() == [(role, name)], 15, what)
        except TimedOut:
            self.fail("the focus on %r, not on %s (%s %r)" % (self.focused(), what, role, name))

    def statuses(self):
        return self.a11y.texts("status bar")

    def focus_events(self, log, mark):
        return [(event["detail1"], event["source"].get("role"), event["source"].get("name"))
                for event in log.since(mark) if event["type"] == "object:state-changed:focused"]

    def test_the_connection_lost_and_back_is_said_once_each_and_the_focused_row_keeps_the_focus(self):
        with ExitStack() as stack:
            self.open_app(stack, "announce_connection")
            a11y, service = self.a11y, self.service
            box = "Complete Errand 02"
            a11y.focus(a11y.wait_for(role="check box", name=box, states={"showing"}))
            self.wait_focused("check box", box, "the task's check box")
            log = stack.enter_context(EventLog(self.desktop, KINDS))
            mark = log.mark()

            # Every request fails: each is held a second and its connection then closed.
            service.fault(path="/api/", kind="drop", delay=1, times=None)
            log.wait_announced(OFFLINE, "going offline said", timeout=45, mark=mark)
            self.assertIn("Offline copy", self.statuses())
            # The box keeps the focus, and says it cannot be used now (it is not disabled, which
            # would take the focus away).
            node = a11y.find(role="check box", name=box, states={"focused"})
            self.assertTrue(node, "the box lost the focus offline: %r" % self.focused())
            self.assertNotIn("enabled", node[0].states)
            self.desktop.screenshot("offline")

            # A second refresh fails too; the service is back while its request is held.
            tried = sum(fault["hits"] for fault in service.faults())
            wait_for(lambda: sum(fault["hits"] for fault in service.faults()) > tried, 45, "the next refresh offline")
            service.clear_faults()
            log.wait_announced("Up to date", "coming back said", timeout=45, mark=mark)
            a11y.wait_for(role="check box", name=box, states={"focused", "enabled"})
            self.assertEqual(log.announced(mark), [OFFLINE, "Up to date"])

            # A routine refresh (held a moment at the service, to be seen) says nothing.
            routine = log.mark()
            service.fault(path="/api/auth/me/", method="GET", kind="delay", delay=1.5, times=1)
            wait_for(lambda: "Refreshing…" in self.statuses(), 40, "the periodic refresh to start", interval=0.1)
            wait_for(lambda: "Up to date" in self.statuses(), 40, "the refresh to end", interval=0.1)
            self.assertEqual(log.announced(routine, live=("polite", "assertive")), [])
            # Through all of it the box had the focus: a screen reader was told of no focus change.
            self.assertEqual(self.focused(), [("check box", box)])
            self.assertEqual(self.focus_events(log, mark), [])
            self.assertEqual(close_app(self.desktop, a11y, self.app, self.window), 0)

    def test_the_number_of_tasks_a_search_shows_is_said_once_typing_pauses(self):
        with ExitStack() as stack:
            self.open_app(stack, "announce_search_count")
            a11y = self.a11y
            log = stack.enter_context(EventLog(self.desktop, KINDS))
            self.key("ctrl+k")
            a11y.wait_for(role="entry", name="Search tasks", states={"focused"}, timeout=15)
            mark = log.mark()
            # Six errands of the seven tasks, then one of them.
            for typed, count in (("Errand 0", "6 shown"), ("3", "1 shown")):
                self.desktop.type_text(self.window, typed)
                log.wait_announced(count, "the count said after %r" % typed, mark=mark)
            a11y.wait_for(role="check box", name="Complete Errand 03", states={"showing"})
            self.assertEqual(log.announced(mark), ["6 shown", "1 shown"])
            self.assertEqual(close_app(self.desktop, a11y, self.app, self.window), 0)

    def people(self):
        """Whom the Sharing dialog lists, in its order (by their access choices' names)."""
        return [node.name[len("Access for "):].split("@")[0]
                for node in self.a11y.find(role="combo box", name_re="^Access for ", states={"showing"})]

    def focused_person(self):
        """Whose "Remove access" has the focus, or None."""
        buttons = self.a11y.find(role="push button", name_re="^Remove access for ", states={"showing"})
        at = [i for i, node in enumerate(buttons) if "focused" in node.states]
        people = self.people()
        return people[at[0]] if at and len(people) == len(buttons) else None

    def confirm(self, question, accept):
        """Answers the page's question dialog with the keys: Tab from Cancel to `accept`, Return."""
        self.a11y.wait_for(role="dialog", name=question)
        self.wait_focused("push button", "Cancel", "the question's Cancel")
        self.key("Tab")
        self.wait_focused("push button", accept, "the question's %r" % accept)
        self.key("Return")
        self.a11y.wait_gone(role="dialog", name=question)

    def sign_out(self, log, way):
        """Signs out with the keys, from the sidebar's button or from the application menu."""
        a11y = self.a11y
        mark = log.mark()
        if way == "sidebar":
            a11y.focus_found(role="push button", name="Sign out", states=ENABLED)
            self.wait_focused("push button", "Sign out", "the sidebar's Sign out")
        else:
            a11y.focus_found(name="Corvane menu", attributes={"tag": "summary"}, states={"showing"})
            self.wait_focused("push button", "Corvane menu", "the menu's button")
            self.key("Return")
            a11y.wait_for(role="push button", name_re="^About Corvane", states={"showing"})
            # Sign out is the menu's last item.
            for _ in range(12):
                if self.focused() == [("push button", "Sign out")]:
                    break
                before = self.focused()
                self.key("Tab")
                wait_for(lambda: self.focused() not in ([], before), 10, "the focus on the menu's next item")
        self.key("Return")
        self.confirm("Sign out of Corvane on this computer?", "Sign out")
        log.wait_announced("Signed out.", "signing out said (%s)" % way, mark=mark)
        a11y.wait_for(role="heading", name="Sign in to Corvane")
        wait_for(lambda: len(self.focused()) == 1 and self.focused()[0][1].startswith("Sign in"), 15,
                 "the focus on a Sign in button after signing out from the %s" % way)
        self.assertEqual(self.focused()[0][0], "push button")
        self.assertEqual(log.announced(mark).count("Signed out."), 1)

    def test_a_dialogs_work_that_takes_the_focused_control_away_says_so_and_gives_the_focus_nearby(self):
        with ExitStack() as stack:
            self.open_app(stack, "announce_dialog_work")
            a11y = self.a11y
            log = stack.enter_context(EventLog(self.desktop, KINDS))
            start = log.mark()

            a11y.choose_in_menu("Actions for " + SHARED, role="push button", name="Sharing", states=ENABLED)
            a11y.wait_for(role="dialog", name="Sharing")
            wait_for(lambda: len(a11y.find(role="push button", name_re="^Remove access for ", states=ENABLED)) == 3, 20,
                     "the three people's Remove access")
            self.assertEqual(self.people(), PEOPLE)
            # Whose access is removed, and whose "Remove access" then has the focus: the next
            # person's, the one before's, nobody's (the dialog's first control has it).
            for person, heir in (("cy", "di"), ("di", "bo"), ("bo", None)):
                with self.subTest(removed=person):
                    buttons = a11y.find(role="push button", name_re="^Remove access for ", states=ENABLED)
                    a11y.focus(buttons[self.people().index(person)])
                    wait_for(lambda: self.focused_person() == person, 15, "the focus on %s's Remove access" % person)
                    mark = log.mark()
                    self.key("Return")
                    self.confirm("Remove access?", "Remove access")
                    log.wait_announced("Access removed.", "%s's removal said" % person, mark=mark)
                    wait_for(lambda: person not in self.people(), 15, "%s gone from the dialog" % person)
                    if heir:
                        wait_for(lambda: self.focused_person() == heir, 15, "the focus on %s's Remove access" % heir)
                    else:
                        a11y.wait_for_text("No invitations or collaborators yet.", role="paragraph")
                        self.wait_focused("push button", "Close", "the dialog's first control")
                    self.desktop.screenshot("removed-%s" % person)
            self.assertEqual(log.announced(start).count("Access removed."), 3)
            self.assertEqual(self.service.state()["shares"], [])
            self.key("Escape")
            a11y.wait_gone(role="dialog", name="Sharing")

            self.sign_out(log, "sidebar")
            self.desktop.screenshot("signed-out-from-the-sidebar")
            # Return on that button signs in again (through the browser).
            self.key("Return")
            a11y.wait_for(role="check box", name="Complete Errand 00", states={"showing"}, timeout=60)
            a11y.wait_for(role="push button", name="Sign out", states=ENABLED)
            self.sign_out(log, "menu")
            self.desktop.screenshot("signed-out-from-the-menu")
            self.assertEqual(close_app(self.desktop, a11y, self.app, self.window), 0)


if __name__ == "__main__":
    unittest.main()
