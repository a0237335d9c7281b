"""A private headless desktop for one test: its own X server, session bus and user folders.

    import sys; sys.path.insert(0, "tests/support")
    from headless import Desktop

    with Desktop("startup_small_screen", size=(1024, 700), window_manager=True) as desktop:
        app = desktop.start(["build/src/corvane"])
        window = desktop.wait_for_window("List")
        print(desktop.geometry(window))            # Geometry(x=0, y=0, width=1024, height=700)
        print(desktop.normal_hints(window))        # {'min_size': (430, 640), ...}
        a11y = desktop.accessibility()
        a11y.wait_for_app("corvane")
        heading = a11y.wait_for(role="heading", name="Corvane")
        a11y.press(a11y.wait_for(role="push button", name="Sign in"))
        desktop.screenshot("after-sign-in")       # build/artifacts/startup_small_screen/after-sign-in.png
        desktop.close_window(window)
        assert app.wait(timeout=20) == 0

What each desktop has, so tests can run side by side:
- an Xvfb of the requested size on a display number the server picks itself (-displayfd);
- a dbus-daemon for the session bus (the accessibility bus starts on demand from it);
- a private HOME and XDG_CONFIG_HOME / DATA / CACHE / RUNTIME_DIR under one temporary folder;
- GSETTINGS_BACKEND=memory, GTK_USE_PORTAL=0, LIBGL_ALWAYS_SOFTWARE=1,
  WEBKIT_DISABLE_COMPOSITING_MODE=1, NO_AT_BRIDGE unset, no Wayland;
- optionally openbox as the window manager (maximise, minimum-size and frame behaviour);
- a private bin/ folder first on PATH, for fakes such as an xdg-open that records its address.

`desktop.paths` names the private folders ("home", "config", "data", "cache", "runtime",
"bin"); `desktop.write_file(("config", "org.tarnwick.list/settings.json"), text)` writes the
app's settings before it starts (with tests/support/local_service.py for the service address).
Keyboard input: `desktop.type_text(window, "text")` and `desktop.key(window, "Return")` focus
the window first. `desktop.wait_for_bus_name("org.freedesktop.Notifications")` waits for a
mock that a test started with `desktop.start([...])`.

Every program runs in a session of its own; at the end every process of every session the
desktop started is ended (SIGTERM, then SIGKILL) and the desktop waits until none of them is
alive any more (zombies, which this machine reaps late, do not count). This happens on
failure too, as long as the desktop is used as a context manager.

Every wait is bounded and polls a condition; a timed-out wait raises `TimedOut` (a
`HeadlessError`) naming what it waited for. A wait for a window or an application ends at once
when the program that would show it has exited, quoting its standard error. Program output and
screenshots go to build/artifacts/<name>/ (the build folder is CORVANE_BUILD_DIR, else
<repo>/build), which is never committed.

AT-SPI is reached through a helper process (tests/support/atspi_agent.py) that runs inside the
desktop's session, because the accessibility library binds one bus per process for good: a
test can thus use several desktops, one after another or at the same time. Nodes come back as
`Node` values that stay valid until the page changes; find them again after every change
(`press_found` and `focus_found` find and act at once). An AT-SPI failure that says the page or
the application changed under the request raises `TransientError`, which every wait takes as
"not yet": inside a wait, searches keep trying no longer than the wait lasts.
"""

import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from collections import namedtuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import waiting  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEBIAN_PYTHON = "/usr/bin/python3"
AGENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "atspi_agent.py")
TAG_VARIABLE = "CORVANE_HEADLESS_DESKTOP"

Geometry = namedtuple("Geometry", "x y width height")


class HeadlessError(RuntimeError):
    pass


class TimedOut(HeadlessError):
    """A wait that ran out of time."""


class TransientError(HeadlessError):
    """An AT-SPI request that failed because the page or the application changed under it: a
    node or an application that went away, an interface a defunct node no longer offers. The
    same search a moment later may well succeed."""


