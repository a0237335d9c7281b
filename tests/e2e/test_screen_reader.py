"""What a screen reader is told by the real program, heard the way it hears it: through AT-SPI events
(tests/support/atspi_events.py, a listener that caches what it was told, as a screen reader does),
with the listener started after the program, and through the names and states the page exposes.

- A listener started after the page loaded hears focus changes, and hears the new name of a
  control whose name changed: "Invitations n" (focused or not) and the account button after
  signing in.
- With no listener, the program asks the registry for no events (the registry would tell every
  application on the desktop to send them), and it leaves no folder behind. A bus proxy program
  that fails or never answers costs neither the window nor the page's accessibility tree; one
  that ignores its pipe ends with the program however the program ends.
- The program's own bus proxy: a listener started after a signal to the program's process group
  ended the web process and the proxy still hears the page loaded again; SIGTERM leaves no proxy
  folder, and a start removes those of killed runs but not those of running ones; a browser the
  program starts does not inherit the proxy's address; a runtime folder whose path holds ",", ";",
  "=" or "%" still leaves the page heard.
- No name in the page holds a glyph drawn for decoration; shortcuts are named as shortcuts.
- Folding controls are buttons with an expanded state, and the listener hears it change.
- The About box is named and described by its facts; the Sharing dialog opened from the task
  editor offers its Access choices.
- Orca itself, started after the program, says the toolbar as Tab goes through it and names the
  dialogs as they open; the new task editor's empty title is not said to be invalid. Its speech is stubbed out (there is no audio here) and read from its debug
  output; here it says what a key press brought sometimes only at the next key press.
- Past the crash limit Orca says the line the window holds in place of the page as it comes, and
  reads it when asked where it is and to read all.
- Orca says the task that takes the place of one marked complete in the focus view (the card's
  button, named with its task) and of one deleted in its editor (the same control of the task
  that stood after it).
- Orca does not read the focused row again after a refresh that changes another task; it says
  "checked", once, for Space on a task's check box, then the box of the next task, which takes its
  place, and nothing more of either through the save and the next refresh; it says "Search tasks entry" when Tab goes into the search field and when
  Shift+Tab comes back to it with text in it. The listener hears the field take the focus then,
  and when Ctrl+K or / opens it.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from contextlib import ExitStack

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

from atspi_events import EventLog, registered_events  # noqa: E402
from headless import Desktop, HeadlessError, wait_for  # noqa: E402
from local_service import LocalService  # noqa: E402
from orca_speech import KEY_ECHO, Orca  # noqa: E402
from test_headless import LOST_PAGE  # noqa: E402
from test_sign_in import APP_FOLDER, FakeBrowser  # noqa: E402
from workspace_driver import (BINARY, _again_if_redrawn, close_app, placed_accessibility, start_app,  # noqa: E402
                              write_signed_in_settings)

# The variable through which the program hands its bus proxy to WebKit.
ADDRESS_VARIABLE = "WEBKIT_A11Y_BUS_ADDRESS"
# The program's proxy folders in the user's runtime folder.
PROXY_FOLDER = re.compile(re.escape(APP_FOLDER) + r"-a11y-[A-Za-z0-9]{6}$")
# A bus proxy that says it listens but never watches the program's pipe: it runs the real proxy on
# a pipe of its own, passes its "listening" on and sleeps.
PIPE_IGNORING_PROXY = """#!/usr/bin/python3
import os, sys, time
given = int(sys.argv[1].split("=", 1)[1])
mine, theirs = os.pipe()
os.set_inheritable(theirs, True)
if os.fork() == 0:
    os.close(mine)
    os.execv("/usr/bin/xdg-dbus-proxy", ["xdg-dbus-proxy", "--fd=%d" % theirs] + sys.argv[2:])
os.close(theirs)
os.write(given, os.read(mine, 1))
time.sleep(600)
"""

TOKEN = "reader-token-of-ann"
SEED = {
    "users": [{"key": "ann", "username": "ann", "name": "Ann Example", "email": "ann@example.test",
               "timezone": "UTC", "token": TOKEN},
              {"key": "ben", "username": "ben", "name": "Ben Other", "email": "ben@example.test"}],
    "todos": [{"owner": "ann", "title": "Book the ferry"}],
    "sign_in_user": "ann",
}
ERRAND_SEED = {"users": SEED["users"][:1], "todos": [{"owner": "ann", "title": "Errand %02d" % i} for i in range(12)]}
KINDS = ["object:state-changed:focused", "object:state-changed:expanded", "object:property-change:accessible-name",
         "object:text-changed"]
# Glyphs the page draws for decoration only: separators, chevrons, marks before a label, keys.
DECORATION = re.compile(r"[·›‹⌄✓↵⌘☰]|^\+ ")
ENABLED = {"showing", "enabled"}
def program_version():
    return subprocess.run([BINARY, "--version"], stdout=subprocess.PIPE, check=True).stdout.decode().split()[1]


def invitation_from_ben(name):
    """A group of Ben's shared with Ann and waiting for her answer: an invitation for Ann."""
    return {"categories": [{"key": name, "owner": "ben", "name": name}],
            "shares": [{"category": name, "email": "ann@example.test", "status": "waiting"}]}


