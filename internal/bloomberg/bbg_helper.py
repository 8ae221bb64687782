#!/usr/bin/env python3
"""Vellicor's Bloomberg helper: reference lookups and live streams.

The daemon carries this file, installs it in its configuration folder and
runs it under the machine's python3. Everything Bloomberg goes through
Bloomberg's own Python binding, blpapi, when it is installed; without it
the helper still runs and says how to install it.

  bbg_helper.py lookup --security S --field F [--host H] [--port P]
      Prints one JSON line, {"ok": true, "security", "field", "value",
      "as_of"} or {"ok": false, "error"}, and exits 0.

  bbg_helper.py stream --security S --field F[,F...] --publish-url URL
                       (--token-file PATH | --token T) [--min-interval SECONDS]
                       [--host H] [--port P]
      Subscribes and posts every change of value to URL, at most once per
      minimum interval, until the process is stopped. It exits only with 1
      (no binding) or 3 (the token was refused or could not be read), each
      after a 60 s pause so that a supervisor restarting it on failure does
      so slowly.

Status 2 is a bad command line and nothing else. Only the standard library
is used besides blpapi. The publish token never appears in what this
program prints: stream output ends up in job logs. The daemon hands it over
in a file readable by its owner only (--token-file), since every local user
can read a command line; --token is for a helper run by hand.
"""

import datetime
import json
import math
import re
import sys
import time
import urllib.error
import urllib.request

try:
    import blpapi
except Exception:  # absent, or present but unable to load its library
    blpapi = None

PROG = "bbg_helper.py"
MISSING_BINDING = (
    "blpapi is not installed -- pip install --index-url "
    "https://blpapi.bloomberg.com/repository/releases/python/simple/ blpapi"
)

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 8194
DEFAULT_MIN_INTERVAL = 1.0

LOOKUP_DEADLINE = 15.0  # seconds; the daemon gives up at 20
EVENT_WAIT_MS = 500  # a stream wakes at least this often to send held values
FIRST_PAUSE = 1.0  # reconnect pauses double from here...
MAX_PAUSE = 60.0  # ...up to this
HEALTHY_AFTER = 5.0  # a session up this long resets the pause
GIVE_UP_PAUSE = 60.0  # before exits 1 and 3, and after a 409
PUBLISH_TIMEOUT = 10.0
USER_AGENT = "Vellicor-bbg-helper/1"

# Every wait and every reading of the clock goes through these two, so that
# tests can run hours of stream in milliseconds.
sleep = time.sleep
monotonic = time.monotonic

USAGE = """\
usage: bbg_helper.py lookup --security S --field F [--host H] [--port P]
       bbg_helper.py stream --security S --field F[,F...] --publish-url URL
                            (--token-file PATH | --token T)
                            [--min-interval SECONDS] [--host H] [--port P]
"""

COMMON_OPTIONS = ("--security", "--field", "--host", "--port")
OPTIONS = {
    "lookup": COMMON_OPTIONS,
    "stream": COMMON_OPTIONS + ("--publish-url", "--token", "--token-file", "--min-interval"),
}
REQUIRED = {
    "lookup": ("--security", "--field"),
    "stream": ("--security", "--field", "--publish-url"),
}
# A stream takes its token from exactly one of these.
TOKEN_OPTIONS = ("--token", "--token-file")

_INTEGER = re.compile(r"[+-]?[0-9]+")
_DECIMAL = re.compile(r"[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?")


class UsageError(Exception):
    pass


class HelperError(Exception):
    """A failure whose text is the whole message for the caller."""


