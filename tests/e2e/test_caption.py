"""The integrated caption in the real app on X11: once the page has installed its caption, the
window has no frame from the window manager, a rounded bounding shape and, where the window
manager announces KDE's shadow protocol, a shadow published as eight depth-32 pixmaps. With
openbox the caption's buttons maximise, restore and close the window, the header row moves it
and its edges resize it, each driven with the pointer as a person would and read back from X."""

import os
import signal
import sys
import unittest
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
sys.path.insert(0, HERE)

from headless import Desktop, HeadlessError, wait_for  # noqa: E402
from test_headless import LOST_PAGE, comm  # noqa: E402
from workspace_driver import BINARY, placed_accessibility  # noqa: E402
from Xlib import X, display, error  # noqa: E402
from Xlib.ext import shape  # noqa: E402

# The eight tiles in publication order, as (width, height) at scale 1.
TILE_SIZES = [(1, 80), (80, 80), (80, 1), (80, 80), (1, 80), (80, 80), (80, 1), (80, 80)]
INSETS = {8: [5, 3, 2, 1, 1, 0, 0, 0], 12: [9, 6, 5, 4, 3, 2, 1, 1, 1, 0, 0, 0]}
SCREEN = (1600, 1100)


class X11:
    """The test's own X connection: the root's announcements and what the app's window has."""

    def __init__(self, desktop, stack):
        self.display = display.Display(desktop.display)
        stack.callback(self.display.close)
        self.root = self.display.screen().root

    def atom(self, name):
        return self.display.intern_atom(name)

    def announce_shadow(self, window_manager):
        """Adds _KDE_NET_WM_SHADOW to the root's _NET_SUPPORTED, as a window manager with the
        protocol does; without a window manager the root also says that it is one."""
        supported = self.atom("_NET_SUPPORTED")
        current = self.root.get_full_property(supported, X.AnyPropertyType)
        atoms = list(current.value) if current else [self.atom("_NET_WM_STATE")]
        self.root.change_property(supported, self.atom("ATOM"), 32, atoms + [self.atom("_KDE_NET_WM_SHADOW")])
        if not window_manager:
            self.root.change_property(self.atom("_NET_SUPPORTING_WM_CHECK"), self.atom("WINDOW"), 32, [self.root.id])
        self.display.sync()

    def window(self, wid):
        return self.display.create_resource_object("window", wid)

    def prop(self, wid, name):
        value = self.window(wid).get_full_property(self.atom(name), X.AnyPropertyType)
        return (list(value.value), value.property_type, value.format) if value else None

    def shadow(self, wid):
        """The window's _KDE_NET_WM_SHADOW values (checked to be 12 CARDINALs), or None."""
        found = self.prop(wid, "_KDE_NET_WM_SHADOW")
        if found is None:
            return None
        values, kind, size = found
        assert kind == self.atom("CARDINAL") and size == 32, (kind, size)
        assert len(values) == 12, values
        return values

    def pixmap(self, pid):
        """(depth, width, height) of a pixmap, or None when it no longer exists."""
        try:
            g = self.display.create_resource_object("pixmap", pid).get_geometry()
        except (error.BadDrawable, error.BadPixmap):
            return None
        return g.depth, g.width, g.height

    def top_alpha(self, values):
        """The alpha of the top tile's pixel next to the window's edge (row 63 of the canvas)."""
        pixmap = self.display.create_resource_object("pixmap", values[0])
        data = pixmap.get_image(0, 63, 1, 1, X.ZPixmap, 0xFFFFFFFF).data
        return data[0] if self.display.display.info.image_byte_order == X.MSBFirst else data[3]

    def other_window(self):
        """A plain window of the test's own, mapped and managed, to take the focus."""
        other = self.root.create_window(20, 20, 200, 150, 0, X.CopyFromParent, X.InputOutput, X.CopyFromParent,
                                        background_pixel=self.display.screen().white_pixel)
        other.set_wm_name("other")
        other.map()
        self.display.sync()
        return other.id

    def shaped(self, wid):
        return bool(self.window(wid).shape_query_extents().bounding_shaped)

    def rows(self, wid):
        """{y: (first x, end x)} of the bounding shape, row by row."""
        spans = {}
        for r in self.window(wid).shape_get_rectangles(shape.SK.Bounding).rectangles:
            for y in range(r.y, r.y + r.height):
                lo, hi = spans.get(y, (r.x, r.x + r.width))
                spans[y] = (min(lo, r.x), max(hi, r.x + r.width))
        return spans

    def maximised(self, wid):
        state = (self.prop(wid, "_NET_WM_STATE") or ([],))[0]
        return {self.atom("_NET_WM_STATE_MAXIMIZED_VERT"), self.atom("_NET_WM_STATE_MAXIMIZED_HORZ")} <= set(state)

    def pixel(self, x, y):
        """The colour shown at a point of the screen, as the server's bytes for it."""
        return bytes(self.root.get_image(x, y, 1, 1, X.ZPixmap, 0xFFFFFFFF).data)

    def hidden(self, wid):
        """The window manager has minimised the window."""
        state = (self.prop(wid, "_NET_WM_STATE") or ([],))[0]
        return self.atom("_NET_WM_STATE_HIDDEN") in state

    def undecorated(self, wid):
        """The window asks the window manager for no decorations (_MOTIF_WM_HINTS)."""
        hints = self.prop(wid, "_MOTIF_WM_HINTS")
        return bool(hints) and bool(hints[0][0] & 2) and hints[0][2] == 0


