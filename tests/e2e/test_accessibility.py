"""What the real program shows must reach a screen reader.

Three checks in the real program, driven through AT-SPI as a screen reader user would:
- the header's connection badge and the offline notice say what they show, on line and off;
- a task in the day calendar says its day and whether it is late or done, the brand says what
  pressing it shows, and the hint of an account without groups says which button its "+" is;
- in each of the five views, with the menus, the task editor and every dialog open, in a
  narrow window with and without the drawer, and off line, every phrase the page shows can be
  read through AT-SPI and every control has the name its markup gives it.

The second check reads the page from inside (WebKit's own inspector, tests/support/
page_inspector.py, with tests/e2e/visible_text.js) and compares it with the accessibility tree,
so it holds for whatever the page draws, not only for the texts named here. A phrase counts as
read when the object of an element carries it (in its text, or a control in its name, words
kept apart as the page keeps them apart); an anonymous block that WebKit makes for text placed
directly in a flex or grid container does not count: no element names it, and a live region
whose text went there is announced as empty.
"""

import collections
import datetime
import difflib
import os
import re
import sys
import unittest
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

from headless import Desktop, HeadlessError, TimedOut, wait_for  # noqa: E402
from local_service import LocalService  # noqa: E402
from page_inspector import PageInspector, environment, free_port  # noqa: E402
from workspace_driver import (BINARY, calendar_task_name, close_app, placed_accessibility, start_app,  # noqa: E402
                              write_signed_in_settings)

TOKEN = "a11y-token-of-ann"
OFFLINE_NOTICE = "You are reading the last saved copy. Reconnect and refresh to make changes."
EMBEDDED = "\ufffc"
SEED = {
    "users": [{"key": "ann", "username": "ann", "name": "Ann Example", "email": "ann@example.test",
               "timezone": "UTC", "week_starts_on": 0, "show_weekend": True, "token": TOKEN}],
    "todos": [{"key": "ferry", "owner": "ann", "title": "Book the ferry"}],
}
with open(os.path.join(HERE, "visible_text.js"), encoding="utf-8") as _script:
    VISIBLE_TEXT = _script.read()
ENABLED = {"showing", "enabled"}
REPORT = "Send the quarterly report"
CONTROL_TAGS = ("button", "summary", "input", "select", "textarea", "a")


def at_today(hours, minutes):
    """An instant today on this machine's clock, as the service takes it."""
    midnight = datetime.datetime.combine(datetime.date.today(), datetime.time()).astimezone()
    return (midnight + datetime.timedelta(hours=hours, minutes=minutes)).isoformat()


def normal(text):
    return " ".join((text or "").replace(EMBEDDED, " ").split())


def phrase_pattern(phrase):
    """The phrase as a word sequence of its own: a letter or digit at either end must not run on
    into another one. Letter case does not count (WebKit passes on text-transform)."""
    head = r"(?<![\w])" if re.match(r"\w", phrase[0]) else ""
    tail = r"(?![\w])" if re.match(r"\w", phrase[-1]) else ""
    return re.compile(head + re.escape(phrase) + tail, re.IGNORECASE)


def shows(tree, role, name=None, name_re=None):
    """Whether a showing node of the tree has the role and the name (or a name matching)."""
    return any(node["showing"] and node["role"] == role
               and (name is None or node["name"] == name)
               and (name_re is None or re.search(name_re, node["name"]))
               for node in tree)


