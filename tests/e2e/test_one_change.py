"""One action changes only what it changed, in the real program with a list of 400 tasks, driven
with keys and heard through an AT-SPI listener, as a screen reader hears it: it works through every
element removed and added (`children-changed`) before it says the new focus, 50–80 ms each in a
list this long, so a redraw that builds unchanged rows anew keeps it silent for seconds.

- Space on a task in the All list, Space in the Active filter and confirming Delete each send at
  most 40 `children-changed` events (the task's row, the counts, the question), counted from the
  key until the program is quiet again.
- Space on a task that the tick sends to the list's end leaves the focus at that place, on the
  next task's check box, inside the window; Space again ticks that one, and Tab goes on among the
  open tasks below.
- Alt+2 on a task's check box in the list: the week comes in and the task's chip, or the week's
  heading, takes the focus before any element of the list leaves (a screen reader works through each
  removal before it says what came after it), and the list then leaves; Alt+1 on a task of the week
  alike, the list's box of that task focused before any element of the week leaves; Alt+2 on the
  toolbar's List button: the Week button takes the focus before any element of the week comes.
- Grouped by date, with a row menu of a task due today open and its "Sharing" focused, a late task
  added elsewhere brings an "Overdue" section above it with the next refresh: the menu stays
  open and "Sharing" keeps the focus.
"""

import datetime
import os
import re
import sys
import unittest
from contextlib import ExitStack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from atspi_events import EventLog  # noqa: E402
from headless import Desktop, wait_for  # noqa: E402
from local_service import LocalService  # noqa: E402
from workspace_driver import close_app, placed_accessibility, start_app, write_signed_in_settings  # noqa: E402

TOKEN = "one-change-token-of-ann"
COUNT = 400
# The budget per action at 400 tasks.
BUDGET = 40
SHOWING = {"showing", "enabled"}


def account():
    """400 open tasks due today, listed by their titles: Task 000, Task 001, …"""
    today = datetime.date.today().isoformat()
    return {"users": [{"key": "ann", "username": "ann", "name": "Ann Example", "email": "ann@example.test",
                       "timezone": "UTC", "week_starts_on": 0, "token": TOKEN}],
            "todos": [{"owner": "ann", "title": "Task %03d" % i, "due_date": today} for i in range(COUNT)]}


