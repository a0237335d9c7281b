"""The keyboard focus stays where a person left it, in the real program, with real keys.

- A toolbar control (the view tab "Week", the status tab "Active", "Search and view options")
  keeps the focus across the store's periodic refresh, with and without new data: the next key
  acts on it. The open application menu and an open row menu stay open through refreshes, the
  focus on the menu's item.
- A view chosen with Alt and a digit from a task's control puts the focus on the same task in the
  new view (a task due today: its week chip, its day block, its timeline row, the focus view's
  button, its list row), else on the new view's heading (a landmark named for the view, which
  Orca says, where it says nothing of a focused heading); one chosen on the toolbar leaves it on the
  toolbar's control. The focus is never left on the page's body, and the control that has it is
  the last one a screen reader was told of (an AT-SPI listener).
- A task that comes or goes by itself never takes or gives the focus to another task: the focus
  view's last task marked complete with Return leaves the focus on "No open tasks" (the empty
  state, a landmark named by its heading), and a task arriving with the next refresh moves it to
  the view's landmark, not to the new task's Mark complete; a focused task deleted on another
  device leaves it on the list's landmark; a list emptied from elsewhere on "No tasks in this
  view", and a task arriving then on the landmark. A refresh that reorders the sidebar's groups
  (one renamed elsewhere) or the day view's tasks without a time leaves the focus on the same
  group's or task's button; the focused untimed task deleted elsewhere while another arrives
  gives it to the day's landmark, not to another task.
- An account of 5,000 tasks: Page Down and Down on the first row's check box carry the list, the
  timeline and the week's undated panel past their first screen while the box keeps the focus,
  End reaches the last task and Home the first; Shift+Tab from the footer reaches the last task.
- From a task's check box, N opens the new task editor and ? the keyboard shortcuts; the editor's
  empty title is said to be required, and invalid only once a save was refused. Tab and Shift+Tab
  in Keyboard shortcuts keep the focus on its Close button; closed from the footer it leaves the
  focus on the footer's button, and Tab goes on to the page's first
  control, not out of the page; About closed leaves it on the menu's button it was chosen from.

What the focus is, and what is on the screen, is read as a screen reader reads it (AT-SPI). The
refresh is awaited, not slept for: its first request is held back at the local service for a
moment, so that the page is seen refreshing, and then up to date again."""

import datetime
import os
import re
import sys
import time
import unittest
from contextlib import ExitStack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from atspi_events import EventLog  # noqa: E402
from headless import Desktop, TimedOut, wait_for  # noqa: E402
from local_service import LocalService  # noqa: E402
from workspace_driver import (calendar_task_name, close_app, placed_accessibility, start_app,  # noqa: E402
                              write_signed_in_settings)

TOKEN = "focus-token-of-ann"
USER = {"key": "ann", "username": "ann", "name": "Ann Example", "email": "ann@example.test", "timezone": "UTC",
        "week_starts_on": 0, "show_weekend": True, "token": TOKEN}
DATED = 4000
UNDATED = 1000
# Undated open tasks come last in every view, in the order of their titles.
LAST = "Undated %04d" % (UNDATED - 1)
# A task that every view shows, and one that the week and the day do not.
DUE_TODAY = "Call the plumber"
NEXT_MONTH = "Renew the passport"


def small_account():
    return {"users": [USER], "todos": [{"owner": "ann", "title": "Errand %02d" % i} for i in range(12)]}


def views_account():
    """A task due today, which every view shows, one due in a month, which the week does not, and
    some without a date."""
    today = datetime.date.today()
    todos = [{"owner": "ann", "title": DUE_TODAY, "due_date": today.isoformat()},
             {"owner": "ann", "title": NEXT_MONTH, "due_date": (today + datetime.timedelta(days=30)).isoformat()}]
    todos += [{"owner": "ann", "title": "Errand %02d" % i} for i in range(4)]
    return {"users": [USER], "todos": todos}


def large_account():
    today = datetime.date.today()
    todos = [{"owner": "ann", "title": "Dated %04d" % i,
              "due_date": (today + datetime.timedelta(days=i % 200 - 100)).isoformat()} for i in range(DATED)]
    todos += [{"owner": "ann", "title": "Undated %04d" % i} for i in range(UNDATED)]
    return {"users": [USER], "todos": todos}