def unread(page, tree):
    """What the page shows that the accessibility tree does not carry, as readable lines."""
    children = collections.defaultdict(list)
    for index, node in enumerate(tree):
        if node["parent"] is not None:
            children[node["parent"]].append(index)
    scope = range(len(tree))
    if page["modal"] is not None:
        dialogs = [i for i, node in enumerate(tree) if node["attributes"].get("tag") == "dialog" and node["showing"]]
        if not dialogs:
            return ["the modal dialog %r is not in the accessibility tree" % page["modal"]]
        scope, stack = [], [dialogs[-1]]
        while stack:
            index = stack.pop()
            scope.append(index)
            stack.extend(children[index])

    expanded = {}

    def expand(index):
        # An object's text holds one placeholder per child object; a reader follows it into the child.
        if index not in expanded:
            node = tree[index]
            if node["text"] is None:
                expanded[index] = node["name"]
            else:
                kids = iter(children[index])
                parts = []
                for piece in node["text"]:
                    if piece == EMBEDDED:
                        child = next(kids, None)
                        parts.append(" %s " % expand(child) if child is not None else " ")
                    else:
                        parts.append(piece)
                expanded[index] = "".join(parts)
        return expanded[index]

    readable = []
    names = collections.defaultdict(list)
    for index in scope:
        node = tree[index]
        tag = node["attributes"].get("tag")
        if not tag:  # an anonymous block: nothing names it (see the module's note)
            continue
        # What an object shows is its text; only a control (and an option) shows its name: a
        # landmark's label or a tooltip is not on the screen.
        if node["text"] is not None:
            readable.append(normal(expand(index)))
        readable.append(normal(node["attributes"].get("placeholder-text")))
        if tag in CONTROL_TAGS or tag == "option":
            readable.append(normal(node["name"]))
        if tag in CONTROL_TAGS:
            names[tag].append(normal(node["name"]).casefold())
        # A select shows its chosen option.
        readable += [normal(name) for name in node.get("chosen", [])]
    readable = [text for text in readable if text]

    faults = []
    for phrase in page["phrases"]:
        pattern = phrase_pattern(phrase["text"])
        if not any(pattern.search(text) for text in readable):
            faults.append("the text %r (%s) cannot be read" % (phrase["text"], phrase["where"]))
    for control in page["controls"]:
        # (Letter case does not count here either.)
        name = control["name"].casefold()
        if name in names[control["tag"]]:
            names[control["tag"]].remove(name)
            continue
        near = difflib.get_close_matches(name, names[control["tag"]], 1, 0.5)
        faults.append("the %s (%s) named %r on the page is %s" % (
            control["tag"], control["where"], control["name"], "read as %r" % near[0] if near else "not named so"))
    return faults


