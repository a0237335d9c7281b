"""The web-view shell in a real web view: runs shell_host (the real shell, context and router
showing the pages of tests/shell/pages) on a private headless desktop with a window manager,
then compares what the pages saw with what the program must do."""

import json
import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

from headless import Desktop, build_dir  # noqa: E402

HOST = os.environ.get("SHELL_HOST") or os.path.join(build_dir(), "tests", "shell", "shell_host")
PAGES = os.path.join(HERE, "pages")

ABOUT_KEYS = ["app", "version", "suiteVersion", "release", "build", "commit", "commitDate", "modified",
              "gitState", "built", "target", "profile", "framework"]


def invalid(command, key, reason):
    return "invalid args `%s` for command `%s`: %s" % (key, command, reason)


def missing(command, key):
    return invalid(command, key, "command %s missing required key %s" % (command, key))


def bytes_payload(command, key):
    return invalid(command, key, "command %s expected a value for key %s but the IPC call used a bytes payload"
                   % (command, key))


def mismatch(command, key):
    """The type-mismatch text: its lead-in is fixed, the reader's description follows."""
    return re.compile(re.escape(invalid(command, key, "invalid type: ")) + r".+")


# case name → the reply ({"ok": value}) or the refusal text (a string or a pattern)
COMMANDS = {
    "titlebar_default": {"ok": True},
    "titlebar_max_hovered": {"ok": False},
    "titlebar_set_max_button": {"ok": None},
    "cancel_sign_in": {"ok": None},
    "about_info_keys": {"ok": ABOUT_KEYS},
    "unknown_case": "Command About_info not found",
    "unknown_trailing_space": "Command about_info  not found",
    "unknown_cut_short": "Command about_inf not found",
    "unknown_empty": "Command  not found",
    "get_setting_no_key": missing("get_setting", "key"),
    "set_setting_no_value": missing("set_setting", "value"),
    "max_button_x_text": mismatch("titlebar_set_max_button", "x"),
    "max_button_no_height": missing("titlebar_set_max_button", "height"),
    "list_request_etag_number": mismatch("list_request", "ifNoneMatch"),
    "list_request_no_path": missing("list_request", "path"),
    "account_exchange_code_number": mismatch("account_exchange", "code"),
    "list_cache_write_tag_number": mismatch("list_cache_write", "tag"),
    "get_setting_bytes": bytes_payload("get_setting", "key"),
    "list_request_bytes": bytes_payload("list_request", "method"),
    "titlebar_default_extra": {"ok": True},
    "max_button_extra": {"ok": None},
    "cancel_sign_in_extra": {"ok": None},
}

REFUSED_TO_THE_PAGE = {
    "setBackgroundColour": "window.setBackgroundColour",
    "setTitle": "window.setTitle",
    "setDecorations": "window.setDecorations",
    "setFullscreen": "window.setFullscreen",
    "setAlwaysOnTop": "window.setAlwaysOnTop",
    "hide": "window.hide",
    "dialog_open": "dialog.open",
    "dialog_save": "dialog.save",
    "dialog_message": "dialog.message",
}

GRANTED_TO_THE_PAGE = {
    "isMaximised": False,
    "isFullscreen": False,
    "isDecorated": True,
    "isResizable": True,
    "isVisible": True,
    "title": "List",
    "scaleFactor": 1,
}


def directives(policy):
    out = {}
    for part in policy.split(";"):
        words = part.split()
        if words:
            out[words[0]] = words[1:]
    return out


