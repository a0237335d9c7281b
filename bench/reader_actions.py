"""What one action costs a screen reader in the real program with a long task list: the AT-SPI
`children-changed` events it sends, and how long Orca 43 then takes to say the new focus or state.

For each task count (default 400 and 5,000) on a fresh headless desktop: seeds the local List
service with a long-lived account of that many tasks (bench/list_account.py), starts the real
program signed in to it and, --tries times each, does with keys:
- space-active: Space on the third task's check box in the Active filter;
- space-all:    Space on the third task's check box in the All list;
- delete:       Return on "Delete" in the question that Delete task… in the third row's menu asks;
- return-title: Return on the third task's title (the task editor opens);
- alt-2:        Alt+2 on the third task's check box in the list (the week shows);
- alt-2-toolbar: Alt+2 on the list's own "List" button in the toolbar, no task focused (the
                 Week button takes the focus);
- alt-1-week:   Alt+1 on a task of the week view (the list shows, the task's box focused);
- alt-5:        Alt+5 on the third task's check box in the list (the focus view shows);
- alt-1-focus:  Alt+1 on the focus view's "Mark complete";
- alt-2-search: Alt+2 in the search field (the week shows; the search panel closes);
- ctrl-k:       Ctrl+K on the third task's check box (the search field takes the focus);
- delete-editor: Return on "Delete" in the question that the task editor's "Delete task" asks.

By default an AT-SPI listener counts the `object:children-changed` events (adds and removes) that
arrive within 4 s of the key, pressed once the listener has heard nothing for a second, names the
roles they came from and when they came, and gives when the new focus was told and how many
removals came before it. With --orca the listener is not run (its questions about each event's
node would slow the program) and Orca, started after the program with its speech stubbed, is heard
instead: each key is pressed once Orca has said the control that the preparation focused (it says
what earlier keys brought late) and has worked through every event (its debug file, which it writes
for each one, stayed still for a second), and the figure is the time from the key to the first utterance
that says the new state or focus ("checked", "Edit task dialog", or the name of the control that
holds the focus), with the first words it said. --program runs another build (an older one, to
compare). --lean is --orca with Orca's debug file holding only what it says and a line for each event
it takes up (tests/support/orca_speech.py): with everything in it Orca works several times slower
than a person's, so the figures of --orca are an upper bound.

    /usr/bin/python3 bench/reader_actions.py [--tasks 400,5000] [--tries 3] [--orca | --lean]
                                             [--actions space-active,delete] [--program PATH]

Figures only; nothing is asserted.
"""

import argparse
import collections
import os
import re
import shutil
import statistics
import sys
import threading
import time
import traceback
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, HERE)

from atspi_events import EventLog  # noqa: E402
from headless import DEBIAN_PYTHON, Desktop, HeadlessError, wait_for  # noqa: E402
from list_account import seed_tasks, settings_text  # noqa: E402
from local_service import LocalService  # noqa: E402
from orca_speech import ORCA_CUSTOMIZATIONS, ORCA_LEAN, own_process_view  # noqa: E402
from workspace_driver import APP_FOLDER, close_app, placed_accessibility, start_app  # noqa: E402

WINDOW = 4.0
# What Orca says of the keys themselves as they are pressed.
ECHO = re.compile(r"^((left|right) )?(alt|shift|control|return|escape|space|tab|[0-9])$")
ACTIONS = ["space-active", "space-all", "delete", "return-title", "alt-2", "alt-2-toolbar", "alt-1-week", "alt-5",
           "alt-1-focus", "alt-2-search", "ctrl-k", "delete-editor"]
# A task's chip in the week view: its title, then its day.
CHIP = r"^(Call|Buy|Write|Plan|Review|Fix|Book|Send|Read|Clean|Renew|Check) .* #[0-9]+,"
SHOWING = {"showing", "enabled"}


