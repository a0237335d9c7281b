"""What a person does with Debian's Orca running, one try at a time, as the end-to-end tests and
bench/orca_keys.py do it: the program started signed in (tests/e2e/workspace_driver.py), Orca
started after it (tests/support/orca_speech.py).

    session = start_with_orca(stack, "desktop-name", 400)
    outcome = search_try(desktop, a11y, orca, "ctrl+k", "dentist")
    outcome.typed, outcome.said, outcome.heard_after   # what reached the field, the line Orca said of
                                                       # the field (or None), seconds from the key
"""

import os
import sys
import time
from collections import namedtuple

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "bench"))

from headless import Desktop, TimedOut, wait_for  # noqa: E402
from list_account import seed_tasks  # noqa: E402
from local_service import LocalService  # noqa: E402
from orca_speech import Orca  # noqa: E402
from workspace_driver import placed_accessibility, start_app, write_signed_in_settings  # noqa: E402

# Where each try starts: a task's check box, which Orca has said.
START = dict(role="check box", name_re="^Complete ", states={"showing"})
SEARCH_FIELD = dict(role="entry", name="Search tasks")
SearchTry = namedtuple("SearchTry", "key typed said heard_after said_since")
Session = namedtuple("Session", "service desktop a11y app window orca")


def start_with_orca(stack, name, tasks):
    """The program signed in to an account of `tasks` tasks (bench/list_account.py), on a desktop
    with openbox, and Orca started once the tasks show; ended with `stack`."""
    service = stack.enter_context(LocalService())
    token = seed_tasks(service, tasks)
    desktop = stack.enter_context(Desktop(name, size=(1440, 1024), window_manager=True))
    write_signed_in_settings(desktop, service, token)
    a11y = placed_accessibility(desktop, stack)
    app, window = start_app(desktop, a11y)
    a11y.wait_for(timeout=120, **START)
    orca = Orca(desktop)
    orca.start()
    desktop.focus(window)
    return Session(service, desktop, a11y, app, window, orca)


def field_text(a11y):
    """The search field's text, or None while no search field shows."""
    found = a11y.find(states={"showing"}, attributes={"id": "task-search"}, **SEARCH_FIELD)
    return a11y.text(found[0]) if found else None


def search_try(desktop, a11y, orca, key, word, pace=None, wait=15.0):
    """From a task's check box, presses `key` (Ctrl+K or /) and types `word` at once, as fast as
    xdotool types (a key every 12 ms), or with `pace` ms from each key to the next (the first
    letter included); gives what reached the search field, and what Orca said of the field.
    Leaves the field empty and its panel closed."""
    a11y.focus_found(**START)
    mark = orca.mark()
    orca.wait_said(lambda line: "check box" in line, mark - 1, timeout=wait)
    # (A person types on while Orca is still busy with what the last search redrew; what this
    # measures is the moment the key itself opens.)
    orca.wait_quiet()
    mark = orca.mark()
    pressed = time.monotonic()
    if pace:
        desktop.xdotool("key", "--delay", str(pace), key, *word)
    else:
        desktop.xdotool("key", key)
        if word:
            desktop.xdotool("type", "--delay", "12", word)

    def arrived():
        orca.said()  # (notes when each utterance came)
        return field_text(a11y) == word and a11y.find(states={"focused"}, attributes={"id": "task-search"},
                                                      **SEARCH_FIELD)
    try:
        wait_for(arrived, wait, "%r in the focused search field" % word, interval=0.02)
    except TimedOut:
        pass
    typed = field_text(a11y)
    said = orca.wait_said(lambda line: line.startswith("Search tasks entry"), mark, timeout=5)
    heard_after = None
    if said is not None:
        heard_after = orca.times[mark + orca.said()[mark:].index(said)] - pressed
    outcome = SearchTry(key, typed, said, heard_after, orca.since(mark))
    close_search(desktop, a11y)
    return outcome


def close_search(desktop, a11y):
    """Empties the search field and closes its panel with its button, by keys."""
    if field_text(a11y):
        a11y.focus_found(states={"showing"}, attributes={"id": "task-search"}, **SEARCH_FIELD)
        desktop.xdotool("key", "ctrl+a", "BackSpace")
        wait_for(lambda: field_text(a11y) == "", 15, "the search field emptied")
    if field_text(a11y) is not None:
        a11y.focus_found(name="Search and view options", attributes={"tag": "summary"}, states={"showing"})
        desktop.xdotool("key", "Return")
        wait_for(lambda: field_text(a11y) is None, 15, "the search panel closed")


# Typing in the editors' fields ------------------------------------------------------------------

# Orca's words for one of its navigation keys: a letter or digit it took from the field.
NAVIGATION_WORDS = ("No more ", "not found", "No landmark", "Wrapping to ")
FieldTry = namedtuple("FieldTry", "path typed wanted heard navigated said_since")
# A person's typing pace: ms from one key to the next.
TYPING_PACE = 80


def focused_node(a11y, role, name):
    return a11y.find(role=role, name=name, states={"focused", "showing"})


def wait_focus(a11y, role, name, timeout=15.0):
    wait_for(lambda: focused_node(a11y, role, name), timeout, "%s %r focused" % (role, name), interval=0.05)


def wait_focus_leaves(a11y, role, name, timeout=15.0):
    wait_for(lambda: not focused_node(a11y, role, name), timeout, "the focus off %s %r" % (role, name), interval=0.05)


def field_text_of(a11y, role, name):
    found = a11y.find(role=role, name=name, states={"showing"})
    return a11y.text(found[0]) if found else None


