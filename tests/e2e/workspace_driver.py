"""What the workspace tests add to the shared headless desktop (tests/support/headless.py):
the program started signed in against a local List service, screen positions of page nodes,
a mouse that drags as a person does, and the offline copy's file and account tag.

    with ExitStack() as stack:
        service = stack.enter_context(LocalService())
        desktop = stack.enter_context(Desktop("name"))
        write_signed_in_settings(desktop, service, token)
        a11y = placed_accessibility(desktop, stack)
        app, window = start_app(desktop, a11y)
        a11y.press_found(role="push button", name="New task")         # found and pressed at once
        (node, box), = a11y.measure(role="landmark", name="Undated")  # box: Geometry on the screen
        Pointer(desktop, stack).drag((x0, y0), (x1, y1))              # press, carry, release
        close_app(desktop, a11y, app, window)
"""

import hashlib
import json
import os
import re
import stat
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from headless import Accessibility, Geometry, HeadlessError, TimedOut, TransientError, build_dir, wait_for  # noqa: E402
from Xlib import display  # noqa: E402
from Xlib.ext import xfixes  # noqa: E402
from Xlib.protocol import rq  # noqa: E402

BINARY = os.environ.get("CORVANE_BINARY") or os.path.join(build_dir(), "src", "corvane")
APP_FOLDER = "org.tarnwick.list"
PLACING_AGENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "placing_agent.py")

# What the native side hashes in front of the List API base and the token to make the offline
# copy's account tag (src/cache.cpp); a copy is only ever handed back under the same tag.
CACHE_TAG_PREFIX = "corvane.list-cache.v1\n"


def cache_tag(list_base, token):
    """The account tag of a token at a List API base (normalised: absolute, ending in "/")."""
    return hashlib.sha256((CACHE_TAG_PREFIX + list_base + "\n" + token).encode("utf-8")).hexdigest()


def cache_path(desktop):
    return os.path.join(desktop.paths["config"], APP_FOLDER, "list-cache.json")


def file_mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def write_signed_in_settings(desktop, service, token):
    """settings.json naming the local service and holding an account token, as the browser
    sign-in leaves it; written before the program starts."""
    settings = {"accountSite": service.account_site, "listApiBase": service.origin + "/api", "accountToken": token}
    path = desktop.write_file(("config", APP_FOLDER + "/settings.json"), json.dumps(settings, indent=2))
    os.chmod(path, 0o600)
    return path