def start(desktop, stack, env=None):
    a11y = placed_accessibility(desktop, stack)
    app = desktop.start([BINARY], env=env)
    window = desktop.wait_for_window("List")
    a11y.wait_for_app("corvane")
    return app, window, a11y


def wait_installed(x11, window, a11y):
    """The page has built its caption and the native side has switched the frame."""
    a11y.wait_for(role="push button", name="Close", timeout=30)
    wait_for(lambda: x11.undecorated(window) and x11.shaped(window), 20, "the integrated frame")


def start_under_openbox(stack, name):
    """The program under openbox that announces KDE's shadow protocol, once its caption is
    installed: (desktop, x11, app, window, a11y)."""
    desktop = stack.enter_context(Desktop(name, size=SCREEN, window_manager=True))
    x11 = X11(desktop, stack)
    x11.announce_shadow(window_manager=True)
    app, window, a11y = start(desktop, stack)
    wait_installed(x11, window, a11y)
    return desktop, x11, app, window, a11y


def center(box):
    return box.x + box.width // 2, box.y + box.height // 2


def click(desktop, box):
    desktop.xdotool("mousemove", *center(box))
    desktop.xdotool("click", 1)


def press_button(desktop, a11y, name):
    (node, box), = a11y.measure(role="push button", name=name, states={"showing"})
    click(desktop, box)


def header_grip(a11y):
    """An empty part of the header row: well left of the caption buttons and the header's own
    status and menu, at the buttons' height."""
    (node, box), = a11y.measure(role="push button", name="Minimise", states={"showing"})
    return box.x - 450, box.y + box.height // 2


