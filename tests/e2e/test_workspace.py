"""A task's life in the real program, driven as a person would: written in the task editor,
ticked and reopened with its check box, rescheduled by dragging it from the undated panel onto
another day of the week calendar, and deleted after its question (declined once first). After
every step the List service's own data are read back, not only the screen."""

import datetime
import os
import re
import sys
import unittest
from contextlib import ExitStack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from headless import Desktop, wait_for  # noqa: E402
from local_service import LocalService  # noqa: E402
from workspace_driver import (Pointer, calendar_task_name, centre, close_app, placed_accessibility,  # noqa: E402
                              start_app, write_signed_in_settings)

TOKEN = "workspace-token-of-ann"
SEEDED_TITLE = "Sort the seed packets"
TITLE = "Repot the lemon tree"
SEED = {
    # Weekends shown, so the week view has a column for every day, whatever today is.
    "users": [{"key": "ann", "username": "ann", "name": "Ann Example", "email": "ann@example.test",
               "timezone": "UTC", "week_starts_on": 0, "show_weekend": True, "token": TOKEN}],
    "categories": [{"key": "garden", "owner": "ann", "name": "Garden", "color": "#22c55e"}],
    "todos": [{"key": "seeds", "owner": "ann", "title": SEEDED_TITLE, "category": "garden"}],
}

HOUR_HEIGHT = 56  # pixels per hour in the calendars' time columns
ASSUMED_MINUTES = 30  # the work window of a task without an estimate
DAY_HEAD = re.compile(r"^[A-Za-z]{3} (\d{1,2})$")


def clock(minute):
    return "%02d:%02d" % divmod(minute, 60)