def close_editors(desktop, a11y):
    """Escape from every open dialog, the unsaved changes discarded."""
    for _ in range(6):
        if not a11y.find(role="dialog", states={"showing"}):
            return
        desktop.xdotool("key", "Escape")
        try:
            wait_for(lambda: not a11y.find(role="dialog", states={"showing"})
                     or a11y.find(role="push button", name="Discard changes", states={"showing"}), 10,
                     "the dialog closed or its question")
        except TimedOut:
            continue
        if a11y.find(role="push button", name="Discard changes", states={"showing"}):
            a11y.press_found(role="push button", name="Discard changes", states={"showing"})
            try:
                wait_for(lambda: not a11y.find(role="push button", name="Discard changes", states={"showing"}), 10,
                         "the question answered")
            except TimedOut:
                pass


def open_editor(desktop, a11y, orca, key, dialog, field):
    """From a task's check box that Orca has said, opens the editor `dialog` by its key; once its
    `field` has the focus and Orca has worked through that."""
    a11y.focus_found(**START)
    orca.wait_said(lambda line: "check box" in line, orca.mark() - 1, timeout=15)
    orca.wait_quiet()
    desktop.xdotool("key", key)
    a11y.wait_for(role="dialog", name=dialog, states={"showing"})
    wait_focus(a11y, "entry", field)
    orca.wait_quiet()


def type_into(desktop, a11y, orca, role, name, word):
    """Types `word` at a person's pace; once it is in the field (or not, after 10 s) and Orca has
    worked through it."""
    desktop.xdotool("type", "--delay", str(TYPING_PACE), word)
    try:
        wait_for(lambda: word in (field_text_of(a11y, role, name) or ""), 10, "%r in %s" % (word, name), interval=0.05)
    except TimedOut:
        pass
    orca.wait_quiet()


# How each path reaches its field: (key that opens the dialog, its name, the field, the keys that
# take the focus away and back, what is typed there first).
FIELD_PATHS = {
    "title after Shift+Tab": ("n", "New task", "Title", ("Tab", "shift+Tab"), None),
    "title after Tab": ("n", "New task", "Title", ("shift+Tab", "Tab"), None),
    "notes": ("n", "New task", "Notes", ("shift+Tab", "Tab"), "Two pints"),
    "group name": ("shift+n", "New group", "Group name", ("shift+Tab", "Tab"), None),
}


def field_try(desktop, a11y, orca, path, word):
    """Opens the editor by its key from a task's check box, reaches the path's field, leaves it
    by a key and comes back by another (the notes after something typed there first), waits until
    Orca has said the field and worked through its events, then types `word` at a person's pace. Gives what reached the
    field, whether Orca said the field as the focus came back, and whether it took a key for one
    of its own. Leaves the workspace with no dialog."""
    key, dialog, field, (away, back), first = FIELD_PATHS[path]
    role = "entry"
    try:
        open_editor(desktop, a11y, orca, key, dialog, "Title" if field == "Notes" else field)
        if field == "Notes":
            type_into(desktop, a11y, orca, role, "Title", "Milk")
            for _ in range(2):
                desktop.xdotool("key", "Tab")
                orca.wait_quiet()
            wait_focus(a11y, role, field)
            type_into(desktop, a11y, orca, role, field, first)
        desktop.xdotool("key", away)
        wait_focus_leaves(a11y, role, field)
        orca.wait_quiet()
        mark = orca.mark()
        desktop.xdotool("key", back)
        wait_focus(a11y, role, field)
        # (A person types once the field is heard; Orca that does not say it in 10 s never does.)
        heard = orca.wait_said(lambda line: line.startswith(field + " entry"), mark, timeout=10) is not None
        orca.wait_quiet()
        type_into(desktop, a11y, orca, role, field, word)
        typed = field_text_of(a11y, role, field)
        said = orca.since(mark)
        navigated = any(words in line for line in said for words in NAVIGATION_WORDS)
        return FieldTry(path, typed, word, heard, navigated, said)
    finally:
        close_editors(desktop, a11y)


def new_task_at_due_month(desktop, a11y, orca, title):
    """Opens a new task, types `title` and goes by Tab to the due date's month, once Orca is quiet."""
    open_editor(desktop, a11y, orca, "n", "New task", "Title")
    type_into(desktop, a11y, orca, "entry", "Title", title)
    for _ in range(8):
        if focused_node(a11y, "spin button", "month"):
            break
        desktop.xdotool("key", "Tab")
        orca.wait_quiet()
    wait_focus(a11y, "spin button", "month")
    orca.wait_quiet()


def date_try(desktop, a11y, orca, digits="12252026"):
    """Opens a new task, types a title, Tab to the due date's month and types `digits` there at
    a person's pace. Gives the date's parts as they then stand (month, day, year: their text),
    whether Orca took a key for one of its own, and what it said."""
    try:
        new_task_at_due_month(desktop, a11y, orca, "Milk")
        mark = orca.mark()
        desktop.xdotool("type", "--delay", str(TYPING_PACE), digits)
        try:
            wait_for(lambda: field_text_of(a11y, "spin button", "year") not in (None, "", "yyyy"), 10,
                     "the year set", interval=0.05)
        except TimedOut:
            pass
        orca.wait_quiet()
        parts = tuple(field_text_of(a11y, "spin button", part) for part in ("month", "day", "year"))
        said = orca.since(mark)
        navigated = any(words in line for line in said for words in NAVIGATION_WORDS)
        return FieldTry("date by digits", parts, digits, None, navigated, said)
    finally:
        close_editors(desktop, a11y)