# The deadlines of the waits running now, innermost last: a search made inside a wait keeps
# trying through a changing page only as long as the wait itself lasts.
_deadlines = []


def wait_for(condition, timeout, what, interval=0.05):
    """Polls `condition` until it gives a true value (returned), for at most `timeout` s. A
    `TransientError` raised by the condition counts as "not yet"."""
    _deadlines.append(time.monotonic() + timeout)
    try:
        return waiting.wait_for(condition, timeout, what, interval, TimedOut, passing=(TransientError,))
    finally:
        _deadlines.pop()


def _time_left(default):
    """The time left to the innermost running wait, or `default` outside every wait."""
    if not _deadlines:
        return default
    return max(0.0, min(_deadlines) - time.monotonic())


def build_dir():
    return os.environ.get("CORVANE_BUILD_DIR") or os.path.join(ROOT, "build")


def artifacts_dir(name):
    """build/artifacts/<name>/, created on demand."""
    safe = re.sub(r"[^A-Za-z0-9_.-]+", "_", name).strip("_") or "test"
    folder = os.path.join(build_dir(), "artifacts", safe)
    os.makedirs(folder, exist_ok=True)
    return folder


# ---- processes ---------------------------------------------------------------------------

def _process_table():
    """{pid: (state, session id)} of every process visible in /proc."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, encoding="ascii", errors="replace") as handle:
                text = handle.read()
        except OSError:
            continue
        # The command name may hold spaces and parentheses; the fields after it do not.
        fields = text[text.rfind(")") + 2:].split()
        if len(fields) >= 4:
            table[int(entry)] = (fields[0], int(fields[3]))
    return table


def live_session_members(session):
    """The pids of the session's processes that are alive (zombies excluded)."""
    return sorted(pid for pid, (state, sid) in _process_table().items() if sid == session and state != "Z")


def tagged_processes(tag):
    """Live processes whose environment carries the desktop's tag: everything started on it,
    including what left its session (a detached helper, a daemon started on demand)."""
    needle = ("%s=%s" % (TAG_VARIABLE, tag)).encode("ascii")
    found = []
    for pid, (state, _) in _process_table().items():
        if state == "Z" or pid == os.getpid():
            continue
        try:
            with open("/proc/%d/environ" % pid, "rb") as handle:
                if needle in handle.read().split(b"\0"):
                    found.append(pid)
        except OSError:
            continue
    return sorted(found)


def end_processes(members, what, grace=5.0):
    """Ends the processes `members()` lists: SIGTERM first, SIGKILL for what outlives `grace` s,
    until none of them is alive."""
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 10.0)):
        pids = members()
        if not pids:
            return
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + wait
        while members() and time.monotonic() < deadline:
            time.sleep(0.02)
    left = members()
    if left:
        raise HeadlessError("processes %s of %s outlived SIGKILL" % (left, what))


def end_session(session, grace=5.0):
    """Ends every process of a session (and so of every process group in it)."""
    end_processes(lambda: live_session_members(session), "session %d" % session, grace)