def focused(name, tag="button"):
    """An event telling that a page element of this name took the focus."""
    return lambda event: (event["type"] == "object:state-changed:focused" and event["detail1"] == 1
                          and event["source"].get("tag") == tag and event["source"].get("name") == name)


class ScreenReader(unittest.TestCase):
    def start(self, stack, name, seed=None, signed_in=True, proxy=None, command=None, env=None):
        """Starts the service and the program; `proxy` is a script (or shell commands) that stands
        in for the bus proxy program the program starts (first on PATH; WebKit starts its own by
        its full path); `command` is how the program is started, when not by itself, and `env`
        what differs in its environment from the desktop's (None unsets a variable)."""
        self.service = stack.enter_context(LocalService())
        if seed is None:
            self.token = self.service.seed_demo_account()["token"]
        else:
            self.service.seed(seed)
            self.token = TOKEN
        self.desktop = stack.enter_context(Desktop(name, size=(1440, 1024)))
        if proxy:
            path = os.path.join(self.desktop.paths["bin"], "xdg-dbus-proxy")
            with open(path, "w", encoding="utf-8") as handle:
                handle.write(proxy if proxy.startswith("#!") else "#!/bin/sh\n%s\n" % proxy)
            os.chmod(path, 0o755)
        if signed_in:
            write_signed_in_settings(self.desktop, self.service, self.token)
        else:
            self.browser = FakeBrowser(self.desktop)
            self.desktop.write_file(("config", APP_FOLDER + "/settings.json"),
                                    '{"accountSite": "%s", "listApiBase": "%s/api"}'
                                    % (self.service.account_site, self.service.origin))
        self.a11y = placed_accessibility(self.desktop, stack)
        if command or env:
            self.app = self.desktop.start(command or [BINARY], env=env, label="corvane")
            self.window = self.desktop.wait_for_window("List")
            self.a11y.wait_for_app("corvane", program=self.app)
            self.a11y.wait_for(role="document web", name="Corvane", timeout=30)
        else:
            self.app, self.window = start_app(self.desktop, self.a11y)

    def listen(self, stack):
        """The listener, started once the page shows its tasks."""
        return stack.enter_context(EventLog(self.desktop, KINDS))

    def focus(self, log, name, known):
        """Puts the keyboard focus on the control named `name` as a screen reader user would move it
        there; gives the name the listener heard for it (the first focus event whose name `known`
        takes for the control's, old or new)."""
        mark = log.mark()
        self.a11y.focus_found(role="push button", name=name, states=ENABLED)
        event = log.wait_for(lambda event: event["type"] == "object:state-changed:focused" and event["detail1"] == 1
                             and event["source"].get("tag") == "button" and known(event["source"].get("name", "")),
                             "the focus on %r" % name, mark=mark)
        return event["source"]["name"]

    def test_a_listener_started_after_the_program_hears_focus_changes_and_new_names(self):
        with ExitStack() as stack:
            self.start(stack, "screen_reader_names", seed=SEED)
            a11y, desktop = self.a11y, self.desktop
            a11y.wait_for(role="check box", name="Complete Book the ferry", timeout=30)
            # The web process runs in WebKit's sandbox, whose bus proxy hides a later listener from it
            # (unsandboxed, as on a machine with a /.flatpak-info, it would hear one without the program's).
            self.assertTrue(any(line.startswith("/usr/bin/bwrap ") and "WebKitWebProcess" in line
                                for line in self.helpers().values()), self.helpers())
            log = self.listen(stack)

            # Tab moves the focus through the page, and each step is heard.
            desktop.focus(self.window)
            mark = log.mark()
            for _ in range(3):
                desktop.xdotool("key", "Tab")
            log.wait_for(lambda event: event["type"] == "object:state-changed:focused" and event["detail1"] == 1
                         and event["source"].get("tag"), "a focus change in the page after Tab", mark=mark)

            # The count of invitations changes while the focus is elsewhere: the button, when the
            # focus comes to it, is heard with its count.
            invitations = re.compile(r"^Invitations\b").match
            self.assertEqual(self.focus(log, "Invitations", invitations), "Invitations")
            self.focus(log, "Settings", lambda name: name == "Settings")
            self.service.seed(invitation_from_ben("Club"))
            desktop.key(self.window, "ctrl+r")
            a11y.wait_for(role="push button", name="Invitations 1", timeout=30)
            self.assertEqual(self.focus(log, "Invitations 1", invitations), "Invitations 1")

            # It changes while the focus is on it: its new name is heard at once.
            mark = log.mark()
            self.service.seed(invitation_from_ben("Choir"))
            desktop.key(self.window, "ctrl+r")
            log.wait_for(focused("Invitations 2"), "the focused button heard as \"Invitations 2\"", mark=mark)
            self.assertEqual(close_app(desktop, a11y, self.app, self.window), 0)

    def proxy_folders(self, runtime=None):
        """The program's bus proxy folders in the user's runtime folder."""
        return sorted(name for name in os.listdir(runtime or self.desktop.paths["runtime"]) if PROXY_FOLDER.match(name))

    def assert_runtime_folder_clean(self):
        """Nothing of the program's (its bus proxy's socket folder) is left in the user's runtime folder."""
        left = [name for name in os.listdir(self.desktop.paths["runtime"]) if name.startswith(APP_FOLDER)]
        self.assertEqual(left, [], "the program's folders left in the user's runtime folder")

    def helpers(self, app=None):
        """{pid: command line} of the program's live helper processes."""
        found = {}
        for pid in (app or self.app).session_members():
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as handle:
                    found[pid] = handle.read().replace(b"\0", b" ").decode("utf-8", "replace")
            except OSError:
                continue
        return found

    def own_proxies(self):
        """Process ids of the program's own bus proxy (WebKit's run under bwrap, with --args)."""
        return {pid for pid, line in self.helpers().items() if "/%s-a11y-" % APP_FOLDER in line}

    def web_processes(self):
        return {pid for pid, line in self.helpers().items() if "WebKitWebProcess" in line and "bwrap" not in line}

    def test_without_a_listener_the_program_asks_for_no_events(self):
        with ExitStack() as stack:
            self.start(stack, "screen_reader_quiet", seed=SEED)
            self.a11y.wait_for(role="check box", name="Complete Book the ferry", timeout=30)
            program = set(self.app.session_members())
            asked = [entry for entry in registered_events(self.desktop) if entry["pid"] in program]
            self.assertEqual(asked, [], "events the program registered with no screen reader running")
            self.assertEqual(close_app(self.desktop, self.a11y, self.app, self.window), 0)
            self.assert_runtime_folder_clean()

    def test_a_bus_proxy_that_fails_or_hangs_costs_neither_the_window_nor_the_tree(self):
        # One that ends at once, one that never says it listens.
        for case, script in (("fails", "exit 1"), ("hangs", "exec sleep 600")):
            with self.subTest(case), ExitStack() as stack:
                self.start(stack, "screen_reader_proxy_" + case, seed=SEED, proxy=script)
                self.a11y.wait_for(role="check box", name="Complete Book the ferry", timeout=30)
                self.assertEqual(close_app(self.desktop, self.a11y, self.app, self.window), 0)
                self.assert_runtime_folder_clean()

    def test_a_proxy_that_ignores_its_pipe_ends_with_the_program_however_it_ends(self):
        for ending in ("window closed", "SIGTERM", "SIGKILL"):
            with self.subTest(ending), ExitStack() as stack:
                self.start(stack, "screen_reader_proxy_deaf_" + ending.replace(" ", "_"), seed=SEED,
                           proxy=PIPE_IGNORING_PROXY)
                self.a11y.wait_for(role="check box", name="Complete Book the ferry", timeout=30)
                self.assertTrue(self.own_proxies(), "the stand-in proxy is not running: %s" % self.helpers())
                if ending == "window closed":
                    self.assertEqual(close_app(self.desktop, self.a11y, self.app, self.window), 0)
                else:
                    number = getattr(signal, ending)
                    os.kill(self.app.pid, number)
                    self.assertEqual(self.app.wait(), -number)
                    wait_for(lambda: not self.app.session_members(), 20, "the program's helpers to end")
                if ending != "SIGKILL":
                    self.assert_runtime_folder_clean()

    def test_after_an_interrupt_to_its_process_group_a_late_listener_hears_the_page_loaded_again(self):
        # Started with SIGINT ignored, as `corvane &` in a script is: Ctrl+C in the terminal (SIGINT to
        # the process group) ends the web process and the program's bus proxy, but not the program.
        with ExitStack() as stack:
            self.start(stack, "screen_reader_interrupt", seed=SEED,
                       command=["/bin/sh", "-c", 'trap "" INT; exec "$0"', BINARY])
            self.a11y.wait_for(role="check box", name="Complete Book the ferry", timeout=30)
            web, proxy = self.web_processes(), self.own_proxies()
            self.assertTrue(web and proxy, self.helpers())
            os.killpg(self.app.pid, signal.SIGINT)
            wait_for(lambda: not (web | proxy) & set(self.app.session_members()), 20,
                     "the web process and the bus proxy to end")
            self.a11y.wait_for(role="check box", name="Complete Book the ferry", timeout=30)
            log = self.listen(stack)
            self.desktop.focus(self.window)
            self.assertEqual(self.focus(log, "Settings", lambda name: name == "Settings"), "Settings")
            self.assertTrue(self.app.alive())
            self.assertIn("The page's web process crashed; the page is loaded again.", self.app.stderr())
            self.assertEqual(close_app(self.desktop, self.a11y, self.app, self.window), 0)
            self.assert_runtime_folder_clean()

    def test_proxy_folders_go_with_sigterm_and_those_of_killed_runs_with_the_next_start(self):
        with ExitStack() as stack:
            self.start(stack, "screen_reader_folders", seed=SEED)
            self.a11y.wait_for(role="check box", name="Complete Book the ferry", timeout=30)
            killed = self.proxy_folders()
            self.assertEqual(len(killed), 1, killed)
            os.killpg(self.app.pid, signal.SIGKILL)
            wait_for(lambda: not self.app.session_members(), 20, "the killed program's helpers to end")
            self.assertEqual(self.proxy_folders(), killed, "the folder a killed run leaves")

            # The next start removes it; a start while that one runs leaves that one's folder.
            def started():
                program = self.desktop.start([BINARY])
                self.a11y.wait_for_app("corvane", program=program)
                self.a11y.wait_for(role="check box", name="Complete Book the ferry", timeout=30)
                return program
            first = started()
            running = self.proxy_folders()
            self.assertEqual(len(running), 1, running)
            self.assertNotEqual(running, killed)
            second = started()
            self.assertEqual(len(self.proxy_folders()), 2, self.proxy_folders())
            self.assertIn(running[0], self.proxy_folders())

            for program in (first, second):
                os.kill(program.pid, signal.SIGTERM)
                self.assertEqual(program.wait(), -signal.SIGTERM)
                wait_for(lambda: not program.session_members(), 20, "the program's helpers to end")
            self.assertEqual(self.proxy_folders(), [])

    def test_a_runtime_folder_with_address_syntax_in_its_path_keeps_the_page_heard(self):
        # With no XDG_RUNTIME_DIR the proxy's folder goes to the user's cache folder, whose path here
        # holds every character that means something in a D-Bus address.
        with ExitStack() as stack:
            fallback = tempfile.mkdtemp(prefix="corvane-cache,a;b=c%41-")
            stack.callback(shutil.rmtree, fallback, True)
            self.start(stack, "screen_reader_address_syntax", seed=SEED,
                       env={"XDG_RUNTIME_DIR": None, "XDG_CACHE_HOME": fallback})
            self.a11y.wait_for(role="check box", name="Complete Book the ferry", timeout=30)
            self.assertEqual(len(self.proxy_folders(fallback)), 1, os.listdir(fallback))
            self.assertTrue(self.own_proxies(), "the program's own proxy is not running: %s" % self.helpers())
            log = self.listen(stack)
            self.desktop.focus(self.window)
            self.assertEqual(self.focus(log, "Settings", lambda name: name == "Settings"), "Settings")
            self.assertNotIn("a11y bus", self.app.stderr())
            self.assertEqual(close_app(self.desktop, self.a11y, self.app, self.window), 0)
            self.assertEqual(self.proxy_folders(fallback), [])

    def test_a_browser_the_program_starts_does_not_inherit_the_proxy_address(self):
        with ExitStack() as stack:
            self.start(stack, "screen_reader_browser_environment", seed=SEED, signed_in=False)
            # The fake browser, behind a step that notes the environment it was started with.
            bin_folder = self.desktop.paths["bin"]
            os.rename(os.path.join(bin_folder, "xdg-open"), os.path.join(bin_folder, "xdg-open-fake"))
            noted = os.path.join(self.desktop.folder, "xdg-open.environment")
            with open(os.path.join(bin_folder, "xdg-open"), "w", encoding="utf-8") as handle:
                handle.write('#!/bin/sh\nenv -0 > "%s"\nexec "%s" "$@"\n'
                             % (noted, os.path.join(bin_folder, "xdg-open-fake")))
            os.chmod(os.path.join(bin_folder, "xdg-open"), 0o755)
            self.assertTrue(self.own_proxies(), "the program's own proxy is not running: %s" % self.helpers())
            self.a11y.press_found(role="push button", name="Sign in", states=ENABLED, timeout=30)

            def environment():
                try:
                    with open(noted, "rb") as handle:
                        entries = handle.read().split(b"\0")
                except FileNotFoundError:
                    return None
                return {entry.partition(b"=")[0].decode() for entry in entries if b"=" in entry} or None
            names = wait_for(environment, 30, "the browser to be started")
            self.assertIn("DISPLAY", names)
            self.assertNotIn(ADDRESS_VARIABLE, names)
            self.a11y.wait_for(role="check box", name="Complete Book the ferry", timeout=45)
            self.assertEqual(close_app(self.desktop, self.a11y, self.app, self.window), 0)

    def test_signing_in_the_account_button_is_heard_as_sign_out(self):
        with ExitStack() as stack:
            self.start(stack, "screen_reader_sign_in", seed=SEED, signed_in=False)
            a11y, desktop = self.a11y, self.desktop
            a11y.wait_for(role="heading", name="Sign in to Corvane", timeout=30)
            log = self.listen(stack)
            account = {"Sign in", "Sign out"}.__contains__
            self.assertEqual(self.focus(log, "Sign in", account), "Sign in")
            desktop.key(self.window, "Return")
            a11y.wait_for(role="check box", name="Complete Book the ferry", timeout=45)
            a11y.wait_for(role="push button", name="Sign out", states=ENABLED)
            self.assertEqual(self.focus(log, "Sign out", account), "Sign out")
            self.assertEqual(close_app(desktop, a11y, self.app, self.window), 0)

    def names(self):
        """Every node of the page: role, name, description, node attributes, showing, chosen options."""
        return self.a11y.call("tree", app="corvane", attributes=["tag", "keyshortcuts"])

    def decorated(self, state):
        """The names holding a decorative glyph, each told once (where it was first seen)."""
        faults = []
        for node in self.names():
            key = (node["role"], node["name"])
            if DECORATION.search(node["name"]) and key not in self.seen:
                self.seen.add(key)
                faults.append("%s: %s %r" % (state, *key))
        return faults

    def choose(self, command):
        """Chooses a command of the application menu, opening the menu again when a redraw closed it."""
        def chosen():
            found = self.a11y.find(role="push button", name=command, states=ENABLED)
            if found:
                self.a11y.press(found[0])
            else:
                self.a11y.press_found(name="Corvane menu", states={"showing"}, attributes={"tag": "summary"})
            return bool(found)
        wait_for(_again_if_redrawn(chosen), 30, "%r chosen in the menu" % command, interval=0.2)

    def disclosure(self, log, name):
        """Opens a folding control as a person would; gives what it fails to say before and after."""
        # (Found by the end of its name: a glyph before it is the decoration check's to report.)
        summary = self.a11y.wait_for(name_re=re.escape(name) + "$", states={"showing"}, attributes={"tag": "summary"})
        faults = []
        if summary.role != "push button" or "expandable" not in summary.states or "expanded" in summary.states:
            faults.append("%r closed is a %s %s" % (name, summary.role, sorted(summary.states)))
        mark = log.mark()
        self.a11y.press_found(name_re=re.escape(name) + "$", states={"showing"}, attributes={"tag": "summary"})
        try:
            log.wait_for(lambda event: event["type"] == "object:state-changed:expanded" and event["detail1"] == 1
                         and event["source"].get("name") == name and event["source"].get("tag") == "summary",
                         "%r heard as expanded" % name, timeout=5, mark=mark)
        except AssertionError as error:
            faults.append(str(error))
        return faults

    def test_names_states_and_dialogs_say_what_a_screen_reader_needs(self):
        version = program_version()
        faults, self.seen = [], set()
        with ExitStack() as stack:
            self.start(stack, "screen_reader_states")
            a11y = self.a11y
            box = a11y.wait_for(role="check box", name_re="^Complete ", states=ENABLED, timeout=30)
            title = box.name[len("Complete "):]
            a11y.wait_for(role="push button", name_re=r"\blate\b", states=ENABLED)
            log = self.listen(stack)
            faults += self.decorated("list view")

            faults += self.disclosure(log, "Search and view options")
            faults += self.decorated("search panel open")
            faults += self.disclosure(log, "Corvane menu")
            # The shortcuts of the menu (and of the footer's button) are named as shortcuts.
            shortcuts = {node["name"]: node["attributes"]["keyshortcuts"] for node in self.names()
                         if node["attributes"].get("tag") == "button" and node["showing"]
                         and "keyshortcuts" in node["attributes"]}
            if shortcuts != {"New task": "N", "New group": "Shift+N", "Search tasks": "Control+K Meta+K",
                             "Refresh": "Control+R Meta+R", "Settings": "Control+, Meta+,", "Keyboard shortcuts": "?"}:
                faults.append("the buttons' shortcuts are %s" % shortcuts)
            faults += self.decorated("application menu open")
            faults += self.disclosure(log, "Actions for " + title)
            faults += self.decorated("row menu open")

            # The About box: named, and its facts are its description.
            self.choose("About Corvane")
            dialog = a11y.wait_for(role="dialog", name="About Corvane")
            for fact in ("List " + version, "Suite", "Tarnwick " + version, "Release"):
                if fact not in dialog.description:
                    faults.append("the About box's description %r lacks %r" % (dialog.description, fact))
            faults += self.disclosure(log, "Build details")
            faults += self.decorated("About box, build details open")
            a11y.press_found(role="push button", name="Close", states=ENABLED)
            a11y.wait_gone(role="dialog", name="About Corvane")

            # The Sharing dialog over the task editor offers its Access choices.
            a11y.press_found(role="push button", name_re=r"\blate\b", states=ENABLED)
            a11y.wait_for(role="dialog", name="Edit task")
            a11y.press_found(role="push button", name="Sharing", states=ENABLED)
            a11y.wait_for(role="push button", name="Invite person", states=ENABLED)
            access = [node["chosen"] for node in self.names() if node["role"] == "combo box" and node["name"] == "Access"]
            if access != [["View only"]]:
                faults.append("the Access choice over the task editor shows %s" % access)
            faults += self.decorated("Sharing over the task editor")
            self.assertEqual(close_app(self.desktop, a11y, self.app, self.window), 0)
        self.assertFalse(faults, "\n".join(faults))

    def said(self):
        """Everything Orca said so far, one utterance a line."""
        return self.orca.said() if getattr(self, "orca", None) else []

    def start_orca(self):
        """Starts Orca on the program's desktop (its speech stubbed, read from its debug file)."""
        self.orca = Orca(self.desktop)
        self.orca.start()

    def hear(self, key, until, mark):
        """Presses a key (none for None); gives whether Orca then said `until` (since `mark`, a length
        of `said()`). A busy machine may keep Orca from speaking for seconds, so the wait is long;
        no other key is pressed meanwhile, as it would move the focus on."""
        if key:
            self.desktop.xdotool("key", key)
        try:
            return wait_for(lambda: any(until in line for line in self.said()[mark:]), 20,
                            "Orca to say %r" % until, interval=0.05)
        except HeadlessError:
            return False

    def test_orca_started_after_the_program_says_the_toolbar_and_names_the_dialogs(self):
        version = program_version()
        with ExitStack() as stack:
            self.start(stack, "screen_reader_orca")
            a11y, desktop = self.a11y, self.desktop
            a11y.wait_for(role="check box", name_re="^Complete ", timeout=30)
            self.start_orca()

            # A refresh now (held back a second, so that it is seen going on) leaves the next one 15 s
            # away, so none redraws the toolbar while Tab goes through it.
            self.service.fault(path="/api/todos/", method="GET", kind="delay", delay=1)
            desktop.key(self.window, "ctrl+r")
            a11y.wait_for_text("Refreshing…", role="status bar")
            a11y.wait_for_text("Up to date", role="status bar")
            a11y.focus_found(role="toggle button", name="All", states=ENABLED)
            # One key at a time: Orca says only the last of focus changes that come faster than it speaks.
            faults = []
            mark = len(self.said())
            expected = ["Today toggle button not pressed", "Active toggle button not pressed",
                        "Completed toggle button not pressed", "Automatic toggle button not pressed",
                        "List toggle button pressed", "Week toggle button not pressed", "Day toggle button not pressed",
                        "Timeline toggle button not pressed", "Focus toggle button not pressed",
                        "Search and view options collapsed push button"]
            for control in expected:
                if not self.hear("Tab", control, mark):
                    faults.append("Tab to %r: Orca said %s" % (control, self.said()[mark:][-3:]))
            toolbar = " | ".join(self.said()[mark:])
            if toolbar.count("Search and view options") != 1:
                faults.append("Search and view options said %d times" % toolbar.count("Search and view options"))

            # Dialogs are named as the focus enters them; the About box says its facts too.
            mark = len(self.said())
            a11y.press_found(role="push button", name_re="New task$", states=ENABLED)
            self.hear(None, "Title entry", mark)
            if "New task dialog | Title entry" not in " | ".join(self.said()[mark:]):
                faults.append("opening the task editor, Orca said %s" % self.said()[mark:])
            # Nothing was typed or saved yet: the empty title is required, not invalid.
            if "invalid" in " | ".join(self.said()[mark:]):
                faults.append("the task editor opened with an invalid entry: Orca said %s" % self.said()[mark:])
            desktop.xdotool("key", "Escape")
            a11y.wait_gone(role="dialog", name="New task")
            mark = len(self.said())
            self.choose("About Corvane")
            self.hear(None, "Close push button", mark)
            if not re.search(r"About Corvane dialog List %s Suite Tarnwick %s Release" % (version, version),
                             " | ".join(self.said()[mark:])):
                faults.append("opening the About box, Orca said %s" % self.said()[mark:])
            self.assertFalse(faults, "\n".join(faults))
            self.assertEqual(close_app(desktop, a11y, self.app, self.window), 0)

    def after(self, mark, key, until):
        """Presses `key` and waits until Orca says `until`; gives what it said from `mark` until
        then, its echo of keys left out. Orca speaks in the order things happen, so whatever
        earlier events made it say is in the list."""
        if not self.hear(key, until, mark):
            self.fail("Orca did not say %r after %s: %s" % (until, key, self.said()[mark:]))
        said = self.said()[mark:]
        upto = next(i for i, line in enumerate(said) if until in line)
        return [line for line in said[:upto] if line not in KEY_ECHO]

    def await_refresh(self):
        """The store's next periodic refresh, held a moment at the service to be seen going on."""
        self.service.fault(path="/api/auth/me/", method="GET", kind="delay", delay=1.5, times=1)
        self.a11y.wait_for_text("Refreshing…", role="status bar", timeout=40)
        self.a11y.wait_for_text("Up to date", role="status bar", timeout=40)

    def test_orca_reads_a_kept_row_never_a_ticked_box_once_and_the_search_field_each_time_it_takes_the_focus(self):
        with ExitStack() as stack:
            self.start(stack, "screen_reader_orca_focus", seed=ERRAND_SEED)
            a11y, desktop, service = self.a11y, self.desktop, self.service
            a11y.wait_for(role="check box", name="Complete Errand 11", timeout=30)
            log = stack.enter_context(EventLog(desktop, ["object:state-changed:focused"]))
            self.start_orca()
            desktop.focus(self.window)

            # A refresh that changes another task leaves the focused row as it was: Orca does not
            # read it again, and the listener hears no focus change until Shift+Tab moves it on.
            mark = len(self.said())
            a11y.focus_found(role="check box", name="Complete Errand 07", states=ENABLED)
            self.after(mark, None, "Complete Errand 07")
            log.wait_for(focused("Complete Errand 07", "input"), "the focus on the row's check box")
            mark, heard = len(self.said()), log.mark()
            status, _ = service.json_request("PATCH", "/api/todos/%d/" % self.task_id("Errand 09"),
                                             {"title": "Errand 09 renamed"}, token=TOKEN)
            self.assertEqual(status, 200)
            self.await_refresh()
            a11y.wait_for(role="check box", name="Complete Errand 09 renamed")
            said = self.after(mark, "shift+Tab", "Actions for Errand 06")
            self.assertFalse([line for line in said if "Errand 07" in line], "Orca read the kept row again: %s" % said)
            log.wait_for(focused("Actions for Errand 06", "summary"), "the focus moved on by Shift+Tab", mark=heard)
            moves = [(event["detail1"], event["source"].get("name")) for event in log.since(heard)
                     if event["type"] == "object:state-changed:focused"]
            self.assertEqual(moves[:moves.index((1, "Actions for Errand 06")) + 1],
                             [(0, "Complete Errand 07"), (1, "Actions for Errand 06")])

            # Space on a task's check box: "checked" once, then the box of the next task, which takes
            # the focus at the ticked task's place once the change is done (the ticked task goes to
            # the list's end), and nothing more of either through the save and the next refresh.
            # (Shift+Tab to the menu of the task before shows that Orca got that far.)
            mark = len(self.said())
            a11y.focus_found(role="check box", name="Complete Errand 03", states=ENABLED)
            self.after(mark, None, "Complete Errand 03 check box not checked")
            mark = len(self.said())
            desktop.xdotool("key", "space")
            wait_for(lambda: [row for row in service.state()["todos"] if row["title"] == "Errand 03"
                              and row["completed"]], 20, "the task completed at the service")
            self.await_refresh()
            self.assertEqual(self.after(mark, "shift+Tab", "Actions for Errand 02"),
                             ["checked", "Complete Errand 04 check box not checked."])

            # Ctrl+K and / put the focus into the search field (the panel closed between them), and
            # the listener hears it. (Orca 43 says the field only when WebKitGTK tells of its focus
            # before its caret's move, which it does about half the time: not asserted here.)
            for key in ("ctrl+k", "slash"):
                with self.subTest(key):
                    heard = log.mark()
                    desktop.xdotool("key", key)
                    log.wait_for(focused("Search tasks", "input"), "the search field's focus after %s" % key,
                                 mark=heard)
                    a11y.wait_for(role="entry", name="Search tasks", states={"focused"})
                    desktop.xdotool("key", "shift+Tab")
                    a11y.wait_for(name="Search and view options", states={"focused"}, attributes={"tag": "summary"})
                    desktop.xdotool("key", "Return")
                    a11y.wait_gone(role="entry", name="Search tasks", states={"showing"})

            # Tab from the panel's button into the field, typed in, left with Tab and come back to
            # with Shift+Tab: Orca says the field each time it takes the focus.
            desktop.xdotool("key", "Return")
            a11y.wait_for(role="entry", name="Search tasks", states={"showing"})
            self.after(len(self.said()), "Tab", "Search tasks entry")
            desktop.type_text(self.window, "Errand 0")
            wait_for(lambda: a11y.text(a11y.wait_for(role="entry", name="Search tasks")) == "Errand 0", 20,
                     "the search typed in")
            self.after(len(self.said()), "Tab", "Sort tasks combo box")
            mark, back = len(self.said()), log.mark()
            self.after(mark, "shift+Tab", "Search tasks entry")
            log.wait_for(focused("Search tasks", "input"), "the search field's focus after Shift+Tab", mark=back)
            desktop.screenshot("search-field-come-back-to")
            self.assertEqual(close_app(desktop, a11y, self.app, self.window), 0)

    def test_orca_says_the_empty_state_that_takes_the_focus_from_the_focus_views_last_task(self):
        # Mark complete on the focus view's last open task leaves the view empty; the focus goes to
        # its empty state, which Orca says with its line (it says nothing of a focused heading).
        seed = {"users": SEED["users"][:1], "todos": [{"owner": "ann", "title": "Water the plants"}]}
        with ExitStack() as stack:
            self.start(stack, "screen_reader_orca_empty", seed=seed)
            a11y, desktop = self.a11y, self.desktop
            a11y.wait_for(role="check box", name="Complete Water the plants", timeout=30)
            self.start_orca()
            desktop.focus(self.window)
            mark = len(self.said())
            a11y.focus_found(role="check box", name="Complete Water the plants", states=ENABLED)
            self.after(mark, None, "Complete Water the plants")
            self.after(len(self.said()), "alt+5", "Mark complete Water the plants push button")
            self.assertEqual(self.after(len(self.said()), "Return", "Change your filters, or add a task."),
                             ["landmark No open tasks."])
            self.assertEqual(close_app(desktop, a11y, self.app, self.window), 0)

    def test_orca_says_the_task_that_takes_the_place_of_one_marked_complete_or_deleted_in_its_editor(self):
        # The focus view's Mark complete: the card shows the next task, and its button, which takes
        # the focus, is said with that task's title before another Return could complete it.
        # Delete from the task editor, confirmed: the same control of the task that stood after it
        # takes the focus, and Orca says it.
        seed = {"users": SEED["users"][:1], "todos": [{"owner": "ann", "title": "Errand %02d" % i} for i in range(4)]}
        with ExitStack() as stack:
            self.start(stack, "screen_reader_orca_hand_over", seed=seed)
            a11y, desktop, service = self.a11y, self.desktop, self.service
            a11y.wait_for(role="check box", name="Complete Errand 03", timeout=30)
            self.start_orca()
            desktop.focus(self.window)
            mark = len(self.said())
            a11y.focus_found(role="check box", name="Complete Errand 00", states=ENABLED)
            self.after(mark, None, "Complete Errand 00")
            self.after(len(self.said()), "alt+5", "Mark complete Errand 00 push button")
            self.after(len(self.said()), "Return", "Mark complete Errand 01 push button")
            wait_for(lambda: [row for row in service.state()["todos"] if row["title"] == "Errand 00" and row["completed"]],
                     20, "the task completed at the service")
            a11y.wait_for(role="push button", name="Mark complete Errand 01", states={"focused"})

            # Back in the list, on the same task; its title opens the editor.
            self.after(len(self.said()), "alt+1", "Complete Errand 01 check box")
            mark = len(self.said())
            a11y.focus_found(role="push button", name_re="^Errand 01", states=ENABLED)
            self.after(mark, None, "Errand 01")
            self.after(len(self.said()), "Return", "Edit task dialog")
            a11y.focus_found(role="push button", name="Delete task", states=ENABLED)
            self.after(len(self.said()), None, "Delete task push button")
            self.after(len(self.said()), "Return", "Delete task? dialog")
            a11y.focus_found(role="push button", name="Delete", states=ENABLED)
            self.after(len(self.said()), None, "Delete push button")
            mark = len(self.said())
            desktop.xdotool("key", "Return")
            wait_for(lambda: not [row for row in service.state()["todos"] if row["title"] == "Errand 01"], 20,
                     "the task deleted at the service")
            said = self.after(mark, None, "Errand 02")
            a11y.wait_for(role="push button", name_re="^Errand 02", states={"focused"})
            self.assertFalse([line for line in said if "Corvane menu" in line], "Orca said %s" % said)
            self.assertEqual(close_app(desktop, a11y, self.app, self.window), 0)

    def test_past_the_crash_limit_orca_says_the_line_in_the_window_and_reads_it_when_asked(self):
        # Once the page is lost for good, the window holds one line, which takes the focus: Orca says
        # it as it comes, and reads it when asked where it is (KP_Enter) and to read all (KP_Add).
        with ExitStack() as stack:
            self.desktop = desktop = stack.enter_context(Desktop("screen_reader_page_lost", size=(1280, 1024)))
            self.a11y = a11y = placed_accessibility(desktop, stack)
            self.app = desktop.start([BINARY])
            window = desktop.wait_for_window("List")
            a11y.wait_for_app("corvane", program=self.app)
            a11y.wait_for(role="document web", timeout=30)
            self.start_orca()
            desktop.focus(window)
            mark = len(self.said())
            for crash in range(4):
                a11y.wait_for(role="document web", timeout=30)
                ended = wait_for(self.web_processes, 10, "the web process")
                for pid in ended:
                    os.kill(pid, signal.SIGKILL)
                wait_for(lambda: not ended & self.web_processes(), 10, "the web process to end")
            a11y.wait_for(role="label", name=LOST_PAGE, scope="app", timeout=20)

            def heard(key, what):
                if key:
                    desktop.xdotool("key", key)
                try:
                    wait_for(lambda: LOST_PAGE in " ".join(self.said()[mark:]), 20, "Orca to read the line")
                except HeadlessError:
                    self.fail("%s, Orca said %s" % (what, self.said()[mark:]))
            heard(None, "as the page was lost for good")
            for key, what in (("KP_Enter", "asked where it is"), ("KP_Add", "asked to read all")):
                mark = len(self.said())
                heard(key, what)
                self.assertNotIn("Could not find current location.", self.said()[mark:])
            desktop.close_window(window)
            self.assertEqual(self.app.wait(timeout=20), 0)

    def task_id(self, title):
        return next(row["id"] for row in self.service.state()["todos"] if row["title"] == title)


if __name__ == "__main__":
    unittest.main()
