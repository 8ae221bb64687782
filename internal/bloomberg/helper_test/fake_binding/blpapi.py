"""A stand-in for Bloomberg's blpapi binding, for the helper's tests.

Only the calls the helper may make exist, with the binding's names. What
the "terminal" does is scripted by the test through the module's `world`:
whether sessions start and services open, and the events that nextEvent
hands out in turn. The world records what the helper asked for.

Without a test's script (the helper run as a program) no session starts,
as on a machine whose terminal is not running.
"""


class ScriptDone(BaseException):
    """The script has run out. A BaseException, so that it passes the
    helper's own error handling and ends a stream that never ends by itself."""


class CorrelationId:
    def __init__(self, value=None):
        self._value = value

    def value(self):
        return self._value


class SessionOptions:
    def __init__(self):
        self.host = None
        self.port = None

    def setServerHost(self, host):
        self.host = host

    def setServerPort(self, port):
        self.port = port


class Unreadable:
    """An element value whose reading fails, as some binding types do."""

    def __init__(self, text="<unreadable>"):
        self.text = text


def _format(name, value, indent):
    pad = "    " * indent
    if isinstance(value, dict):
        inner = "".join(_format(k, v, indent + 1) for k, v in value.items())
        return "%s%s = {\n%s%s}\n" % (pad, name, inner, pad)
    if isinstance(value, list):
        inner = "".join(_format(name, v, indent + 1) for v in value)
        return "%s%s[] = {\n%s%s}\n" % (pad, name, inner, pad)
    if isinstance(value, Unreadable):
        return "%s%s = %s\n" % (pad, name, value.text)
    return "%s%s = %s\n" % (pad, name, value)


class NotFoundException(Exception):
    pass


class Element:
    """A dict is a sequence of named elements, a list an array, None null."""

    def __init__(self, name, value):
        self._name = name
        self._value = value

    def isNull(self):
        return self._value is None

    def numValues(self):
        if isinstance(self._value, list):
            return len(self._value)
        return 0 if self._value is None else 1

    def getValue(self, index=0):
        v = self._value
        if isinstance(v, list):
            item = v[index]
            return Element(self._name, item) if isinstance(item, (dict, list)) else item
        if isinstance(v, Unreadable):
            raise Exception("cannot read %s" % self._name)
        if isinstance(v, dict):
            raise Exception("%s is not a value" % self._name)
        return v

    def hasElement(self, name):
        return isinstance(self._value, dict) and name in self._value

    def getElement(self, name):
        if not self.hasElement(name):
            raise NotFoundException("no element %s in %s" % (name, self._name))
        return Element(name, self._value[name])

    def toString(self):
        return _format(self._name, self._value, 0)

    __str__ = toString


class Message(Element):
    def __init__(self, message_type, elements=None):
        super().__init__(message_type, dict(elements or {}))
        self._type = message_type

    def messageType(self):
        return self._type


class Event:
    ADMIN = 1
    SESSION_STATUS = 2
    SUBSCRIPTION_STATUS = 3
    REQUEST_STATUS = 4
    RESPONSE = 5
    PARTIAL_RESPONSE = 6
    SUBSCRIPTION_DATA = 8
    SERVICE_STATUS = 9
    TIMEOUT = 10

    def __init__(self, event_type, messages=()):
        self._type = event_type
        self._messages = list(messages)

    def eventType(self):
        return self._type

    def __iter__(self):
        return iter(self._messages)


class After:
    """Script item: the clock moves on by `seconds`, then `item` comes."""

    def __init__(self, seconds, item):
        self.seconds = seconds
        self.item = item


# Script item: nothing comes within the caller's wait; the clock moves on by
# that wait and a TIMEOUT event comes.
QUIET = object()


class _RequestElement:
    def __init__(self, values):
        self._values = values

    def appendValue(self, value):
        self._values.append(value)


class Request:
    def __init__(self, service, operation):
        self.service = service
        self.operation = operation
        self.elements = {}

    def getElement(self, name):
        return _RequestElement(self.elements.setdefault(name, []))


class Service:
    def __init__(self, name):
        self._name = name

    def name(self):
        return self._name

    def createRequest(self, operation):
        return Request(self._name, operation)


class SubscriptionList:
    def __init__(self):
        self.entries = []

    def add(self, topic, fields=None, options=None, correlationId=None):
        self.entries.append((topic, fields, options, correlationId))


class Session:
    def __init__(self, options):
        self.options = options
        self.stopped = False
        self.opened = []
        world.sessions.append(self)

    def start(self):
        return world._outcome(world.starts, world.start_default)

    def openService(self, name):
        ok = world._outcome(world.opens, True)
        if ok:
            self.opened.append(name)
        return ok

    def getService(self, name):
        if name not in self.opened:
            raise NotFoundException("service %s not opened" % name)
        return Service(name)

    def sendRequest(self, request, identity=None, correlationId=None):
        world.requests.append(request)

    def subscribe(self, subscriptions, identity=None, requestLabel=""):
        world._outcome(world.subscribe_errors, None)
        world.subscriptions.append(list(subscriptions.entries))

    def nextEvent(self, timeout=0):
        world.waits.append(timeout)
        if not world.events:
            raise ScriptDone()
        item = world.events.pop(0)
        if isinstance(item, After):
            world.clock.advance(item.seconds)
            item = item.item
        if item is QUIET:
            world.clock.advance(timeout / 1000.0)
            return Event(Event.TIMEOUT)
        if isinstance(item, BaseException):
            raise item
        return item

    def stop(self):
        self.stopped = True
        return True


class _NoClock:
    def advance(self, seconds):
        pass


class World:
    """What the terminal does, scripted by a test.

    starts, opens: outcomes of Session.start and openService in turn (a
        boolean, or an exception to raise); once used up, start_default and
        True.
    subscribe_errors: exceptions that Session.subscribe raises in turn.
    events: what nextEvent hands out in turn: an Event, an After, QUIET or
        an exception to raise; once used up, ScriptDone.
    clock: moved on by After and QUIET (anything with advance(seconds)).
    """

    def __init__(self, clock=None, starts=(), opens=(), events=(), subscribe_errors=(),
                 start_default=True):
        self.clock = clock or _NoClock()
        self.starts = list(starts)
        self.opens = list(opens)
        self.events = list(events)
        self.start_default = start_default
        self.subscribe_errors = list(subscribe_errors)
        self.sessions = []
        self.requests = []
        self.subscriptions = []
        self.waits = []

    @staticmethod
    def _outcome(outcomes, default):
        if not outcomes:
            return default
        outcome = outcomes.pop(0)
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome


world = World(start_default=False)
