"""The keys that open the search, with Debian's Orca running: from a task's check box, Ctrl+K or /
and a word typed at once (a key every 12 ms). Prints, for each key over N tries, how often every
letter reached the search field and how often Orca said the field ("Search tasks entry ..."),
with the times from the key to that; then the same without typing.

    /usr/bin/python3 bench/orca_keys.py [--tasks 400] [--tries 20] [--word dentist]

Needs the program built (CORVANE_BUILD_DIR, else build/), Xvfb, openbox and Orca; it gives itself a
private desktop, like the end-to-end tests. Orca's speech is stubbed and read from its debug file
(tests/support/orca_speech.py), which stays in the desktop's artifacts folder.
"""

import argparse
import os
import statistics
import sys
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, HERE)

from orca_tries import search_try, start_with_orca  # noqa: E402
from workspace_driver import close_app  # noqa: E402


def report(label, tries, word):
    typed = sum(1 for one in tries if one.typed == word)
    said = [one.heard_after for one in tries if one.said is not None]
    times = " (%.2f s median, %.2f s longest after the key)" % (statistics.median(said), max(said)) if said else ""
    print("%-28s every letter in the field %2d of %d; the field said %2d of %d%s"
          % (label, typed, len(tries), len(said), len(tries), times))
    for one in tries:
        if one.typed != word or one.said is None:
            print("    %s: field %r; Orca said %s" % (one.key, one.typed, one.said_since[:12]))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tasks", type=int, default=400)
    parser.add_argument("--tries", type=int, default=20)
    parser.add_argument("--word", default="dentist")
    parser.add_argument("--typing-only", action="store_true", help="only the tries that type the word")
    options = parser.parse_args()
    with ExitStack() as stack:
        service, desktop, a11y, app, window, orca = start_with_orca(stack, "orca-keys-%d" % options.tasks,
                                                                     options.tasks)
        print("%d tasks, Orca %s, %d tries of each key" % (options.tasks, orca.version(), options.tries))
        for word in (options.word,) if options.typing_only else (options.word, ""):
            for key in ("ctrl+k", "slash"):
                tries = [search_try(desktop, a11y, orca, key, word) for _ in range(options.tries)]
                report("%s, %s:" % (key, "typing %r" % word if word else "nothing typed"), tries, word)
        close_app(desktop, a11y, app, window)


if __name__ == "__main__":
    main()
