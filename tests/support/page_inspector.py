"""Reads the real program's page from inside, through WebKit's own remote inspector.

WebKitGTK serves its inspector when the environment names an address for it
(WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT, read by the web context at start-up): an HTTP page
lists the inspectable pages and a WebSocket speaks the inspector protocol with one of them. The
program itself is not changed for this: a test starts it with `environment(port)` added and then
evaluates expressions in the page (`evaluate`), which is how a test reads what the page shows
as the page itself sees it.

    port = free_port()
    app = desktop.start([BINARY], env=environment(port))
    with PageInspector(port) as page:
        title = page.evaluate("document.title")

The WebSocket client below is the least the inspector needs (text frames, masked, no
extensions); Python's standard library has none.
"""

import base64
import json
import os
import re
import socket
import struct
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import waiting  # noqa: E402


class InspectorError(RuntimeError):
    pass


def free_port():
    """A loopback port that was free a moment ago (the inspector takes a port, not 0)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def environment(port):
    return {"WEBKIT_INSPECTOR_HTTP_SERVER": "127.0.0.1:%d" % port}


class _WebSocket:
    def __init__(self, port, path, timeout):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode("ascii")
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (path, port, key)).encode("ascii"))
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise InspectorError("the inspector refused the WebSocket: %r" % head[:200])

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise InspectorError("the inspector closed the connection")
        self.buffer += chunk

    def _take(self, count):
        while len(self.buffer) < count:
            self._fill()
        out, self.buffer = self.buffer[:count], self.buffer[count:]
        return out

    def send(self, text):
        data = text.encode("utf-8")
        size = len(data)
        if size < 126:
            head = struct.pack("!BB", 0x81, 0x80 | size)
        elif size < 65536:
            head = struct.pack("!BBH", 0x81, 0x80 | 126, size)
        else:
            head = struct.pack("!BBQ", 0x81, 0x80 | 127, size)
        mask = os.urandom(4)
        self.sock.sendall(head + mask + bytes(byte ^ mask[i % 4] for i, byte in enumerate(data)))

    def receive(self):
        message = b""
        while True:
            first, second = self._take(2)
            size = second & 0x7F
            if size == 126:
                size = struct.unpack("!H", self._take(2))[0]
            elif size == 127:
                size = struct.unpack("!Q", self._take(8))[0]
            mask = self._take(4) if second & 0x80 else None
            payload = self._take(size)
            if mask:
                payload = bytes(byte ^ mask[i % 4] for i, byte in enumerate(payload))
            opcode = first & 0x0F
            if opcode == 8:
                raise InspectorError("the inspector closed the connection")
            if opcode in (9, 10):  # ping and pong carry nothing for us
                continue
            message += payload
            if first & 0x80:
                return message.decode("utf-8")

    def close(self):
        self.sock.close()


class PageInspector:
    def __init__(self, port, timeout=30.0):
        self.port = port
        self.timeout = timeout
        self.next_id = 0
        self.target = None
        self.socket = None

    def __enter__(self):
        self.open()
        return self

    def __exit__(self, *exc):
        self.close()

    def open(self):
        def listing():
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/" % self.port, timeout=5) as reply:
                    page = reply.read().decode("utf-8", "replace")
            except OSError:
                return None
            # The page's own "Inspect" button names its socket: ws=HOST/socket/CONNECTION/TARGET/WebPage.
            found = re.search(r"ws=' \+ window\.location\.host \+ '(/socket/\d+/\d+/WebPage)", page)
            return found.group(1) if found else None
        path = waiting.wait_for(listing, self.timeout, "the page in WebKit's inspector listing", 0.1, InspectorError)
        self.socket = _WebSocket(self.port, path, self.timeout)

    def close(self):
        if self.socket is not None:
            self.socket.close()
            self.socket = None

    def _message(self):
        message = json.loads(self.socket.receive())
        method = message.get("method")
        if method == "Target.targetCreated":
            self.target = message["params"]["targetInfo"]["targetId"]
        elif method == "Target.didCommitProvisionalTarget":
            self.target = message["params"]["newTargetId"]
        return message

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page (awaited when it is a promise),
        passed back as JSON; a thrown error becomes InspectorError."""
        while self.target is None:
            self._message()
        self.next_id += 1
        inner = self.next_id
        request = {"id": inner, "method": "Runtime.evaluate",
                   "params": {"expression": expression, "returnByValue": True, "awaitPromise": True}}
        # The page answers through the page target, whose messages travel inside the
        # connection's own (which keeps ids of its own: negative here, so they never meet).
        self.socket.send(json.dumps({"id": -inner, "method": "Target.sendMessageToTarget",
                                     "params": {"targetId": self.target, "message": json.dumps(request)}}))
        while True:
            message = self._message()
            if message.get("method") != "Target.dispatchMessageFromTarget":
                if "error" in message:
                    raise InspectorError(json.dumps(message["error"]))
                continue
            reply = json.loads(message["params"]["message"])
            if reply.get("id") != inner:
                continue
            if "error" in reply:
                raise InspectorError(json.dumps(reply["error"]))
            result = reply["result"]
            if result.get("wasThrown"):
                raise InspectorError("the page threw: %s" % json.dumps(result["result"])[:500])
            return result["result"].get("value")
