"""The page caption in states beyond the plain window, in the real app on X11: with a page dialog
open, after the page has loaded again, in full screen, and in a window that starts without the
focus. Driven with the pointer and the window manager as a person would; read back from X and,
where only the page knows, from the page itself through WebKit's inspector."""

import os
import sys
import unittest
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
sys.path.insert(0, HERE)

from headless import Desktop, wait_for  # noqa: E402
from local_service import LocalService  # noqa: E402
from page_inspector import PageInspector, environment, free_port  # noqa: E402
from test_caption import X11, center, drag, header_grip, wait_installed  # noqa: E402
from workspace_driver import BINARY, placed_accessibility, write_signed_in_settings  # noqa: E402
from Xlib import X  # noqa: E402
from Xlib.ext import res  # noqa: E402
from Xlib.protocol import event  # noqa: E402

SCREEN = (1600, 1100)
TOKEN = "caption-token-of-ann"
SEED = {"users": [{"key": "ann", "username": "ann", "name": "Ann Example", "email": "ann@example.test",
                   "timezone": "UTC", "token": TOKEN}],
        "todos": [{"owner": "ann", "title": "Sort the seed packets"}]}

# Whether the page draws a frame of its own: the east resize strip, and the edge line around the
# window (the body's ::after, fixed over the whole window when it is drawn).
FRAME_SHOWN = ("[getComputedStyle(document.querySelector('.twk-resize-e')).display !== 'none',"
               " getComputedStyle(document.body, '::after').position === 'fixed']")


def start(desktop, stack, inspect=False, env=None):
    a11y = placed_accessibility(desktop, stack)
    port = free_port() if inspect else None
    app = desktop.start([BINARY], env={**(env or {}), **(environment(port) if inspect else {})})
    window = desktop.wait_for_window("List")
    a11y.wait_for_app("corvane")
    page = stack.enter_context(PageInspector(port)) if inspect else None
    return app, window, a11y, page


class FromTheRight:
    """A point of the caption row kept as its distance from the window's top-right corner: the
    row's buttons and its empty part stay there when the window moves or changes its size."""

    def __init__(self, geometry, point):
        self.dx = geometry.x + geometry.width - point[0]
        self.dy = point[1] - geometry.y

    def at(self, geometry):
        return geometry.x + geometry.width - self.dx, geometry.y + self.dy


def press_at(desktop, point, clicks=1):
    desktop.xdotool("mousemove", *point)
    desktop.xdotool("click", "--repeat", clicks, "--delay", 80, 1)


class CaptionWithADialogOpen(unittest.TestCase):
    def test_the_caption_moves_maximises_minimises_and_closes_behind_the_task_editor(self):
        with ExitStack() as stack:
            service = stack.enter_context(LocalService())
            service.seed(SEED)
            desktop = stack.enter_context(Desktop("caption_dialog", size=SCREEN, window_manager=True))
            x11 = X11(desktop, stack)
            write_signed_in_settings(desktop, service, TOKEN)
            app, window, a11y, _ = start(desktop, stack)
            wait_installed(x11, window, a11y)
            a11y.wait_for(role="check box", name="Complete Sort the seed packets", timeout=30)

            # Where the caption's buttons and an empty part of its row are, found while the page
            # is reachable: behind a modal dialog they are out of the accessibility tree.
            before = desktop.geometry(window)
            spots = {}
            for name in ("Minimise", "Maximise", "Close"):
                (_, box), = a11y.measure(role="push button", name=name, states={"showing"})
                spots[name] = FromTheRight(before, center(box))
            grip = FromTheRight(before, header_grip(a11y))

            # The row as it looks, and a part of the page below it that the dialog leaves free.
            row = x11.pixel(*grip.at(before))
            below = (before.x + 150, before.y + 500)
            page = x11.pixel(*below)

            a11y.press_found(role="push button", name="New task", states={"showing", "enabled"})
            dialog = a11y.wait_for(role="dialog", name="New task")
            self.assertIn("modal", dialog.states)
            field = a11y.wait_for(role="entry", name="Title", states={"focused"})
            # The backdrop dims the page below the row, and only there.
            wait_for(lambda: x11.pixel(*below) != page, 20, "the backdrop over the page")
            self.assertEqual(x11.pixel(*grip.at(before)), row, "the caption row is dimmed")
            desktop.screenshot("editor-open")

            # Dragging the row moves the window; the editor keeps the focus.
            drag(desktop, window, grip.at(before), (60, 40))
            moved = desktop.wait_for_geometry(
                window, lambda g: abs(g.x - (before.x + 60)) <= 2 and abs(g.y - (before.y + 40)) <= 2,
                what="the window moved by the caption behind the editor")
            self.assertIn("focused", a11y.refresh(field).states)

            # A double press on the row maximises, and again restores.
            press_at(desktop, grip.at(moved), clicks=2)
            wait_for(lambda: x11.maximised(window), 20, "the window maximised by a double press")
            maximised = desktop.wait_for_geometry(window, lambda g: g.width > moved.width, what="the maximised size")
            desktop.screenshot("editor-open-maximised")
            press_at(desktop, grip.at(maximised), clicks=2)
            wait_for(lambda: not x11.maximised(window), 20, "the window restored by a double press")
            restored = desktop.wait_for_geometry(window, lambda g: g.width == moved.width, what="the restored size")

            # The Maximise button maximises, the same place restores.
            press_at(desktop, spots["Maximise"].at(restored))
            wait_for(lambda: x11.maximised(window), 20, "the window maximised by its button")
            maximised = desktop.wait_for_geometry(window, lambda g: g.width > moved.width, what="the maximised size")
            press_at(desktop, spots["Maximise"].at(maximised))
            wait_for(lambda: not x11.maximised(window), 20, "the window restored by its button")
            restored = desktop.wait_for_geometry(window, lambda g: g.width == moved.width, what="the restored size")

            # Minimise hides the window; brought back, the editor is still open.
            press_at(desktop, spots["Minimise"].at(restored))
            wait_for(lambda: x11.hidden(window), 20, "the window minimised")
            desktop.xdotool("windowactivate", "--sync", window)
            wait_for(lambda: not x11.hidden(window), 20, "the window shown again")
            self.assertTrue(a11y.find(role="dialog", name="New task"))

            # Close ends the program as a successful run.
            press_at(desktop, spots["Close"].at(desktop.geometry(window)))
            self.assertEqual(app.wait(timeout=20), 0)


