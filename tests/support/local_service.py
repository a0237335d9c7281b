"""Starts the local List service and account site for a test and stops it again.

    from local_service import LocalService

    with LocalService() as service:
        ids = service.seed({"users": [{"key": "ann", "username": "ann", "token": "ann-token"}]})
        status, headers, body = service.request("GET", "/api/auth/me/", token="ann-token")
        service.fault(path="/api/todos/", kind="status", status=502, body="<html>Bad gateway</html>")

Every address is on 127.0.0.1 with a port the system picked. The server runs in a
temporary folder of its own, removed on stop unless `keep` is set (or the
environment variable CORVANE_KEEP_SERVICE is set) so its output can be read.
"""

import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import waiting  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SERVER = os.path.join(ROOT, "tools", "local-service", "server.py")
PYTHON = "/usr/bin/python3"


class ServiceError(RuntimeError):
    pass


def wait_for(condition, timeout, what, interval=0.02):
    """Polls `condition` until it gives a true value (returned), for at most `timeout` s."""
    return waiting.wait_for(condition, timeout, what, interval, ServiceError)


class LocalService:
    def __init__(self, seed_demo=False, keep=None, start_timeout=20.0):
        self.seed_demo = seed_demo
        self.keep = bool(os.environ.get("CORVANE_KEEP_SERVICE")) if keep is None else keep
        self.start_timeout = start_timeout
        self.process = None
        self.folder = None
        self.port = None

    # -- life cycle ------------------------------------------------------------------------

    def start(self):
        self.folder = tempfile.mkdtemp(prefix="corvane-service-")
        port_file = os.path.join(self.folder, "port")
        command = [PYTHON, SERVER, "--db", os.path.join(self.folder, "list.sqlite3"), "--port-file", port_file]
        if self.seed_demo:
            command += ["--seed", "demo"]
        self.stdout = open(os.path.join(self.folder, "stdout.log"), "wb")
        self.stderr = open(os.path.join(self.folder, "stderr.log"), "wb")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.stdout,
                                        stderr=self.stderr, start_new_session=True)
        try:
            def ready():
                if self.process.poll() is not None:
                    raise ServiceError("the local service exited with %s:\n%s"
                                       % (self.process.returncode, self.error_output()))
                try:
                    with open(port_file, encoding="ascii") as handle:
                        text = handle.read().strip()
                except FileNotFoundError:
                    return None
                return int(text) if text.isdigit() else None
            self.port = wait_for(ready, self.start_timeout, "the local service's port file")
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        """Ends the server (SIGTERM, then SIGKILL after 10 s); returns its exit status."""
        status = None
        if self.process is not None:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGTERM)
                try:
                    self.process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait(timeout=10)
            status = self.process.returncode
            self.process = None
            self.stdout.close()
            self.stderr.close()
        if self.folder is not None and not self.keep:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None
        return status

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def error_output(self):
        try:
            with open(os.path.join(self.folder, "stderr.log"), encoding="utf-8", errors="replace") as handle:
                return handle.read()
        except OSError:
            return ""

    # -- addresses --------------------------------------------------------------------------

    @property
    def origin(self):
        """The account site's base address, also the origin of everything else."""
        return "http://127.0.0.1:%d" % self.port

    @property
    def list_base(self):
        """The List API base, as the app normalises `listApiBase` (ends in /api/)."""
        return self.origin + "/api/"

    @property
    def account_site(self):
        return self.origin

    def authorize_url(self, redirect, challenge, state=None, device="List on Linux", app="list"):
        params = [("redirect", redirect), ("device", device), ("app", app), ("challenge", challenge)]
        if state is not None:
            params.append(("state", state))
        return self.origin + "/account/authorize/?" + urllib.parse.urlencode(params)

    # -- plain requests ---------------------------------------------------------------------

    def request(self, method, path, body=None, token=None, headers=None, timeout=30):
        """One request on a fresh connection: (status, headers as a lower-case dict, body bytes).

        `body` may be bytes (sent as is) or any JSON value (sent as application/json).
        """
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            sent = dict(headers or {})
            if token is not None:
                sent["Authorization"] = "Bearer " + token
            data = None
            if body is not None:
                if isinstance(body, (bytes, bytearray)):
                    data = bytes(body)
                else:
                    data = json.dumps(body).encode("utf-8")
                    sent.setdefault("Content-Type", "application/json")
            connection.request(method, path, body=data, headers=sent)
            reply = connection.getresponse()
            content = reply.read()
            return reply.status, {name.lower(): value for name, value in reply.getheaders()}, content
        finally:
            connection.close()

    def json_request(self, method, path, body=None, token=None, headers=None):
        """Like `request`, with the body parsed as JSON (None when empty)."""
        status, reply_headers, content = self.request(method, path, body, token, headers)
        return status, (json.loads(content) if content else None)

    def control(self, method, name, body=None):
        status, value = self.json_request(method, "/__control/" + name, body)
        if status >= 400:
            raise ServiceError("control %s %s failed with %d: %s" % (method, name, status, value))
        return value

    # -- control ----------------------------------------------------------------------------

    def reset(self):
        return self.control("POST", "reset")

    def seed(self, document):
        """Stores a seed document; see tools/local-service/README.md for its form."""
        return self.control("POST", "seed", document)

    def seed_demo_account(self):
        """Seeds the demo account; the reply's `token` signs in as it."""
        return self.control("POST", "seed/demo")

    def configure(self, **settings):
        return self.control("POST", "config", settings)

    def fault(self, **spec):
        """Adds a fault; answers it with its `id`."""
        return self.control("POST", "faults", spec)

    def faults(self):
        return self.control("GET", "faults")["faults"]

    def clear_faults(self):
        return self.control("DELETE", "faults")

    def release(self, fault):
        """Lets go what a holding fault (`hold=True`) holds back, now and from then on."""
        return self.control("POST", "faults/%d/release" % fault["id"])

    def log(self, since=0):
        return self.control("GET", "log?since=%d" % since)["requests"]

    def clear_log(self):
        return self.control("DELETE", "log")

    def state(self):
        return self.control("GET", "state")

    def wait_for_request(self, method, path_prefix, timeout=10.0, since=0):
        """The first logged request that matches, once it has arrived."""
        def found():
            for entry in self.log(since):
                if entry["method"] == method and entry["path"].startswith(path_prefix):
                    return entry
            return None
        return wait_for(found, timeout, "%s %s at the local service" % (method, path_prefix))