class TaskLifeByHand(unittest.TestCase):
    # -- the service's data -------------------------------------------------------------------

    def rows(self, title):
        return [row for row in self.service.state()["todos"] if row["title"] == title]

    def wait_for_row(self, task_id, condition, what):
        def matching():
            rows = [row for row in self.service.state()["todos"] if row["id"] == task_id]
            return rows[0] if rows and condition(rows[0]) else None
        return wait_for(matching, 15, "the service to hold task %d %s" % (task_id, what), interval=0.1)

    # -- the steps ------------------------------------------------------------------------------

    def create_in_the_editor(self):
        a11y, desktop = self.a11y, self.desktop
        a11y.press_found(role="push button", name="New task", states={"showing", "enabled"})
        a11y.wait_for(role="dialog", name="New task")
        field = a11y.wait_for(role="entry", name="Title", states={"focused"})
        desktop.type_text(self.window, TITLE)
        wait_for(lambda: a11y.text(field) == TITLE, 10, "the typed title in the Title field")
        desktop.screenshot("01-new-task-typed")
        a11y.press_found(role="push button", name="Create task")
        a11y.wait_gone(role="dialog", name="New task")

        rows = wait_for(lambda: self.rows(TITLE), 15, "the new task at the service")
        self.assertEqual(len(rows), 1, rows)
        row = rows[0]
        self.assertEqual((row["owner_id"], row["category"], row["priority"], row["completed"]),
                         (self.ann, None, 2, False))
        self.assertEqual((row["due_date"], row["due_time"], row["notes"]), (None, None, ""))
        a11y.wait_for(role="check box", name="Complete " + TITLE, states={"enabled"})
        return row["id"]

    def tick_and_reopen(self, task_id):
        a11y = self.a11y
        box = a11y.wait_for(role="check box", name="Complete " + TITLE, states={"enabled"})
        self.assertNotIn("checked", box.states)
        a11y.press_found("check", role="check box", name="Complete " + TITLE, states={"enabled"})
        row = self.wait_for_row(task_id, lambda r: r["completed"], "completed")
        self.assertTrue(row["completed_at"])
        # The page shows what the service acknowledged once the change and its refresh are done.
        a11y.wait_for(role="check box", name="Reopen " + TITLE, states={"checked", "enabled"})
        self.desktop.screenshot("02-ticked")

        a11y.press_found("uncheck", role="check box", name="Reopen " + TITLE, states={"enabled"})
        row = self.wait_for_row(task_id, lambda r: not r["completed"], "open again")
        self.assertIsNone(row["completed_at"])
        box = a11y.wait_for(role="check box", name="Complete " + TITLE, states={"enabled"})
        self.assertNotIn("checked", box.states)

    def week_columns(self):
        """[(day, head box, time column box)] of the week shown, left to right."""
        a11y = self.a11y
        heads = sorted((box, node.name) for node, box in
                       a11y.measure(role="push button", name_re=DAY_HEAD.pattern, states={"showing"}))
        self.assertEqual(len(heads), 7, heads)
        columns = [box for _, box in a11y.measure(role="section", states={"showing"})
                   if box.height == 24 * HOUR_HEIGHT]
        today = datetime.date.today()
        monday = today - datetime.timedelta(days=today.weekday())
        found = []
        for index, (head, name) in enumerate(heads):
            day = monday + datetime.timedelta(days=index)
            self.assertEqual(int(DAY_HEAD.match(name).group(1)), day.day, name)
            below = [box for box in columns if abs(box.x - head.x) <= 2 and abs(box.width - head.width) <= 2]
            self.assertEqual(len(below), 1, (name, columns))
            found.append((day, head, below[0]))
        return found

    def reschedule_by_dragging(self, task_id):
        a11y, desktop = self.a11y, self.desktop
        a11y.press_found(role="toggle button", name="Week", states={"showing"})
        a11y.wait_for(role="toggle button", name="Week", states={"pressed"})
        # (The button shows the choice a few frames before the week is drawn.)
        a11y.wait_for(role="landmark", name="Week view")
        # Undated, the task waits in the panel beside the calendar as a compact card.
        (_, card), = a11y.measure(role="push button", name_re="^" + re.escape(TITLE) + " ", states={"showing"})
        (_, panel), = a11y.measure(role="landmark", name="Undated")
        today = datetime.date.today()
        day, head, column = next(entry for entry in self.week_columns() if entry[0] != today)

        # Aim at a quarter hour in the middle of the visible part of the column (below the day
        # heads, above the frame's bottom, which the undated panel reaches), a few pixels below
        # its line: the page rounds the pointer's height to the nearest quarter.
        middle = (head.y + head.height + panel.y + panel.height) // 2
        minute = int((middle - column.y) * 60 / HOUR_HEIGHT) // 15 * 15
        self.assertTrue(ASSUMED_MINUTES <= minute <= 23 * 60, minute)
        line = column.y + round(minute * HOUR_HEIGHT / 60)
        target = (column.x + column.width // 2, line + 4)
        desktop.screenshot("03-week-before-drag")
        Pointer(desktop, self.stack).drag(centre(card), target,
                                          on_target=lambda: desktop.screenshot("04-dragging"))

        row = self.wait_for_row(task_id, lambda r: r["due_date"] is not None, "with a due date")
        self.assertEqual((row["due_date"], row["due_time"]), (day.isoformat(), clock(minute) + ":00"))
        self.assertFalse(row["completed"])

        # On screen: a block in that day's column that ends at the drop line, and no card. (Its
        # name says its day, and that it is late on a day gone by.)
        shown = "%s–%s %s %dm assumed" % (clock(minute - ASSUMED_MINUTES), clock(minute), TITLE, ASSUMED_MINUTES)
        (block, box), = a11y.measure(role="push button", states={"showing"},
                                     name_re=calendar_task_name(shown, day, "late" if day < today else None))
        self.assertTrue(column.x <= box.x and box.x + box.width <= column.x + column.width, (box, column))
        self.assertLessEqual(abs(box.y + box.height - line), 2, (box, line))
        self.assertFalse(a11y.find(role="push button", name_re="^" + re.escape(TITLE)))
        desktop.screenshot("05-dropped")
        return block.name

    def delete_after_the_question(self, task_id, block_name):
        a11y, desktop = self.a11y, self.desktop
        a11y.press_found(role="push button", name=block_name)
        a11y.wait_for(role="dialog", name="Edit task")

        # Declined first: the question goes, the editor and the task stay.
        a11y.press_found(role="push button", name="Delete task")
        a11y.wait_for(role="dialog", name="Delete task?")
        self.assertIn("Delete “%s” and its attachments? This cannot be undone." % TITLE, a11y.texts("paragraph"))
        desktop.screenshot("06-delete-question")
        a11y.press_found(role="push button", name="Cancel")
        a11y.wait_gone(role="dialog", name="Delete task?")
        a11y.wait_for(role="dialog", name="Edit task")
        self.assertEqual([row["id"] for row in self.rows(TITLE)], [task_id])

        a11y.press_found(role="push button", name="Delete task")
        a11y.wait_for(role="dialog", name="Delete task?")
        a11y.press_found(role="push button", name="Delete")
        wait_for(lambda: not self.rows(TITLE), 15, "the task to be gone from the service")
        a11y.wait_gone(role="dialog")
        a11y.wait_gone(name_re=re.escape(TITLE))
        self.assertEqual([row["title"] for row in self.service.state()["todos"]], [SEEDED_TITLE])
        desktop.screenshot("07-deleted")

    def test_create_tick_reschedule_by_drag_and_delete_a_task(self):
        with ExitStack() as self.stack:
            self.service = self.stack.enter_context(LocalService())
            self.ann = self.service.seed(SEED)["keys"]["ann"]
            self.desktop = self.stack.enter_context(Desktop("workspace_task_life", size=(1280, 1024)))
            write_signed_in_settings(self.desktop, self.service, TOKEN)
            self.a11y = placed_accessibility(self.desktop, self.stack)
            app, self.window = start_app(self.desktop, self.a11y)
            self.a11y.wait_for(role="check box", name="Complete " + SEEDED_TITLE, timeout=30)

            task_id = self.create_in_the_editor()
            self.tick_and_reopen(task_id)
            block_name = self.reschedule_by_dragging(task_id)
            self.delete_after_the_question(task_id, block_name)

            self.assertEqual(close_app(self.desktop, self.a11y, app, self.window), 0)


if __name__ == "__main__":
    unittest.main()
