"""Desktop settings that the program reads for its caption but does not control: a kwinrc that is
a folder, a pipe nobody writes or the endless /dev/zero on a KDE session, and a decoration layout
that is not UTF-8 published by the session's XSETTINGS manager on GNOME. Each time the program
stays up, shows its window with the caption's default buttons, and its main thread still answers:
the native frame is installed and the page's Close button ends the program cleanly."""

import os
import struct
import sys
import unittest
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
sys.path.insert(0, HERE)

from headless import Desktop, wait_for  # noqa: E402
from workspace_driver import BINARY, placed_accessibility  # noqa: E402
from Xlib import X, display  # noqa: E402

DEFAULT_BUTTONS = ("Minimise", "Maximise", "Close")


class XSettingsManager:
    """An XSETTINGS manager on the desktop's X server: owns _XSETTINGS_S0 and publishes string
    settings in _XSETTINGS_SETTINGS, as a desktop session's settings daemon does. The settings
    stay published while the connection is open."""

    def __init__(self, desktop, stack, strings):
        self.display = display.Display(desktop.display)
        stack.callback(self.display.close)
        screen = self.display.screen()
        window = screen.root.create_window(-1, -1, 1, 1, 0, X.CopyFromParent, X.InputOnly, X.CopyFromParent)
        window.change_property(self.display.intern_atom("_XSETTINGS_SETTINGS"),
                               self.display.intern_atom("_XSETTINGS_SETTINGS"), 8, self.encode(strings))
        selection = self.display.intern_atom("_XSETTINGS_S0")
        window.set_selection_owner(selection, X.CurrentTime)
        self.display.sync()
        assert self.display.get_selection_owner(selection) == window, "the XSETTINGS selection was not taken"

    @staticmethod
    def encode(strings):
        """The XSETTINGS wire form (little-endian): a header, then each setting as a string."""
        def padded(data):
            return data + b"\0" * (-len(data) % 4)

        out = struct.pack("<B3xII", 0, 1, len(strings))
        for name, value in strings.items():
            name = name.encode("ascii")
            out += struct.pack("<BxH", 1, len(name)) + padded(name) + struct.pack("<II", 0, len(value)) + padded(value)
        return out


def frame_installed(desktop, wid):
    """The native side has switched the window to the page's caption: it asks the window
    manager for no decorations (_MOTIF_WM_HINTS), which only the GTK main thread does."""
    connection = display.Display(desktop.display)
    try:
        window = connection.create_resource_object("window", wid)
        hints = window.get_full_property(connection.intern_atom("_MOTIF_WM_HINTS"), X.AnyPropertyType)
        return bool(hints) and bool(hints.value[0] & 2) and hints.value[2] == 0
    finally:
        connection.close()


def shown_buttons(a11y):
    return {name for name in DEFAULT_BUTTONS if a11y.find(role="push button", name=name, states={"showing"})}


class HostileDesktop(unittest.TestCase):
    def run_app(self, name, env, prepare=None, buttons=DEFAULT_BUTTONS):
        """Starts the program on a fresh desktop; checks that it shows its window with the caption
        `buttons`, installs its frame and closes from the page."""
        with ExitStack() as stack:
            desktop = stack.enter_context(Desktop(name))
            if prepare:
                prepare(desktop, stack)
            a11y = placed_accessibility(desktop, stack)
            app = desktop.start([BINARY], env=env)
            window = desktop.wait_for_window("List")
            a11y.wait_for_app("corvane")
            a11y.wait_for(role="push button", name="Close", timeout=30)
            wait_for(lambda: frame_installed(desktop, window), 20, "the integrated frame")
            self.assertEqual(shown_buttons(a11y), set(buttons))
            self.assertTrue(app.alive())
            (node, box), = a11y.measure(role="push button", name="Close", states={"showing"})
            desktop.xdotool("mousemove", box.x + box.width // 2, box.y + box.height // 2)
            desktop.xdotool("click", 1)
            self.assertEqual(app.wait(timeout=20), 0, app.stderr())

    def test_kwinrc_that_is_no_file_reads_as_absent(self):
        def folder(path):
            os.makedirs(os.path.join(path, "inside"))

        cases = {"folder": folder, "fifo": lambda path: os.mkfifo(path, 0o600),
                 "zero": lambda path: os.symlink("/dev/zero", path)}
        for label, make in cases.items():
            with self.subTest(kwinrc=label):
                self.run_app("hostile_kwinrc_" + label, {"XDG_CURRENT_DESKTOP": "KDE"},
                             prepare=lambda desktop, stack: make(os.path.join(desktop.paths["config"], "kwinrc")))

    def test_decoration_layout_over_xsettings(self):
        # A layout the session publishes is the caption's (so the manager below is heard) ...
        self.run_app("hostile_xsettings_valid", {"XDG_CURRENT_DESKTOP": "GNOME"},
                     prepare=lambda desktop, stack: XSettingsManager(
                         desktop, stack, {"Gtk/DecorationLayout": b"close:"}),
                     buttons=("Close",))
        # ... and one that is not UTF-8 could not be sent to the page: the default layout instead.
        self.run_app("hostile_xsettings_not_utf8", {"XDG_CURRENT_DESKTOP": "GNOME"},
                     prepare=lambda desktop, stack: XSettingsManager(
                         desktop, stack, {"Gtk/DecorationLayout": b"close,\xff\xfe:minimize"}))


if __name__ == "__main__":
    unittest.main()
