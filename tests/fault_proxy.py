"""A fault-injecting HTTP proxy for the S3 tests: it stands on 127.0.0.1 in front of the test's
own S3 server, passes requests on, and answers some of them wrongly as a network misbehaves:
500 and 503 answers, dropped connections, answers slower than the client waits, objects listed
but gone, bodies cut short. Which requests it spoils is the caller's plan."""

import http.client
import http.server
import threading
import time
import urllib.parse

HOST = "127.0.0.1"
LISTING = "listing"
OBJECT = "object"
# What each fault does; those that only make sense for reading an object say so.
FAULTS = ("500", "503", "drop", "slow", "gone", "cut")
OBJECT_ONLY = {"gone", "cut"}
ERRORS = {
    "500": (500, "InternalError", "We encountered an internal error. Please try again."),
    "503": (503, "ServiceUnavailable", "The service is unable to handle the request."),
    "gone": (404, "NoSuchKey", "The specified key does not exist."),
}
PASSED_HEADERS = (
    "content-type",
    "etag",
    "last-modified",
    "x-amz-request-id",
    "accept-ranges",
    "content-range",
)


class FaultProxy:
    """The proxy, serving on its own thread until stop(). plan(kind, path) gives the fault for
    a request (one of FAULTS) or None; kind is LISTING or OBJECT. requests and faults record
    what came and what was spoilt, in order: (kind, path, query) and (fault, kind, path)."""

    def __init__(self, upstream, plan, slow_seconds):
        self.upstream = urllib.parse.urlsplit(upstream)
        self.plan, self.slow_seconds = plan, slow_seconds
        self.requests, self.faults = [], []
        self.lock = threading.Lock()
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                proxy.handle(self)

            def do_HEAD(self):
                proxy.handle(self)

        self.server = http.server.ThreadingHTTPServer((HOST, 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://{HOST}:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()

    def count(self, predicate):
        with self.lock:
            return sum(1 for request in self.requests if predicate(*request))

    def handle(self, handler):
        parts = urllib.parse.urlsplit(handler.path)
        query = urllib.parse.parse_qs(parts.query)
        kind = LISTING if "list-type" in query or parts.path.rstrip("/").count("/") < 2 else OBJECT
        with self.lock:
            self.requests.append((kind, parts.path, query))
            fault = self.plan(kind, parts.path)
            if fault in OBJECT_ONLY and kind != OBJECT:
                fault = None
            if fault is not None:
                self.faults.append((fault, kind, parts.path))
        try:
            self.answer(handler, fault)
        except BrokenPipeError, ConnectionResetError:
            handler.close_connection = True  # the client gave up on a slow answer

    def answer(self, handler, fault):
        if fault == "drop":
            handler.close_connection = True
            return
        if fault in ERRORS:
            status, code, message = ERRORS[fault]
            body = (
                f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code>'
                f"<Message>{message}</Message></Error>"
            ).encode()
            handler.send_response(status)
            handler.send_header("Content-Type", "application/xml")
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            handler.wfile.write(body)
            return
        if fault == "slow":
            time.sleep(self.slow_seconds)
        status, headers, body = self.forward(handler)
        handler.send_response(status)
        for name, value in headers:
            if name.lower() in PASSED_HEADERS:
                handler.send_header(name, value)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        if handler.command == "HEAD":
            return
        if fault == "cut":
            handler.wfile.write(body[: len(body) // 2])
            handler.wfile.flush()
            handler.close_connection = True
            return
        handler.wfile.write(body)

    def forward(self, handler):
        connection = http.client.HTTPConnection(
            self.upstream.hostname, self.upstream.port, timeout=30
        )
        try:
            headers = {
                k: v for k, v in handler.headers.items() if k.lower() not in ("host", "connection")
            }
            headers["Host"] = self.upstream.netloc
            connection.request(handler.command, handler.path, headers=headers)
            response = connection.getresponse()
            return response.status, response.getheaders(), response.read()
        finally:
            connection.close()
