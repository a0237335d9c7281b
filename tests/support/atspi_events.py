"""What a screen reader is told: an AT-SPI event listener that runs inside one desktop's session
and writes every event it hears as one JSON line on standard output.

    /usr/bin/python3 atspi_events.py object:state-changed:focused object:property-change:accessible-name

A screen reader follows these events and caches what they told it; a fresh query of the tree
shows only what it could ask. The first line is {"ready": true}, written once the listeners are
registered with the accessibility registry. Each event line holds the time it was heard (time.monotonic()), its type, detail1, what it
carries (a text, a name, or a node: an element added to or removed from the source) and its
source as the listener found it at that moment: role, name, description, the node attributes
`tag`, `id` and `live`/`container-live` (the politeness of the live region it is or sits in), and
its states; a node carried is described alike, with its text. `EventLog` (below) runs it for a
test and collects the lines; `registered_events` asks the registry who listens for what.

What a page says through a live region reaches a screen reader as object:children-changed:add
with the region as the source and the new element as the node carried (WebKitGTK sends no event
for a text changed in place); `EventLog.announced` gives those texts.
"""

import json
import os
import select
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import waiting  # noqa: E402

DEBIAN_PYTHON = "/usr/bin/python3"


def _source(node):
    if node is None:
        return {}
    import pyatspi
    out = {}
    try:
        out["role"] = node.getRoleName()
        out["name"] = node.name or ""
        out["description"] = node.description or ""
        attributes = dict(item.partition(":")[::2] for item in node.getAttributes() or [])
        out["tag"] = attributes.get("tag", "")
        out["id"] = attributes.get("id", "")
        out["live"] = attributes.get("live", "")
        out["container-live"] = attributes.get("container-live", "")
        out["states"] = sorted(pyatspi.stateToString(s) for s in node.getState().getStates())
    except Exception:  # a node that left the page while it was read
        out.setdefault("gone", True)
    return out


def _carried(node):
    """A node that an event carries, with its text (its name when it has no text)."""
    out = _source(node)
    try:
        out["text"] = node.queryText().getText(0, -1)
    except NotImplementedError:
        out["text"] = out.get("name", "")
    except Exception:  # gone already: a later message took its place
        out["gone"] = True
    return out


def _listen(kinds):
    import pyatspi

    def heard(event):
        data = event.any_data
        if isinstance(data, pyatspi.Accessible):
            data = _carried(data)
        elif not (isinstance(data, (str, int, float, bool)) or data is None):
            data = repr(data)
        line = {
            # (The monotonic clock is the machine's, so a test can set it beside its own key presses.)
            "time": time.monotonic(),
            "type": event.type,
            "detail1": event.detail1,
            "data": data,
            "source": _source(event.source),
        }
        sys.stdout.write(json.dumps(line) + "\n")
        sys.stdout.flush()

    for kind in kinds:
        pyatspi.Registry.registerEventListener(heard, kind)
    sys.stdout.write(json.dumps({"ready": True}) + "\n")
    sys.stdout.flush()
    pyatspi.Registry.start()


def _registered():
    """The registry's listeners, each with the process that registered it."""
    from gi.repository import Gio, GLib
    address = os.environ.get("AT_SPI_BUS_ADDRESS")
    if not address:
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                    GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)

    def call(name, path, interface, method, args):
        return bus.call_sync(name, path, interface, method, args, None, Gio.DBusCallFlags.NONE, 5000, None).unpack()

    events = call("org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                  "GetRegisteredEvents", None)[0]
    listed = [{"name": name, "event": event,
               "pid": call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)))[0]}
              for name, event in events]
    sys.stdout.write(json.dumps(listed) + "\n")


def registered_events(desktop):
    """The events the desktop's accessibility registry holds listeners for, as
    [{"name": bus name, "event": "Object:StateChanged:Focused", "pid": the listener's process}]:
    every application on the bus is told to send these."""
    return json.loads(desktop.command([DEBIAN_PYTHON, os.path.abspath(__file__), "--registered"]))


class EventLog:
    """The listener above, run on a desktop; `events` holds what it heard so far.

        with EventLog(desktop, ["object:state-changed:focused"]) as log:
            ...
            log.wait_for(lambda e: e["source"].get("name") == "Sign out", "the new name")
    """

    def __init__(self, desktop, kinds, timeout=20.0):
        self.events = []
        self._lock = threading.Lock()
        self._log = open(os.path.join(desktop.artifacts, "atspi-events.log"), "wb")
        self.process = subprocess.Popen([DEBIAN_PYTHON, os.path.abspath(__file__)] + list(kinds), env=desktop.env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._log,
                                        start_new_session=True)
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        first = self.process.stdout.readline() if ready else b""
        if json.loads(first or b"{}").get("ready") is not True:
            self.close()
            raise RuntimeError("the AT-SPI event listener did not start (see atspi-events.log)")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _read(self):
        for line in self.process.stdout:
            self._log.write(line)
            with self._lock:
                self.events.append(json.loads(line))

    def since(self, mark):
        """The events heard after `mark` (a value of `mark()`)."""
        with self._lock:
            return list(self.events[mark:])

    def mark(self):
        with self._lock:
            return len(self.events)

    def wait_for(self, test, what, timeout=20.0, mark=0):
        """The first event after `mark` for which `test` is true, once one is heard."""
        def found():
            return next((event for event in self.since(mark) if test(event)), None)
        return waiting.wait_for(found, timeout, what, 0.05, AssertionError)

    def wait_quiet(self, quiet=1.0, timeout=30.0):
        """Waits until no event was heard for `quiet` s: the listener works through the events of
        what went before (it asks about each one), so a mark taken before that is over would
        count some of them as the next key's."""
        last = [self.mark(), time.monotonic()]

        def still():
            count = self.mark()
            if count != last[0]:
                last[:] = [count, time.monotonic()]
            return time.monotonic() - last[1] >= quiet
        return waiting.wait_for(still, timeout, "the events to stop for %g s" % quiet, 0.05, AssertionError)

    def announced(self, mark=0, live=("polite",)):
        """What the page said through its live regions after `mark`, in order: the text of each
        element added to a region of one of the politeness levels `live`."""
        return [event["data"].get("text", "") for event in self.since(mark)
                if event["type"] == "object:children-changed:add" and isinstance(event["data"], dict)
                and event["source"].get("container-live") in live]

    def wait_announced(self, message, what=None, timeout=20.0, mark=0, live=("polite",)):
        """Waits until `message` was said through a live region of the level `live` after `mark`."""
        def said():
            return message in self.announced(mark, live)
        return waiting.wait_for(said, timeout, what or "%r said through a %s live region" % (message, "/".join(live)),
                                0.05, AssertionError)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        # The reader ends with the pipe; what it read is already in `events`.
        deadline = time.monotonic() + 5
        while getattr(self, "_reader", None) is not None and self._reader.is_alive() and time.monotonic() < deadline:
            time.sleep(0.02)
        self.process.stdout.close()
        self._log.close()


if __name__ == "__main__":
    if sys.argv[1:] == ["--registered"]:
        _registered()
    else:
        _listen(sys.argv[1:])