class ReadByAScreenReader(unittest.TestCase):
    def live_regions(self, role):
        """The own text of every showing node of a live role ("status bar" for role=status,
        "notification" for role=alert): what a screen reader announces, not a child's text."""
        texts = []
        for node in self.a11y.find(role=role, states={"showing"}):
            try:
                texts.append(self.a11y.text(node))
            except HeadlessError:  # a node redrawn away between the two calls
                continue
        return texts

    def wait_for_live(self, role, text):
        wait_for(lambda: text in self.live_regions(role), 30, "a %s reading %r" % (role, text), interval=0.1)

    def assert_comes_to(self, read, expected, what):
        """Waits until `read()` gives `expected`; else fails showing what it gave last. The tree
        follows the page a moment later, and one live region of a change may be filled after
        another that a test waited for."""
        last = []

        def came():
            last[:] = [read()]
            return last[0] == expected
        try:
            wait_for(came, 20, what, interval=0.1)
        except TimedOut:
            self.assertEqual(last[0] if last else None, expected, what)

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
            self.assert_comes_to(lambda: self.live_regions("status bar"), ["Up to date"], "the status on line")

            # The service goes away; the next refresh finds no one and the window keeps the copy.
            self.service.stop()
            self.desktop.key(window, "ctrl+r")
            self.wait_for_live("status bar", "Offline copy")
            self.wait_for_live("status bar", OFFLINE_NOTICE)
            self.assert_comes_to(lambda: sorted(self.live_regions("status bar")),
                                 sorted(["Offline copy", OFFLINE_NOTICE]), "the statuses off line")
            # The failed refresh is an alert that names itself and offers to try again.
            # (The button is an object embedded in the alert's text.)
            self.assert_comes_to(lambda: [text.replace(EMBEDDED, "").strip()
                                          for text in self.live_regions("notification")],
                                 ["Could not load data from the server."], "the alert off line")
            self.a11y.wait_for(role="push button", name="Try again", states={"showing"})
            self.desktop.screenshot("offline")

            self.assertEqual(close_app(self.desktop, self.a11y, app, window), 0)

    def start_inspected(self, stack, name, size, token):
        """The program on a desktop of its own, signed in to `self.service` with `token`, its page
        readable from inside (`self.page`); gives (program, window)."""
        self.desktop = stack.enter_context(Desktop(name, size=size))
        write_signed_in_settings(self.desktop, self.service, token)
        self.a11y = placed_accessibility(self.desktop, stack)
        port = free_port()
        app = self.desktop.start([BINARY], env=environment(port))
        window = self.desktop.wait_for_window("List")
        self.a11y.wait_for_app("corvane")
        self.page = stack.enter_context(PageInspector(port))
        return app, window

    def test_calendar_tasks_the_brand_and_the_hint_without_groups_say_what_they_are(self):
        yesterday = datetime.date.today() - datetime.timedelta(days=1)
        day = yesterday.isoformat()
        seed = {"users": SEED["users"], "todos": [
            {"owner": "ann", "title": "Old chore", "due_date": day},
            {"owner": "ann", "title": "Paid rent", "due_date": day, "completed": True},
            {"owner": "ann", "title": "Late call", "due_date": day, "due_time": "12:00:00", "estimated_minutes": 60},
            {"owner": "ann", "title": "Done meeting", "due_date": day, "due_time": "15:00:00", "estimated_minutes": 60,
             "completed": True}]}
        with ExitStack() as stack:
            self.service = stack.enter_context(LocalService())
            self.service.seed(seed)
            app, window = self.start_inspected(stack, "accessibility_said", (1280, 1024), TOKEN)
            a11y, page = self.a11y, self.page
            a11y.wait_for(role="check box", name="Complete Old chore", timeout=30)

            # Yesterday in the day calendar: all of it late or done, shown by title and time only.
            self.desktop.key(window, "alt+3")
            a11y.wait_for(role="toggle button", name="Day", states={"pressed"})
            a11y.press_found(role="push button", name="Previous period", states=ENABLED)
            expected = {"Old chore": ("Old chore", "late"), "Paid rent": ("Paid rent", "completed"),
                        "Late call": ("11:00–12:00 Late call 1h", "late"),
                        "Done meeting": ("14:00–15:00 Done meeting 1h", "completed")}
            # (Each task's tooltip, its description, is its title, as before.)
            names = wait_for(lambda: (lambda found: found if len(found) == len(expected) else None)(
                {node.description: node.name for node in a11y.find(role="push button", states={"showing"})
                 if node.description in expected}), 20, "yesterday's tasks in the day calendar")
            for title, (shown, state) in expected.items():
                with self.subTest("the name of %s" % title):
                    self.assertRegex(names[title], calendar_task_name(shown, yesterday, state))
            with self.subTest("what the calendar shows"):
                # As before: the day and the state are said, not shown. (Each task is named whole,
                # so what it shows is read from the page, not among the phrases of VISIBLE_TEXT.)
                shown = page.evaluate("[...document.querySelectorAll('.all-day-task, button.time-block')]"
                                      ".map((task) => task.innerText.replace(/\\s+/g, ' ').trim())")
                self.assertEqual(sorted(shown), ["11:00–12:00 Late call 1h", "14:00–15:00 Done meeting 1h",
                                                 "Old chore", "Paid rent"])
                phrases = [phrase["text"] for phrase in page.evaluate(VISIBLE_TEXT)["phrases"]]
                self.assertEqual([text for text in phrases if text.endswith((", late", ", completed"))], [])
            self.desktop.screenshot("yesterday-said")

            with self.subTest("the brand"):
                # It says what pressing it shows: the open tasks of every group.
                a11y.press_found(role="push button", name="Corvane, all open tasks", states=ENABLED)
                a11y.wait_for(role="toggle button", name="Active", states={"pressed"})
            with self.subTest("the hint without groups"):
                # Its "+" is drawn with an empty alternative text; the words said in its place are
                # drawn for screen readers only.
                phrases = [phrase["text"] for phrase in page.evaluate(VISIBLE_TEXT)["phrases"]]
                self.assertIn("No groups yet. Use + to make one.", phrases)
                a11y.wait_for(role="push button", name="New group", states=ENABLED)
                self.assertIn("No groups yet. Use the New group button to make one.", a11y.texts("paragraph"))

            self.assertEqual(close_app(self.desktop, a11y, app, window), 0)

    # -- every phrase and every control, everywhere -------------------------------------------

    def snapshot(self, menu=None):
        """The page's text and the accessibility tree, read while the page stood still (the
        page read before and after the tree is the same). With `menu` (its summary's name and
        a query for an entry of it), the reading is of that menu open: a redraw closes open
        menus, so a reading without the entry showing is taken again with the menu reopened."""
        def steady():
            if menu is not None:
                self.a11y.open_menu(menu[0], **menu[1])
            before = self.page.evaluate(VISIBLE_TEXT)
            tree = self.a11y.call("tree", app="corvane", attributes=["tag", "placeholder-text"])
            if menu is not None and not shows(tree, **menu[1]):
                return None
            return (before, tree) if self.page.evaluate(VISIBLE_TEXT) == before else None
        return wait_for(steady, 60 if menu else 30, "the page to stand still for a reading", interval=0.2)

    def check(self, state, menu=None):
        """Reads the page and the tree (see `snapshot`) until the tree carries what the page
        shows; what it still lacks after a while is a fault. WebKit brings its accessibility
        tree up to the page only as it draws it again, so a page that stood still around a
        reading can be ahead of the tree read in between (seen on a busy machine: the page
        showed "Up to date" after choosing a group, the tree still the text before it)."""
        reading = []

        def carried():
            page, tree = self.snapshot(menu)
            reading[:] = [page, unread(page, tree)]
            return not reading[1]
        try:
            wait_for(carried, 10, "the accessibility tree to carry the page (%s)" % state, interval=0.2)
        except TimedOut:
            if not reading:
                raise
        page, faults = reading
        self.assertTrue(page["phrases"], "%s: the page shows no text" % state)
        self.checked.append((state, len(page["phrases"]), len(page["controls"])))
        self.faults += ["%s: %s" % (state, fault) for fault in faults]
        self.desktop.screenshot("%02d-%s" % (len(self.checked), re.sub(r"\W+", "-", state)))

    def press(self, name=None, role="push button", **query):
        self.a11y.press_found(role=role, name=name, states=ENABLED, **query)

    def open_dialog(self, name, button=None, ready=None, **query):
        """Opens the dialog `name` with its button (`button`, else the dialog's name; False when
        the dialog was opened already) and checks it once it is ready."""
        if button is not False:
            self.press(button or name, **query)
        self.a11y.wait_for(role="dialog", name=name)
        if ready:
            # (Enabled: a dialog that loads keeps its controls disabled until it is done.)
            self.a11y.wait_for(states=ENABLED, **ready)
        self.check("%s dialog" % name)

    def close_dialog(self, name, button="Close"):
        self.press(button)
        self.a11y.wait_gone(role="dialog", name=name)

    def choose_view(self, label, ready):
        self.press(label, role="toggle button")
        self.a11y.wait_for(role="toggle button", name=label, states={"pressed"})
        self.a11y.wait_for(states={"showing"}, **ready)
        self.check("%s view" % label.lower())

    def test_every_shown_phrase_and_every_control_name_reach_assistive_technology(self):
        self.checked, self.faults = [], []
        with ExitStack() as stack:
            self.service = stack.enter_context(LocalService())
            token = self.service.seed_demo_account()["token"]
            # The demo account's calendar plus a day-long and a timed event today, so that the
            # calendars draw both kinds beside the tasks.
            self.service.seed({"events": [
                {"owner": "sam", "summary": "Office closed", "starts_at": at_today(0, 0), "ends_at": at_today(24, 0),
                 "all_day": True, "feed_name": "Work calendar"},
                {"owner": "sam", "summary": "Call the plumber", "starts_at": at_today(15, 0),
                 "ends_at": at_today(15, 45), "location": "Phone", "feed_name": "Personal"}]})
            app, window = self.start_inspected(stack, "accessibility_tree", (1440, 1024), token)
            a11y = self.a11y
            a11y.wait_for(role="check box", name="Complete " + REPORT, timeout=30)

            self.check("list view")
            options = ("Search and view options", {"role": "entry", "name": "Search tasks"})
            a11y.open_menu(options[0], **options[1])
            a11y.press_found(role="menu item", name="Date")
            # (Section labels are drawn in capitals, which WebKit passes on.)
            a11y.wait_for(role="heading", name_re="(?i)^overdue$")
            self.check("list by date, view options open", menu=options)
            a11y.close_menu(options[0], **options[1])
            app_menu = ("Corvane menu", {"role": "push button", "name_re": "^About Corvane"})
            self.check("application menu open", menu=app_menu)
            a11y.close_menu(app_menu[0], **app_menu[1])
            row_menu = ("Actions for " + REPORT, {"role": "push button", "name_re": "^Files"})
            self.check("row menu open", menu=row_menu)
            a11y.choose_in_menu(row_menu[0], role="push button", name="Delete task…", states=ENABLED)
            a11y.wait_for(role="dialog", name_re="^Delete “" + REPORT)
            self.check("delete question")
            self.press("Cancel")
            a11y.wait_gone(role="dialog")

            self.choose_view("Week", {"role": "push button", "name": "Previous period"})
            self.choose_view("Day", {"role": "push button", "name": "Next period"})
            self.choose_view("Timeline", {"role": "heading", "name_re": "(?i)^[a-z]{3}, \\d+ [a-z]{3}$"})
            self.choose_view("Focus", {"role": "heading", "name_re": "(?i)^up next$"})
            self.press("Completed", role="toggle button")
            a11y.wait_for(role="heading", name_re="(?i)^no open tasks$")
            self.check("focus view, nothing open")
            self.press("All", role="toggle button")
            self.choose_view("List", {"role": "check box", "name": "Complete " + REPORT})

            # Sharing a task, opened from its row and from its editor (a dialog over a dialog).
            a11y.choose_in_menu(row_menu[0], role="push button", name="Sharing", states=ENABLED)
            self.open_dialog("Sharing", button=False, ready={"role": "push button", "name": "Publish public link"})
            self.close_dialog("Sharing")
            self.a11y.press_found(role="push button", name_re="^" + REPORT, states=ENABLED)
            a11y.wait_for(role="dialog", name="Edit task")
            self.check("Edit task dialog")
            self.open_dialog("Sharing", ready={"role": "push button", "name": "Publish public link"})
            self.close_dialog("Sharing")
            self.open_dialog("Attachments", ready={"role": "push button", "name": "Download"})
            self.close_dialog("Attachments")
            self.close_dialog("Edit task", button="Cancel")

            self.press(None, name_re="^Project Atlas")
            a11y.wait_for(role="heading", name="Project Atlas")
            self.check("group chosen")
            self.open_dialog("Edit group", button="Group options")
            self.close_dialog("Edit group", button="Cancel")
            self.open_dialog("Sharing", ready={"role": "push button", "name": "Stop publishing"})
            self.close_dialog("Sharing")
            self.a11y.press_found(role="push button", name_re="^Invitations", states=ENABLED)
            a11y.wait_for(role="dialog", name="Invitations")
            a11y.wait_for(role="push button", name="Accept", states={"showing"})
            self.check("Invitations dialog")
            self.close_dialog("Invitations")
            self.open_dialog("Settings", ready={"role": "combo box", "name": "Theme"})
            self.close_dialog("Settings", button="Cancel")
            self.open_dialog("Keyboard shortcuts")
            self.close_dialog("Keyboard shortcuts")
            a11y.choose_in_menu(app_menu[0], role="push button", name_re=app_menu[1]["name_re"], states=ENABLED)
            a11y.wait_for(role="push button", name="Copy details", states={"showing"})
            self.check("About dialog")
            self.press("Close")
            a11y.wait_gone(role="push button", name="Copy details")

            # The narrow layout: the short heading in the header row, the sidebar as a drawer.
            self.desktop.xdotool("windowsize", window, 820, 900)
            a11y.wait_for(role="push button", name="Toggle navigation", states={"showing"})
            self.check("narrow window")
            self.press("Toggle navigation")
            a11y.wait_for(role="landmark", name="Task navigation", states={"showing"})
            self.check("narrow window, drawer open")
            self.press("Toggle navigation")

            self.service.stop()
            self.desktop.key(window, "ctrl+r")
            a11y.wait_for(role="push button", name="Try again", states={"showing"})
            self.check("offline")

            self.assertEqual(close_app(self.desktop, a11y, app, window), 0)
        self.assertEqual(self.faults, [], "\n".join(["checked (state, phrases, controls): %s" % self.checked]
                                                   + self.faults))


if __name__ == "__main__":
    unittest.main()
