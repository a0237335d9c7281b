"""The headless desktop that the other end-to-end tests stand on: what a program sees on it,
and that nothing started on it outlives it, also when the test body fails."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from headless import Desktop, live_session_members, tagged_processes, wait_for  # noqa: E402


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


if __name__ == "__main__":
    unittest.main()