def drag(desktop, window, start_at, by, steps=12):
    """Presses at `start_at`, carries the pointer by `by` in small steps, releases. After the first
    step the pointer stays until the window follows it: the page asks for the move only once the
    held pointer has moved, and on a busy machine that request can come after a quick hand has let
    go (the pointer is nudged by a pixel meanwhile, as the window manager moves on motion)."""
    (sx, sy), (dx, dy) = start_at, by
    before = desktop.geometry(window)
    desktop.xdotool("mousemove", sx, sy)
    desktop.xdotool("mousedown", 1)
    try:
        first = (sx + dx // steps, sy + dy // steps)
        sign = lambda value: (value > 0) - (value < 0)  # noqa: E731
        nudged = (first[0] + sign(dx), first[1] + sign(dy))
        turn = [0]

        def following():
            turn[0] += 1
            desktop.xdotool("mousemove", *(nudged if turn[0] % 2 else first))
            return desktop.geometry(window) != before
        wait_for(following, 20, "the window to follow the pointer", interval=0.05)
        for i in range(2, steps + 1):
            desktop.xdotool("mousemove", sx + dx * i // steps, sy + dy * i // steps)
    finally:
        desktop.xdotool("mouseup", 1)


def expect_published(test, x11, values, scale=1):
    test.assertEqual(values[8:], [64 * scale] * 4)
    for pid, (w, h) in zip(values[:8], TILE_SIZES):
        test.assertEqual(x11.pixmap(pid), (32, w * scale, h * scale), "pixmap %d" % pid)


def expect_rounded(test, x11, window, radius):
    geometry_rows = x11.rows(window)
    height = max(geometry_rows) + 1
    width = geometry_rows[radius][1]
    for i, inset in enumerate(INSETS[radius]):
        test.assertEqual(geometry_rows[i], (inset, width - inset), "row %d from the top" % i)
        test.assertEqual(geometry_rows[height - 1 - i], (inset, width - inset), "row %d from the bottom" % i)
    test.assertEqual(geometry_rows[radius], (0, width))
    test.assertEqual(geometry_rows[height // 2], (0, width))


class CaptionOnX11(unittest.TestCase):
    def test_frame_shape_and_shadow_without_a_window_manager(self):
        with ExitStack() as stack:
            desktop = stack.enter_context(Desktop("caption_bare_x", size=SCREEN))
            x11 = X11(desktop, stack)
            x11.announce_shadow(window_manager=False)
            app, window, a11y = start(desktop, stack, env={"XDG_CURRENT_DESKTOP": "ubuntu:GNOME"})
            wait_installed(x11, window, a11y)
            expect_rounded(self, x11, window, 12)
            values = wait_for(lambda: x11.shadow(window), 20, "the shadow property")
            expect_published(self, x11, values)
            desktop.screenshot("caption-light")

            # The page's Close button ends the app as a successful run.
            press_button(desktop, a11y, "Close")
            self.assertEqual(app.wait(timeout=20), 0)

    def test_openbox_buttons_move_and_resize(self):
        with ExitStack() as stack:
            desktop, x11, app, window, a11y = start_under_openbox(stack, "caption_openbox")
            self.assertEqual(x11.prop(window, "_NET_FRAME_EXTENTS")[0], [0, 0, 0, 0])
            expect_rounded(self, x11, window, 8)
            first = wait_for(lambda: x11.shadow(window), 20, "the shadow property")
            expect_published(self, x11, first)

            # Focus moves to another window: the shadow is drawn again, lighter (the theme's
            # backdrop state), as a new set of pixmaps; and back when the focus returns. GTK has
            # redrawn the shadow by the time its accessibility tree shows the frame's new state.
            def focus(wid, active):
                desktop.xdotool("windowactivate", "--sync", wid)
                wait_for(lambda: bool(a11y.find(role="frame", name="List", scope="app", states={"active"})) == active,
                         20, "the frame %s" % ("active" if active else "inactive"))
                values = x11.shadow(window)
                return values, x11.top_alpha(values)
            active, active_alpha = focus(window, True)
            backdrop, backdrop_alpha = focus(x11.other_window(), False)
            expect_published(self, x11, backdrop)
            self.assertTrue(set(backdrop[:8]).isdisjoint(active[:8]))
            self.assertLess(backdrop_alpha, active_alpha)
            first, again_alpha = focus(window, True)
            self.assertTrue(set(first[:8]).isdisjoint(backdrop[:8]))
            self.assertEqual(again_alpha, active_alpha)

            # Maximise: no shape and no shadow while maximised.
            press_button(desktop, a11y, "Maximise")
            wait_for(lambda: x11.maximised(window), 20, "the window to be maximised")
            wait_for(lambda: not x11.shaped(window) and x11.shadow(window) is None, 20,
                     "the shape and the shadow removed")
            desktop.screenshot("maximised")

            # Restore: shaped again with a new set of pixmaps; the old set is freed.
            press_button(desktop, a11y, "Restore")
            wait_for(lambda: not x11.maximised(window), 20, "the window to be restored")
            wait_for(lambda: x11.shaped(window), 20, "the shape back")
            second = wait_for(lambda: x11.shadow(window), 20, "a new shadow")
            self.assertTrue(set(second[:8]).isdisjoint(first[:8]))
            expect_published(self, x11, second)
            wait_for(lambda: all(x11.pixmap(p) is None for p in first[:8]), 20, "the old pixmaps freed")
            a11y.wait_for(role="push button", name="Maximise")

            # Dragging an empty part of the header row moves the window.
            before = desktop.geometry(window)
            drag(desktop, window, header_grip(a11y), (70, 45))
            moved = desktop.wait_for_geometry(
                window, lambda g: abs(g.x - (before.x + 70)) <= 2 and abs(g.y - (before.y + 45)) <= 2,
                what="the window moved by the caption")
            self.assertEqual((moved.width, moved.height), (before.width, before.height))

            # Dragging the right edge resizes it; the shape follows the new size.
            right_edge = (moved.x + moved.width - 3, moved.y + moved.height // 2)
            drag(desktop, window, right_edge, (-200, 0))
            resized = desktop.wait_for_geometry(window, lambda g: abs(g.width - (moved.width - 200)) <= 2,
                                                what="the window narrowed by its right edge")
            self.assertEqual((resized.x, resized.height), (moved.x, moved.height))
            wait_for(lambda: x11.rows(window).get(moved.height // 2, (0, 0))[1] == resized.width, 20,
                     "the shape of the new width")
            # And the bottom-left corner, both ways at once (pressed inside the rounded corner: the
            # outermost pixels are cut off by the shape).
            corner = (resized.x + 4, resized.y + resized.height - 4)
            drag(desktop, window, corner, (40, -60))
            desktop.wait_for_geometry(
                window, lambda g: abs(g.width - (resized.width - 40)) <= 2 and abs(g.height - (resized.height - 60)) <= 2,
                what="the window resized from its bottom-left corner")

            press_button(desktop, a11y, "Close")
            self.assertEqual(app.wait(timeout=20), 0)

    def test_past_the_crash_limit_the_window_manager_frames_the_window_that_says_why(self):
        # The page draws the only caption. Once its web process has ended more often than the page
        # is loaded again, the page and the caption's Close are gone for good: the window manager's
        # frame comes back, and the window says in a line what happened.
        with ExitStack() as stack:
            desktop, x11, app, window, a11y = start_under_openbox(stack, "caption_page_lost")
            wait_for(lambda: x11.shadow(window), 20, "the shadow property")

            def web_processes():
                return {pid for pid in app.session_members() if comm(pid) == "WebKitWebProces"}
            for crash in range(4):
                a11y.wait_for(role="push button", name="Close", timeout=30)
                ended = wait_for(web_processes, 10, "the web process")
                for pid in ended:
                    os.kill(pid, signal.SIGKILL)
                wait_for(lambda: not ended & web_processes(), 10, "the web process to end")
            a11y.wait_for(role="label", name=LOST_PAGE, scope="app", timeout=20)
            wait_for(lambda: not x11.undecorated(window), 20, "the window to ask for the window manager's frame")
            wait_for(lambda: x11.prop(window, "_NET_FRAME_EXTENTS")[0][2] > 0, 20, "the window manager's title bar")
            self.assertFalse(x11.shaped(window))
            self.assertIsNone(x11.shadow(window))
            self.assertTrue(app.alive())

            # The frame's close works.
            desktop.close_window(window)
            self.assertEqual(app.wait(timeout=20), 0)

    def test_bad_desktop_settings_leave_a_usable_window(self):
        """KDE with an unreadable kwinrc, an icon theme without window icons and a window
        manager without the shadow protocol: the caption still installs with the default
        buttons, there is no shadow, and the window moves, resizes and closes."""
        with ExitStack() as stack:
            desktop = stack.enter_context(Desktop("caption_bad_settings", size=SCREEN, window_manager=True))
            x11 = X11(desktop, stack)
            desktop.write_file(("config", "kwinrc"), "[org.kde.kdecoration2\nButtonsOnLeft\x00=\x01\n[[\n")
            with open(os.path.join(desktop.paths["config"], "kwinrc"), "ab") as handle:
                handle.write(b"ButtonsOnRight=\xff\xfe\n")
            desktop.write_file(("data", "icons/Bare/index.theme"),
                               "[Icon Theme]\nName=Bare\nDirectories=32x32/actions\n\n[32x32/actions]\nSize=32\n")
            desktop.write_file(("config", "gtk-3.0/settings.ini"), "[Settings]\ngtk-icon-theme-name=Bare\n")
            app, window, a11y = start(desktop, stack, env={"XDG_CURRENT_DESKTOP": "KDE"})
            wait_installed(x11, window, a11y)
            for name in ("Minimise", "Maximise", "Close"):
                a11y.wait_for(role="push button", name=name)
            expect_rounded(self, x11, window, 8)
            self.assertIsNone(x11.shadow(window))
            desktop.screenshot("breeze-no-shadow")

            before = desktop.geometry(window)
            drag(desktop, window, header_grip(a11y), (-50, -40))
            moved = desktop.wait_for_geometry(
                window, lambda g: abs(g.x - (before.x - 50)) <= 2 and abs(g.y - (before.y - 40)) <= 2,
                what="the window moved by the caption")
            drag(desktop, window, (moved.x + moved.width // 2, moved.y + moved.height - 2), (0, -100))
            desktop.wait_for_geometry(window, lambda g: abs(g.height - (moved.height - 100)) <= 2,
                                      what="the window shortened by its bottom edge")
            self.assertIsNone(x11.shadow(window))

            press_button(desktop, a11y, "Close")
            self.assertEqual(app.wait(timeout=20), 0)


if __name__ == "__main__":
    unittest.main()
