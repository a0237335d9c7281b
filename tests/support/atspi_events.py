"""What a screen reader is told: an AT-SPI event listener that runs inside one desktop's session
and writes every event it hears as one JSON line on standard output.

    /usr/bin/python3 atspi_events.py object:state-changed:focused object:property-change:accessible-name

A screen reader follows these events and caches what they told it; a fresh query of the tree
shows only what it could ask. The first line is {"ready": true}, written once the listeners are
registered with the accessibility registry. Each event line holds its type, detail1, what it
carries (a text, a name) and its source as the listener found it at that moment: role, name,
description, the node attributes `tag` and `id`, and its states. `EventLog` (below) runs it for
a test and collects the lines; `registered_events` asks the registry who listens for what.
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
        out["states"] = sorted(pyatspi.stateToString(s) for s in node.getState().getStates())
    except Exception:  # a node that left the page while it was read
        out.setdefault("gone", True)
    return out


def _listen(kinds):
    import pyatspi

    def heard(event):
        data = event.any_data
        line = {
            "type": event.type,
            "detail1": event.detail1,
            "data": data if isinstance(data, (str, int, float, bool)) or data is None else repr(data),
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