class ShellInWebView(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with Desktop("shell_web_view", size=(1280, 1024), window_manager=True) as desktop:
            # In the desktop's private folder, so a second run elsewhere cannot mix results in.
            results_path = os.path.join(desktop.folder, "results.json")
            host = desktop.start([HOST, PAGES, results_path, "120"])
            cls.status = host.wait(timeout=180)
            cls.stderr = host.stderr()
            try:
                with open(results_path, encoding="utf-8") as handle:
                    cls.results = json.load(handle)
            except (OSError, ValueError):
                cls.results = {}
            with open(os.path.join(desktop.artifacts, "results.json"), "w", encoding="utf-8") as handle:
                json.dump(cls.results, handle, indent=2)
        cls.cases = cls.results.get("cases", {})

    def case(self, name):
        self.assertIn(name, self.cases, "the page never reported %r" % name)
        return self.cases[name]

    def assertRefused(self, outcome, expected):
        self.assertIn("error", outcome, outcome)
        # `invoke` rejects with the plain message text, never an Error object.
        self.assertEqual(outcome.get("type"), "string", outcome)
        if isinstance(expected, re.Pattern):
            self.assertRegex(outcome["error"], expected)
        else:
            self.assertEqual(outcome["error"], expected)

    def test_host_ran_every_page_to_the_end(self):
        self.assertEqual(self.status, 0, self.stderr)
        self.assertEqual(self.results.get("outcome"), "finished")
        self.assertNotIn("page_failure", self.cases)

    def test_pages_come_from_the_app_origin_under_its_policy(self):
        self.assertEqual(self.case("origin"), {"ok": "corvane://localhost"})
        self.assertEqual(self.case("module_import"), {"ok": "imported from the app origin"})
        self.assertEqual(self.case("inline_script"), {"ok": "undefined"})
        dynamic = self.case("dynamic_inline_script")["ok"]
        self.assertEqual(dynamic["ran"], "undefined")
        self.assertTrue(dynamic["violation"]["directive"].startswith("script-src"), dynamic)
        self.assertIn("unsafe-eval", self.case("eval").get("error", ""))
        self.assertEqual(self.case("inline_style"), {"ok": "rgb(1, 2, 3)"})
        self.assertEqual(self.case("style_element"), {"ok": "rgb(4, 5, 6)"})
        self.assertEqual(self.case("data_image"), {"ok": {"width": 2, "height": 3}})
        font = self.case("data_font")["ok"]
        self.assertEqual((font["status"], font["type"]), ("loaded", "application/font-sfnt"))
        self.assertEqual(self.case("foreign_fetch"), {"ok": {"rejected": True, "directive": "connect-src"}})
        self.assertEqual(self.case("foreign_image"), {"ok": {"how": "error", "directive": "img-src"}})

    def test_start_page_policy_lists_self_and_every_script_hash(self):
        native = self.results["native"]
        seen = self.case("real_start_page")["ok"]
        self.assertEqual((seen["status"], seen["type"]), (200, "text/html"))
        self.assertEqual(seen["policy"], native["start_policy"])
        policy = directives(seen["policy"])
        configured = directives(native["configured_policy"])
        scripts = policy.pop("script-src")
        self.assertEqual(scripts[0], "'self'")
        hashes = scripts[1:]
        self.assertTrue(all(re.fullmatch(r"'sha256-[A-Za-z0-9+/]{43}='", h) for h in hashes), hashes)
        self.assertEqual(hashes, native["script_hashes"])
        self.assertEqual(len(hashes), len(native["script_files"]))
        configured.pop("script-src")
        self.assertEqual(policy, configured)
        module = self.case("real_module")["ok"]
        self.assertEqual((module["type"], module["policy"]), ("text/javascript", None))

    def test_commands_answer_or_refuse_with_the_router_texts(self):
        for name, expected in COMMANDS.items():
            with self.subTest(command=name):
                outcome = self.case("command." + name)
                if isinstance(expected, dict):
                    self.assertEqual(outcome, expected)
                else:
                    self.assertRefused(outcome, expected)
        about = self.case("command.about_info")["ok"]
        self.assertEqual((about["app"], about["version"]), ("List", "0.8.1"))
        self.assertRegex(about["framework"], r"^\d+\.\d+\.\d+$")

    def test_replies_arrive_in_completion_order(self):
        self.assertEqual(self.case("order.async_by_completion"), {"ok": ["fast", "mid", "slow"]})
        self.assertEqual(self.case("order.sync_after_async"), {"ok": ["titlebar_default", "echo"]})
        # Unicode and 2^53 survive the round trip through the bridge.
        self.assertEqual(self.case("echo_value"), {"ok": {"nested": ["\u00e9", 2 ** 53]}})
        # Long texts take the unescaped way and still arrive byte for byte; text replies come
        # back unescaped and whole, line feeds and NULs included.
        long_texts = self.case("echo_long_texts")["ok"]
        self.assertEqual(long_texts, {"escapes": "same", "controls": "same", "nul": "same", "non_ascii": "same",
                                      "surrogate_pairs": "same", "mixed_lines": "same", "short_line": "same",
                                      "unescaped": True})

    def test_forged_requests_do_not_stop_the_process(self):
        forged = self.case("forged_requests")["ok"]
        self.assertIs(forged["after"], True)
        self.assertNotIn(90001, forged["answered"])
        for unanswered in (90004, 90005, 90006, 90007):
            self.assertNotIn(unanswered, forged["answered"])
        self.assertEqual(self.case("bridge_handler_hidden"), {"ok": "undefined"})

    def test_deep_and_wide_forged_requests_are_refused_and_the_app_goes_on(self):
        forged = self.case("forged_deep_and_wide")["ok"]
        self.assertEqual(forged["deep"], invalid("get_setting", "args",
                                                 "the arguments are nested more than 128 levels deep"))
        self.assertRegex(forged["wide"], mismatch("get_setting", "key"))
        self.assertEqual(forged["deepWindow"], invalid("window.isMaximised", "args",
                                                       "the arguments are nested more than 128 levels deep"))
        self.assertIs(forged["after"], True)

    def test_long_names_are_quoted_by_their_start_and_overlong_messages_refused_unread(self):
        forged = self.case("forged_long")["ok"]
        start = "n" * 200 + "\u2026"
        self.assertEqual(forged["command"], "Command %s not found" % start)
        self.assertEqual(forged["event"], "unknown event %s" % start)
        self.assertEqual(forged["window"], "window.%s not allowed by the page rights" % ("n" * 193 + "\u2026"))
        self.assertEqual(forged["over"], "The call to get_setting is too large to be read")
        self.assertIs(forged["headLastAnswered"], False)
        self.assertIs(forged["after"], True)

    def test_page_rights(self):
        for name, operation in REFUSED_TO_THE_PAGE.items():
            with self.subTest(refused=name):
                outcome = self.case("window." + name)
                self.assertRefused(outcome, operation + " not allowed by the page rights")
        for name, value in GRANTED_TO_THE_PAGE.items():
            with self.subTest(granted=name):
                self.assertEqual(self.case("window." + name), {"ok": value})
        inner = self.case("window.innerSize")["ok"]
        outer = self.case("window.outerSize")["ok"]
        self.assertGreaterEqual(inner["width"], 430)
        self.assertGreaterEqual(outer["height"], inner["height"])
        self.assertEqual(self.case("window.onResize"), {"ok": "function"})

    def test_granted_window_actions_take_effect(self):
        maximise = self.case("window.toggleMaximise")["ok"]
        self.assertIsNone(maximise["answer"])
        # The resize event reported the maximised size.
        self.assertEqual(maximise["resized"], maximise["maximised"])
        self.assertEqual(maximise["maximised"]["width"], 1280)
        self.assertEqual(self.case("window.minimise"), {"ok": {"answer": None, "minimised": True}})

    def test_a_page_of_another_origin_is_refused_everything(self):
        foreign = self.results.get("foreign") or {}
        self.assertEqual(foreign.get("hasDesktop"), "object")
        for command, name in (("about_info", "about_info"), ("titlebar_default", "titlebar_default"),
                              ("get_setting", "get_setting"), ("unknown", "no_such_command")):
            with self.subTest(command=command):
                self.assertEqual(foreign[command], {"error": "Command %s not allowed by ACL" % name})
        for operation, name in (("isMaximised", "window.isMaximised"), ("minimise", "window.minimise"),
                                ("dialog_open", "dialog.open")):
            with self.subTest(operation=operation):
                self.assertEqual(foreign[operation], {"error": name + " not allowed by the page rights"})


if __name__ == "__main__":
    unittest.main()
