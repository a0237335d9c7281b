"""Typing in the editors' fields with Debian's Orca 43 running (tests/e2e/orca_tries.py drives it):
its speech stubbed and read from its debug file, openbox managing the window. One program and one
Orca serve every check.

- The title come back to by Shift+Tab and by Tab, the notes come back to after something was
  typed there, a new group's name come back to by Tab: Orca says the field as the focus comes
  back, takes none of the letters then typed for a navigation key of its own ("No landmark
  found. No more list items."), and every letter reaches the field. (Orca 43 took no notice of
  the focus coming back to the field where it had last followed the caret.)
- A due date set by Up in its empty parts (year 1) is refused: the editor stays open with the date
  said to be invalid, and nothing is saved (the task was saved due in year 1).
"""

import os
import sys
import unittest
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

from headless import TimedOut, wait_for  # noqa: E402
from orca_tries import (FIELD_PATHS, close_editors, field_try, field_text_of, new_task_at_due_month,  # noqa: E402
                        start_with_orca)
from workspace_driver import close_app  # noqa: E402

TASKS = 150
WORD = "Milk"


class OrcaFields(unittest.TestCase):
    def test_what_is_typed_after_tab_and_shift_tab_reaches_the_field(self):
        with ExitStack() as stack:
            _, desktop, a11y, app, window, orca = start_with_orca(stack, "orca_fields", TASKS)
            for path in FIELD_PATHS:
                with self.subTest(path):
                    one = field_try(desktop, a11y, orca, path, WORD)
                    self.assertFalse(one.navigated, "Orca took a key: %s" % one.said_since)
                    self.assertIn(WORD, one.typed or "", one.said_since)
                    self.assertTrue(one.heard, "the field said as the focus came back: %s" % one.said_since)

            with self.subTest("a due date in year 1"):
                try:
                    new_task_at_due_month(desktop, a11y, orca, "Renew passport")
                    # Up in each empty part: January, the 1st, year 1.
                    for key in ("Up", "Right", "Up", "Right", "Up"):
                        desktop.xdotool("key", key)
                        orca.wait_quiet()
                    desktop.xdotool("key", "Return")

                    def outcome():
                        if not a11y.find(role="dialog", name="New task", states={"showing"}):
                            return "saved"
                        # (WebKitGTK's own search does not match the invalid state: the node's states do.)
                        date = a11y.find(role="entry", name="Due date", states={"showing"})
                        return "refused" if date and "invalid entry" in date[0].states else None
                    try:
                        result = wait_for(outcome, 15, "the save refused or done")
                    except TimedOut:
                        result = "neither"
                    self.assertEqual(result, "refused", [field_text_of(a11y, "spin button", part)
                                                         for part in ("month", "day", "year")])
                finally:
                    close_editors(desktop, a11y)
            self.assertEqual(close_app(desktop, a11y, app, window), 0)


if __name__ == "__main__":
    unittest.main()