def parse_args(argv):
    """Returns (sub-command, {option: value}) with numbers converted.

    The argument after an option is always its value, even when it starts
    with "-": securities and tokens may. Error texts name options and repeat
    no value but a malformed number, since a value may be the publish token.
    """
    if not argv:
        raise UsageError("missing sub-command")
    command = argv[0]
    if command not in OPTIONS:
        raise UsageError("unknown sub-command (choose lookup or stream)")
    values = {}
    i = 1
    while i < len(argv):
        name, eq, value = argv[i].partition("=")
        if name not in OPTIONS[command]:
            raise UsageError("unrecognised argument at position %d" % i)
        if eq:
            i += 1
        elif i + 1 < len(argv):
            value = argv[i + 1]
            i += 2
        else:
            raise UsageError("option %s needs a value" % name)
        values[name] = value
    for name in REQUIRED[command]:
        if name not in values:
            raise UsageError("option %s is required" % name)
    if command == "stream":
        given = [name for name in TOKEN_OPTIONS if name in values]
        if len(given) != 1:
            raise UsageError("give exactly one of --token and --token-file")

    port = values.get("--port", str(DEFAULT_PORT))
    if not _INTEGER.fullmatch(port):
        raise UsageError("--port must be an integer, not %r" % port)
    values["--port"] = int(port)
    if command == "stream":
        interval = values.get("--min-interval", str(DEFAULT_MIN_INTERVAL))
        if not _DECIMAL.fullmatch(interval) or not math.isfinite(float(interval)):
            raise UsageError("--min-interval must be a number of seconds, not %r" % interval)
        values["--min-interval"] = float(interval)
    values.setdefault("--host", DEFAULT_HOST)
    return command, values


def text_of(element):
    return element.toString()


def normalize_value(element):
    """The JSON-ready value of one element read from Bloomberg."""
    try:
        if element.isNull():
            return None
        value = element.getValue()
    except Exception:
        return text_of(element)
    if isinstance(value, float):
        return round(value, 6)
    if isinstance(value, (bool, int, str)):
        return value
    return str(value)  # dates, times and whatever else the binding hands out


def stop_quietly(session):
    try:
        session.stop()
    except Exception:
        pass


def new_session(host, port):
    options = blpapi.SessionOptions()
    options.setServerHost(host)
    options.setServerPort(port)
    return blpapi.Session(options)


# --- lookup ---------------------------------------------------------------


def reference_lookup(host, port, security, field):
    """Returns (value, as_of) of one reference field, or raises."""
    session = None
    try:
        session = new_session(host, port)
        if not session.start():
            raise HelperError(
                "Bloomberg session failed to start -- is bbcomm.exe/the Terminal running?"
            )
        if not session.openService("//blp/refdata"):
            raise HelperError("failed to open //blp/refdata")
        request = session.getService("//blp/refdata").createRequest("ReferenceDataRequest")
        request.getElement("securities").appendValue(security)
        request.getElement("fields").appendValue(field)
        session.sendRequest(request)

        deadline = monotonic() + LOOKUP_DEADLINE
        while True:
            wait_ms = max(1, int((deadline - monotonic()) * 1000))
            event = session.nextEvent(wait_ms)
            for message in event:
                if str(message.messageType()) != "ReferenceDataResponse":
                    continue
                entries = message.getElement("securityData")
                if entries.numValues() > 0:
                    return read_reference_entry(entries.getValue(0), security, field)
            if event.eventType() == blpapi.Event.RESPONSE:
                raise HelperError("no reference data returned")
            if monotonic() >= deadline:
                raise HelperError("Bloomberg reference data request timed out")
    finally:
        if session is not None:
            stop_quietly(session)


def read_reference_entry(entry, security, field):
    if entry.hasElement("securityError"):
        raise HelperError(text_of(entry.getElement("securityError")))
    data = entry.getElement("fieldData")
    if not data.hasElement(field):
        if entry.hasElement("fieldExceptions"):
            exceptions = entry.getElement("fieldExceptions")
            if exceptions.numValues() > 0:
                raise HelperError(text_of(exceptions.getValue(0)))
        raise HelperError("field %s not returned for %s" % (field, security))
    as_of = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return normalize_value(data.getElement(field)), as_of


