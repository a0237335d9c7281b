"""A long task list in the real program, which draws only the rows near the viewport: the last
task is reached with the mouse wheel and ticked, the list stays where it was across the change
and across the store's periodic refresh (which brings a task added elsewhere), and the keyboard
walks back up past the rows that were drawn at first. Alt+2 carries the focused task into the
week's undated panel, drawn in part too, which is scrolled to its top and to its end with the wheel
and its last task ticked. A task added with the quick-add field, which lands at the list's end, is
said to be made ("Task created.", heard by an AT-SPI listener) and brought into sight. The
service's data are read back."""

import os
import re
import sys
import unittest
from contextlib import ExitStack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from atspi_events import EventLog  # noqa: E402
from headless import Desktop, wait_for  # noqa: E402
from local_service import LocalService  # noqa: E402
from workspace_driver import (centre, close_app, placed_accessibility, start_app,  # noqa: E402
                              write_signed_in_settings)

TOKEN = "long-list-token-of-ann"
COUNT = 300
TITLE = "Long task %03d"
SEED = {
    "users": [{"key": "ann", "username": "ann", "name": "Ann Example", "email": "ann@example.test",
               "timezone": "UTC", "week_starts_on": 0, "token": TOKEN}],
    # Undated and open, so the list orders them by title.
    "todos": [{"key": "t%d" % i, "owner": "ann", "title": TITLE % i} for i in range(COUNT)],
}
COMPLETE = re.compile(r"^Complete Long task (\d{3})$")