class OrcaEars:
    """Orca on the desktop, its speech stubbed and read from its debug file as it is written,
    each utterance with the time it was read."""

    def __init__(self, desktop, lean=False):
        desktop.write_file(("data", "orca/orca-customizations.py"), ORCA_CUSTOMIZATIONS + (ORCA_LEAN if lean else ""))
        self.path = os.path.join(desktop.artifacts, "orca-debug.out")
        if os.path.exists(self.path):
            os.remove(self.path)
        self.heard = []
        # When Orca last wrote to its debug file: it writes a few lines for every event it works
        # through, so a file that stays still is an Orca that has caught up.
        self.written = time.monotonic()
        self._stop = threading.Event()
        desktop.start(own_process_view() + [DEBIAN_PYTHON, shutil.which("orca"), "--debug-file", self.path],
                      label="orca")
        self._thread = threading.Thread(target=self._follow, daemon=True)
        self._thread.start()
        wait_for(lambda: any("Screen reader on." in line for _, line in self.heard), 30, "Orca to start")

    def _follow(self):
        while not os.path.exists(self.path) and not self._stop.is_set():
            time.sleep(0.01)
        with open(self.path, encoding="utf-8", errors="replace") as handle:
            pending = ""
            while not self._stop.is_set():
                chunk = handle.read()
                if not chunk:
                    time.sleep(0.005)
                    continue
                now = time.monotonic()
                self.written = now
                pending += chunk
                *lines, pending = pending.split("\n")
                for line in lines:
                    if "SPEECH OUTPUT: " in line:
                        said = re.sub(r"\s*\{.*\}$", "", line.split("SPEECH OUTPUT: ", 1)[1]).strip("' ")
                        self.heard.append((now, said))

    def since(self, start):
        return [(at, said) for at, said in list(self.heard) if at >= start and not ECHO.match(said)]

    def wait_idle(self, still=1.0, timeout=120.0):
        """Waits until Orca has worked through every event it was sent (its debug file still for
        `still` s)."""
        wait_for(lambda: time.monotonic() - self.written >= still, timeout, "Orca to catch up", interval=0.05)

    def wait_said(self, words, start, timeout=90.0):
        """Waits until Orca said `words` after `start`: it says what earlier keys brought late, and
        a key pressed before it caught up would be timed from the wrong moment."""
        wait_for(lambda: any(words in said for _, said in self.since(start)), timeout,
                 "Orca to say %r" % words, interval=0.05)

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)