def lookup(options):
    security, field = options["--security"], options["--field"]
    if blpapi is None:
        line = json.dumps({"ok": False, "error": MISSING_BINDING})
    else:
        try:
            value, as_of = reference_lookup(options["--host"], options["--port"], security, field)
            # allow_nan=False: a NaN or infinity would make a line the daemon
            # cannot parse; it becomes an error line below instead.
            line = json.dumps(
                {"ok": True, "security": security, "field": field, "value": value, "as_of": as_of},
                allow_nan=False,
            )
        except Exception as e:
            line = json.dumps({"ok": False, "error": str(e)})
    print(line, flush=True)
    return 0


# --- stream ---------------------------------------------------------------


def should_publish(value, last_value, last_time, min_interval, now):
    if value == last_value:
        return False
    if last_time is None or min_interval <= 0:
        return True
    return now - last_time >= min_interval


def merge_snapshot(snapshot, update, fields):
    """Later values win; only listed fields that have a value, in list order."""
    merged = {}
    for name in fields:
        if name in update:
            merged[name] = update[name]
        elif name in snapshot:
            merged[name] = snapshot[name]
    return merged


def compact_json(snapshot):
    return json.dumps(snapshot, separators=(",", ":"))


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    """Only a 2xx answer counts as published; a redirect is a failure."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


class Stream:
    def __init__(self, options):
        self.security = options["--security"]
        self.field = options["--field"]
        self.publish_url = options["--publish-url"]
        self.token = options["--token"]
        self.min_interval = options["--min-interval"]
        self.host = options["--host"]
        self.port = options["--port"]
        self.fields = [name for name in self.field.split(",") if name]
        self.multi = len(self.fields) > 1
        self.single = self.fields[0] if self.fields else self.field
        self.pause = FIRST_PAUSE
        # The publish URL is the back end's own: no proxy from the
        # environment sees the token.
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), _NoRedirect())

    def say(self, line):
        if self.token:
            line = line.replace(self.token, "<redacted>")
        print(line, flush=True)

    def back_off(self):
        sleep(self.pause)
        self.pause = min(self.pause * 2, MAX_PAUSE)

    def run(self):
        """Returns only the exit status 3; otherwise runs until killed."""
        while True:
            try:
                session = self.connect()
            except Exception as e:
                self.say("stream: session start failed: %s" % e)
                self.back_off()
                continue
            try:
                status = self.serve(session)
                if status is not None:
                    stop_quietly(session)
                    return status
            except Exception as e:
                self.say("stream: unexpected error, reconnecting: %s" % e)
            self.back_off()
            stop_quietly(session)

    def connect(self):
        session = new_session(self.host, self.port)
        if not session.start():
            raise HelperError("Bloomberg session failed to start")
        if not session.openService("//blp/mktdata"):
            stop_quietly(session)
            raise HelperError("failed to open //blp/mktdata")
        return session

    def serve(self, session):
        """Runs one session: None when it is lost, an exit status to end."""
        connected_at = monotonic()
        # Values are kept and compared in the text form they are sent in.
        self.last_published = None
        self.last_attempt = None  # every post counts, answered or not
        self.latest = None
        self.snapshot = {}

        subscriptions = blpapi.SubscriptionList()
        subscriptions.add(self.security, ",".join(self.fields), None, blpapi.CorrelationId(0))
        session.subscribe(subscriptions)
        self.say("stream: subscribed %s [%s]" % (self.security, self.field))

        while True:
            try:
                event = session.nextEvent(EVENT_WAIT_MS)
            except Exception as e:
                self.say("stream: event loop error: %s" % e)
                return None
            kind = event.eventType()
            values = self.collect(event) if kind == blpapi.Event.SUBSCRIPTION_DATA else []
            if not values:
                # A value the interval held back goes out once the interval
                # has passed, even when no further tick comes.
                held = self.held()
                if held is not None and held != self.last_published:
                    values = [held]
            for value in values:
                status = self.offer(value)
                if status is not None:
                    return status

            lost = False
            if kind == blpapi.Event.SUBSCRIPTION_STATUS:
                for message in event:
                    if str(message.messageType()) == "SubscriptionFailure":
                        self.say("stream: subscription failed for %s [%s]" % (self.security, self.field))
            elif kind == blpapi.Event.SESSION_STATUS:
                for message in event:
                    if str(message.messageType()) == "SessionTerminated":
                        self.say("stream: session terminated, reconnecting")
                        lost = True
            if monotonic() - connected_at >= HEALTHY_AFTER:
                self.pause = FIRST_PAUSE
            if lost:
                return None

    def read_field(self, message, name):
        try:
            if not message.hasElement(name):
                return None
            return normalize_value(message.getElement(name))
        except Exception:
            return None

    def collect(self, event):
        values = []
        for message in event:
            if self.multi:
                update = {}
                for name in self.fields:
                    value = self.read_field(message, name)
                    if value is not None:
                        update[name] = value
                self.snapshot = merge_snapshot(self.snapshot, update, self.fields)
                if self.snapshot:
                    values = [compact_json(self.snapshot)]
            else:
                value = self.read_field(message, self.single)
                if value is not None:
                    self.latest = str(value)
                    values.append(self.latest)
        return values

    def held(self):
        if self.multi:
            return compact_json(self.snapshot) if self.snapshot else None
        return self.latest

    def offer(self, value):
        now = monotonic()
        if not should_publish(value, self.last_published, self.last_attempt, self.min_interval, now):
            return None
        self.last_attempt = now
        try:
            self.post(value)
        except urllib.error.HTTPError as e:
            e.close()
            if e.code == 401:
                self.say("stream: publish token rejected (401) -- stopping")
                sleep(GIVE_UP_PAUSE)
                return 3
            if e.code == 409:
                self.say(
                    "stream: publish rejected (409) -- the Sarnith link is gone "
                    "or lacks publish scope; backing off 60s"
                )
                sleep(GIVE_UP_PAUSE)
                return None
            self.say("stream: publish failed: %s" % e)
            return None
        except Exception as e:
            self.say("stream: publish failed: %s" % e)
            return None
        self.last_published = value
        return None

    def post(self, value):
        body = json.dumps({"token": self.token, "value": value}).encode()
        request = urllib.request.Request(
            self.publish_url,
            data=body,
            method="POST",
            headers={"Content-Type": "application/json", "User-Agent": USER_AGENT},
        )
        with self.opener.open(request, timeout=PUBLISH_TIMEOUT) as response:
            while response.read(65536):  # read and dropped, never held whole
                pass


def read_token_file(path):
    """The token the file holds, without surrounding white space."""
    with open(path, encoding="ascii") as f:
        return f.read().strip()


def stream(options):
    if blpapi is None:
        print(MISSING_BINDING, flush=True)
        sleep(GIVE_UP_PAUSE)
        return 1
    if "--token-file" in options:
        try:
            options["--token"] = read_token_file(options["--token-file"])
        except (OSError, ValueError) as e:
            # Without a token every post would be refused: as for a refused
            # token, pause and end.
            reason = getattr(e, "strerror", None) or str(e)
            print("stream: cannot read the token file: %s" % reason, flush=True)
            sleep(GIVE_UP_PAUSE)
            return 3
        if not options["--token"]:
            print("stream: the token file is empty", flush=True)
            sleep(GIVE_UP_PAUSE)
            return 3
    return Stream(options).run()


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] in ("-h", "--help"):
        sys.stdout.write(USAGE)
        return 0
    try:
        command, options = parse_args(argv)
    except UsageError as e:
        sys.stderr.write(USAGE)
        sys.stderr.write("%s: error: %s\n" % (PROG, e))
        return 2
    if command == "lookup":
        return lookup(options)
    return stream(options)


if __name__ == "__main__":
    sys.exit(main())