class Program:
    """A program started on the desktop, in a session (and process group) of its own."""

    def __init__(self, desktop, argv, env=None, cwd=None, label=None):
        self.argv = list(argv)
        # The program runs in the private HOME, so a relative path is taken from here.
        if os.sep in self.argv[0] and not os.path.isabs(self.argv[0]):
            self.argv[0] = os.path.abspath(self.argv[0])
        self.label = label or os.path.basename(self.argv[0])
        folder = desktop.artifacts
        taken = {p.label for p in desktop._programs}
        base, count = self.label, 1
        while self.label in taken:
            count += 1
            self.label = "%s-%d" % (base, count)
        self.stdout_path = os.path.join(folder, self.label + ".stdout")
        self.stderr_path = os.path.join(folder, self.label + ".stderr")
        environment = dict(desktop.env)
        if env:
            for key, value in env.items():
                if value is None:
                    environment.pop(key, None)
                else:
                    environment[key] = value
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen(self.argv, env=environment, cwd=cwd or desktop.home,
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                            start_new_session=True)
        self.started = time.monotonic()
        self.pid = self.process.pid

    def alive(self):
        return self.process.poll() is None

    def wait(self, timeout=30.0):
        """Waits for the program itself to end and gives its exit status."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise HeadlessError("%s did not end within %.1f s" % (self.label, timeout)) from None

    @property
    def returncode(self):
        return self.process.poll()

    def stdout(self):
        with open(self.stdout_path, "rb") as handle:
            return handle.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as handle:
            return handle.read().decode("utf-8", "replace")

    def check_running(self, waiting_for):
        """Raises HeadlessError, quoting the end of the program's standard error, once the
        program has ended: a wait for something it would show is then over at once."""
        status = self.returncode
        if status is None:
            return
        err = self.stderr()
        if len(err) > 4000:
            err = "…" + err[-4000:]
        raise HeadlessError("%s ended (status %s) while waiting for %s; its standard error:\n%s"
                            % (self.label, status, waiting_for, err.rstrip() or "(empty)"))

    def session_members(self):
        """Live processes of the program's session: the program and what it started."""
        return live_session_members(self.pid)

    def stop(self):
        """Ends the program and everything it started; gives its exit status."""
        end_session(self.pid)
        try:
            return self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            return None


# ---- the desktop -------------------------------------------------------------------------

