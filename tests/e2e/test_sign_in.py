"""The browser sign-in and the sign-out in the real program, driven as a person would.

A fake `xdg-open`, first on the desktop's PATH, plays the browser: it notes the address it was
given and fetches it fully detached, following the local account site's redirect back to the
program's loopback port. The program, the List service and the account site are real.
"""

import base64
import hashlib
import json
import os
import re
import signal
import stat
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))

from headless import Desktop, build_dir, wait_for  # noqa: E402
from local_service import LocalService  # noqa: E402

BINARY = os.environ.get("CORVANE_BINARY") or os.path.join(build_dir(), "src", "corvane")
APP_FOLDER = "org.tarnwick.list"
SIGN_IN_TIMEOUT = 45.0

ANN_TASKS = ["Water the ferns", "Call the plumber about the boiler", "Renew the library card"]
BEN_TASK = "Ben's private errand"
SEED = {
    "users": [
        {"key": "ann", "username": "ann", "name": "Ann Example", "email": "ann@example.test",
         "timezone": "UTC", "token": "seeded-token-of-ann"},
        {"key": "ben", "username": "ben", "name": "Ben Other", "token": "seeded-token-of-ben"},
    ],
    "categories": [{"key": "home", "owner": "ann", "name": "Home chores"}],
    "todos": [{"owner": "ann", "title": ANN_TASKS[0], "category": "home"},
              {"owner": "ann", "title": ANN_TASKS[1], "priority": 3},
              {"owner": "ann", "title": ANN_TASKS[2]},
              {"owner": "ben", "title": BEN_TASK}],
    "sign_in_user": "ann",
}

# Notes every call with its argument count, then fetches the address detached from the app:
# a browser that fetched before exiting, or kept the app's output open, would deadlock an app
# that waits for it while the redirect goes to the app's own loopback listener.
FAKE_BROWSER = """#!/bin/sh
printf '%%s\\t%%s\\n' "$#" "$1" >> '%(log)s'
count=$(wc -l < '%(log)s')
setsid -f curl -sSL --max-time 60 -o "%(pages)s/page-$count.html" "$1" </dev/null >/dev/null 2>&1
exit 0
"""

BASE64URL = re.compile(r"^[A-Za-z0-9_-]+$")


def base64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


class FakeBrowser:
    """The `xdg-open` of one desktop: what it was asked to open and what the pages said."""

    def __init__(self, desktop):
        self.log = os.path.join(desktop.folder, "xdg-open.log")
        self.pages = os.path.join(desktop.folder, "browser-pages")
        os.makedirs(self.pages)
        path = os.path.join(desktop.paths["bin"], "xdg-open")
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(FAKE_BROWSER % {"log": self.log, "pages": self.pages})
        os.chmod(path, 0o755)

    def calls(self):
        """[(argument count, first argument)] in call order."""
        try:
            with open(self.log, encoding="utf-8") as handle:
                lines = handle.read().splitlines()
        except FileNotFoundError:
            return []
        return [(int(count), address) for count, _, address in (line.partition("\t") for line in lines)]

    def page(self, number):
        """The page the browser ended on after its `number`-th address (1-based), once fetched."""
        path = os.path.join(self.pages, "page-%d.html" % number)

        def read():
            try:
                with open(path, encoding="utf-8") as handle:
                    text = handle.read()
            except FileNotFoundError:
                return None
            return text if text.rstrip().endswith("</html>") else None
        return wait_for(read, 30, "the fake browser's page %d" % number)


def settings_path(desktop):
    return os.path.join(desktop.paths["config"], APP_FOLDER, "settings.json")


def cache_path(desktop):
    return os.path.join(desktop.paths["config"], APP_FOLDER, "list-cache.json")


def read_settings(desktop):
    with open(settings_path(desktop), encoding="utf-8") as handle:
        return json.load(handle)


def replace_settings(desktop, settings):
    """Rewrites settings.json under the running program as an edit by hand would, but in one
    rename, so the program never reads it half written."""
    path = settings_path(desktop)
    with open(path + ".test-edit", "w", encoding="utf-8") as handle:
        json.dump(settings, handle, indent=2)
    os.chmod(path + ".test-edit", 0o600)
    os.replace(path + ".test-edit", path)