class OneActionOneChange(unittest.TestCase):
    def open_app(self, stack, name, seed):
        """The program, signed in to an account of `seed`, showing the list; gives the program."""
        self.service = stack.enter_context(LocalService())
        self.service.seed(seed)
        self.desktop = stack.enter_context(Desktop(name, size=(1280, 1024)))
        write_signed_in_settings(self.desktop, self.service, TOKEN)
        self.a11y = placed_accessibility(self.desktop, stack)
        app, self.window = start_app(self.desktop, self.a11y)
        self.a11y.wait_for(role="check box", name="Complete Task 000", states={"showing"}, timeout=60)
        # The list, not the day that the automatic choice would show for tasks due today.
        self.key("alt+1")
        self.a11y.wait_for(role="toggle button", name="List", states={"pressed"})
        return app

    def key(self, *keys):
        self.desktop.key(self.window, *keys)

    def focused(self, role, name, what):
        return wait_for(lambda: self.a11y.find(role=role, name=name, states={"focused"}), 20, what, interval=0.05)[0]

    def focus(self, role, name):
        self.a11y.focus_found(role=role, name=name, states=SHOWING)
        self.focused(role, name, "the focus on %r" % name)

    def completed(self, title):
        wait_for(lambda: [row for row in self.service.state()["todos"] if row["title"] == title and row["completed"]],
                 20, "%s completed at the service" % title)

    def events_of(self, key, done):
        """Presses `key` once the listener has heard all that went before; gives the
        `children-changed` events heard from then until the program is quiet again after `done()`."""
        self.log.wait_quiet()
        mark = self.log.mark()
        self.key(key)
        done()
        self.log.wait_quiet()
        return [event for event in self.log.since(mark) if event["type"].startswith("object:children-changed")]

    def assert_within_budget(self, events, action):
        def said(event):
            node = event["data"] if isinstance(event["data"], dict) else {}
            return "%s %s" % (event["type"].rsplit(":", 1)[1], node.get("name") or node.get("role", "?"))
        self.assertLessEqual(len(events), BUDGET, "%s: %d events: %s" % (action, len(events), [said(e) for e in events]))

    def in_window(self, role, name):
        (_, box), = self.a11y.measure(role=role, name=name, states={"showing"})
        shown = self.desktop.geometry(self.window)
        self.assertTrue(shown.y <= box.y and box.y + box.height <= shown.y + shown.height,
                        "%r at %r, outside the window at %r" % (name, box, shown))

    def test_space_and_delete_change_only_their_row_and_the_focus_keeps_its_place(self):
        with ExitStack() as stack:
            app = self.open_app(stack, "one_change", account())
            a11y = self.a11y
            self.log = stack.enter_context(EventLog(self.desktop, ["object:children-changed",
                                                                   "object:state-changed:focused"]))

            # Space in the All list: the task goes to the list's end; the focus stays at its
            # place, on the next task, in sight.
            self.focus("check box", "Complete Task 002")
            events = self.events_of("space", lambda: (self.completed("Task 002"),
                                                      self.focused("check box", "Complete Task 003", "the next task")))
            self.assert_within_budget(events, "Space in the All list")
            self.in_window("check box", "Complete Task 003")
            self.desktop.screenshot("01-ticked-in-the-all-list")
            # Space again ticks the task now in that place, and Tab goes on among the open tasks.
            self.key("space")
            self.completed("Task 003")
            self.focused("check box", "Complete Task 004", "the task after the second one ticked")
            self.key("Tab")
            wait_for(lambda: [node for node in a11y.find(role="push button", states={"focused"})
                              if node.name.startswith("Task 004")], 20, "Tab to the next task's title")

            # Space in the Active filter: the task leaves the view.
            a11y.press_found(role="toggle button", name="Active", states=SHOWING)
            a11y.wait_for(role="toggle button", name="Active", states={"pressed"})
            self.focus("check box", "Complete Task 005")
            events = self.events_of("space", lambda: (self.completed("Task 005"),
                                                      self.focused("check box", "Complete Task 006", "the next task")))
            self.assert_within_budget(events, "Space in the Active filter")

            # Delete, confirmed in its question.
            self.focus("push button", "Actions for Task 008")
            self.key("Return")
            self.focus("push button", "Delete task…")
            self.key("Return")
            a11y.wait_for(role="dialog", name_re="^Delete “Task 008”")
            self.focus("push button", "Delete")
            events = self.events_of("Return", lambda: (
                wait_for(lambda: not [row for row in self.service.state()["todos"] if row["title"] == "Task 008"], 20,
                         "the task deleted at the service"),
                a11y.wait_gone(role="check box", name="Complete Task 008")))
            self.assert_within_budget(events, "Delete")
            self.desktop.screenshot("02-deleted")
            self.assertEqual(close_app(self.desktop, a11y, app, self.window), 0)

    def switch_view(self, key, button, focus_re, what, removed_first=0):
        """Presses `key` once the listener is quiet: the view of `button` comes in, a control whose
        name matches `focus_re` takes the focus, and that is told before any element of the view
        left is removed, but for `removed_first` elements; gives the events heard."""
        self.log.wait_quiet()
        mark = self.log.mark()
        self.key(key)
        self.a11y.wait_for(role="toggle button", name=button, states={"pressed"})
        self.a11y.wait_for(name_re=focus_re, states={"focused"})
        self.log.wait_quiet()
        events = self.log.since(mark)
        focus = next((i for i, event in enumerate(events) if event["type"] == "object:state-changed:focused"
                      and event["detail1"] == 1 and re.match(focus_re, event["source"].get("name", ""))), None)
        self.assertIsNotNone(focus, "%s: no focus event for %r" % (what, focus_re))
        removed = [i for i, event in enumerate(events) if event["type"].startswith("object:children-changed:remove")]
        self.assertTrue(removed, "%s: the view left never left" % what)
        first = [events[i]["data"] for i in removed if i < focus]
        self.assertLessEqual(len(first), removed_first, "%s: %d elements removed before the new focus was told: %s"
                             % (what, len(first), [(node.get("role"), node.get("name")) for node in first
                                                   if isinstance(node, dict)][:20]))
        return events

    def test_a_view_switch_tells_the_new_focus_before_the_old_view_leaves(self):
        with ExitStack() as stack:
            seed = account()
            # And some without a date, which the week's undated panel lists whatever day it is.
            seed["todos"] += [{"owner": "ann", "title": "Undated %02d" % i} for i in range(40)]
            app = self.open_app(stack, "one_change_view", seed)
            a11y = self.a11y
            self.log = stack.enter_context(EventLog(self.desktop, ["object:children-changed",
                                                                   "object:state-changed:focused"]))
            self.focus("check box", "Complete Task 002")
            # The week shows a few of the day's 400 tasks, this one among them or not (whether it
            # shows today, and which, depends on the day): the task's chip or the week's heading
            # takes the focus.
            self.switch_view("alt+2", "Week", r"^(Week view|Task 002, .*)$", "Alt+2 from the list")
            self.assertFalse(a11y.find(role="check box", name="Complete Task 002"), "the list is still there")
            self.desktop.screenshot("week-after-alt-2")
            # Back from a task of the week, a calendar whose box is laid out unlike the list's: its
            # elements, too, leave only after the list's box of that task is told.
            self.focus("check box", "Complete Undated 03")
            # (The calendar's date bar is the frame's, not the view's, and goes at once: its nine
            # elements, where the week's own are over a hundred.)
            self.switch_view("alt+1", "List", "^Complete Undated 03$", "Alt+1 from a task of the week", removed_first=9)
            self.assertFalse(a11y.find(role="landmark", name="Week view"), "the week is still there")
            # From the toolbar's List button, the Week button takes the focus, told before any
            # element of the week comes in: told after them, it waited for a screen reader to
            # work through them (seconds at 5,000 tasks).
            self.focus("toggle button", "List")
            events = self.switch_view("alt+2", "Week", "^Week$", "Alt+2 from the List button")
            focus = next(i for i, event in enumerate(events) if event["type"] == "object:state-changed:focused"
                         and event["detail1"] == 1 and event["source"].get("name") == "Week")
            added = [i for i, event in enumerate(events) if event["type"].startswith("object:children-changed:add")]
            self.assertTrue(added, "the week never came")
            self.assertLess(focus, added[0], "%d elements added before the Week button's focus was told"
                            % sum(1 for i in added if i < focus))
            self.assertEqual(close_app(self.desktop, a11y, app, self.window), 0)

    def test_a_section_that_comes_above_an_open_row_menu_leaves_it_open_with_its_focus(self):
        with ExitStack() as stack:
            seed = account()
            seed["todos"] = seed["todos"][:12]
            app = self.open_app(stack, "one_change_section", seed)
            a11y = self.a11y
            # Grouped by date, in the search and view options.
            a11y.press_found(name="Search and view options", states=SHOWING, attributes={"tag": "summary"})
            a11y.wait_for(role="combo box", name="Group tasks", states={"showing"})

            def grouped():
                a11y.press_found(role="menu item", name="Date")
                return a11y.find(name="Today", attributes={"tag": "section"})
            wait_for(grouped, 20, "the list grouped by date", interval=0.2)

            # The row menu of a task due today, opened with keys, its Sharing focused.
            self.focus("push button", "Actions for Task 002")
            self.key("Return")
            self.focus("push button", "Sharing")
            late = (datetime.date.today() - datetime.timedelta(days=3)).isoformat()
            status, _ = self.service.json_request("POST", "/api/todos/", {"title": "Late one", "due_date": late},
                                                  token=TOKEN)
            self.assertEqual(status, 201)
            a11y.wait_for(name="Overdue", attributes={"tag": "section"}, timeout=45)
            a11y.wait_for(role="check box", name="Complete Late one", states={"showing"})
            self.desktop.screenshot("overdue-above-the-open-menu")
            self.assertTrue(a11y.find(role="push button", name="Sharing", states={"showing", "focused"}),
                            "Sharing lost the focus: %s" % [(n.role, n.name) for n in a11y.find(states={"focused"})])
            self.assertTrue(a11y.find(name="Actions for Task 002", states={"expanded"}, attributes={"tag": "summary"}),
                            "the menu closed")
            self.assertEqual(close_app(self.desktop, a11y, app, self.window), 0)


if __name__ == "__main__":
    unittest.main()
