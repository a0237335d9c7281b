"""The About box of the real program, opened from the application menu as a person would: it names the
program's version, the commit the running build was made from, and the engine of the web view; "Copy
details" puts the same facts on the desktop's clipboard."""

import ctypes
import os
import re
import subprocess
import sys
import unittest
from contextlib import ExitStack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from headless import Desktop, wait_for  # noqa: E402
from local_service import LocalService  # noqa: E402
from workspace_driver import (BINARY, centre, close_app, placed_accessibility, start_app,  # noqa: E402
                              write_signed_in_settings)

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOKEN = "about-token-of-ann"
TASK = "Water the basil"
SEED = {"users": [{"key": "ann", "username": "ann", "name": "Ann Example", "email": "ann@example.test",
                   "timezone": "UTC", "token": TOKEN}],
        "todos": [{"key": "basil", "owner": "ann", "title": TASK}]}


def git(*args):
    return subprocess.run(["git", "-C", SOURCE, *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          check=True).stdout.decode("utf-8", "replace")


def source_history():
    """(commit count, commit, modified) of the source tree the program was built from, read from git
    independently of the build; None for a tree without history."""
    if not os.path.exists(os.path.join(SOURCE, ".git")):
        return None
    modified = bool(git("diff", "HEAD", "--binary", "--no-ext-diff", "--no-textconv"))
    return git("rev-list", "--count", "HEAD").strip(), git("rev-parse", "--short=8", "HEAD").strip(), modified


def installed_webkitgtk():
    """The version of the WebKitGTK library on this machine, as the library itself tells it."""
    library = ctypes.CDLL("libwebkit2gtk-4.1.so.0")
    return ".".join(str(getattr(library, "webkit_get_%s_version" % part)()) for part in ("major", "minor", "micro"))


class AboutBox(unittest.TestCase):
    def open_about(self):
        """Chooses "About Corvane" in the application menu (opened again should a redraw close it)."""
        self.a11y.choose_in_menu("Corvane menu", role="push button", name="About Corvane")
        self.a11y.wait_for(role="dialog", name="About Corvane")

    def rows(self):
        """The About box's definition rows, term to value, once the engine's row is among them."""
        def read():
            rows = dict(zip(self.a11y.texts("description term"), self.a11y.texts("description value")))
            return rows if "Engine" in rows else None
        return wait_for(read, 20, "the About box's build details", interval=0.1)

    def test_the_about_box_names_version_commit_and_engine(self):
        version = subprocess.run([BINARY, "--version"], stdout=subprocess.PIPE, check=True).stdout.decode().split()[1]
        history = source_history()
        with ExitStack() as stack:
            service = stack.enter_context(LocalService())
            service.seed(SEED)
            desktop = stack.enter_context(Desktop("about_box", size=(1280, 1024)))
            write_signed_in_settings(desktop, service, TOKEN)
            self.a11y = a11y = placed_accessibility(desktop, stack)
            app, window = start_app(desktop, a11y)

            a11y.wait_for(role="check box", name="Complete " + TASK, timeout=30)
            self.open_about()
            a11y.wait_for(role="push button", name="Copy details", states={"showing"})
            self.assertIn("List " + version, a11y.texts("paragraph"))

            # The build details are folded; a person clicks their summary open.
            (_, summary), = a11y.measure(name_re="Build details$", states={"showing"})
            desktop.focus(window)
            desktop.xdotool("mousemove", *centre(summary))
            desktop.xdotool("click", "1")
            rows = self.rows()
            desktop.screenshot("about-box")

            self.assertEqual(rows["Suite"], "Tarnwick " + version)
            self.assertEqual(rows["Release"], "Development build")
            if history is None:
                self.assertEqual(rows["Build"], "not recorded")
                self.assertNotIn("Commit", rows)
            else:
                count, commit, modified = history
                self.assertEqual(rows["Build"], count)
                self.assertEqual(rows["Commit"], commit + (" (with uncommitted changes)" if modified else ""))
            self.assertRegex(rows["Engine"], r"^AppleWebKit [0-9.]+$")
            self.assertEqual(rows["WebKitGTK"], installed_webkitgtk())

            # The copy holds the same facts, and the web view's own user agent, whose engine run the
            # Engine row shows.
            a11y.press_found(role="push button", name="Copy details", states={"showing"})
            a11y.wait_for(role="push button", name="Copied")
            copied = desktop.command(["xclip", "-o", "-selection", "clipboard"]).split("\n")
            self.assertEqual(len(copied), 6, copied)
            self.assertEqual(copied[0], "List " + version)
            if history is not None:
                self.assertEqual(copied[2], "Build %s, commit %s%s" % (count, commit,
                                                                       " with uncommitted changes" if modified else ""))
            self.assertEqual(copied[4], "WebKitGTK " + rows["WebKitGTK"])
            self.assertEqual(rows["Engine"], re.search(r"AppleWebKit/[0-9.]+", copied[5]).group(0).replace("/", " "))
            a11y.wait_for(role="push button", name="Copy details", timeout=10)

            self.assertEqual(close_app(desktop, a11y, app, window), 0)


if __name__ == "__main__":
    unittest.main()