class PlacedAccessibility(Accessibility):
    """The desktop's AT-SPI helper, run by placing_agent.py, which also tells where a node is
    drawn on the screen."""

    def __init__(self, desktop):
        super().__init__(desktop, agent=PLACING_AGENT, log="placing-agent.log")

    def extents(self, node):
        """The node's box on the screen (the X root window's coordinates)."""
        return Geometry(*self.call("extents", ref=node.ref))

    def texts(self, role="section"):
        """The texts of the showing nodes of a role (the page's plain blocks are "section")."""
        found = []
        for node in self.find(role=role, states={"showing"}):
            try:
                found.append(self.text(node))
            except HeadlessError:  # a node redrawn away between the two calls
                continue
        return found

    def wait_for_text(self, text, timeout=30.0, role="section"):
        wait_for(lambda: text in self.texts(role), timeout, "the text %r on the page" % text, interval=0.1)

    # The workspace mounts fresh, closed menus whenever it redraws (after every change and
    # refresh, and once a minute): a menu opened just before a redraw is closed again before
    # its entry can be pressed. A person opens it again; so do these.

    def open_menu(self, menu, timeout=30.0, **item):
        """Opens the menu whose summary is named `menu` until `item` (a query as for `find`)
        shows in it; gives that node."""
        item = dict(item, states=set(item.get("states") or ()) | {"showing"})

        def shown():
            found = self.find(**item)
            if not found:
                self.press_found(name=menu, states={"showing"}, attributes={"tag": "summary"})
                try:
                    found = wait_for(lambda: self.find(**item), 3, "the menu %r open" % menu, interval=0.1)
                except TimedOut:
                    return None
            return found[0]
        return wait_for(shown, timeout, "%s in the menu %r" % (item, menu), interval=0.1)

    def choose_in_menu(self, menu, action=0, timeout=30.0, **item):
        """Opens the menu `menu` (see `open_menu`) and presses its entry `item`."""
        def chosen():
            self.press(self.open_menu(menu, timeout=timeout, **item), action)
            return True
        wait_for(chosen, timeout, "%s chosen in the menu %r" % (item, menu), interval=0.1)

    def close_menu(self, menu, timeout=20.0, **item):
        """Closes the menu `menu` while its entry `item` shows (a redraw may have closed it already)."""
        item = dict(item, states=set(item.get("states") or ()) | {"showing"})

        def closed():
            if self.find(**item):
                self.press_found(name=menu, states={"showing"}, attributes={"tag": "summary"})
                try:
                    wait_for(lambda: not self.find(**item), 3, "the menu %r closed" % menu, interval=0.1)
                except TimedOut:
                    return False
            return True
        wait_for(closed, timeout, "the menu %r closed" % menu, interval=0.1)

    def measure(self, timeout=20.0, **query):
        """[(node, box on the screen)] of every node that matches `query`, once there is one
        (see `_again_if_redrawn`)."""
        def measured():
            return [(node, self.extents(node)) for node in self.find(**query)]
        return wait_for(_again_if_redrawn(measured), timeout, "a node %s to measure" % query, interval=0.1)


_GONE_NODE = ("Object does not exist", "No such interface", "NotImplementedError")


def _again_if_redrawn(attempt):
    """The workspace redraws itself after every change and refresh and once a minute: a node
    found by a search can leave the page before it is pressed or measured, and the call then
    fails without an effect (its object is gone from the bus, or it is defunct and offers no
    action or position any more). Such an attempt gives None, so that the wait around it
    searches again, as a person's click lands on the redrawn button."""
    def guarded():
        try:
            return attempt()
        except HeadlessError as error:
            if isinstance(error, TransientError) or any(mark in str(error) for mark in _GONE_NODE):
                return None
            raise
    return guarded


def placed_accessibility(desktop, stack):
    """The placing AT-SPI helper of a desktop, ended (by `stack`) before the desktop closes."""
    a11y = PlacedAccessibility(desktop)
    stack.callback(a11y.close)
    return a11y


def start_app(desktop, a11y):
    """Starts the program; gives (program, window) once its page is on the accessibility bus."""
    app = desktop.start([BINARY])
    window = desktop.wait_for_window("List")
    a11y.wait_for_app("corvane")
    a11y.wait_for(role="document web", name="Corvane")
    return app, window


def close_app(desktop, a11y, app, window):
    """Closes the window as a person would; the program ends cleanly and leaves the bus, so a
    program started next is not mistaken for it."""
    desktop.close_window(window)
    status = app.wait(timeout=30)
    wait_for(lambda: not app.session_members(), 20, "the program's helper processes to end")
    wait_for(lambda: app.pid not in a11y.application_pids("corvane"), 20, "the program to leave the accessibility bus")
    return status


def calendar_task_name(shown, day, state=None):
    """A pattern for the name of a task's chip or block in the week or day calendar: what it shows,
    then, said only, its day (as the page writes it: "Sat, 12 Dec", or "Sat 12 Dec" with a newer
    ICU) and "late" or "completed" when it is."""
    said = r"%s,? %d %s" % (day.strftime("%a"), day.day, day.strftime("%b"))
    return "^%s, %s%s$" % (re.escape(shown), said, ", " + state if state else "")


