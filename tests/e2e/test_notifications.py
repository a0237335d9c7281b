"""Desktop notifications from the real program, read back from the notification service.

Most notification servers read the body as markup and say so with the capability
"body-markup"; a task title holding "&" or "<" must still arrive as the text a person wrote.
dbusmock's notification daemon plays the service, once with its default capabilities (which
include "body-markup") and once as a server that reads plain text only; what it received is
read back through its own Mock interface.
"""

import json
import os
import sys
import unittest
from contextlib import ExitStack

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

import dbus  # noqa: E402
from headless import DEBIAN_PYTHON, Desktop, wait_for  # noqa: E402
from local_service import LocalService  # noqa: E402
from workspace_driver import (APP_FOLDER, close_app, placed_accessibility, start_app,  # noqa: E402
                              write_signed_in_settings)

TOKEN = "notifications-token-of-ann"
TITLE = "Email Tom & Jerry <re: Q3 budget>"
SEED = {
    "users": [{"key": "ann", "username": "ann", "name": "Ann Example", "email": "ann@example.test",
               "timezone": "UTC", "token": TOKEN}],
    "todos": [{"owner": "ann", "title": TITLE}],
}
SERVICE = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class NotificationText(unittest.TestCase):
    def completed_notice(self, name, capabilities=None):
        """Ticks the task in the program with notifications switched on; gives the (summary, body)
        of every notification the service received."""
        with ExitStack() as stack:
            service = stack.enter_context(LocalService())
            service.seed(SEED)
            desktop = stack.enter_context(Desktop(name))
            settings_path = write_signed_in_settings(desktop, service, TOKEN)
            with open(settings_path, encoding="utf-8") as handle:
                settings = json.load(handle)
            settings["ui.list.notifications"] = True
            desktop.write_file(("config", APP_FOLDER + "/settings.json"), json.dumps(settings, indent=2))
            os.chmod(settings_path, 0o600)

            argv = [DEBIAN_PYTHON, "-m", "dbusmock", "--template", "notification_daemon"]
            if capabilities is not None:
                argv += ["-p", json.dumps({"capabilities": capabilities})]
            desktop.start(argv, label="notification-daemon")
            desktop.wait_for_bus_name(SERVICE)
            bus = dbus.bus.BusConnection(desktop.env["DBUS_SESSION_BUS_ADDRESS"])
            stack.callback(bus.close)
            mock = dbus.Interface(bus.get_object(SERVICE, PATH), "org.freedesktop.DBus.Mock")

            a11y = placed_accessibility(desktop, stack)
            app, window = start_app(desktop, a11y)
            a11y.press_found("check", role="check box", name="Complete " + TITLE, states={"enabled"}, timeout=30)
            calls = wait_for(lambda: mock.GetMethodCalls("Notify"), 30, "a notification at the service")
            desktop.screenshot("ticked")
            self.assertEqual(close_app(desktop, a11y, app, window), 0)
            return [(str(args[3]), str(args[4])) for _, args in calls]

    def test_a_server_that_reads_markup_gets_the_title_as_markup_text(self):
        self.assertEqual(self.completed_notice("notifications_markup"),
                         [("Task completed", "Email Tom &amp; Jerry &lt;re: Q3 budget&gt;")])

    def test_a_server_without_markup_gets_the_title_as_it_is(self):
        self.assertEqual(self.completed_notice("notifications_plain", capabilities="body actions"),
                         [("Task completed", TITLE)])


if __name__ == "__main__":
    unittest.main()
