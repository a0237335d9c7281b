"""Typing in the editors' fields with Debian's Orca running: for each path (the title come back to
by Tab or Shift+Tab, the notes, a group's name, digits in the due date) N tries; prints how often
every key typed reached the field, how often Orca said the field as the focus came back, and how
often it took a key for a navigation key of its own.

    /usr/bin/python3 bench/orca_fields.py [--tasks 150] [--tries 20] [--paths "notes,date by digits"]

Needs the program built (CORVANE_BUILD_DIR, else build/), Xvfb, openbox and Orca; it gives itself a
private desktop, like the end-to-end tests (tests/e2e/orca_tries.py drives it).
"""

import argparse
import os
import sys
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, HERE)

from orca_tries import FIELD_PATHS, date_try, field_try, start_with_orca  # noqa: E402
from workspace_driver import close_app  # noqa: E402

WORD = "Milk"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tasks", type=int, default=150)
    parser.add_argument("--tries", type=int, default=20)
    parser.add_argument("--paths", default=",".join([*FIELD_PATHS, "date by digits"]))
    args = parser.parse_args()
    with ExitStack() as stack:
        _, desktop, a11y, app, window, orca = start_with_orca(stack, "bench_orca_fields", args.tasks)
        print("Orca %s, %d tasks, %d tries a path" % (orca.version(), args.tasks, args.tries))
        for path in args.paths.split(","):
            if path == "date by digits":
                tries = [date_try(desktop, a11y, orca) for _ in range(args.tries)]
                whole = sum(1 for one in tries if one.typed == ("12", "25", "2026"))
                heard = "-"
            else:
                tries = [field_try(desktop, a11y, orca, path, WORD) for _ in range(args.tries)]
                whole = sum(1 for one in tries if one.typed is not None and WORD in one.typed)
                heard = "%2d" % sum(1 for one in tries if one.heard)
            taken = sum(1 for one in tries if one.navigated)
            print("%-22s every key in the field %2d of %d; field said on return %s; Orca took a key %2d"
                  % (path, whole, len(tries), heard, taken), flush=True)
            for one in [one for one in tries if one.navigated or one.typed is None
                        or (isinstance(one.typed, str) and WORD not in one.typed)][:3]:
                print("    field %r; Orca said %s" % (one.typed, one.said_since[:10]), flush=True)
        close_app(desktop, a11y, app, window)


if __name__ == "__main__":
    main()