def centre(box):
    return (box.x + box.width // 2, box.y + box.height // 2)


class _GetCursorImageAndName(rq.ReplyRequest):
    """XFixes GetCursorImageAndName, which python3-xlib lacks: the cursor shown now, with the
    name that the cursor library gave it when it loaded it from the theme ("pointer",
    "dnd-none", "dnd-move"). Only the fixed fields are read; the image and the name's bytes
    follow them."""
    _request = rq.Struct(rq.Card8("opcode"), rq.Opcode(25), rq.RequestLength())
    _reply = rq.Struct(rq.ReplyCode(), rq.Pad(1), rq.Card16("sequence_number"), rq.ReplyLength(),
                       rq.Int16("x"), rq.Int16("y"), rq.Card16("width"), rq.Card16("height"),
                       rq.Card16("xhot"), rq.Card16("yhot"), rq.Card32("cursor_serial"), rq.Card32("name_atom"),
                       rq.Card16("name_length"), rq.Pad(2), rq.List("rest", rq.Card32))


class Pointer:
    """The desktop's mouse, moved with xdotool; it reads the name of the cursor the toolkit
    shows, which is how a person sees whether a drag has started and whether a drop would be
    taken."""

    def __init__(self, desktop, stack):
        self.desktop = desktop
        self.display = display.Display(desktop.display)
        stack.callback(self.display.close)
        self.display.xfixes_query_version()  # XFixes answers nothing before the version is agreed
        self.opcode = self.display.display.get_extension_major(xfixes.extname)

    def cursor(self):
        """The name of the cursor shown now ("" for an unnamed one, such as the root's)."""
        reply = _GetCursorImageAndName(display=self.display.display, opcode=self.opcode)
        return self.display.get_atom_name(reply.name_atom) if reply.name_atom else ""

    def move(self, x, y):
        self.desktop.xdotool("mousemove", int(x), int(y))

    def drag(self, start, end, timeout=15.0, on_target=None):
        """Presses the first button at `start`, carries what is there to `end` and releases it
        there once the cursor shows that a drop would be taken. `start` must not lie on a drop
        target. `on_target` is called just before the release (for a screenshot).

        HTML drag and drop in the web view under Xvfb, as measured: a press, a move and a
        release at once is only a click. The toolkit starts the drag once the pointer has moved
        past its threshold and the page has taken the dragstart; the cursor then turns from
        the page's own ("pointer" over a button, shown a moment after the pointer arrives) to
        "dnd-none". Over a drop target each pointer position waits for the page's dragover
        answer, and the first position over a new target is answered only after the dragged
        data have been fetched, so a release right after arriving is refused; the cursor turns
        "dnd-move" once the page has taken a position. Hence: creep a pixel at a time until the
        drag cursor shows; jump to the target in one move, so that every position the page is
        asked about inside a drop target is the target itself (an answer about a position
        passed on the way cannot be mistaken for the target's); then nudge sideways (the
        height, which sets the time of day, stays put) until the cursor is "dnd-move", and
        release.
        """
        (sx, sy), (tx, ty) = start, end
        distance = max(1.0, ((tx - sx) ** 2 + (ty - sy) ** 2) ** 0.5)
        ux, uy = (tx - sx) / distance, (ty - sy) / distance
        self.move(sx, sy)
        self.desktop.xdotool("mousedown", 1)
        try:
            crept = [0]

            def drag_started():
                crept[0] += 1
                # At most 12 pixels out (well inside the pressed card), then back and forth there.
                step = crept[0] if crept[0] <= 12 else 12 - crept[0] % 2
                self.move(sx + ux * step, sy + uy * step)
                return self.cursor().startswith("dnd-")
            wait_for(drag_started, timeout, "the drag cursor (the drag to start)", interval=0.02)

            self.move(tx, ty)
            nudges = [0]

            def drop_taken():
                nudges[0] += 1
                self.move(tx + (1 if nudges[0] % 2 else -1), ty)
                self.move(tx, ty)
                return self.cursor() == "dnd-move"
            wait_for(drop_taken, timeout, "the move cursor (a drop taken at %d,%d)" % (tx, ty), interval=0.02)
            if on_target is not None:
                on_target()
        finally:
            self.desktop.xdotool("mouseup", 1)