class Bench:
    def __init__(self, stack, count, program, orca, lean=False):
        self.service = stack.enter_context(LocalService())
        token = seed_tasks(self.service, count)
        self.desktop = stack.enter_context(Desktop("reader_actions_%d_%d" % (count, os.getpid()), size=(1280, 1024)))
        path = self.desktop.write_file(("config", APP_FOLDER + "/settings.json"), settings_text(self.service, token))
        os.chmod(path, 0o600)
        self.a11y = placed_accessibility(self.desktop, stack)
        if program:
            self.app = self.desktop.start([program], label="corvane")
            self.window = self.desktop.wait_for_window("List")
            self.a11y.wait_for_app("corvane", program=self.app)
            self.a11y.wait_for(role="document web", name="Corvane", timeout=60)
        else:
            self.app, self.window = start_app(self.desktop, self.a11y)
        self.a11y.wait_for(role="check box", name_re="^(Complete|Reopen) ", states={"showing"}, timeout=120)
        self.log = None
        self.ears = None
        self.moved = 0.0
        if orca:
            self.ears = OrcaEars(self.desktop, lean)
            stack.callback(self.ears.close)
        else:
            self.log = stack.enter_context(EventLog(self.desktop, ["object:children-changed",
                                                                   "object:state-changed:focused"], timeout=60))
        self.desktop.focus(self.window)

    def key(self, key):
        self.desktop.xdotool("key", "--", key)

    def focused(self):
        """The page's focused control (the document says it is focused while anything in it is)."""
        nodes = [node for node in self.a11y.find(states={"focused"}) if node.role != "document web"]
        return nodes[0] if nodes else None

    def wait_focused(self, what, **query):
        """Waits until the control of `query` has the focus, and Orca said its name."""
        node = wait_for(lambda: self.a11y.find(states={"focused"}, **query), 20, what, interval=0.05)[0]
        if self.ears and self.moved is not None:
            self.ears.wait_said(node.name, self.moved)
        return node

    def third_box(self, prefix="Complete "):
        """The third shown check box whose name starts with `prefix`, focused."""
        def found():
            boxes = self.a11y.find(role="check box", name_re="^" + prefix, states=SHOWING)
            return boxes[2] if len(boxes) > 2 else None
        box = wait_for(found, 30, "a third task", interval=0.1)
        # (A box that has the focus already is not said again.)
        self.moved = None if "focused" in box.states else time.monotonic()
        self.a11y.focus(box)
        self.wait_focused("the focus on %r" % box.name, role="check box", name=box.name)
        return box.name[len(prefix):]

    def status(self, label):
        self.a11y.press_found(role="toggle button", name=label, states=SHOWING)
        self.a11y.wait_for(role="toggle button", name=label, states={"pressed"}, timeout=30)

    def measure(self, key, expected):
        """Presses `key`; gives, with the listener, the events heard within the window (count,
        adds, their commonest sources and nodes); with Orca, the seconds from the key until it said
        what `expected(said)` takes (None when it did not within 20 s) and its first words."""
        if self.log:
            self.log.wait_quiet()
        if self.ears:
            self.ears.wait_idle()
        mark = self.log.mark() if self.log else 0
        start = time.monotonic()
        self.key(key)
        out = {}
        if self.log:
            wait_for(lambda: time.monotonic() - start >= WINDOW, WINDOW + 1, "the window to pass", interval=0.05)
            heard = [e for e in self.log.since(mark) if e.get("time", start) - start <= WINDOW]
            events = [e for e in heard if e["type"].startswith("object:children-changed")]
            # When the page told of its new focus, and how many removals came before it.
            focus = next((e for e in heard if e["type"] == "object:state-changed:focused" and e["detail1"] == 1), None)
            if focus:
                out["focus_at"] = round(focus["time"] - start, 2)
                out["removed_before"] = sum(1 for e in events if e["type"].endswith(":remove")
                                            and e["time"] <= focus["time"])
            out["events"] = len(events)
            out["adds"] = sum(1 for e in events if e["type"].endswith(":add"))
            roles = collections.Counter((e["source"].get("role", "?"), (e["data"] or {}).get("role", "?")
                                         if isinstance(e["data"], dict) else "?") for e in events)
            out["roles"] = roles.most_common(4)
            # When they came: removes and adds per half second from the key.
            when = collections.Counter((int((e.get("time", start) - start) * 2) / 2, e["type"].rsplit(":", 1)[1])
                                       for e in events)
            out["when"] = sorted(when.items())
        if self.ears:
            def heard():
                return next((at for at, said in self.ears.since(start) if expected(said)), None)
            try:
                out["spoken"] = wait_for(heard, 20, "Orca to say it", interval=0.05) - start
            except HeadlessError:
                out["spoken"] = None
            out["first"] = [said for _, said in self.ears.since(start)[:4]]
        return out

    def focus_said(self):
        """A test for what Orca says: true once it names the control that holds the focus now."""
        def said(words):
            node = self.focused()
            return bool(node and node.name) and node.name in words
        return said

    def space(self, label):
        self.status(label)
        self.third_box()
        # ("checked", or the box's whole name and state when Orca says it anew.)
        return self.measure("space", lambda said: said == "checked" or said.endswith(" check box checked."))

    def delete(self):
        self.status("All")
        title = self.third_box()
        self.moved = time.monotonic()
        self.a11y.focus_found(name="Actions for " + title, states=SHOWING, attributes={"tag": "summary"})
        self.wait_focused("the row menu's button", name="Actions for " + title)
        self.key("Return")
        self.moved = time.monotonic()
        self.a11y.focus_found(role="push button", name="Delete task…", states=SHOWING)
        self.wait_focused("Delete task…", name="Delete task…")
        self.key("Return")
        return self.confirm_delete()

    def third_title(self):
        """The third task's title button, focused."""
        title = self.third_box()
        self.moved = time.monotonic()
        self.a11y.focus_found(role="push button", name_re="^" + re.escape(title), states=SHOWING)
        self.wait_focused("the title", role="push button", name_re="^" + re.escape(title))

    def confirm_delete(self):
        """Return on "Delete" in the question that Delete asked: seconds until the new focus is said."""
        self.a11y.wait_for(role="dialog", name_re="^Delete ")
        self.moved = time.monotonic()
        self.a11y.focus_found(role="push button", name="Delete", states=SHOWING)
        self.wait_focused("the question's Delete", role="push button", name="Delete")
        return self.measure("Return", self.focus_said())

    def return_title(self):
        self.status("All")
        self.third_title()
        out = self.measure("Return", lambda said: "Edit task dialog" in said)
        self.key("Escape")
        self.a11y.wait_gone(role="dialog", name="Edit task", timeout=30)
        return out

    def view(self, name):
        """Shows the view of that toolbar button with its key. (Pressed through AT-SPI, the button
        now and then gets no answer in time while Orca is busy with the page.)"""
        self.key("alt+%d" % (["List", "Week", "Day", "Timeline", "Focus"].index(name) + 1))
        self.a11y.wait_for(role="toggle button", name=name, states={"pressed"}, timeout=30)
        # (Chosen from a view's button, the buttons show it before the view is drawn.)
        self.a11y.wait_for(role="landmark", name="%s view" % name, timeout=30)

    def back_to_list(self):
        self.view("List")

    def from_third_box(self, key):
        """`key` (a view's) on the third task's check box of the All list, then back to the list."""
        self.status("All")
        self.third_box()
        out = self.measure(key, self.focus_said())
        self.back_to_list()
        return out

    def alt_2(self):
        return self.from_third_box("alt+2")

    def alt_2_toolbar(self):
        self.status("All")
        # (After the last Alt+1 from the Week button the List button has the focus already, and
        # would not be said again: the focus goes by "All" first, so that Orca is heard to have
        # caught up with all that came before.)
        self.moved = time.monotonic()
        self.a11y.focus_found(role="toggle button", name="All", states=SHOWING)
        self.wait_focused("the All button", role="toggle button", name="All")
        self.moved = time.monotonic()
        self.a11y.focus_found(role="toggle button", name="List", states=SHOWING)
        self.wait_focused("the List button", role="toggle button", name="List")
        # (The Week button takes the focus: Orca says it with its state.)
        out = self.measure("alt+2", lambda words: words.startswith("Week toggle button"))
        self.back_to_list()
        return out

    def alt_1_from(self, view, what, name_re):
        """Alt+1 on the first push button of `view` whose name matches `name_re`."""
        self.status("All")
        self.view(view)
        self.moved = time.monotonic()
        node = wait_for(lambda: self.a11y.find(role="push button", name_re=name_re, states=SHOWING), 30,
                        what, interval=0.1)[0]
        self.a11y.focus(node)
        self.wait_focused(what, role="push button", name=node.name)
        out = self.measure("alt+1", self.focus_said())
        self.a11y.wait_for(role="toggle button", name="List", states={"pressed"}, timeout=30)
        return out

    def alt_1_week(self):
        return self.alt_1_from("Week", "a task of the week", CHIP)

    def alt_5(self):
        return self.from_third_box("alt+5")

    def alt_1_focus(self):
        # (The button is named with its task: "Mark complete Errand 01".)
        return self.alt_1_from("Focus", "Mark complete", "^Mark complete ")

    def open_search(self):
        self.a11y.focus_found(name="Search and view options", states=SHOWING, attributes={"tag": "summary"})
        self.a11y.wait_for(name="Search and view options", states={"focused"}, attributes={"tag": "summary"}, timeout=30)
        self.key("Return")
        self.a11y.wait_for(role="entry", name="Search tasks", states=SHOWING, timeout=30)
        self.moved = time.monotonic()
        self.a11y.focus_found(role="entry", name="Search tasks", states=SHOWING)
        self.wait_focused("the search field", role="entry", name="Search tasks")

    def alt_2_search(self):
        self.status("All")
        self.open_search()
        out = self.measure("alt+2", self.focus_said())
        self.back_to_list()
        return out

    def ctrl_k(self):
        self.status("All")
        self.third_box()
        out = self.measure("ctrl+k", lambda said: "Search tasks" in said and "entry" in said)
        self.a11y.wait_for(role="entry", name="Search tasks", states={"focused"}, timeout=30)
        self.close_search()
        return out

    def close_search(self):
        self.a11y.press_found(name="Search and view options", states={"expanded"}, attributes={"tag": "summary"})
        self.a11y.wait_gone(name="Search and view options", states={"expanded"}, attributes={"tag": "summary"})

    def delete_editor(self):
        self.status("All")
        self.third_title()
        self.key("Return")
        self.a11y.wait_for(role="dialog", name="Edit task", timeout=30)
        self.moved = time.monotonic()
        self.a11y.focus_found(role="push button", name="Delete task", states=SHOWING)
        self.wait_focused("Delete task", role="push button", name="Delete task")
        self.key("Return")
        return self.confirm_delete()

    def run(self, action):
        if action == "space-active":
            return self.space("Active")
        if action == "space-all":
            return self.space("All")
        return getattr(self, action.replace("-", "_"))()