def file_mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def files_holding(folder, needle, skip=()):
    """Every regular file below `folder` (except those in `skip`) whose bytes contain `needle`."""
    found = []
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            if path in skip or not os.path.isfile(path) or os.path.islink(path):
                continue
            try:
                with open(path, "rb") as handle:
                    if needle in handle.read():
                        found.append(path)
            except OSError:
                continue
    return found


def read_text(path):
    with open(path, encoding="utf-8") as handle:
        return handle.read()


def running(pid):
    """Whether the process is alive (a zombie is not)."""
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii", errors="replace") as handle:
            return handle.read().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:
        return False


def page_texts(a11y):
    """Everything the page exposes to assistive technology: each node's name, description and
    text, the text without the placeholders of the objects embedded in it (an alert's button).
    (The agent has no call for this, so it is built from `find` and `text`.)"""
    texts = []
    for node in a11y.find():
        texts.extend([node.name, node.description])
        try:
            texts.append(a11y.text(node).replace("\ufffc", "").strip())
        except Exception:  # a node redrawn away between the two calls
            continue
    return [text for text in texts if text]


class BrowserSignIn(unittest.TestCase):
    def open_signed_out(self, service, desktop):
        """The program started with settings that name only the local service, showing the
        welcome card; gives (program, window, accessibility, fake browser, settings text)."""
        browser = FakeBrowser(desktop)
        settings = json.dumps({"accountSite": service.account_site, "listApiBase": service.origin + "/api"},
                              indent=2)
        desktop.write_file(("config", APP_FOLDER + "/settings.json"), settings)
        app = desktop.start([BINARY])
        window = desktop.wait_for_window("List")
        a11y = desktop.accessibility()
        a11y.wait_for_app("corvane")
        a11y.wait_for(role="heading", name="Sign in to Corvane", timeout=30)
        self.assertTrue(a11y.find(role="push button", name="Sign in"), "the account row offers a sign-in")
        return app, window, a11y, browser, settings

    def sign_in_with_tarnwick(self, a11y):
        a11y.press_found(role="push button", name="Sign in with Tarnwick", states={"enabled"})

    def wait_for_tasks(self, a11y, titles):
        for title in titles:
            a11y.wait_for(role="check box", name="Complete " + title, timeout=SIGN_IN_TIMEOUT)

    def check_authorize_address(self, service, call):
        """The one address the browser was given; gives its parameters."""
        count, address = call
        self.assertEqual(count, 1, "xdg-open gets the address as its only argument")
        prefix = service.account_site + "/account/authorize/?"
        self.assertTrue(address.startswith(prefix), address)
        pairs = urllib.parse.parse_qsl(address[len(prefix):], keep_blank_values=True, strict_parsing=True)
        self.assertEqual([key for key, _ in pairs], ["redirect", "device", "app", "challenge", "state"])
        params = dict(pairs)
        self.assertRegex(params["redirect"], r"^http://127\.0\.0\.1:\d+/callback$")
        self.assertEqual(params["device"], "List on Linux")
        self.assertEqual(params["app"], "list")
        for key, length in (("challenge", 43), ("state", 22)):
            self.assertRegex(params[key], BASE64URL, key)
            self.assertEqual(len(params[key]), length, key)
        return params

    def test_sign_in_shows_the_tasks_keeps_the_token_native_and_sign_out_forgets_it(self):
        with LocalService() as service, Desktop("sign_in_and_out") as desktop:
            service.seed(SEED)
            app, window, a11y, browser, _ = self.open_signed_out(service, desktop)
            self.assertFalse(os.path.exists(cache_path(desktop)))
            desktop.screenshot("signed-out")

            self.sign_in_with_tarnwick(a11y)
            self.wait_for_tasks(a11y, ANN_TASKS)
            a11y.wait_for(role="push button", name="Sign out")
            self.assertFalse(a11y.find(role="check box", name="Complete " + BEN_TASK))
            self.assertFalse(a11y.find(role="push button", name="Sign in with Tarnwick"))
            self.assertIn("Ann Example", page_texts(a11y), "the account row names the account")
            desktop.screenshot("signed-in")

            # The browser was sent once to the authorisation page and came back with a code.
            calls = browser.calls()
            self.assertEqual(len(calls), 1, calls)
            params = self.check_authorize_address(service, calls[0])
            self.assertIn("<h1>You are signed in</h1>", browser.page(1))

            # The code was exchanged with the verifier behind the challenge, by the native side.
            exchange = service.wait_for_request("POST", "/api/token/")
            self.assertEqual(exchange["status"], 200)
            sent = json.loads(exchange["body_excerpt"])
            self.assertEqual(list(sent), ["code", "verifier"])
            self.assertEqual(base64url(hashlib.sha256(sent["verifier"].encode("ascii")).digest()),
                             params["challenge"])
            self.assertNotIn(sent["verifier"], calls[0][1], "the verifier never leaves through the browser")

            # The issued token is in the settings file, readable by its owner only.
            issued = [row for row in service.state()["tokens"] if row["device"] == "List on Linux"]
            self.assertEqual(len(issued), 1, issued)
            token = issued[0]["token"]
            self.assertEqual(issued[0]["app"], "list")
            settings = read_settings(desktop)
            self.assertEqual(settings["accountToken"], token)
            self.assertEqual(settings["accountSite"], service.account_site)
            self.assertEqual(settings["listApiBase"], service.origin + "/api")
            self.assertEqual(settings["accountState"]["username"], "ann")
            self.assertEqual(set(settings), {"accountSite", "listApiBase", "accountToken", "accountState"})
            self.assertEqual(file_mode(settings_path(desktop)), 0o600)

            # The page never had the token: it shows it nowhere, it was not in the address the
            # browser got, every request that presented it came from the native HTTP clients
            # (the web view's own requests carry its browser user agent and an origin), no
            # request carried it in its address or body, and nothing but settings.json stores it.
            self.assertNotIn(token, calls[0][1])
            self.assertFalse([text for text in page_texts(a11y) if token in text])
            presented = [entry for entry in service.log()
                         if entry["headers"].get("authorization") == "Bearer " + token]
            self.assertTrue(presented)
            for entry in presented:
                agent = entry["headers"].get("user-agent", "")
                self.assertNotIn("Mozilla", agent, entry)
                self.assertNotIn("origin", entry["headers"], entry)
            for entry in service.log():
                self.assertNotIn(token, entry["path"] + entry["body_excerpt"], entry)
            wait_for(lambda: os.path.exists(cache_path(desktop)), 30, "the offline copy")
            self.assertEqual(files_holding(desktop.folder, token.encode("ascii"), skip={settings_path(desktop)}), [])

            # Keys an older version may have left, and one of the user's own, before signing out.
            settings = read_settings(desktop)
            settings.update(accountCache={"username": "ann", "name": "Ann"}, accountName="Ann", uiTheme="dark")
            replace_settings(desktop, settings)

            a11y.press_found(role="push button", name="Sign out")
            question = a11y.wait_for(role="dialog", name="Sign out of Corvane on this computer?")
            self.assertIn("modal", question.states)
            desktop.screenshot("sign-out-question")
            # Behind the modal question the page is out of reach: only its own button answers.
            answers = a11y.find(role="push button", name="Sign out")
            self.assertEqual(len(answers), 1, answers)
            a11y.press(answers[0])

            a11y.wait_for(role="push button", name="Sign in with Tarnwick", timeout=30)
            a11y.wait_for(role="heading", name="Sign in to Corvane")
            self.assertFalse(a11y.find(role="dialog"))
            for title in ANN_TASKS:
                self.assertFalse(a11y.find(role="check box", name="Complete " + title), title)
            self.assertTrue(a11y.find(role="push button", name="Sign in"))
            desktop.screenshot("signed-out-again")

            self.assertEqual(read_settings(desktop), {"accountSite": service.account_site,
                                                      "listApiBase": service.origin + "/api",
                                                      "uiTheme": "dark"})
            self.assertEqual(file_mode(settings_path(desktop)), 0o600)
            folder = os.path.dirname(settings_path(desktop))
            self.assertEqual(sorted(os.listdir(folder)), ["settings.json"])

            # The site was told, with the token, and no longer accepts it.
            sign_out = service.wait_for_request("POST", "/api/sign-out/")
            self.assertEqual(sign_out["headers"].get("authorization"), "Bearer " + token)
            self.assertEqual(sign_out["status"], 200)
            self.assertNotIn(token, [row["token"] for row in service.state()["tokens"]])
            self.assertEqual(len(browser.calls()), 1, "signing out opens no browser")

            desktop.close_window(window)
            self.assertEqual(app.wait(timeout=30), 0)
            wait_for(lambda: not app.session_members(), 20, "the app's helper processes to end")
            # With the program gone (and its web storage written out), nothing it left behind
            # holds the token, its output included.
            self.assertEqual(files_holding(desktop.folder, token.encode("ascii")), [])
            self.assertEqual(files_holding(desktop.artifacts, token.encode("ascii")), [])

    def test_the_browser_outlives_an_interrupted_program(self):
        """Ctrl+C in the terminal that started the program interrupts the program's whole process
        group; the browser that the sign-in opened is the person's, and must not go with it."""
        with LocalService() as service, Desktop("sign_in_browser_session") as desktop:
            service.seed(SEED)
            app, window, a11y, _, _ = self.open_signed_out(service, desktop)
            # This opener becomes the browser itself, as xdg-open does for many browsers, after
            # noting its process id, process group and session.
            ids = os.path.join(desktop.folder, "browser-ids")
            opener = os.path.join(desktop.paths["bin"], "xdg-open")
            with open(opener, "w", encoding="utf-8") as handle:
                handle.write("#!/bin/sh\necho $$ $(cut -d' ' -f5,6 /proc/$$/stat) > '%s.part'\n"
                             "mv '%s.part' '%s'\nexec sleep 600\n" % (ids, ids, ids))
            os.chmod(opener, 0o755)

            self.sign_in_with_tarnwick(a11y)
            browser, group, session = wait_for(lambda: os.path.exists(ids) and read_text(ids).split(), 30,
                                               "the browser's process ids")
            browser = int(browser)
            try:
                self.assertNotEqual(int(session), os.getsid(app.pid))
                self.assertNotEqual(int(group), os.getpgid(app.pid))

                os.killpg(os.getpgid(app.pid), signal.SIGINT)
                self.assertEqual(app.wait(timeout=20), -signal.SIGINT)
                self.assertTrue(running(browser), "the browser ended with the program")
            finally:
                try:
                    os.kill(browser, signal.SIGTERM)
                except ProcessLookupError:
                    pass

    def test_a_refused_sign_in_shows_the_reason_and_stays_signed_out(self):
        with LocalService() as service, Desktop("sign_in_refused") as desktop:
            service.seed(SEED)
            # The person turns the request down on the account site.
            service.configure(authorize_error="access_denied")
            app, window, a11y, browser, settings = self.open_signed_out(service, desktop)

            self.sign_in_with_tarnwick(a11y)
            wait_for(lambda: "access_denied" in page_texts(a11y), SIGN_IN_TIMEOUT,
                     "the refusal's text on the page", interval=0.2)
            self.assertTrue(a11y.find(role="notification"), "the reason is shown as an alert")
            a11y.wait_for(role="push button", name="Sign in with Tarnwick", states={"enabled"})
            self.assertTrue(a11y.find(role="push button", name="Sign in"))
            self.assertFalse(a11y.find(role="push button", name="Sign out"))
            for title in ANN_TASKS:
                self.assertFalse(a11y.find(role="check box", name="Complete " + title), title)
            desktop.screenshot("refused")

            calls = browser.calls()
            self.assertEqual(len(calls), 1, calls)
            self.check_authorize_address(service, calls[0])
            self.assertIn("<h1>Sign-in stopped</h1>", browser.page(1))
            # Nothing was exchanged, issued or stored.
            self.assertEqual([(entry["method"], entry["path"].partition("?")[0]) for entry in service.log()],
                             [("GET", "/account/authorize/")])
            self.assertEqual([row["token"] for row in service.state()["tokens"]],
                             ["seeded-token-of-ann", "seeded-token-of-ben"])
            with open(settings_path(desktop), encoding="utf-8") as handle:
                self.assertEqual(handle.read(), settings)
            self.assertFalse(os.path.exists(cache_path(desktop)))

            # Once the site lets the sign-in through, the next attempt succeeds: the error line's
            # "Try again" is that attempt, as the refresh it runs when signed in has nothing to ask.
            service.configure(authorize_error=None)
            a11y.press_found(role="push button", name="Try again", states={"enabled"})
            self.wait_for_tasks(a11y, ANN_TASKS)
            self.assertNotIn("access_denied", page_texts(a11y))
            self.assertEqual(len(browser.calls()), 2)
            self.assertIn("<h1>You are signed in</h1>", browser.page(2))
            self.assertIn("accountToken", read_settings(desktop))

            desktop.close_window(window)
            self.assertEqual(app.wait(timeout=30), 0)


if __name__ == "__main__":
    unittest.main()
