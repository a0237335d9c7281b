#!/usr/bin/python3
"""Local stand-in for the List service and the account site, on one loopback port.

    /usr/bin/python3 tools/local-service/server.py --db PATH --port-file PATH [--seed demo]

See README.md beside this file for the endpoints and the control API.
"""

import argparse
import os
import signal
import socket
import sys
import threading
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import account_site  # noqa: E402
import control  # noqa: E402
import list_api  # noqa: E402
import seed  # noqa: E402
from store import Store  # noqa: E402
from web import ApiError, Reply, Request, origin_for  # noqa: E402

# Above the 25 MiB attachment limit plus form overhead, and above the 16 MiB JSON limit.
MAX_REQUEST_BODY = 32 * 1024 * 1024
BODYLESS = (204, 304)


class Service:
    def __init__(self, db_path):
        self.store = Store(db_path)
        self.config = control.Config()
        self.faults = control.Faults()
        self.log = control.RequestLog()
        self.stopping = threading.Event()


class TooLarge(Exception):
    pass


def dispatch(service, request):
    try:
        handler = account_site.route(request.path)
        if handler is not None:
            return handler(service, request)
        if request.path.startswith("/api/"):
            return list_api.handle(service, request, request.path[len("/api/"):])
        return Reply.json(404, {"detail": "Not found."})
    except ApiError as error:
        return error.reply()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "CorvaneLocalService/1"
    timeout = 120  # an idle kept-alive connection gives its thread back after this

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks, total = [], 0
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                total += size
                if total > MAX_REQUEST_BODY:
                    raise TooLarge()
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_REQUEST_BODY:
            raise TooLarge()
        return self.rfile.read(length) if length > 0 else b""

    def handle_any(self):
        service = self.server.service
        try:
            body = self.read_body()
        except TooLarge:
            self.close_connection = True
            self.send(Reply.json(413, {"detail": "Request body too large."}))
            return
        except ValueError:
            self.close_connection = True
            self.send(Reply.json(400, {"detail": "Malformed request body framing."}))
            return
        request = Request(self.command, self.path, self.headers, body,
                          origin_for(self.headers.get("Host"), self.server.origin))
        try:
            if request.path.startswith("/__control/"):
                self.send(control.handle(service, request))
                return
            entry = service.log.add(self.command, self.path, self.headers, body)
            reply = None
            fault = service.faults.take(self.command, self.path)
            if fault is not None:
                entry["fault"] = fault["id"]
                if fault["delay"]:
                    service.faults.wait(fault, service.stopping)
                if fault["kind"] == "drop":
                    self.drop()
                    return
                reply = control.fault_reply(fault)
            if reply is None:
                reply = dispatch(service, request)
            entry["status"] = reply.status
            self.send(reply)
        except ApiError as error:
            self.send(error.reply())
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        except Exception:
            traceback.print_exc()
            self.close_connection = True
            try:
                self.send(Reply.json(500, {"detail": "A server error occurred."}))
            except OSError:
                pass

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = handle_any

    def drop(self):
        """Ends the connection without a byte of reply."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def send(self, reply):
        self.send_response(reply.status)
        names = {name.lower() for name in reply.headers}
        for name, value in reply.headers.items():
            self.send_header(name, value)
        bodyless = reply.status in BODYLESS or reply.status < 200
        if reply.stream:
            if reply.chunked:
                self.send_header("Transfer-Encoding", "chunked")
            elif "content-length" not in names:
                self.send_header("Content-Length", str(reply.length))
        elif not bodyless and "content-length" not in names:
            self.send_header("Content-Length", str(len(reply.body)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD" or bodyless:
            return
        if not reply.stream:
            self.wfile.write(reply.body)
            return
        for chunk in reply.body:
            if not chunk:
                continue
            if reply.chunked:
                self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
            else:
                self.wfile.write(chunk)
        if reply.chunked:
            self.wfile.write(b"0\r\n\r\n")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        kind = sys.exc_info()[0]
        if kind is not None and issubclass(kind, (ConnectionError, TimeoutError)):
            return  # a client that went away is not the service's fault
        super().handle_error(request, client_address)


def write_port_file(path, port):
    temporary = "%s.%d.tmp" % (path, os.getpid())
    with open(temporary, "w", encoding="ascii") as handle:
        handle.write("%d\n" % port)
    os.replace(temporary, path)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Local List service and account site for Corvane.")
    parser.add_argument("--db", required=True, help="sqlite3 database file (created when missing)")
    parser.add_argument("--port-file", required=True, help="file that receives the port once serving")
    parser.add_argument("--seed", choices=["demo"], help="seed the demo account when the database has no user")
    args = parser.parse_args(argv)

    service = Service(args.db)
    if args.seed == "demo":
        with service.store.transaction() as tx:
            empty = tx.one("SELECT COUNT(*) AS n FROM users")["n"] == 0
        if empty:
            seed.seed_demo(service.store, service.config)

    server = Server(("127.0.0.1", 0), Handler)
    server.service = service
    port = server.server_address[1]
    server.origin = "http://127.0.0.1:%d" % port
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    serving.start()
    write_port_file(args.port_file, port)
    print("listening on http://127.0.0.1:%d" % port, flush=True)
    stop.wait()
    service.stopping.set()
    server.shutdown()
    server.server_close()
    service.store.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
