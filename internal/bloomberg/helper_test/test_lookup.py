"""lookup against the fake binding: one JSON line and exit 0, whatever the
terminal answers."""

import datetime
import json
import re
import unittest

from support import bbg_helper, blpapi, helper_world

Event, Message, After, QUIET = blpapi.Event, blpapi.Message, blpapi.After, blpapi.QUIET

SECURITY = "IBM US Equity"


def response(*entries, final=True):
    kind = Event.RESPONSE if final else Event.PARTIAL_RESPONSE
    return Event(kind, [Message("ReferenceDataResponse", {"securityData": list(entries)})])


def entry(**parts):
    return dict({"security": SECURITY}, **parts)


def run_lookup(field="PX_LAST", extra=(), **script):
    """Returns (decoded line, status, world, clock)."""
    argv = ["lookup", "--security", SECURITY, "--field", field] + list(extra)
    with helper_world(**script) as (clock, world, lines):
        status = bbg_helper.main(argv)
    assert len(lines) == 1, lines
    return json.loads(lines[0]), status, world, clock, lines[0]


class LookupAnswers(unittest.TestCase):
    def test_value_is_normalised_and_keys_keep_their_order(self):
        cases = [
            (761.70000049, 761.7),
            (42, 42),
            ("USD", "USD"),
            (True, True),
            (None, None),
            (datetime.date(2026, 3, 9), "2026-03-09"),
            (blpapi.Unreadable("<opaque>"), "PX_LAST = <opaque>\n"),
        ]
        for raw, want in cases:
            with self.subTest(raw=raw):
                data = entry(fieldData={"PX_LAST": raw})
                line, status, world, _, text = run_lookup(events=[response(data)])
                self.assertEqual(status, 0)
                self.assertEqual(list(line), ["ok", "security", "field", "value", "as_of"])
                self.assertEqual(line["value"], want)
                self.assertTrue(line["ok"])
                self.assertEqual((line["security"], line["field"]), (SECURITY, "PX_LAST"))
                self.assertRegex(line["as_of"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                self.assertNotIn("\n", text)

    def test_request_and_session(self):
        data = entry(fieldData={"PX_LAST": 1.5})
        _, _, world, _, _ = run_lookup(
            extra=["--host", "bbg.internal", "--port", "8195"], events=[response(data)])
        (session,) = world.sessions
        self.assertEqual((session.options.host, session.options.port), ("bbg.internal", 8195))
        self.assertEqual(session.opened, ["//blp/refdata"])
        (request,) = world.requests
        self.assertEqual((request.service, request.operation),
                         ("//blp/refdata", "ReferenceDataRequest"))
        self.assertEqual(request.elements, {"securities": [SECURITY], "fields": ["PX_LAST"]})
        self.assertTrue(session.stopped)

    def test_field_with_commas_is_asked_as_one_name(self):
        data = entry(fieldData={"BID,ASK": 3})
        line, _, world, _, _ = run_lookup(field="BID,ASK", events=[response(data)])
        self.assertEqual(world.requests[0].elements["fields"], ["BID,ASK"])
        self.assertEqual(line["value"], 3)

    def test_answer_after_partial_responses_and_other_messages(self):
        data = entry(fieldData={"PX_LAST": 2.25})
        events = [
            Event(Event.SESSION_STATUS, [Message("SessionStarted")]),
            After(1.0, response(final=False)),  # no securityData entries yet
            After(2.0, Event(Event.PARTIAL_RESPONSE, [Message("Heartbeat")])),
            response(data),
        ]
        line, _, world, _, _ = run_lookup(events=events)
        self.assertEqual(line["value"], 2.25)
        self.assertEqual(world.waits, [15000, 15000, 14000, 12000])


class LookupFailures(unittest.TestCase):
    """Every failure is {"ok": false, "error"} on one line, and exit 0."""

    def check(self, want_error, **script):
        line, status, world, clock, _ = run_lookup(**script)
        self.assertEqual(status, 0)
        self.assertEqual(line, {"ok": False, "error": want_error})
        for session in world.sessions:
            self.assertTrue(session.stopped, "the session is stopped whatever happens")
        return world, clock

    def test_errors_from_the_answer(self):
        security_error = {"source": "rsfrdsvc", "category": "BAD_SEC",
                          "message": "Unknown/Invalid security"}
        field_exception = {"fieldId": "PX_LSAT",
                           "errorInfo": {"category": "BAD_FLD", "message": "Field not valid"}}
        cases = [
            ("security error", entry(securityError=security_error, fieldData={}),
             blpapi.Element("securityError", security_error).toString()),
            ("field exception", entry(fieldData={}, fieldExceptions=[field_exception]),
             blpapi.Element("fieldExceptions", field_exception).toString()),
            ("empty field exceptions", entry(fieldData={"OTHER": 1}, fieldExceptions=[]),
             "field PX_LAST not returned for IBM US Equity"),
            ("field missing", entry(fieldData={"OTHER": 1}),
             "field PX_LAST not returned for IBM US Equity"),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                self.check(want, events=[response(data)])
        # The texts are the elements' own, so the reason shows.
        self.assertIn("Unknown/Invalid security", cases[0][2])
        self.assertIn("Field not valid", cases[1][2])

    def test_no_data_in_the_final_response(self):
        self.check("no reference data returned", events=[response()])
        self.check("no reference data returned",
                   events=[Event(Event.RESPONSE, [Message("SomethingElse")])])

    def test_time_out_after_fifteen_seconds(self):
        world, clock = self.check("Bloomberg reference data request timed out",
                                  events=[QUIET])
        self.assertEqual(world.waits, [15000])
        world, _ = self.check("Bloomberg reference data request timed out",
                              events=[After(14.9999, response(final=False)), QUIET])
        self.assertEqual(world.waits, [15000, 1], "the last wait is at least 1 ms")

    def test_session_failures(self):
        cases = [
            ("not started",
             dict(starts=[False]),
             "Bloomberg session failed to start -- is bbcomm.exe/the Terminal running?"),
            ("start raises", dict(starts=[RuntimeError("bad host")]), "bad host"),
            ("service not opened", dict(opens=[False]), "failed to open //blp/refdata"),
            ("wait raises", dict(events=[RuntimeError("connection lost")]), "connection lost"),
        ]
        for name, script, want in cases:
            with self.subTest(name):
                self.check(want, **script)

    def test_value_json_cannot_carry_stays_a_valid_line(self):
        data = entry(fieldData={"PX_LAST": float("nan")})
        line, status, _, _, _ = run_lookup(events=[response(data)])
        self.assertEqual(status, 0)
        self.assertFalse(line["ok"])
        self.assertTrue(re.search("JSON", line["error"]), line)


if __name__ == "__main__":
    unittest.main()