class Desktop:
    """One private headless desktop; use as a context manager (see the module docstring)."""

    def __init__(self, name, size=(1280, 1024), window_manager=False, keep_home=False, start_timeout=20.0):
        self.name = name
        self.size = size
        self.window_manager = window_manager
        self.keep_home = keep_home or bool(os.environ.get("CORVANE_KEEP_HOME"))
        self.start_timeout = start_timeout
        self.artifacts = artifacts_dir(name)
        self.folder = None
        self.paths = {}
        self.tag = None
        self.home = None
        self.display = None
        self.env = None
        self._services = []  # (label, Popen) of the desktop's own servers, in start order
        self._programs = []
        self._agent = None

    # -- life cycle -----------------------------------------------------------------------

    def __enter__(self):
        return self.open()

    def __exit__(self, *exc):
        self.close()
        return False

    def open(self):
        """Starts the X server, the bus and the window manager (if asked for)."""
        try:
            self.folder = tempfile.mkdtemp(prefix="corvane-desktop-")
            self.tag = os.path.basename(self.folder)
            dirs = {}
            for key in ("home", "config", "data", "cache", "runtime", "bin"):
                dirs[key] = os.path.join(self.folder, key)
                os.makedirs(dirs[key], mode=0o700)
            self.paths = dirs
            self.home = dirs["home"]
            self._start_x()
            env = {k: v for k, v in os.environ.items()
                   if k not in ("NO_AT_BRIDGE", "WAYLAND_DISPLAY", "GDK_BACKEND", "XAUTHORITY",
                                "SESSION_MANAGER", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                                "XDG_SESSION_TYPE", "AT_SPI_BUS_ADDRESS", "GTK_MODULES",
                                "DBUS_SESSION_BUS_ADDRESS")}
            env.update({
                TAG_VARIABLE: self.tag,
                "DISPLAY": self.display,
                "HOME": dirs["home"],
                "XDG_CONFIG_HOME": dirs["config"],
                "XDG_DATA_HOME": dirs["data"],
                "XDG_CACHE_HOME": dirs["cache"],
                "XDG_RUNTIME_DIR": dirs["runtime"],
                # Fakes a test puts into bin/ (an xdg-open, say) come before the real ones.
                "PATH": dirs["bin"] + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
                "GSETTINGS_BACKEND": "memory",
                "GTK_USE_PORTAL": "0",
                "LIBGL_ALWAYS_SOFTWARE": "1",
                "WEBKIT_DISABLE_COMPOSITING_MODE": "1",
            })
            # Services the bus starts on demand (the accessibility bus) inherit this environment.
            env["DBUS_SESSION_BUS_ADDRESS"] = self._start_bus(env)
            self.env = env
            if self.window_manager:
                self._start_window_manager()
        except BaseException:
            self.close()
            raise
        return self

    def close(self):
        """Ends every program, the agent, the window manager, the bus and the X server."""
        errors = []
        for program in reversed(self._programs):
            try:
                program.stop()
            except HeadlessError as error:
                errors.append(str(error))
        self._programs = []
        if self._agent is not None:
            self._agent.close()
            self._agent = None
        for label, process in reversed(self._services):
            try:
                end_session(process.pid)
                process.wait(timeout=10)
            except (HeadlessError, subprocess.TimeoutExpired) as error:
                errors.append("%s: %s" % (label, error))
            if process.stdout is not None:
                process.stdout.close()
        self._services = []
        if self.tag is not None:
            try:
                end_processes(lambda: tagged_processes(self.tag), "desktop " + self.tag)
            except HeadlessError as error:
                errors.append(str(error))
        if self.folder is not None and not self.keep_home:
            shutil.rmtree(self.folder, ignore_errors=True)
        if errors:
            raise HeadlessError("; ".join(errors))

    def _spawn_service(self, label, argv, env=None, **kwargs):
        log = open(os.path.join(self.artifacts, label + ".log"), "wb")
        try:
            kwargs.setdefault("stdout", log)
            process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stderr=log,
                                       start_new_session=True, **kwargs)
        finally:
            log.close()
        self._services.append((label, process))
        return process

    def _read_line(self, stream, process, what):
        """One line from a server's pipe, with a bounded wait."""
        data = b""
        deadline = time.monotonic() + self.start_timeout
        while not data.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise HeadlessError("timed out waiting for %s" % what)
            ready, _, _ = select.select([stream], [], [], remaining)
            if not ready:
                continue
            chunk = os.read(stream.fileno() if hasattr(stream, "fileno") else stream, 256)
            if not chunk:
                raise HeadlessError("%s: the server ended (status %s) before saying it"
                                    % (what, process.poll()))
            data += chunk
        return data.decode("ascii").strip()

    def _start_x(self):
        width, height = self.size
        read_end, write_end = os.pipe()
        try:
            process = self._spawn_service(
                "xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % (width, height),
                         "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,))
        finally:
            os.close(write_end)
        with os.fdopen(read_end, "rb", buffering=0) as stream:
            number = self._read_line(stream, process, "the X server's display number")
        self.display = ":" + number

    def _start_bus(self, env):
        folder = os.path.join(self.folder, "bus")
        os.makedirs(folder)
        process = self._spawn_service(
            "dbus", ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                     "--address=unix:dir=" + folder], env=env, cwd=self.home, stdout=subprocess.PIPE)
        return self._read_line(process.stdout, process, "the session bus address")

    def _start_window_manager(self):
        self._spawn_service("openbox", ["openbox", "--sm-disable"], env=self.env, cwd=self.home)
        wait_for(lambda: "window id #" in self._xprop_root("_NET_SUPPORTING_WM_CHECK"),
                 self.start_timeout, "openbox to manage the screen")

    # -- programs -------------------------------------------------------------------------

    def start(self, argv, env=None, cwd=None, label=None):
        """Starts a program on the desktop (see `Program`); `env` values of None unset a variable."""
        program = Program(self, argv, env=env, cwd=cwd, label=label)
        self._programs.append(program)
        return program

    def command(self, argv, timeout=20.0):
        """Runs a short X tool on the desktop and gives its standard output."""
        result = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=timeout)
        if result.returncode != 0:
            raise HeadlessError("%s failed with %d: %s" % (" ".join(argv), result.returncode,
                                                           result.stderr.decode("utf-8", "replace")))
        return result.stdout.decode("utf-8", "replace")

    # -- windows --------------------------------------------------------------------------

    def _xprop_root(self, prop):
        try:
            return self.command(["xprop", "-root", prop], timeout=5)
        except (HeadlessError, subprocess.TimeoutExpired):
            return ""

    def windows(self, name):
        """Ids of the visible windows whose title is exactly `name`."""
        result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % re.escape(name)],
                                env=self.env, capture_output=True, timeout=10)
        return [int(line) for line in result.stdout.split() if line.strip().isdigit()]

    def last_program(self):
        """The program started last on this desktop (None before the first)."""
        return self._programs[-1] if self._programs else None

    def wait_for_window(self, name, timeout=30.0, program=None):
        """The id of the visible window titled `name`, once it is mapped. The window is the
        work of `program` (by default the program started last): when that has ended, the
        wait fails at once with its standard error instead of running out of time."""
        program = program or self.last_program()
        what = "a window titled %r" % name

        def shown():
            found = self.windows(name)
            if not found and program is not None:
                program.check_running(what)
            return (found or [None])[0]
        return wait_for(shown, timeout, what)

    def geometry(self, window):
        """Position on the screen (xwininfo's "Absolute upper-left") and size of the window."""
        text = self.command(["xwininfo", "-id", str(window)])

        def field(label):
            match = re.search(r"^\s*%s:\s*(-?\d+)" % re.escape(label), text, re.M)
            if not match:
                raise HeadlessError("xwininfo gave no %r:\n%s" % (label, text))
            return int(match.group(1))
        return Geometry(field("Absolute upper-left X"), field("Absolute upper-left Y"),
                        field("Width"), field("Height"))

    def wait_for_geometry(self, window, condition, timeout=10.0, what="the window's geometry"):
        """Polls the geometry until `condition(geometry)` holds; gives the geometry."""
        last = []

        def check():
            last[:] = [self.geometry(window)]
            return last[0] if condition(last[0]) else None
        try:
            return wait_for(check, timeout, what)
        except HeadlessError as error:
            raise HeadlessError("%s (last seen %s)" % (error, last[0] if last else None)) from None

    def normal_hints(self, window):
        """WM_NORMAL_HINTS as a dict: min_size, max_size, base_size as (w, h) where given."""
        text = self.command(["xprop", "-id", str(window), "WM_NORMAL_HINTS"])
        hints = {}
        for key, label in (("min_size", "minimum size"), ("max_size", "maximum size"),
                           ("base_size", "base size")):
            match = re.search(r"specified %s: (\d+) by (\d+)" % label, text)
            if match:
                hints[key] = (int(match.group(1)), int(match.group(2)))
        return hints

    def xdotool(self, *args):
        return self.command(["xdotool"] + [str(a) for a in args])

    def focus(self, window):
        """Gives the window the keyboard focus (without a window manager, keys go to the
        window under the pointer unless it has been focused like this)."""
        self.xdotool("windowfocus", "--sync", window)

    def type_text(self, window, text, delay_ms=10):
        """Types ASCII text into the focused field of the window, as a person would."""
        self.focus(window)
        self.xdotool("type", "--delay", delay_ms, "--", text)

    def key(self, window, *keys):
        """Presses keys ("Return", "ctrl+l", "Escape") in the window."""
        self.focus(window)
        self.xdotool("key", "--", *keys)

    def write_file(self, relative, text):
        """Writes a file below the private folders, e.g. ("config", "org.tarnwick.list/settings.json")."""
        folder, rest = relative
        path = os.path.join(self.paths[folder], rest)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(text)
        return path

    def bus_name_has_owner(self, name):
        output = self.command(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name])
        return "boolean true" in output

    def wait_for_bus_name(self, name, timeout=20.0):
        """Waits until a service (a notification daemon mock, say) owns `name` on the session bus."""
        wait_for(lambda: self.bus_name_has_owner(name), timeout, "an owner of %s on the session bus" % name)

    def close_window(self, window):
        """Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW)."""
        self.command([DEBIAN_PYTHON, "-c", _DELETE_WINDOW, str(window)])

    def screenshot(self, label):
        """The whole screen as build/artifacts/<desktop>/<label>.png; gives the path."""
        path = os.path.join(self.artifacts, re.sub(r"[^A-Za-z0-9_.-]+", "_", label) + ".png")
        self.command(["/usr/bin/import", "-display", self.display, "-window", "root", path], timeout=30)
        return path

    # -- accessibility --------------------------------------------------------------------

    def accessibility(self):
        """The AT-SPI helper of this desktop (started on first use)."""
        if self._agent is None:
            self._agent = Accessibility(self)
        return self._agent


