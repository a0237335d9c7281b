"""A busy day in the real program's week view: today holds many tasks without a time and one
timed task. The "No time" row takes only part of the calendar and scrolls inside itself, so
the hours keep their room: the timed block shows and opens with a click. The last task without
a time, out of sight at first, comes into view when it takes the keyboard focus and then opens
with a click too."""

import datetime
import os
import sys
import unittest
from contextlib import ExitStack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from headless import Desktop, wait_for  # noqa: E402
from local_service import LocalService  # noqa: E402
from page_inspector import PageInspector, environment, free_port  # noqa: E402
from workspace_driver import (BINARY, calendar_task_name, centre, close_app, placed_accessibility,  # noqa: E402
                              write_signed_in_settings)

TOKEN = "week-token-of-ann"
UNTIMED = 28
UNTIMED_TITLE = "Errand %02d"
TIMED = "Meet the surveyor"
TODAY = datetime.date.today()
SEED = {
    "users": [{"key": "ann", "username": "ann", "name": "Ann Example", "email": "ann@example.test",
               "timezone": "UTC", "week_starts_on": 0, "show_weekend": True, "token": TOKEN}],
    "todos": [{"owner": "ann", "title": UNTIMED_TITLE % i, "due_date": TODAY.isoformat()} for i in range(UNTIMED)]
    + [{"owner": "ann", "title": TIMED, "due_date": TODAY.isoformat(), "due_time": "11:00:00", "estimated_minutes": 60}],
}
LAST = UNTIMED_TITLE % (UNTIMED - 1)
# The names say the day; the block's says "late" too from 11:00 on.
LAST_NAME = calendar_task_name(LAST, TODAY)
BLOCK_NAME = "|".join(calendar_task_name("10:00–11:00 %s 1h" % TIMED, TODAY, state) for state in (None, "late"))

# Boxes in the page, in CSS pixels relative to the viewport.
BOXES = """(() => {
  const box = (node) => { const r = node.getBoundingClientRect(); return [r.top, r.bottom]; };
  const q = (selector) => document.querySelector(selector);
  const chips = [...document.querySelectorAll('.all-day-task')];
  return { calendar: box(q('.calendar-view')), row: box(q('.all-day')), hours: box(q('.calendar-scroll')),
           last: box(chips.find((chip) => chip.title === %r)) };
})()""" % LAST


class BusyWeekByHand(unittest.TestCase):
    def open_and_check_title(self, name, title):
        """Clicks the middle of the node whose name matches `name` as a person would; the task
        editor opens on `title`, and is closed again."""
        a11y, desktop = self.a11y, self.desktop
        (_, box), = a11y.measure(role="push button", name_re=name, states={"showing"})
        desktop.xdotool("mousemove", *centre(box))
        desktop.xdotool("click", 1)
        a11y.wait_for(role="dialog", name="Edit task")
        field = a11y.wait_for(role="entry", name="Title")
        self.assertEqual(a11y.text(field), title)
        desktop.key(self.window, "Escape")
        a11y.wait_gone(role="dialog", name="Edit task")

    def test_many_tasks_without_a_time_leave_the_hours_in_view(self):
        with ExitStack() as stack:
            service = stack.enter_context(LocalService())
            service.seed(SEED)
            self.desktop = desktop = stack.enter_context(Desktop("week_untimed", size=(1400, 900)))
            write_signed_in_settings(desktop, service, TOKEN)
            self.a11y = a11y = placed_accessibility(desktop, stack)
            port = free_port()
            app = desktop.start([BINARY], env=environment(port))
            self.window = desktop.wait_for_window("List")
            a11y.wait_for_app("corvane")
            page = stack.enter_context(PageInspector(port))
            a11y.wait_for(role="check box", name="Complete " + TIMED, timeout=30)

            desktop.key(self.window, "alt+2")
            a11y.wait_for(role="push button", name_re=LAST_NAME, timeout=15)
            a11y.wait_for(role="push button", name_re=BLOCK_NAME)
            desktop.screenshot("01-week")
            boxes = page.evaluate(BOXES)
            calendar = boxes["calendar"][1] - boxes["calendar"][0]
            row = boxes["row"][1] - boxes["row"][0]
            hours = boxes["hours"][1] - boxes["hours"][0]
            # The row keeps to part of the calendar and the hours keep the larger share.
            self.assertLess(row, calendar / 2, boxes)
            self.assertGreater(hours, calendar / 2 - 60, boxes)
            self.assertGreater(boxes["last"][0], boxes["row"][1], "the last errand starts out of sight")

            # The calendar opens at the first block, which shows and opens with a click.
            self.open_and_check_title(BLOCK_NAME, TIMED)

            # The keyboard focus brings the last errand into the row's view.
            a11y.focus_found(role="push button", name_re=LAST_NAME)
            a11y.wait_for(role="push button", name_re=LAST_NAME, states={"focused"})
            boxes = wait_for(lambda: (lambda b: b if b["row"][0] <= b["last"][0] and b["last"][1] <= b["row"][1]
                                      else None)(page.evaluate(BOXES)), 10, "the last errand inside the row")
            self.assertEqual(boxes["hours"][1] - boxes["hours"][0], hours, "the hours keep their room")
            desktop.screenshot("02-last-errand-focused")
            self.open_and_check_title(LAST_NAME, LAST)

            self.assertEqual(close_app(desktop, a11y, app, self.window), 0)


if __name__ == "__main__":
    unittest.main()