def summary(values):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    return "%s (median %s)" % (" ".join(fmt(v) for v in values), fmt(statistics.median(values)))


def fmt(value):
    return "%.2f" % value if isinstance(value, float) else str(value)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tasks", default="400,5000")
    parser.add_argument("--tries", type=int, default=3)
    parser.add_argument("--orca", action="store_true")
    parser.add_argument("--lean", action="store_true")
    parser.add_argument("--actions", default=",".join(ACTIONS))
    parser.add_argument("--program", default=None)
    args = parser.parse_args()
    args.orca = args.orca or args.lean
    actions = args.actions.split(",")
    table = []
    for count in [int(n) for n in args.tasks.split(",")]:
        with ExitStack() as stack:
            bench = Bench(stack, count, args.program, args.orca, args.lean)
            results = collections.defaultdict(list)
            for attempt in range(args.tries):
                for action in actions:
                    try:
                        out = bench.run(action)
                    except HeadlessError as error:
                        out = {"error": str(error)[:120], "at": traceback.extract_tb(error.__traceback__)[-3:][0].line}
                    results[action].append(out)
                    print("%5d %-13s try %d: %s" % (count, action, attempt + 1, out), flush=True)
            for action in actions:
                runs = results[action]
                if args.orca:
                    table.append((count, action, summary([r.get("spoken") for r in runs]),
                                  sum(1 for r in runs if r.get("spoken") is None)))
                else:
                    table.append((count, action, summary([r.get("events") for r in runs]), 0))
            try:
                close_app(bench.desktop, bench.a11y, bench.app, bench.window)
            except HeadlessError as error:
                print("closing: %s" % error)
    print()
    what = "seconds to the words" if args.orca else "children-changed events within %g s" % WINDOW
    print("%-6s %-13s %s" % ("tasks", "action", what))
    for count, action, figures, missed in table:
        print("%-6d %-13s %s%s" % (count, action, figures, " (not heard %d)" % missed if missed else ""))


if __name__ == "__main__":
    main()
