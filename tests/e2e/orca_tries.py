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
