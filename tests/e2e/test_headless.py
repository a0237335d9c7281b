"""The headless desktop that the other end-to-end tests stand on: what a program sees on it,
and that nothing started on it outlives it, also when the test body fails."""

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from headless import (DEBIAN_PYTHON, Desktop, HeadlessError, TimedOut, build_dir,  # noqa: E402
                      live_session_members, tagged_processes, wait_for)

BINARY = os.environ.get("CORVANE_BINARY") or os.path.join(build_dir(), "src", "corvane")

# A window of a program that calls itself "probe", showing its first argument in a label.
LABELLED_WINDOW = r"""
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk
GLib.set_prgname("probe")
window = Gtk.Window(title="Probe " + sys.argv[1])
window.add(Gtk.Label(label=sys.argv[1]))
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
"""


# What the window says in place of a page whose web process kept ending.
LOST_PAGE = "The page crashed too often and is not loaded again. Restarting Corvane may help."


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid, encoding="utf-8") as handle:
            return handle.read().strip()
    except OSError:
        return ""


class HeadlessDesktop(unittest.TestCase):
    def test_programs_see_a_private_desktop(self):
        with Desktop("headless_environment", size=(800, 600)) as desktop:
            program = desktop.start(["/usr/bin/env"])
            self.assertEqual(program.wait(), 0)
            env = dict(line.split("=", 1) for line in program.stdout().splitlines() if "=" in line)
            for key in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
                self.assertTrue(env[key].startswith(desktop.folder + os.sep), key)
                self.assertTrue(os.path.isdir(env[key]), key)
            for key, value in (("GSETTINGS_BACKEND", "memory"), ("GTK_USE_PORTAL", "0"),
                               ("LIBGL_ALWAYS_SOFTWARE", "1"), ("WEBKIT_DISABLE_COMPOSITING_MODE", "1"),
                               ("DISPLAY", desktop.display)):
                self.assertEqual(env.get(key), value, key)
            self.assertNotIn("NO_AT_BRIDGE", env)
            self.assertNotIn("WAYLAND_DISPLAY", env)
            self.assertIn(desktop.folder, env["DBUS_SESSION_BUS_ADDRESS"])
            self.assertIn("800x600", desktop.command(["xdpyinfo"]).replace(" ", ""))
        self.assertFalse(os.path.exists(desktop.folder))

    def test_nothing_outlives_the_desktop_even_when_the_test_fails(self):
        with self.assertRaises(RuntimeError):
            with Desktop("headless_cleanup") as desktop:
                tag = desktop.tag
                # One child stays in the program's session; one leaves it, as a detached helper does.
                program = desktop.start(["/bin/sh", "-c", "setsid -f sleep 600; sleep 600"])
                session = program.pid

                def detached_sleeper():
                    return [pid for pid in tagged_processes(tag)
                            if pid not in live_session_members(session) and comm(pid) == "sleep"]
                wait_for(detached_sleeper, 10, "the detached sleeper")
                raise RuntimeError("the test body failed")
        self.assertEqual(live_session_members(session), [])
        self.assertEqual(tagged_processes(tag), [])

    def test_searches_look_at_the_program_started_last_among_applications_of_one_name(self):
        # Another application of the same name can be on the accessibility bus (an ended
        # program's entry stays there for a while, or an earlier start still runs): what a test
        # finds is in the program it started.
        with Desktop("headless_two_of_a_name", size=(640, 480)) as desktop:
            a11y = desktop.accessibility()
            for text in ("first", "second"):
                with self.subTest(start=text):
                    desktop.start([DEBIAN_PYTHON, "-c", LABELLED_WINDOW, text], label="probe-" + text)
                    desktop.wait_for_window("Probe " + text)
                    a11y.wait_for_app("probe")
                    a11y.wait_for(role="label", scope="app")
                    self.assertEqual([node.name for node in a11y.find(role="label", scope="app")], [text])
            self.assertEqual(a11y.applications(), ["probe", "probe"])

    def test_a_wait_for_what_a_program_shows_ends_with_the_program_quoting_its_errors(self):
        # A program that fails before it shows anything (a web process whose sandbox cannot
        # start, say): waiting on for its window or its accessible application would only run
        # out of time and hide why.
        failing = "echo 'the web process could not start' >&2; exit 3"
        with Desktop("headless_program_ended", size=(640, 480)) as desktop:
            waits = [("window", lambda: desktop.wait_for_window("List", timeout=120)),
                     ("application", lambda: desktop.accessibility().wait_for_app("corvane", timeout=120))]
            for what, wait in waits:
                with self.subTest(wait=what):
                    desktop.start(["/bin/sh", "-c", failing], label="failing-" + what)
                    with self.assertRaises(HeadlessError) as caught:
                        wait()
                    self.assertNotIsInstance(caught.exception, TimedOut)
                    message = str(caught.exception)
                    self.assertIn("failing-%s ended (status 3)" % what, message)
                    self.assertIn("the web process could not start", message)

    def test_a_page_whose_web_process_ended_comes_back_and_the_window_of_one_gone_for_good_says_so(self):
        # The web process can end under the window (WebKitGTK's own crashes do so): the program
        # loads its page again in a new one, three times a minute at most. Past that the window
        # says so in a line of its own in place of the page, and a search for the page finds none.
        with Desktop("headless_web_process_ended", size=(800, 600)) as desktop:
            app = desktop.start([BINARY])
            desktop.wait_for_window("List")
            a11y = desktop.accessibility()
            a11y.wait_for_app("corvane")

            def web_process():
                web = [pid for pid in app.session_members() if comm(pid) == "WebKitWebProces"]
                return web[0] if len(web) == 1 else None

            for crash in range(4):
                # The page drawn, not only its document made: WebKitGTK aborts the whole program
                # when a web process it has just started ends within its first moments, which a
                # busy machine stretches (see the README).
                a11y.wait_for(role="push button", name_re=".", timeout=30)
                web = wait_for(web_process, 10, "one web process")
                os.kill(web, signal.SIGKILL)
                wait_for(lambda: web not in app.session_members(), 10, "the web process to end")
            a11y.wait_for(role="label", name=LOST_PAGE, scope="app", timeout=10)
            self.assertEqual(a11y.find(role="document web"), [])
            self.assertTrue(app.alive())
            self.assertEqual(app.stderr().count("The page's web process crashed; the page is loaded again.\n"), 3,
                             app.stderr())
            self.assertIn("The page's web process crashed again; the page is not loaded again.\n", app.stderr())

if __name__ == "__main__":
    unittest.main()
