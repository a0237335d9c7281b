"""What Debian's Orca 43 says, and lets through, in the real program driven by keys: its speech
stubbed and read from its debug file (tests/support/orca_speech.py), with openbox managing the
window, in a list of a person's size. One program and one Orca serve every check.

- Letters typed right after Ctrl+K or / at a fast typist's pace reach the search field: Orca
  takes hardly any for a navigation key of its own ("No more tables"). (Over 20 tries each,
  bench/orca_keys.py measures how often, typed faster, a letter still goes to Orca before it has
  followed the focus, and how often it says the field.) Ctrl+K or / alone: Orca says the field
  every time.
- The keyboard shortcuts are read by keys: Tab reaches the list and Down goes along it, and Orca
  says each shortcut with its keys.
- A refused save (Return in the new task's empty title): Orca says at once that the field is
  invalid and why.
- The file chooser cancelled: Orca says the button the focus comes back to, not grayed (it said so
  of the web view widget, which the window gave the focus first).
- Sign out chosen in the application menu: after the question, Orca says the sign-in, and not the
  menu's button on the way.
"""

import os
import sys
import unittest
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

from headless import TimedOut, wait_for  # noqa: E402
from orca_tries import START, search_try, start_with_orca  # noqa: E402
from workspace_driver import close_app  # noqa: E402

TASKS = 150
WORD = "dentist"
# Orca's words for a navigation key that found nothing: what a letter taken from the page says.
NAVIGATED = "No more "
# Milliseconds from one key to the next: a fast typist's burst.
PACE = 40
# WebKitGTK's reason for an empty required field (its bubble's text).
REASON = "Fill out this field"