# A client message asking for the window's close, as a window manager sends it on a close click.
_DELETE_WINDOW = r"""
import sys
from Xlib import X, display, protocol
d = display.Display()
w = d.create_resource_object("window", int(sys.argv[1]))
event = protocol.event.ClientMessage(window=w, client_type=d.intern_atom("WM_PROTOCOLS"),
                                     data=(32, [d.intern_atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
w.send_event(event, event_mask=0, propagate=0)
d.sync()
"""


# ---- AT-SPI ------------------------------------------------------------------------------

class Node:
    """One accessible object as the agent last saw it."""

    def __init__(self, data):
        self.ref = data["ref"]
        self.role = data["role"]
        self.name = data["name"]
        self.description = data.get("description", "")
        self.states = set(data.get("states", []))
        self.attributes = data.get("attributes", {})
        self.actions = data.get("actions", [])

    def __repr__(self):
        return "Node(%r, %r, states=%s)" % (self.role, self.name, sorted(self.states))


class Accessibility:
    """Finds and drives the applications of one desktop through AT-SPI.

    Searches run inside the application's web document with the Collection interface
    (scope="document", the default), or over the application's own widgets (scope="app",
    for native dialogs such as the file chooser). After `wait_for_app`, searches look only at
    the application of the program that the test started (by its process id), so an entry
    that an ended program left on the bus for a while is never searched.
    """

    def __init__(self, desktop, agent=AGENT, log="atspi-agent.log"):
        self.desktop = desktop
        self.app = None
        self.app_pid = None
        self._serial = 0
        self._pending = b""
        log = open(os.path.join(desktop.artifacts, log), "wb")
        try:
            self.process = subprocess.Popen([DEBIAN_PYTHON, agent], env=desktop.env, stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=log, start_new_session=True)
        finally:
            log.close()

    def close(self):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        end_session(self.process.pid)
        self.process.wait(timeout=10)
        self.process.stdout.close()

    def _reply_line(self, deadline, op):
        while b"\n" not in self._pending:
            remaining = deadline - time.monotonic()
            ready, _, _ = select.select([self.process.stdout], [], [], max(0.0, remaining))
            if not ready:
                raise HeadlessError("the AT-SPI agent did not answer %s in time" % op)
            chunk = os.read(self.process.stdout.fileno(), 1 << 16)
            if not chunk:
                raise HeadlessError("the AT-SPI agent ended (status %s)" % self.process.poll())
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line

    def call(self, op, timeout=30.0, **args):
        """One request to the agent. A search ("find", "tree") of the application found by
        `wait_for_app` looks at that program's application only, and inside a wait it keeps
        trying through a changing page no longer than the wait lasts."""
        if self.app_pid is not None and args.get("app") == self.app:
            args.setdefault("pid", self.app_pid)
        if op in ("find", "tree"):
            args.setdefault("settle", _time_left(None))
            if args["settle"] is not None:
                timeout = max(timeout, args["settle"] + 20.0)
        self._serial += 1
        request = dict(args, op=op, id=self._serial)
        self.process.stdin.write((json.dumps(request) + "\n").encode("utf-8"))
        self.process.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            reply = json.loads(self._reply_line(deadline, op))
            # (A late answer to a request given up on earlier is passed over.)
            if reply.get("id") == self._serial:
                break
        if not reply.get("ok"):
            error = TransientError if reply.get("transient") else HeadlessError
            raise error("AT-SPI %s failed: %s" % (op, reply.get("error")))
        return reply.get("value")

    def applications(self):
        """Names of the applications on the accessibility bus."""
        return self.call("apps")

    def application_pids(self, name):
        """The process ids of the applications named `name` on the accessibility bus."""
        return self.call("app_pids", app=name)

    def wait_for_app(self, name, timeout=30.0, program=None):
        """Waits until the application `name` of a program started on the desktop is on the bus;
        later searches look inside it. The program is `program`, or else the newest running one
        whose application is there. When `program` (by default the program started last) has
        ended, the wait fails at once with its standard error instead of running out of time."""
        watched = program or self.desktop.last_program()
        what = "%r on the accessibility bus" % name

        def arrived():
            pids = self.application_pids(name)
            if program is not None:
                candidates = [program]
            else:
                candidates = [p for p in reversed(self.desktop._programs) if p.alive()]
            # The application is the program's own process or one it started (in its session).
            table = _process_table()
            for candidate in candidates:
                for pid in pids:
                    if pid == candidate.pid or table.get(pid, (None, None))[1] == candidate.pid:
                        return pid
            if watched is not None:
                watched.check_running(what)
            # A desktop whose programs were not started through it: any application of the name.
            return -1 if not candidates and pids else None
        pid = wait_for(arrived, timeout, what, interval=0.1)
        self.app = name
        self.app_pid = None if pid == -1 else pid
        return name

    def find(self, role=None, name=None, name_re=None, attributes=None, states=None, scope="document",
             app=None):
        """Every node that matches: role name ("push button"), exact name or a regular
        expression for it, node attributes ({"id": "root"}) and states ({"showing"})."""
        nodes = self.call("find", app=app or self.app, role=role, name=name, name_re=name_re,
                          attributes=attributes or {}, states=sorted(states or ()), scope=scope)
        return [Node(n) for n in nodes]

    def wait_for(self, timeout=20.0, **query):
        """The first node that matches `query` (see `find`), once there is one."""
        found = wait_for(lambda: self.find(**query), timeout, "a node %s" % query, interval=0.1)
        return found[0]

    def wait_gone(self, timeout=20.0, **query):
        wait_for(lambda: not self.find(**query), timeout, "no node %s" % query, interval=0.1)

    def press(self, node, action=0):
        """Runs an action of the node: its index or its name ("click", "check", ...)."""
        return self.call("action", ref=node.ref, action=action)

    def focus(self, node):
        return self.call("focus", ref=node.ref)

    # A page can redraw between finding a node and acting on it; the node is then gone and the
    # action fails without an effect. These find it again, as a person's click lands on the
    # redrawn button.

    def press_found(self, action=0, timeout=20.0, **query):
        """Finds the first node that matches `query` (see `find`) and runs its action at once."""
        def pressed():
            found = self.find(**query)
            if found:
                self.press(found[0], action)
            return bool(found)
        wait_for(pressed, timeout, "a node %s to press" % query, interval=0.1)

    def focus_found(self, timeout=20.0, **query):
        """Finds the first node that matches `query` and gives it the keyboard focus at once."""
        def focused():
            found = self.find(**query)
            if found:
                self.focus(found[0])
            return bool(found)
        wait_for(focused, timeout, "a node %s to focus" % query, interval=0.1)

    def text(self, node):
        """The node's whole text (Text interface), or its name when it has none."""
        return self.call("text", ref=node.ref)

    def refresh(self, node):
        """The node as it is now (name, states, attributes)."""
        return Node(self.call("describe", ref=node.ref))