class FocusKeptByHand(unittest.TestCase):
    def open_app(self, stack, name, seed):
        self.service = stack.enter_context(LocalService())
        # Pages of 500, so that 5,000 tasks come in ten requests.
        self.service.configure(page_size=500)
        self.service.seed(seed)
        self.desktop = stack.enter_context(Desktop(name, size=(1280, 1024)))
        write_signed_in_settings(self.desktop, self.service, TOKEN)
        self.a11y = placed_accessibility(self.desktop, stack)
        self.app, self.window = start_app(self.desktop, self.a11y)
        self.a11y.wait_for(role="check box", states={"showing"}, timeout=60)

    def key(self, *keys):
        self.desktop.key(self.window, *keys)

    def focused(self):
        """The page's focused controls, as (role, name); the document itself is left out (it
        says it is focused while the focus is anywhere in it)."""
        return [(node.role, node.name) for node in self.a11y.find(states={"focused"}) if node.role != "document web"]

    def wait_focused(self, name, what):
        return wait_for(lambda: [node for node in self.a11y.find(name=name, states={"focused"})], 15,
                        "the focus on %s" % what)

    def statuses(self):
        return self.a11y.texts("status bar")

    def await_refresh(self):
        """The store's next periodic refresh, seen through: its first request is held back for a
        moment at the service, during which the page says it is refreshing."""
        self.service.fault(path="/api/auth/me/", method="GET", kind="delay", delay=1.5, times=1)
        wait_for(lambda: "Refreshing…" in self.statuses(), 40, "the periodic refresh to start", interval=0.1)
        wait_for(lambda: "Up to date" in self.statuses(), 40, "the refresh to end", interval=0.1)

    def add_task(self, title):
        status, _ = self.service.json_request("POST", "/api/todos/", {"title": title}, token=TOKEN)
        self.assertEqual(status, 201)

    def test_a_refresh_keeps_the_focus_on_a_toolbar_control_and_gives_a_closed_menu_its_button(self):
        with ExitStack() as stack:
            self.open_app(stack, "keyboard_focus_refresh", small_account())
            a11y = self.a11y

            # Each control is focused, a refresh passes with nothing new and one with a new task;
            # then a key acts on the control still focused.
            cases = [
                ("toggle button", "Week", "Tab", lambda: self.wait_focused("Day", "the tab after Week")),
                ("toggle button", "Active", "Tab", lambda: self.wait_focused("Completed", "the status tab after Active")),
                (None, "Search and view options", "Return",
                 lambda: a11y.wait_for(role="entry", name="Search tasks", states={"showing"})),
            ]
            added = 0
            for role, name, key, after in cases:
                query = {"role": role} if role else {"attributes": {"tag": "summary"}}
                a11y.focus(a11y.wait_for(name=name, states={"showing"}, **query))
                self.wait_focused(name, name)
                self.await_refresh()
                self.assertIn(name, [seen for _, seen in self.focused()], "%s after a refresh with nothing new" % name)
                added += 1
                self.add_task("Added %d" % added)
                self.await_refresh()
                a11y.wait_for(role="check box", name="Complete Added %d" % added)
                self.assertIn(name, [seen for _, seen in self.focused()], "%s after a refresh with a new task" % name)
                self.key(key)
                after()
                self.desktop.screenshot("focus-kept-on-%s" % name.replace(" ", "-").lower())

            # The application menu, opened with the keyboard, its first item focused, and a row's
            # menu opened as a click would: both stay open through two refreshes, one of them with
            # a new task, and the focus stays on the item, where the next key goes on.
            self.key("Return")  # closes the search panel opened above
            a11y.press_found(name="Actions for Errand 00", attributes={"tag": "summary"}, states={"showing"})
            a11y.wait_for(role="push button", name="Sharing", states={"showing"})
            menu = a11y.wait_for(name="Corvane menu", attributes={"tag": "summary"}, states={"showing"})
            a11y.focus(menu)
            self.wait_focused("Corvane menu", "the menu's button")
            self.key("Return")
            a11y.wait_for(role="push button", name_re="^About Corvane", states={"showing"})
            self.key("Tab")
            wait_for(lambda: any(seen.startswith("New task") for _, seen in self.focused()), 15,
                     "the focus on the menu's first item")
            self.await_refresh()
            added += 1
            self.add_task("Added %d" % added)
            self.await_refresh()
            a11y.wait_for(role="check box", name="Complete Added %d" % added)
            self.assertTrue(a11y.find(role="push button", name_re="^About Corvane", states={"showing"}),
                            "the application menu closed")
            self.assertTrue(a11y.find(role="push button", name="Sharing", states={"showing"}), "the row menu closed")
            self.assertEqual([name for _, name in self.focused()], ["New task"])
            self.key("Tab")
            self.wait_focused("New group", "the menu's second item")
            # Escape leaves an open menu for its button, and Return on the button opens it.
            self.key("Escape")
            self.wait_focused("Corvane menu", "the menu's button")
            self.key("Return")
            a11y.wait_for(role="push button", name_re="^About Corvane", states={"showing"})
            self.key("Escape")

            self.assertEqual(close_app(self.desktop, a11y, self.app, self.window), 0)

    def test_single_keys_from_a_check_box_the_new_task_editor_and_the_small_dialogs_keep_to_the_page(self):
        with ExitStack() as stack:
            self.open_app(stack, "keyboard_focus_keys", small_account())
            a11y = self.a11y
            box = "Complete Errand 00"

            def focus_the_box():
                a11y.focus(a11y.wait_for(role="check box", name=box, states={"showing"}))
                self.wait_focused(box, "the first task's check box")

            with self.subTest("N from a task's check box"):
                focus_the_box()
                self.key("n")
                a11y.wait_for(role="dialog", name="New task", timeout=10)
            if not a11y.find(role="dialog", name="New task"):
                # (The editor is checked all the same.)
                a11y.press_found(role="push button", name="New task", states={"showing", "enabled"})
            title = a11y.wait_for(role="entry", name="Title", states={"focused"})
            with self.subTest("the editor's title as it opens"):
                self.assertIn("required", title.states)
                self.assertNotIn("invalid entry", title.states)
            # Return in the empty title asks to save; the form's own check refuses it.
            self.key("Return")
            with self.subTest("the editor's title once the save was refused"):
                # (It comes back to the focus anew, with its reason: a screen reader meets it afresh.)
                title = wait_for(lambda: next((node for node in a11y.find(role="entry", name="Title")
                                               if "invalid entry" in node.states), None), 10,
                                 "the title said to be invalid")
                self.assertIn("required", title.states)
            self.desktop.screenshot("title-refused")
            self.key("Escape")
            a11y.wait_gone(role="dialog", name="New task")

            with self.subTest("? from a task's check box"):
                focus_the_box()
                self.key("question")
                a11y.wait_for(role="dialog", name="Keyboard shortcuts", timeout=10)
                self.key("Escape")
                a11y.wait_gone(role="dialog", name="Keyboard shortcuts")
                self.wait_focused(box, "the check box the shortcuts were opened from")

            with self.subTest("Tab after Keyboard shortcuts closed"):
                footer = a11y.wait_for(role="push button", name="Keyboard shortcuts", states={"showing"})
                a11y.focus(footer)
                self.wait_focused("Keyboard shortcuts", "the footer's button")
                self.key("Return")
                a11y.wait_for(role="dialog", name="Keyboard shortcuts")
                self.wait_focused("Close", "the dialog's first control")
                # Tab and Shift+Tab keep to the dialog (its Close button and its list of shortcuts):
                # Return afterwards still closes it.
                self.key("Tab")
                self.key("Tab")
                self.key("shift+Tab")
                self.key("shift+Tab")
                self.key("Return")
                a11y.wait_gone(role="dialog", name="Keyboard shortcuts")
                self.wait_focused("Keyboard shortcuts", "the button the dialog was opened with")
                self.key("Tab")
                self.wait_focused("Corvane menu", "the page's first control after its last")
                self.key("shift+Tab")
                self.wait_focused("Keyboard shortcuts", "the page's last control before its first")

            with self.subTest("About closed"):
                # Chosen with the keys in the application menu while a refresh is held at the
                # service: no redraw comes between, so the focus is given back by the closing, not
                # by the focus keeper at the refresh's end.
                self.service.fault(path="/api/auth/me/", method="GET", kind="delay", delay=25, times=1)
                wait_for(lambda: not self.service.faults(), 40, "the next refresh held at the service", interval=0.1)
                wait_for(lambda: "Refreshing…" in self.statuses(), 10, "the held refresh on the page", interval=0.1)
                a11y.focus(a11y.open_menu("Corvane menu", role="push button", name_re="^About Corvane"))
                self.key("Return")
                a11y.wait_for(role="push button", name="Copy details", states={"showing"})
                self.key("Escape")
                a11y.wait_gone(role="dialog", name="About Corvane")
                # A key pressed at once acts on the control that has the focus: Return on the
                # menu's button opens the menu again.
                self.key("Return")
                a11y.wait_for(role="push button", name_re="^About Corvane", states={"showing"}, timeout=10)
                self.wait_focused("Corvane menu", "the menu's button")
                self.assertIn("Refreshing…", self.statuses(), "a redraw came between")
                self.key("Escape")
            self.desktop.screenshot("about-closed")

            self.assertEqual(close_app(self.desktop, a11y, self.app, self.window), 0)

    def choose_view(self, log, key, view, role, name):
        """Presses `key`; once the view `view` is chosen, the focus must be on one control of the
        page, of the role `role` and a name that the pattern `name` matches, and it must be the
        last control that the listener `log` heard take the focus."""
        self.key(key)
        self.a11y.wait_for(role="toggle button", name=view, states={"pressed"})

        def on_it(found):
            return len(found) == 1 and found[0][0] == role and re.search(name, found[0][1])

        def heard():
            taken = [event["source"] for event in log.since(0) if event["type"] == "object:state-changed:focused"
                     and event["detail1"] == 1 and event["source"].get("tag")]
            return [(taken[-1].get("role"), taken[-1].get("name", ""))] if taken else []
        for what, found in (("the focus", self.focused), ("the focus a screen reader was told of", heard)):
            try:
                wait_for(lambda: on_it(found()), 15, what)
            except TimedOut:
                self.fail("%s after %s in the %s view: %r, not a %s named %r" % (what, key, view, found(), role, name))

    def test_a_view_chosen_from_a_task_shows_the_focus_on_that_task_else_on_the_views_heading(self):
        with ExitStack() as stack:
            self.open_app(stack, "keyboard_focus_views", views_account())
            a11y = self.a11y
            log = stack.enter_context(EventLog(self.desktop, ["object:state-changed:focused"]))
            chip = calendar_task_name(DUE_TODAY, datetime.date.today())
            box = "^Complete %s$" % DUE_TODAY

            # From the check box of the task due today through every view and back: each shows it.
            a11y.focus(a11y.wait_for(role="check box", name="Complete " + DUE_TODAY, states={"showing"}))
            self.wait_focused("Complete " + DUE_TODAY, "the check box of the task due today")
            for key, view, role, name in [("alt+2", "Week", "push button", chip), ("alt+3", "Day", "push button", chip),
                                          ("alt+4", "Timeline", "check box", box),
                                          ("alt+5", "Focus", "push button", "^Mark complete %s$" % DUE_TODAY),
                                          ("alt+1", "List", "check box", box)]:
                self.choose_view(log, key, view, role, name)
                if view == "Focus":
                    self.assertTrue(a11y.find(role="heading", name=DUE_TODAY, states={"showing"}),
                                    "the focus view's card shows another task")
            self.desktop.screenshot("views-back-in-the-list")

            # A task the next view does not show: that view's heading takes the focus, a landmark
            # named for the view (Orca 43 says nothing of a heading that takes the focus), and the
            # next view's heading is a new one, so that the new name is heard.
            a11y.focus(a11y.wait_for(role="check box", name="Complete " + NEXT_MONTH, states={"showing"}))
            self.wait_focused("Complete " + NEXT_MONTH, "the check box of the task due next month")
            self.choose_view(log, "alt+4", "Timeline", "check box", "^Complete %s$" % NEXT_MONTH)
            self.choose_view(log, "alt+2", "Week", "landmark", "^Week view$")
            self.choose_view(log, "alt+3", "Day", "landmark", "^Day view$")

            # Chosen on the toolbar, the view leaves the focus on the toolbar's control; a view chosen
            # with the keys from there puts it on the chosen view's button, which says the view.
            a11y.focus(a11y.wait_for(role="toggle button", name="Day", states={"showing"}))
            self.wait_focused("Day", "the toolbar's Day")
            self.choose_view(log, "space", "Day", "toggle button", "^Day$")
            self.choose_view(log, "alt+1", "List", "toggle button", "^List$")

            self.assertEqual(close_app(self.desktop, a11y, self.app, self.window), 0)

    def heard_focus(self, log, mark):
        """The controls a screen reader was told took the focus after `mark`, as (role, name)."""
        return [(event["source"].get("role"), event["source"].get("name", "")) for event in log.since(mark)
                if event["type"] == "object:state-changed:focused" and event["detail1"] == 1]

    def wait_focus_heard(self, log, mark, role, name, what):
        """Waits until the focus is on the control (role, name) and that is the last control a
        screen reader was told of since `mark`; gives what it was told."""
        def there():
            heard = self.heard_focus(log, mark)
            return heard if heard and heard[-1] == (role, name) and (role, name) in self.focused() else None
        began = time.monotonic()
        try:
            # (Beside a whole suite, the events and the tree's answers come seconds late: the bound
            # is the one this test gives a redraw.)
            return wait_for(there, 30, what)
        except TimedOut:
            came = ["%s %.1f s after the wait began" % (event["source"].get("name", ""), event["time"] - began)
                    for event in log.since(mark) if event["type"] == "object:state-changed:focused" and event["detail1"] == 1]
            self.fail("%s: the focus is on %r, a screen reader heard %r" % (what, self.focused(), came))

    def focus_box(self, log, title):
        """Focuses the check box of the task `title`; gives a mark of `log` once a screen reader
        was told of it."""
        mark = log.mark()
        self.a11y.focus(self.a11y.wait_for(role="check box", name="Complete " + title, states={"showing"}))
        self.wait_focus_heard(log, mark, "check box", "Complete " + title, "the check box of %r" % title)
        return log.mark()

    def delete_task(self, title):
        status, todos = self.service.json_request("GET", "/api/todos/", token=TOKEN)
        self.assertEqual(status, 200)
        found = [todo["id"] for todo in todos["results"] if todo["title"] == title]
        self.assertEqual(len(found), 1, title)
        status, _ = self.service.json_request("DELETE", "/api/todos/%s/" % found[0], token=TOKEN)
        self.assertIn(status, (200, 204))

    def test_a_task_that_comes_or_goes_by_itself_leaves_the_focus_on_the_views_heading_never_on_another_task(self):
        with ExitStack() as stack:
            seed = {"users": [USER], "todos": [{"owner": "ann", "title": "Water the plants"}]}
            self.open_app(stack, "keyboard_focus_no_other_task", seed)
            a11y = self.a11y
            log = stack.enter_context(EventLog(self.desktop, ["object:state-changed:focused"]))

            # The focus view's last open task marked complete with Return: the view says it has no
            # open tasks, and its empty state (a landmark named by that heading) has the focus, not
            # the page's document.
            a11y.focus(a11y.wait_for(role="check box", name="Complete Water the plants", states={"showing"}))
            self.wait_focused("Complete Water the plants", "the only task's check box")
            self.choose_view(log, "alt+5", "Focus", "push button", "^Mark complete Water the plants$")
            mark = log.mark()
            self.key("Return")
            self.wait_focus_heard(log, mark, "landmark", "No open tasks", "the focus after the last task was completed")

            # A task arriving with the next refresh takes the empty state away: the focus goes to the
            # view's landmark, not to the new task's Mark complete, where Return would complete it.
            self.add_task("Arrived later")
            self.await_refresh()
            a11y.wait_for(role="heading", name="Arrived later", states={"showing"})
            self.wait_focus_heard(log, mark, "landmark", "Focus view", "the focus after a task arrived")
            self.assertNotIn(("push button", "Mark complete Arrived later"), self.heard_focus(log, mark))
            self.desktop.screenshot("focus-view-task-arrived")

            # In the list, the focused task deleted on another device: the list's landmark takes
            # the focus, not the task that took its place.
            self.add_task("Third errand")
            self.key("alt+1")
            a11y.wait_for(role="toggle button", name="List", states={"pressed"})
            mark = self.focus_box(log, "Arrived later")
            self.delete_task("Arrived later")
            self.key("ctrl+r")
            a11y.wait_gone(role="check box", name="Complete Arrived later")
            self.wait_focus_heard(log, mark, "landmark", "List view", "the focus after its task was deleted elsewhere")
            self.assertEqual(self.heard_focus(log, mark), [("landmark", "List view")])

            # The list emptied from elsewhere says so in its empty state, which a task arriving takes
            # away: the focus goes to the view's landmark again.
            mark = self.focus_box(log, "Third errand")
            self.delete_task("Third errand")
            self.delete_task("Water the plants")
            self.key("ctrl+r")
            self.wait_focus_heard(log, mark, "landmark", "No tasks in this view", "the focus once the list is empty")
            mark = log.mark()
            self.add_task("Fourth errand")
            self.key("ctrl+r")
            a11y.wait_for(role="check box", name="Complete Fourth errand", states={"showing"})
            self.wait_focus_heard(log, mark, "landmark", "List view", "the focus after a task came to the empty list")
            self.assertEqual(self.heard_focus(log, mark), [("landmark", "List view")])

            self.assertEqual(close_app(self.desktop, a11y, self.app, self.window), 0)

    def rename(self, kind, name, fields):
        status, found = self.service.json_request("GET", "/api/%s/" % kind, token=TOKEN)
        self.assertEqual(status, 200)
        ids = [record["id"] for record in found["results"] if record.get("name", record.get("title")) == name]
        self.assertEqual(len(ids), 1, name)
        status, _ = self.service.json_request("PATCH", "/api/%s/%s/" % (kind, ids[0]), fields, token=TOKEN)
        self.assertEqual(status, 200)

    def test_a_refresh_that_reorders_groups_or_untimed_tasks_leaves_the_focus_on_the_same_record(self):
        today = datetime.date.today().isoformat()
        seed = {"users": [USER],
                "categories": [{"key": "home", "owner": "ann", "name": "Home"}, {"key": "work", "owner": "ann", "name": "Work"}],
                "todos": [{"owner": "ann", "title": "Apples", "due_date": today},
                          {"owner": "ann", "title": "Bread", "due_date": today}]}
        with ExitStack() as stack:
            self.open_app(stack, "keyboard_focus_records", seed)
            a11y = self.a11y
            log = stack.enter_context(EventLog(self.desktop, ["object:state-changed:focused"]))

            # The sidebar's "Home", renamed "Zoo" on another device, sorts after "Work" now.
            mark = log.mark()
            home = a11y.wait_for(role="push button", name_re="^Home", states={"showing"})
            home_name = home.name
            a11y.focus(home)
            self.wait_focus_heard(log, mark, "push button", home_name, "the group Home")
            mark = log.mark()
            self.rename("categories", "Home", {"name": "Zoo"})
            self.key("ctrl+r")
            zoo = a11y.wait_for(role="push button", name_re="^Zoo", states={"showing"}, timeout=30)
            self.wait_focus_heard(log, mark, "push button", zoo.name, "the group renamed Zoo")
            self.assertEqual([name for _, name in self.heard_focus(log, mark) if name.startswith("Work")], [],
                             "the focus went by the group Work")
            self.desktop.screenshot("group-renamed")

            # The day view: the first of two tasks without a time keeps the focus when the other
            # is renamed to sort before it, and when it is deleted elsewhere while another task
            # arrives, the focus goes to the day's landmark, not to another task.
            self.key("alt+3")
            a11y.wait_for(role="toggle button", name="Day", states={"pressed"}, timeout=20)
            apples = calendar_task_name("Apples", datetime.date.today())
            mark = log.mark()
            a11y.focus(a11y.wait_for(role="push button", name_re="^" + apples, states={"showing"}))
            focused_name = wait_for(lambda: [name for role, name in self.focused() if name.startswith("Apples")], 15,
                                    "the focus on Apples")[0]
            self.wait_focus_heard(log, mark, "push button", focused_name, "the untimed task Apples")
            mark = log.mark()
            self.rename("todos", "Bread", {"title": "Aardvark"})
            self.key("ctrl+r")
            a11y.wait_for(role="push button", name_re="^Aardvark", states={"showing"}, timeout=30)
            # (Its button unchanged, it keeps the focus without a word to a screen reader.)
            self.assertEqual(self.focused(), [("push button", focused_name)], "Apples after Bread was renamed Aardvark")
            self.assertEqual(self.heard_focus(log, mark), [], "the focus moved and came back")

            self.delete_task("Apples")
            status, _ = self.service.json_request("POST", "/api/todos/", {"title": "Cherries", "due_date": today}, token=TOKEN)
            self.assertEqual(status, 201)
            self.key("ctrl+r")
            a11y.wait_for(role="push button", name_re="^Cherries", states={"showing"}, timeout=30)
            self.wait_focus_heard(log, mark, "landmark", "Day view", "the day's landmark after Apples was deleted")
            self.assertEqual([name for _, name in self.heard_focus(log, mark) if re.match("^(Aardvark|Cherries)", name)], [],
                             "the focus went by another task")
            self.desktop.screenshot("day-untimed-deleted")
            self.assertEqual(close_app(self.desktop, a11y, self.app, self.window), 0)

    def showing_places(self):
        """The places (aria-posinset) of the task rows on the screen."""
        return [int(node.attributes["posinset"]) for node in self.a11y.find(role="article", states={"showing"})
                if node.attributes.get("posinset")]

    def carry_to_the_ends(self, view, first):
        """Page Down and Down on the view's first check box, then End and Home: the view moves,
        the box keeps the focus."""
        a11y = self.a11y
        a11y.focus(a11y.wait_for(role="check box", name=first))
        self.wait_focused(first, "the first row's check box in the %s" % view)
        self.key(*(["Next"] * 6 + ["Down"] * 3))
        wait_for(lambda: min(self.showing_places() or [0]) > 20, 20, "the %s past its first screen" % view)
        self.assertEqual(self.focused(), [("check box", first)], "the %s's first row kept the focus" % view)
        self.key("End")
        a11y.wait_for(role="check box", name="Complete " + LAST, states={"showing"}, timeout=20)
        self.assertEqual(self.focused(), [("check box", first)])
        self.desktop.screenshot("%s-at-its-end" % view)
        self.key("Home")
        a11y.wait_for(role="check box", name=first, states={"showing"}, timeout=20)
        self.assertEqual(self.focused(), [("check box", first)])

    def test_keys_carry_a_long_list_to_its_ends_and_shift_tab_from_below_reaches_its_last_task(self):
        with ExitStack() as stack:
            self.open_app(stack, "keyboard_focus_long", large_account())
            a11y = self.a11y

            first = a11y.find(role="check box")[0].name
            self.carry_to_the_ends("list", first)

            # The same task heads the timeline; its check box takes the focus over from the list's.
            self.key("alt+4")
            a11y.wait_for(role="toggle button", name="Timeline", states={"pressed"})
            self.wait_focused(first, "the first task's check box in the timeline")
            self.carry_to_the_ends("timeline", first)

            self.key("alt+2")
            a11y.wait_for(role="toggle button", name="Week", states={"pressed"})
            self.carry_to_the_ends("undated panel", "Complete Undated 0000")

            # Back in the list, the panel's first task keeps the focus; from the footer, Shift+Tab
            # goes up into the list: to its last task.
            self.key("alt+1")
            a11y.wait_for(role="toggle button", name="List", states={"pressed"})
            self.wait_focused("Complete Undated 0000", "the same task's check box in the list")
            a11y.focus(a11y.wait_for(role="push button", name_re="^Keyboard shortcuts", states={"showing"}))
            wait_for(lambda: any(name.startswith("Keyboard shortcuts") for _, name in self.focused()), 15,
                     "the focus on the footer's button")
            self.key("shift+Tab")
            wait_for(lambda: any(name.endswith(LAST) for _, name in self.focused()), 15,
                     "the focus on the last task (%r)" % (self.focused(),))
            a11y.wait_for(role="check box", name="Complete " + LAST, states={"showing"})
            self.desktop.screenshot("shift-tab-from-the-footer")

            self.assertEqual(close_app(self.desktop, a11y, self.app, self.window), 0)


if __name__ == "__main__":
    unittest.main()