class OrcaSpeech(unittest.TestCase):
    def close_dialogs(self, desktop, a11y):
        """Escape from whatever dialog a failed check left open, so that the next check starts on
        the workspace."""
        for _ in range(4):
            if not a11y.find(role="dialog", states={"showing"}):
                return
            desktop.xdotool("key", "Escape")
            try:
                wait_for(lambda: not a11y.find(role="dialog", states={"showing"}), 3, "the dialogs closed")
            except TimedOut:
                continue

    def tab_to(self, desktop, a11y, name, most=12):
        """Presses Tab until the push button `name` has the focus; gives whether it did."""
        focused = lambda: [node.name for node in a11y.find(role="push button", states={"focused"})]  # noqa: E731
        for _ in range(most):
            before = focused()
            desktop.xdotool("key", "Tab")
            try:
                now = wait_for(lambda: (lambda names: names if names and names != before else None)(focused()), 10,
                               "the focus to move on")
            except TimedOut:
                continue
            if now == [name]:
                return True
        return False

    def test_orca_lets_typed_letters_through_reads_the_shortcuts_and_hears_the_sign_in(self):
        with ExitStack() as stack:
            _, desktop, a11y, app, window, orca = start_with_orca(stack, "orca_speech", TASKS)

            with self.subTest("letters typed at once after the search keys"):
                # The key and the word at a fast typist's pace, the first letter as soon after the
                # key. Without the stand-in field Orca took a letter in 3 of 4 tries at this pace
                # (none at 80 ms); with it, none in 10, but it may now and then (bench/orca_keys.py
                # gives the rate at machine speed): one try in six may lose a letter, not two.
                tries = [search_try(desktop, a11y, orca, key, WORD, pace=PACE) for key in ("ctrl+k", "slash") * 3]
                lost = [(one.key, one.typed, one.said_since) for one in tries
                        if one.typed != WORD or any(NAVIGATED in line for line in one.said_since)]
                self.assertLessEqual(len(lost), 1, lost)

            with self.subTest("the search keys alone"):
                # Orca says the field each time: the field that takes the focus at the key stayed
                # only two frames after the search field had it, and Orca, still saying it, lost
                # it and said nothing at all (2 times in 3).
                tries = [search_try(desktop, a11y, orca, key, "") for key in ("ctrl+k", "slash", "ctrl+k")]
                self.assertEqual([one.said_since for one in tries if one.said is None], [])

            self.close_dialogs(desktop, a11y)
            with self.subTest("the keyboard shortcuts read by keys"):
                a11y.focus_found(**START)
                mark = orca.mark()
                desktop.xdotool("key", "question")
                self.assertTrue(orca.wait_said("Close push button", mark), orca.since(mark))
                read = []
                for key, expected in (("Tab", "New task"), ("Down", "New group"), ("Down", "Search"),
                                      ("End", "Today"), ("Up", "Switch views")):
                    mark = orca.mark()
                    desktop.xdotool("key", key)
                    # The shortcut, then its keys (its description), as Orca says them.
                    if orca.wait_said(lambda line, name=expected: line.startswith(name), mark, timeout=10):
                        orca.wait_said(lambda line: not line.startswith(expected), orca.mark() - 1, timeout=5)
                    read.append(" ".join(orca.since(mark)))
                desktop.xdotool("key", "Escape")
                a11y.wait_gone(role="dialog", name="Keyboard shortcuts")
                self.assertEqual(read, ["New task description term. N.", "New group description term. Shift+N.",
                                        "Search description term. Ctrl/⌘ K or /", "Today description term. T.",
                                        "Switch views description term. Alt+1 to Alt+5."])

            self.close_dialogs(desktop, a11y)
            with self.subTest("a refused save"):
                # The session's first New task dialog is opened and left first: in that one, WebKitGTK
                # tells of the field put in again with its caret before its focus, and Orca 43 says
                # nothing of it (2 of 2 sessions, 21 of 21 refused saves heard in later dialogs).
                a11y.focus_found(**START)
                desktop.xdotool("key", "n")
                a11y.wait_for(role="dialog", name="New task")
                orca.wait_said("Title entry", orca.mark() - 1)
                desktop.xdotool("key", "Escape")
                a11y.wait_gone(role="dialog", name="New task")
                a11y.focus_found(**START)
                orca.wait_quiet()
                mark = orca.mark()
                desktop.xdotool("key", "n")
                a11y.wait_for(role="dialog", name="New task")
                self.assertTrue(orca.wait_said("Title entry", mark), orca.since(mark))
                orca.wait_quiet()
                mark = orca.mark()
                desktop.xdotool("key", "Return")
                # Heard at once: the field, that it is invalid, and why. (Not when coming back to it
                # by Tab: Orca 43 says nothing of a web text field that holds its caret.)
                said = orca.wait_said(lambda line: REASON in line, mark)
                self.assertTrue(said, "Return in the empty title: %s" % orca.since(mark))
                self.assertIn("invalid entry", " ".join(orca.since(mark)))
                desktop.xdotool("key", "Escape")
                a11y.wait_gone(role="dialog", name="New task")

            self.close_dialogs(desktop, a11y)
            with self.subTest("the file chooser cancelled"):
                a11y.press_found(role="push button", name_re=r"#\d+", states={"showing", "enabled"})
                a11y.wait_for(role="dialog", name="Edit task")
                a11y.press_found(role="push button", name="Attachments", states={"showing", "enabled"})
                a11y.wait_for(role="dialog", name="Attachments")
                a11y.focus_found(role="push button", name="Add attachment", states={"showing", "enabled"})
                orca.wait_said("Add attachment", orca.mark() - 1)
                desktop.xdotool("key", "Return")
                a11y.wait_for(role="file chooser", name="Open File", scope="app", timeout=30)
                mark = orca.mark()
                desktop.xdotool("key", "Escape")
                self.assertTrue(orca.wait_said("Add attachment push button", mark), orca.since(mark))
                # (Orca's words come one event at a time: the next ones are waited for a moment.)
                orca.wait_said("never said", mark, timeout=2)
                # The button is said enabled, and is. (Now and then Orca says "grayed." on its own
                # after it: of an unnamed filler of the web view that takes the focus as the window
                # comes back and tells of no state but the focus; see the README.)
                said = orca.since(mark)
                self.assertEqual([line for line in said if "Add attachment" in line and "grayed" in line], [], said)
                self.assertTrue(a11y.find(role="push button", name="Add attachment", states={"focused", "enabled"}))
                for name in ("Close", "Cancel"):
                    a11y.press_found(role="push button", name=name, states={"showing", "enabled"})
                a11y.wait_gone(role="dialog")

            self.close_dialogs(desktop, a11y)
            with self.subTest("sign out from the menu"):
                a11y.focus_found(name="Corvane menu", attributes={"tag": "summary"}, states={"showing"})
                desktop.xdotool("key", "Return")
                self.assertTrue(self.tab_to(desktop, a11y, "Sign out"), "Sign out in the menu")
                desktop.xdotool("key", "Return")
                a11y.wait_for(role="dialog", name="Sign out of Corvane on this computer?")
                a11y.wait_for(role="push button", name="Cancel", states={"focused"})
                self.assertTrue(self.tab_to(desktop, a11y, "Sign out"), "Sign out in the question")
                mark = orca.mark()
                desktop.xdotool("key", "Return")
                said = orca.wait_said(lambda line: line.startswith("Sign in"), mark)
                self.assertTrue(said, orca.since(mark))
                before = orca.since(mark)[:orca.since(mark).index(said)]
                self.assertEqual([line for line in before if "menu" in line or "push button" in line], [], before)
            self.assertEqual(close_app(desktop, a11y, app, window), 0)


if __name__ == "__main__":
    unittest.main()
