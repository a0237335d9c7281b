"""The desktop's own GTK file chooser, answered as a person would.

Text export: no control of the workspace saves text, so the shell's test host (the real shell,
compiled-in context and command router) shows a small page that asks for three saves in a row.
The first dialog opens in the Documents folder and offers the safe name; the person types a path
in another folder; the second dialog opens in that folder, where a bare typed name lands; the
third is cancelled."""

import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

from headless import Desktop, build_dir, wait_for  # noqa: E402

SHELL_HOST = os.path.join(build_dir(), "tests", "shell", "shell_host")
EXPORT_PAGES = os.path.join(HERE, "pages", "text_export")


class Chooser:
    """One open GTK file chooser of the application `app`, seen through AT-SPI."""

    def __init__(self, desktop, a11y, title, timeout=30.0):
        self.desktop, self.a11y, self.title = desktop, a11y, title
        self.node = a11y.wait_for(role="file chooser", name=title, scope="app", timeout=timeout)
        self.window = desktop.wait_for_window(title)

    def find(self, states=(), **query):
        return self.a11y.find(scope="app", states={"showing", *states}, **query)

    def folder(self):
        """The folder the chooser shows: the checked button of its path bar."""
        checked = [n.name for n in self.find(role="toggle button", states={"checked"})
                   if n.name != "Create Folder"]
        return checked[0] if len(checked) == 1 else None

    def name_field(self):
        return self.a11y.wait_for(role="text", scope="app", states={"showing", "editable"})

    def save_as(self, typed):
        """Replaces the proposed name with `typed` (a path or a bare name) and presses Save."""
        field = self.name_field()
        self.a11y.focus(field)
        self.desktop.key(self.window, "ctrl+a")
        self.desktop.type_text(self.window, typed)
        wait_for(lambda: self.a11y.text(field) == typed, 10, "the typed name in the Name field")
        self.press("Save")

    def press(self, label):
        button = self.a11y.wait_for(role="push button", name=label, scope="app",
                                    states={"showing", "sensitive"})
        self.a11y.press(button)
        self.wait_closed()

    def cancel(self):
        self.desktop.key(self.window, "Escape")
        self.wait_closed()

    def wait_closed(self):
        wait_for(lambda: not self.desktop.windows(self.title), 15, "the %r dialog to close" % self.title)


class TextExportThroughTheSaveDialog(unittest.TestCase):
    def test_export_offers_the_safe_name_and_the_next_dialog_starts_where_the_last_file_went(self):
        with Desktop("file_dialogs_text_export", window_manager=True) as desktop:
            home = desktop.home
            documents, exports = os.path.join(home, "Documents"), os.path.join(home, "exports")
            os.makedirs(documents)
            os.makedirs(exports)
            desktop.write_file(("config", "user-dirs.dirs"), 'XDG_DOCUMENTS_DIR="$HOME/Documents"\n')
            results_path = os.path.join(desktop.folder, "results.json")
            host = desktop.start([SHELL_HOST, EXPORT_PAGES, results_path, "120"])
            a11y = desktop.accessibility()
            a11y.wait_for_app("shell_host")

            first = Chooser(desktop, a11y, "Save File")
            self.assertEqual(first.folder(), "Documents")
            self.assertEqual(a11y.text(first.name_field()), "Q3 list.csv")
            self.assertEqual([n.name for n in first.find(role="combo box")], ["CSV"])
            desktop.screenshot("first-save-dialog")
            target = os.path.join(exports, "quarter.csv")
            first.save_as(target)

            second = Chooser(desktop, a11y, "Save File")
            self.assertEqual(second.folder(), "exports")
            self.assertEqual(a11y.text(second.name_field()), "second.csv")
            second.save_as("typed-here.csv")

            third = Chooser(desktop, a11y, "Save File")
            self.assertEqual(third.folder(), "exports")
            third.cancel()

            self.assertEqual(host.wait(timeout=60), 0, host.stderr())
            with open(results_path, encoding="utf-8") as handle:
                cases = json.load(handle)["cases"]
            saved = {}
            for name in sorted(os.listdir(exports)):
                with open(os.path.join(exports, name), encoding="utf-8") as handle:
                    saved[name] = handle.read()
            in_documents = os.listdir(documents)

        self.assertNotIn("page_failure", cases)
        self.assertEqual(cases["first"], {"ok": target})
        self.assertEqual(cases["second"], {"ok": os.path.join(exports, "typed-here.csv")})
        self.assertEqual(cases["cancelled"], {"ok": None})
        self.assertEqual(saved, {
            "quarter.csv": "title,done\nQuarterly figures,no\ncaf\u00e9,yes\n",
            "typed-here.csv": "second file\n",
        })
        self.assertEqual(in_documents, [])


if __name__ == "__main__":
    unittest.main()
