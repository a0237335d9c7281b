"""The test-only control API under /__control/: settings of the service's
behaviour, seeding, fault injection, the request log and a dump of the data.

It needs no token and is never logged or faulted, so a test can always reach it.
"""

import copy
import threading
import time

import seed
from web import Reply, detail

COLLECTIONS = ("todos", "categories", "invitations", "shares", "public-links", "attachments",
               "calendar-events")
SHAPES = ("paged", "list", "events")
KINDS = ("delay", "status", "non_json", "drop", "unauthorized", "large")
METHODS = ("*", "GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS")


def require(condition, message):
    if not condition:
        raise detail(400, message)


def is_int(value):
    return isinstance(value, int) and not isinstance(value, bool)


class Config:
    """Switches that tests flip; `reset` brings back the defaults."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.page_size = 100
        self.shapes = {name: "paged" for name in COLLECTIONS}
        self.shapes["calendar-events"] = "list"
        self.authorize_error = None
        self.destinations_status = 200
        self.destinations = []
        self.sign_in_user = None

    def shape(self, collection):
        return self.shapes[collection]

    def as_dict(self):
        return {"page_size": self.page_size, "shapes": dict(self.shapes),
                "authorize_error": self.authorize_error, "destinations_status": self.destinations_status,
                "destinations": copy.deepcopy(self.destinations), "sign_in_user": self.sign_in_user}

    def update(self, data):
        require(isinstance(data, dict), "The config must be a JSON object.")
        unknown = set(data) - set(self.as_dict())
        require(not unknown, "Unknown config keys: %s" % ", ".join(sorted(unknown)))
        if "page_size" in data:
            require(is_int(data["page_size"]) and data["page_size"] >= 1,
                    "page_size must be a whole number of 1 or more.")
        shapes = data.get("shapes", {})
        require(isinstance(shapes, dict), "shapes must be an object.")
        for name, shape in shapes.items():
            require(name in COLLECTIONS, "Unknown collection %r." % name)
            require(shape in SHAPES and (shape != "events" or name == "calendar-events"),
                    "Shape %r is not available for %s." % (shape, name))
        if "authorize_error" in data:
            require(data["authorize_error"] is None or isinstance(data["authorize_error"], str),
                    "authorize_error must be a text or null.")
        if "destinations_status" in data:
            require(data["destinations_status"] in (200, 404), "destinations_status must be 200 or 404.")
        if "destinations" in data:
            require(isinstance(data["destinations"], list), "destinations must be a list.")
        if "sign_in_user" in data:
            require(data["sign_in_user"] is None or isinstance(data["sign_in_user"], str),
                    "sign_in_user must be a username or null.")
        with self.lock:
            for key, value in data.items():
                if key == "shapes":
                    self.shapes.update(value)
                else:
                    setattr(self, key, value)
        return self.as_dict()

    def sign_in_account(self, tx):
        """The account that the authorisation page signs in: the named one, else the first."""
        if self.sign_in_user:
            return tx.one("SELECT * FROM users WHERE username = ?", (self.sign_in_user,))
        return tx.one("SELECT * FROM users ORDER BY id LIMIT 1")


class Faults:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []
        self.next_id = 1
        # The release of each holding fault, by id; kept after the fault is used up, since a
        # request it holds waits for it.
        self.releases = {}

    def add(self, spec):
        fault = clean_fault(spec)
        with self.lock:
            fault["id"] = self.next_id
            self.next_id += 1
            self.items.append(fault)
            if fault["hold"]:
                self.releases[fault["id"]] = threading.Event()
            return dict(fault)

    def wait(self, fault, stopping):
        """Holds back a request for the fault's delay; a holding fault lets it go once released.
        Stopping the server cuts either short."""
        if not fault["hold"]:
            stopping.wait(fault["delay"])
            return
        with self.lock:
            released = self.releases.get(fault["id"])
        if released is None:  # cleared meanwhile
            return
        deadline = time.monotonic() + fault["delay"]
        while not released.is_set() and not stopping.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return
            released.wait(min(left, 0.05))

    def release(self, fault_id):
        """Lets go the requests the holding fault holds now, and any it matches later."""
        with self.lock:
            released = self.releases.get(fault_id)
        if released is None:
            return False
        released.set()
        return True

    def take(self, method, target):
        """The first fault that matches, counted as used; None when none matches."""
        with self.lock:
            for fault in self.items:
                if fault["method"] in ("*", method) and target.startswith(fault["path"]):
                    fault["hits"] += 1
                    if fault["times"] is not None:
                        fault["remaining"] -= 1
                        if fault["remaining"] <= 0:
                            self.items.remove(fault)
                    return dict(fault)
        return None

    def listing(self):
        with self.lock:
            return [dict(fault) for fault in self.items]

    def remove(self, fault_id):
        with self.lock:
            before = len(self.items)
            self.items = [fault for fault in self.items if fault["id"] != fault_id]
            return len(self.items) != before

    def clear(self):
        with self.lock:
            self.items = []
            releases, self.releases = self.releases, {}
        for released in releases.values():
            released.set()


def clean_fault(spec):
    require(isinstance(spec, dict), "A fault must be a JSON object.")
    known = {"method", "path", "times", "delay", "kind", "status", "body", "json", "headers", "size", "chunked",
             "hold"}
    unknown = set(spec) - known
    require(not unknown, "Unknown fault keys: %s" % ", ".join(sorted(unknown)))
    path = spec.get("path")
    require(isinstance(path, str) and path.startswith("/"), "path must be a path prefix beginning with /.")
    method = spec.get("method", "*")
    require(isinstance(method, str) and method.upper() in METHODS, "method must be an HTTP method or *.")
    times = spec.get("times", 1)
    require(times is None or (is_int(times) and times >= 1), "times must be 1 or more, or null for until cleared.")
    delay = spec.get("delay", 0)
    require(isinstance(delay, (int, float)) and not isinstance(delay, bool) and 0 <= delay <= 600,
            "delay must be a number of seconds from 0 to 600.")
    kind = spec.get("kind", "delay")
    require(kind in KINDS, "kind must be one of %s." % ", ".join(KINDS))
    require(kind != "delay" or delay > 0, "A delay fault needs a delay above 0.")
    status = spec.get("status")
    if kind == "status":
        require(is_int(status) and 200 <= status <= 599, "A status fault needs a status from 200 to 599.")
    elif status is not None:
        require(kind in ("non_json", "large") and is_int(status) and 200 <= status <= 599,
                "status is only used by the status, non_json and large kinds.")
    require("body" not in spec or isinstance(spec["body"], str), "body must be a text.")
    require(not ("body" in spec and "json" in spec), "Give body or json, not both.")
    headers = spec.get("headers", {})
    require(isinstance(headers, dict) and all(isinstance(k, str) and isinstance(v, str)
                                              for k, v in headers.items()),
            "headers must be an object of texts.")
    size = spec.get("size")
    if kind == "large":
        require(is_int(size) and size >= 0, "A large fault needs a size in bytes.")
    chunked = spec.get("chunked", False)
    require(isinstance(chunked, bool), "chunked must be true or false.")
    hold = spec.get("hold", False)
    require(isinstance(hold, bool), "hold must be true or false.")
    require(not hold or delay > 0, "A holding fault needs a delay above 0, the longest it holds.")
    fault = {"method": method.upper(), "path": path, "times": times, "remaining": times, "hits": 0,
             "delay": delay, "kind": kind, "status": status, "headers": headers, "size": size,
             "chunked": chunked, "hold": hold}
    if "body" in spec:
        fault["body"] = spec["body"]
    if "json" in spec:
        fault["json"] = spec["json"]
    return fault


FILLER = b"a" * 65536


def large_chunks(size):
    """A JSON text of exactly `size` bytes (a string of a's) when size >= 2; plain a's below that."""
    if size < 2:
        yield b"a" * size
        return
    yield b'"'
    left = size - 2
    while left:
        piece = FILLER[:min(left, len(FILLER))]
        left -= len(piece)
        yield piece
    yield b'"'


def fault_reply(fault):
    """The reply a fault puts in place of the service's own, or None to answer normally."""
    kind = fault["kind"]
    headers = dict(fault["headers"])
    if kind == "delay":
        return None
    if kind == "unauthorized":
        base = {"Content-Type": "application/json", "WWW-Authenticate": 'Bearer realm="api"'}
        base.update(headers)
        return Reply(401, b'{"detail":"Invalid token."}', base)
    if kind == "large":
        base = {"Content-Type": "application/json"}
        base.update(headers)
        return Reply(fault["status"] or 200, large_chunks(fault["size"]), base, stream=True,
                     chunked=fault["chunked"], length=fault["size"])
    if "json" in fault:
        reply = Reply.json(fault["status"] or 200, fault["json"])
    else:
        default = "This is not JSON." if kind == "non_json" else ""
        text = fault.get("body", default)
        body = text.encode("utf-8")
        reply = Reply(fault["status"] or 200, body)
        if body:
            reply.headers["Content-Type"] = ("text/html; charset=utf-8" if text.lstrip().startswith("<")
                                             else "text/plain; charset=utf-8")
    reply.headers.update(headers)
    return reply


class RequestLog:
    def __init__(self, limit=10000):
        self.lock = threading.Lock()
        self.limit = limit
        self.entries = []
        self.seq = 0

    def add(self, method, target, headers, body):
        excerpt = body[:1024].decode("utf-8", "replace")
        names = {}
        for name, value in headers.items():
            key = name.lower()
            names[key] = names[key] + ", " + value if key in names else value
        with self.lock:
            self.seq += 1
            entry = {"seq": self.seq, "method": method, "path": target, "headers": names,
                     "body_size": len(body), "body_excerpt": excerpt, "status": None, "fault": None}
            self.entries.append(entry)
            del self.entries[:-self.limit]
            return entry

    def listing(self, since):
        with self.lock:
            return [dict(entry) for entry in self.entries if entry["seq"] > since]

    def clear(self):
        with self.lock:
            self.entries = []


def handle(service, request):
    path = request.path[len("/__control/"):]
    method = request.method
    if path == "health" and method == "GET":
        return Reply.json(200, {"ok": True})
    if path == "reset" and method == "POST":
        service.store.wipe()
        service.config.reset()
        service.faults.clear()
        service.log.clear()
        return Reply.json(200, {"ok": True})
    if path == "seed" and method == "POST":
        return Reply.json(200, seed.apply_document(service.store, service.config, request.json()))
    if path == "seed/demo" and method == "POST":
        return Reply.json(200, seed.seed_demo(service.store, service.config))
    if path == "config":
        if method == "GET":
            return Reply.json(200, service.config.as_dict())
        if method == "POST":
            return Reply.json(200, service.config.update(request.json()))
    if path == "faults":
        if method == "GET":
            return Reply.json(200, {"faults": service.faults.listing()})
        if method == "POST":
            return Reply.json(201, service.faults.add(request.json()))
        if method == "DELETE":
            service.faults.clear()
            return Reply.json(200, {"ok": True})
    if path.startswith("faults/") and path.endswith("/release") and method == "POST":
        raw = path[len("faults/"):-len("/release")]
        if raw.isdigit() and service.faults.release(int(raw)):
            return Reply.json(200, {"ok": True})
        raise detail(404, "No such holding fault.")
    if path.startswith("faults/") and method == "DELETE":
        raw = path[len("faults/"):]
        if raw.isdigit() and service.faults.remove(int(raw)):
            return Reply.json(200, {"ok": True})
        raise detail(404, "No such fault.")
    if path == "log":
        if method == "GET":
            since = request.param("since") or "0"
            require(since.isdigit(), "since must be a sequence number.")
            return Reply.json(200, {"requests": service.log.listing(int(since))})
        if method == "DELETE":
            service.log.clear()
            return Reply.json(200, {"ok": True})
    if path == "state" and method == "GET":
        return Reply.json(200, service.store.dump())
    raise detail(404, "Unknown control request %s /__control/%s" % (method, path))
