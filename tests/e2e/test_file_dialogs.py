"""The desktop's own GTK file chooser, answered as a person would.

Attachments, in the real program: a file is added to a task through the open dialog (its path
typed in the location field), the service holds exactly its bytes, and the attachment is then
downloaded through the save dialog, which starts in the folder the file came from, to a typed
path whose bytes are compared with the original.

Text export: no control of the workspace saves text, so the shell's test host (the real shell,
compiled-in context and command router) shows a small page that asks for three saves in a row.
The first dialog opens in the Documents folder and offers the safe name; the person types a path
in another folder; the second dialog opens in that folder, where a bare typed name lands; the
third is cancelled."""

import hashlib
import json
import os
import random
import sys
import unittest
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

from headless import Desktop, build_dir, wait_for  # noqa: E402
from local_service import LocalService  # noqa: E402
from workspace_driver import close_app, placed_accessibility, start_app, write_signed_in_settings  # noqa: E402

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

    def folder(self, timeout=10.0):
        """The folder the chooser shows: the checked button of its path bar, once the path bar
        has one (it fills after the dialog has appeared)."""
        def shown():
            checked = [n.name for n in self.find(role="toggle button", states={"checked"})
                       if n.name != "Create Folder"]
            return checked[0] if len(checked) == 1 else None
        return wait_for(shown, timeout, "the %r dialog's folder in its path bar" % self.title)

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

    def open_typed(self, path):
        """Types `path` into the location field (ctrl+L) and presses Open once it may be pressed."""
        self.desktop.key(self.window, "ctrl+l")
        field = self.name_field()
        self.desktop.type_text(self.window, path)
        wait_for(lambda: self.a11y.text(field) == path, 10, "the typed path in the location field")
        self.press("Open")

    def press(self, label):
        # An insensitive button ignores a press without a word: wait until it may be pressed.
        button = self.a11y.wait_for(role="push button", name=label, scope="app",
                                    states={"showing", "sensitive"})
        self.a11y.press(button)
        self.wait_closed()

    def cancel(self):
        self.desktop.key(self.window, "Escape")
        self.wait_closed()

    def wait_closed(self):
        # This very window: the next dialog, with the same title, may already be open.
        wait_for(lambda: self.window not in self.desktop.windows(self.title), 15,
                 "the %r dialog to close" % self.title)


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


TOKEN = "file-dialogs-token-of-ann"
TASK = "File the harbour permit"
SEED = {
    "users": [{"key": "ann", "username": "ann", "name": "Ann Example", "email": "ann@example.test",
               "timezone": "UTC", "token": TOKEN}],
    "todos": [{"key": "permit", "owner": "ann", "title": TASK}],
}
ENABLED = {"showing", "enabled"}


class AttachmentsThroughTheFileChooser(unittest.TestCase):
    def press(self, name):
        self.a11y.press_found(role="push button", name=name, states=ENABLED)

    def wait_for_message(self, text):
        wait_for(lambda: text in self.a11y.texts("notification"), 20, "the message %r" % text, interval=0.1)

    def test_add_a_file_then_download_it_to_a_typed_path(self):
        with ExitStack() as stack:
            service = stack.enter_context(LocalService())
            ids = service.seed(SEED)["keys"]
            desktop = stack.enter_context(Desktop("file_dialogs_attachments", size=(1280, 1024)))
            home = desktop.home
            outbox, inbox = os.path.join(home, "outbox"), os.path.join(home, "inbox")
            for folder in ("Documents", "outbox", "inbox"):
                os.makedirs(os.path.join(home, folder))
            desktop.write_file(("config", "user-dirs.dirs"), 'XDG_DOCUMENTS_DIR="$HOME/Documents"\n')
            original = bytes(range(256)) + random.Random(11).randbytes(300 * 1024)
            source = os.path.join(outbox, "harbour-permit.bin")
            with open(source, "wb") as handle:
                handle.write(original)

            write_signed_in_settings(desktop, service, TOKEN)
            a11y = self.a11y = placed_accessibility(desktop, stack)
            app, window = start_app(desktop, a11y)
            a11y.press_found(role="push button", name_re="^" + TASK, states=ENABLED, timeout=30)
            a11y.wait_for(role="dialog", name="Edit task")
            self.press("Attachments")
            a11y.wait_for(role="dialog", name="Attachments")
            a11y.wait_for_text("No attachments yet.", role="paragraph")

            self.press("Add attachment")
            opening = Chooser(desktop, a11y, "Open File")
            self.assertEqual(opening.folder(), "Documents")
            desktop.screenshot("01-open-dialog")
            opening.open_typed(source)
            stored = wait_for(lambda: service.state()["attachments"], 20, "the service to hold the file")
            self.assertEqual([(row["todo_id"], row["name"], row["size"], row["sha256"]) for row in stored],
                             [(ids["permit"], "harbour-permit.bin", len(original),
                               hashlib.sha256(original).hexdigest())])
            self.wait_for_message("Attachment added.")

            self.press("Download")
            saving = Chooser(desktop, a11y, "Save File")
            self.assertEqual(saving.folder(), "outbox")
            self.assertEqual(a11y.text(saving.name_field()), "harbour-permit.bin")
            desktop.screenshot("02-save-dialog")
            target = os.path.join(inbox, "permit-copy.bin")
            saving.save_as(target)
            self.wait_for_message("Attachment saved.")
            with open(target, "rb") as handle:
                self.assertEqual(handle.read(), original)
            self.assertEqual(os.listdir(inbox), ["permit-copy.bin"])

            self.press("Close")
            a11y.wait_gone(role="dialog", name="Attachments")
            self.press("Cancel")
            a11y.wait_gone(role="dialog")
            self.assertEqual(close_app(desktop, a11y, app, window), 0)


if __name__ == "__main__":
    unittest.main()