class LongListByHand(unittest.TestCase):
    def focused_row(self):
        """The number of the task whose check box has the focus, or None."""
        for node in self.a11y.find(role="check box", states={"focused"}):
            match = COMPLETE.match(node.name)
            if match:
                return int(match.group(1))
        return None

    def focused(self):
        """What has the keyboard focus in the page, as role and name, or None."""
        nodes = self.a11y.find(states={"focused"})
        return tuple(sorted((node.role, node.name) for node in nodes)) or None

    def open_app(self, stack, name):
        """(service, desktop, program, window) once the list shows its first task."""
        service = stack.enter_context(LocalService())
        service.seed(SEED)
        desktop = stack.enter_context(Desktop(name, size=(1280, 1024)))
        write_signed_in_settings(desktop, service, TOKEN)
        self.a11y = placed_accessibility(desktop, stack)
        app, window = start_app(desktop, self.a11y)
        self.a11y.wait_for(role="check box", name="Complete " + TITLE % 0, states={"showing"}, timeout=30)
        return service, desktop, app, window

    def test_scroll_to_the_end_tick_the_last_task_and_walk_back_with_the_keyboard(self):
        with ExitStack() as stack:
            service, desktop, app, window = self.open_app(stack, "workspace_long_list")
            a11y = self.a11y
            self.assertFalse(a11y.find(role="check box", name="Complete " + TITLE % (COUNT - 1)),
                             "the last row is not drawn while the list shows its top")

            # The wheel over the list, as far as it goes.
            (_, first), = a11y.measure(role="check box", name="Complete " + TITLE % 0)
            desktop.xdotool("mousemove", *centre(first))
            last = TITLE % (COUNT - 1)
            for _ in range(20):
                desktop.xdotool("click", "--repeat", "60", "--delay", "5", "5")
                if a11y.find(role="check box", name="Complete " + last, states={"showing"}):
                    break
            a11y.wait_for(role="check box", name="Complete " + last, states={"showing"}, timeout=10)
            desktop.screenshot("01-scrolled-to-the-end")

            a11y.press_found("check", role="check box", name="Complete " + last, states={"enabled"})
            wait_for(lambda: [row for row in service.state()["todos"] if row["title"] == last and row["completed"]],
                     15, "the last task completed at the service")
            a11y.wait_for(role="check box", name="Reopen " + last, states={"showing", "checked", "enabled"})

            # A task added elsewhere comes with the store's periodic refresh, at the list's end,
            # where the list still stands.
            added = TITLE % COUNT
            status, _ = service.json_request("POST", "/api/todos/", {"title": added}, token=TOKEN)
            self.assertEqual(status, 201)
            a11y.wait_for(role="check box", name="Complete " + added, states={"showing"}, timeout=45)
            a11y.wait_for(role="check box", name="Reopen " + last, states={"showing"})
            desktop.screenshot("02-after-the-refresh")

            # Back up with Shift+Tab from the added task, past every row drawn before: each step
            # reaches the next row up, and none is skipped.
            a11y.focus_found(role="check box", name="Complete " + added)
            wait_for(lambda: self.focused_row() == COUNT, 10, "the focus on the added task's check box")
            visited = [COUNT]
            # Each row has three stops (check box, title, actions). A key is pressed only once the
            # previous one has moved the focus, as a person sees it move: a press sent before that
            # lands together with the next one, and the row in between is never seen focused.
            for _ in range(3 * 60):
                before = wait_for(self.focused, 5, "a focused element")
                desktop.key(window, "shift+Tab")
                wait_for(lambda: self.focused() not in (None, before), 5, "the focus moved from %r" % (before,))
                row = self.focused_row() or -1
                if row > 0 and row != visited[-1]:
                    visited.append(row)
                if visited[-1] <= COUNT - 50:
                    break
            # The ticked task stands last, after the added one; the open tasks are met in order.
            self.assertEqual(visited, [COUNT] + list(range(COUNT - 2, COUNT - 51, -1)))
            desktop.screenshot("03-walked-up")

            # The week lists the same open tasks in its undated panel, drawn in part too. The
            # focused task's check box there takes the focus over from the list's; the wheel over
            # the panel goes up to its first task, then down to its last, which is ticked there.
            desktop.key(window, "alt+2")
            mine = "Complete " + TITLE % visited[-1]
            a11y.wait_for(role="check box", name=mine, states={"showing", "focused"}, timeout=15)
            (_, held), = a11y.measure(role="check box", name=mine)
            desktop.xdotool("mousemove", *centre(held))
            for _ in range(20):
                desktop.xdotool("click", "--repeat", "60", "--delay", "5", "4")
                if a11y.find(role="check box", name="Complete " + TITLE % 0, states={"showing"}):
                    break
            a11y.wait_for(role="check box", name="Complete " + TITLE % 0, states={"showing"}, timeout=15)
            self.assertFalse(a11y.find(role="check box", name="Complete " + added),
                             "the panel's last row is not drawn while the panel shows its top")
            (_, first), = a11y.measure(role="check box", name="Complete " + TITLE % 0)
            desktop.xdotool("mousemove", *centre(first))
            for _ in range(20):
                desktop.xdotool("click", "--repeat", "60", "--delay", "5", "5")
                if a11y.find(role="check box", name="Complete " + added, states={"showing"}):
                    break
            a11y.wait_for(role="check box", name="Complete " + added, states={"showing"}, timeout=10)
            self.assertFalse(a11y.find(role="check box", name="Complete " + TITLE % 0),
                             "the panel's first rows are dropped once scrolled past")
            desktop.screenshot("04-week-panel-scrolled-to-the-end")
            a11y.press_found("check", role="check box", name="Complete " + added, states={"enabled"})
            wait_for(lambda: [row for row in service.state()["todos"] if row["title"] == added and row["completed"]],
                     15, "the added task completed at the service")
            # Ticked, it leaves the panel, which stays at its end.
            a11y.wait_gone(role="check box", name="Complete " + added)
            a11y.wait_for(role="check box", name="Complete " + TITLE % (COUNT - 2), states={"showing"})

            self.assertEqual(close_app(desktop, a11y, app, window), 0)

    def test_a_task_quick_added_at_the_lists_end_is_said_to_be_created_and_brought_into_sight(self):
        with ExitStack() as stack:
            service, desktop, app, window = self.open_app(stack, "workspace_long_list_quick_add")
            a11y = self.a11y
            log = stack.enter_context(EventLog(desktop, ["object:children-changed:add"]))
            # Undated, and last by its title.
            added = "Zz count the harbour buoys"
            desktop.key(window, "ctrl+k")
            a11y.wait_for(role="entry", name="Search tasks", states={"focused"}, timeout=15)
            a11y.focus_found(role="entry", name="New task title", states={"showing", "enabled"})
            a11y.wait_for(role="entry", name="New task title", states={"focused"})
            mark = log.mark()
            desktop.type_text(window, added)
            desktop.key(window, "Return")
            wait_for(lambda: [row for row in service.state()["todos"] if row["title"] == added], 15,
                     "the task made at the service")
            log.wait_announced("Task created.", "the new task said to be made", mark=mark)
            # Its row is on the screen, inside the window.
            (_, box), = a11y.measure(role="check box", name="Complete " + added, states={"showing"})
            shown = desktop.geometry(window)
            self.assertTrue(shown.y <= box.y and box.y + box.height <= shown.y + shown.height,
                            "the new task's row at %r, outside the window at %r" % (box, shown))
            self.assertFalse(a11y.find(role="check box", name="Complete " + TITLE % 0),
                             "the list still shows its top")
            desktop.screenshot("quick-added-in-sight")
            self.assertEqual(log.announced(mark), ["Task created."])
            self.assertEqual(close_app(desktop, a11y, app, window), 0)


if __name__ == "__main__":
    unittest.main()
