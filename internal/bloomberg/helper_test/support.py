"""What the helper's tests share: the helper imported over the fake binding,
a fake clock, and a loopback publish server."""

import contextlib
import http.server
import io
import json
import os
import sys
import threading
import unittest.mock

HERE = os.path.dirname(os.path.abspath(__file__))
HELPER_DIR = os.path.dirname(HERE)
HELPER = os.path.join(HELPER_DIR, "bbg_helper.py")
FAKE_BINDING = os.path.join(HERE, "fake_binding")
NO_BINDING = os.path.join(HERE, "no_binding")

sys.dont_write_bytecode = True  # keep __pycache__ out of the source tree
sys.path[:0] = [FAKE_BINDING, HELPER_DIR]

import blpapi  # noqa: E402  (the fake)
import bbg_helper  # noqa: E402

assert bbg_helper.blpapi is blpapi, "the helper must see the fake binding"


class FakeClock:
    """Monotonic time that moves only when someone sleeps or the script says."""

    def __init__(self):
        self.now = 0.0
        self.sleeps = []

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds

    def advance(self, seconds):
        self.now += seconds


@contextlib.contextmanager
def helper_world(**script):
    """The helper on a fake clock against a scripted terminal.

    Yields (clock, world, lines): lines fills with what the helper printed.
    """
    clock = FakeClock()
    world = blpapi.World(clock=clock, **script)
    out = io.StringIO()
    lines = []
    with unittest.mock.patch.object(blpapi, "world", world), \
            unittest.mock.patch.object(bbg_helper, "sleep", clock.sleep), \
            unittest.mock.patch.object(bbg_helper, "monotonic", clock.monotonic), \
            contextlib.redirect_stdout(out):
        try:
            yield clock, world, lines
        finally:
            lines.extend(out.getvalue().splitlines())


class PublishServer:
    """The back end's publish endpoint on a free loopback port.

    answers: what each post is answered with in turn, a status or
    (status, reason phrase); 200 once used up. Each post is recorded with
    the fake clock's time when it arrived.
    """

    def __init__(self, clock, answers=()):
        self.clock = clock
        self.answers = list(answers)
        self.posts = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                server.posts.append({
                    "at": server.clock.now,
                    "method": self.command,
                    "path": self.path,
                    "content_type": self.headers.get("Content-Type"),
                    "user_agent": self.headers.get("User-Agent"),
                    "body": json.loads(body),
                })
                answer = server.answers.pop(0) if server.answers else 200
                status, reason = answer if isinstance(answer, tuple) else (answer, None)
                payload = b'{"ok":true}'
                self.send_response(status, reason)
                if 300 <= status < 400:
                    self.send_header("Location", "/elsewhere")
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST  # a followed redirect would show as a second request

            def log_message(self, *args):
                pass

        self.httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        # A short poll, so that close() returns at once.
        self.thread = threading.Thread(target=self.httpd.serve_forever, args=(0.01,),
                                       daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d/v1/streams/publish" % self.httpd.server_address[1]

    def values(self):
        return [p["body"]["value"] for p in self.posts]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def tick(**fields):
    """A subscription-data event of one market-data message."""
    return blpapi.Event(blpapi.Event.SUBSCRIPTION_DATA,
                        [blpapi.Message("MarketDataEvents", fields)])


def status_event(event_type, message_type):
    return blpapi.Event(event_type, [blpapi.Message(message_type)])