def x_connections(x11, pid):
    """How many connections the process holds to the X server."""
    ids = x11.display.res_query_client_ids([{"client": 0, "mask": res.LocalClientPIDMask}]).ids
    return sum(1 for found in ids if list(found.value) == [pid])


def set_fullscreen(x11, wid, on):
    """Asks the window manager to put the window in full screen or take it out, as a desktop's
    full-screen key does (EWMH _NET_WM_STATE)."""
    message = event.ClientMessage(window=x11.window(wid), client_type=x11.atom("_NET_WM_STATE"),
                                  data=(32, [1 if on else 0, x11.atom("_NET_WM_STATE_FULLSCREEN"), 0, 1, 0]))
    x11.root.send_event(message, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
    x11.display.sync()


class CaptionAcrossStates(unittest.TestCase):
    def test_a_new_page_load_reuses_the_frame(self):
        with ExitStack() as stack:
            desktop = stack.enter_context(Desktop("caption_reload", size=SCREEN, window_manager=True))
            x11 = X11(desktop, stack)
            x11.announce_shadow(window_manager=True)
            app, window, a11y, page = start(desktop, stack, inspect=True)
            wait_installed(x11, window, a11y)
            wait_for(lambda: x11.shadow(window), 20, "the shadow property")
            connections = x_connections(x11, app.pid)

            page.evaluate("window.loadedBefore = true; setTimeout(() => location.reload()); true")
            # The new page has wired its caption once it marks the window's state; the install
            # it then asks for comes before any command asked later, as the main thread answers
            # commands in order.
            wait_for(lambda: page.evaluate("!window.loadedBefore"
                                           " && document.documentElement.hasAttribute('data-window-maximized')"),
                     30, "the reloaded page's caption")
            page.evaluate("window.__DESKTOP__.invoke('titlebar_default', {}).then(() => { window.answered = true; })")
            wait_for(lambda: page.evaluate("window.answered === true"), 20, "a command asked after the install")
            a11y.wait_for(role="push button", name="Close", timeout=30)
            self.assertEqual(x_connections(x11, app.pid), connections)
            self.assertTrue(x11.undecorated(window) and x11.shaped(window))
            self.assertTrue(x11.shadow(window))
            app.stop()

    def test_full_screen_draws_no_edge_line_and_no_resize_strips(self):
        with ExitStack() as stack:
            desktop = stack.enter_context(Desktop("caption_fullscreen", size=SCREEN, window_manager=True))
            x11 = X11(desktop, stack)
            app, window, a11y, page = start(desktop, stack, inspect=True)
            wait_installed(x11, window, a11y)
            wait_for(lambda: page.evaluate(FRAME_SHOWN) == [True, True], 20, "the page's frame")

            set_fullscreen(x11, window, True)
            desktop.wait_for_geometry(window, lambda g: (g.width, g.height) == SCREEN, what="the full screen")
            wait_for(lambda: page.evaluate(FRAME_SHOWN) == [False, False], 20, "no frame in full screen")
            self.assertFalse(x11.shaped(window))
            a11y.wait_for(role="push button", name="Maximise")
            desktop.screenshot("full-screen")

            set_fullscreen(x11, window, False)
            wait_for(lambda: page.evaluate(FRAME_SHOWN) == [True, True], 20, "the frame back")
            app.stop()

    def test_a_window_that_starts_without_the_focus_looks_inactive(self):
        with ExitStack() as stack:
            # Another window took the focus after the program was launched (its launch time, 1 ms
            # into the server's time, comes with the start-up id): the program's request for the
            # focus is older than the last focus change, and the X server ignores it.
            desktop = stack.enter_context(Desktop("caption_inactive", size=SCREEN))
            desktop.xdotool("mousemove", SCREEN[0] - 1, SCREEN[1] - 1)  # outside the window
            x11 = X11(desktop, stack)
            other = x11.other_window()
            x11.window(other).set_input_focus(X.RevertToParent, X.CurrentTime)
            x11.display.sync()
            app, window, a11y, page = start(desktop, stack, inspect=True,
                                            env={"DESKTOP_STARTUP_ID": "launcher-1_TIME1"})
            wait_installed(x11, window, a11y)
            active = "document.documentElement.getAttribute('data-window-active')"
            wait_for(lambda: page.evaluate(active) == "false", 20, "the window marked inactive")
            self.assertEqual(x11.display.get_input_focus().focus.id, other)
            desktop.xdotool("windowfocus", "--sync", window)
            wait_for(lambda: page.evaluate(active) == "true", 20, "the window marked active")
            app.stop()

if __name__ == "__main__":
    unittest.main()
