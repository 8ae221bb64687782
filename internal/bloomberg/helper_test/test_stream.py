"""stream against the fake binding and a loopback publish server, on a fake
clock: what is posted, when, and how the helper rides out failures."""

import os
import socket
import tempfile
import unittest
import unittest.mock

from support import PublishServer, bbg_helper, blpapi, helper_world, status_event, tick

Event, After, QUIET = blpapi.Event, blpapi.After, blpapi.QUIET

SECURITY = "SPX Index"
TOKEN = "pub-TOKEN_9f.c2"


class StreamCase(unittest.TestCase):
    def stream(self, field="LAST_PRICE", answers=(), extra=(), url=None, **script):
        """Runs stream until it exits or the script runs out.

        Returns (status or None, server, world, clock, lines).
        """
        with helper_world(**script) as (clock, world, lines):
            server = PublishServer(clock, answers)
            self.addCleanup(server.close)
            argv = ["stream", "--security", SECURITY, "--field", field,
                    "--publish-url", url or server.url, "--token", TOKEN] + list(extra)
            status = None
            try:
                status = bbg_helper.main(argv)
            except blpapi.ScriptDone:
                pass
        for line in lines:
            self.assertNotIn(TOKEN, line)
        return status, server, world, clock, lines


class Publishing(StreamCase):
    def test_single_value_at_most_once_a_second_and_never_twice_the_same(self):
        events = [
            tick(LAST_PRICE=761.70000004),        # t=0    sent
            After(0.3, tick(LAST_PRICE=761.8)),   # t=0.3  held back
            After(0.3, tick(LAST_PRICE=761.9)),   # t=0.6  held back, replaces 761.8
            QUIET,                                # t=1.1  the held value goes out
            QUIET,                                # t=1.6  nothing new
            After(0.5, tick(LAST_PRICE=761.9)),   # t=2.1  same as sent: not again
            After(0.1, tick(LAST_PRICE=762.05)),  # t=2.2  sent
            tick(LAST_PRICE=762.1),               # t=2.2  held back
            tick(OTHER=1),                        # no value of ours
        ]
        _, server, world, _, lines = self.stream(events=events)
        self.assertEqual(server.values(), ["761.7", "761.9", "762.05"])
        times = [p["at"] for p in server.posts]
        self.assertAlmostEqual(times[1], 1.1)
        self.assertAlmostEqual(times[2], 2.2)
        self.assertEqual(lines, ["stream: subscribed SPX Index [LAST_PRICE]"])
        self.assertEqual(world.subscriptions, [[(SECURITY, "LAST_PRICE", None, world.subscriptions[0][0][3])]])
        self.assertEqual(world.subscriptions[0][0][3].value(), 0)
        self.assertTrue(all(w == 500 for w in world.waits), world.waits)

    def test_post_shape(self):
        _, server, world, _, _ = self.stream(
            events=[tick(LAST_PRICE=True), After(1, tick(LAST_PRICE="n/a")),
                    After(1, tick(LAST_PRICE=7))],
            extra=["--host", "10.1.2.3", "--port", "8200"])
        self.assertEqual(server.values(), ["True", "n/a", "7"])
        post = server.posts[0]
        self.assertEqual((post["method"], post["path"]), ("POST", "/v1/streams/publish"))
        self.assertEqual(post["content_type"], "application/json")
        self.assertEqual(post["user_agent"], "Vellicor-bbg-helper/1")
        self.assertEqual(post["body"], {"token": TOKEN, "value": "True"})
        options = world.sessions[0].options
        self.assertEqual((options.host, options.port), ("10.1.2.3", 8200))
        self.assertEqual(world.sessions[0].opened, ["//blp/mktdata"])

    def test_bid_and_ask_as_one_compact_snapshot(self):
        events = [
            tick(ASK=761.73),                             # t=0    sent
            After(0.2, tick(BID=761.7, LAST_PRICE=1.0)),  # t=0.2  held back
            QUIET,                                        # t=0.7  still held
            QUIET,                                        # t=1.2  sent without a tick
            After(0.1, tick(ASK=761.73, BID=761.7)),      # no change
            After(1.0, tick(BID=None, LAST_PRICE=2.0)),   # a null BID, no ASK
            After(0.1, tick(ASK=761.75)),                 # t=2.4  sent
        ]
        _, server, world, _, lines = self.stream(field="BID,ASK,", events=events)
        self.assertEqual(server.values(), [
            '{"ASK":761.73}',
            '{"BID":761.7,"ASK":761.73}',
            '{"BID":761.7,"ASK":761.75}',
        ])
        self.assertAlmostEqual(server.posts[1]["at"], 1.2)
        self.assertEqual(world.subscriptions[0][0][:3], (SECURITY, "BID,ASK", None))
        self.assertEqual(lines, ["stream: subscribed SPX Index [BID,ASK,]"])

    def test_min_interval(self):
        events = [tick(LAST_PRICE=1), After(0.1, tick(LAST_PRICE=2)),
                  After(0.1, tick(LAST_PRICE=2)), After(0.1, tick(LAST_PRICE=3))]
        cases = [
            (["--min-interval", "0"], ["1", "2", "3"]),
            (["--min-interval", "-1"], ["1", "2", "3"]),
            (["--min-interval", "0.25"], ["1", "3"]),
            (["--min-interval=2.5"], ["1"]),
        ]
        for extra, want in cases:
            with self.subTest(extra):
                _, server, _, _, _ = self.stream(events=list(events), extra=extra)
                self.assertEqual(server.values(), want)

    def test_should_publish(self):
        cases = [  # value, last value, last time, interval, now
            ("1", "1", None, 1.0, 5.0, False),
            ("1", None, None, 1.0, 0.0, True),
            ("2", "1", 4.5, 0.0, 4.5, True),
            ("2", "1", 4.5, 1.0, 5.4, False),
            ("2", "1", 4.5, 1.0, 5.5, True),
            ("2", None, 4.5, 1.0, 5.0, False),  # a failed post counts too
        ]
        for *args, want in cases:
            with self.subTest(args):
                self.assertEqual(bbg_helper.should_publish(*args), want)

    def test_token_starting_with_a_dash_is_a_value(self):
        with helper_world(events=[tick(LAST_PRICE=1)]) as (clock, _, lines):
            server = PublishServer(clock)
            self.addCleanup(server.close)
            with self.assertRaises(blpapi.ScriptDone):
                bbg_helper.main(["stream", "--security", "-X Index", "--field", "LAST_PRICE",
                                 "--publish-url", server.url, "--token", "-tok"])
        self.assertEqual(server.posts[0]["body"], {"token": "-tok", "value": "1"})
        self.assertEqual(lines, ["stream: subscribed -X Index [LAST_PRICE]"])

    def test_token_from_a_file(self):
        # What the daemon passes: the file's path, never the token itself.
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "stream.token")
            with open(path, "w") as f:
                f.write(TOKEN + "\n")
            with helper_world(events=[tick(LAST_PRICE=1)]) as (clock, _, lines):
                server = PublishServer(clock)
                self.addCleanup(server.close)
                with self.assertRaises(blpapi.ScriptDone):
                    bbg_helper.main(["stream", "--security", SECURITY, "--field", "LAST_PRICE",
                                     "--publish-url", server.url, "--token-file", path])
        self.assertEqual(server.posts[0]["body"], {"token": TOKEN, "value": "1"})
        self.assertEqual(lines, ["stream: subscribed SPX Index [LAST_PRICE]"])

    def test_unreadable_or_empty_token_file_ends_with_status_3_after_a_minute(self):
        with tempfile.TemporaryDirectory() as folder:
            empty = os.path.join(folder, "empty.token")
            open(empty, "w").close()
            for path, said in ((os.path.join(folder, "missing.token"),
                                "stream: cannot read the token file: No such file or directory"),
                               (empty, "stream: the token file is empty")):
                with self.subTest(path):
                    with helper_world(events=[]) as (clock, world, lines):
                        status = bbg_helper.main(["stream", "--security", SECURITY, "--field",
                                                  "LAST_PRICE", "--publish-url",
                                                  "https://x.example/p", "--token-file", path])
                    self.assertEqual(status, 3)
                    self.assertEqual(clock.sleeps, [bbg_helper.GIVE_UP_PAUSE])
                    self.assertEqual(lines, [said])
                    self.assertEqual(world.sessions, [])


class PublishFailures(StreamCase):
    def test_409_pauses_a_minute_and_the_value_is_sent_again(self):
        status, server, _, clock, lines = self.stream(
            answers=[409], events=[tick(LAST_PRICE=5.5), QUIET, QUIET])
        self.assertIsNone(status)
        self.assertEqual(server.values(), ["5.5", "5.5"])
        self.assertEqual(clock.sleeps, [60])
        self.assertIn("stream: publish rejected (409) -- the Sarnith link is gone or lacks "
                      "publish scope; backing off 60s", lines)

    def test_401_ends_with_status_3_after_a_minute(self):
        status, server, world, clock, lines = self.stream(
            answers=[401], events=[tick(LAST_PRICE=5.5), After(2, tick(LAST_PRICE=6))])
        self.assertEqual(status, 3)
        self.assertEqual(server.values(), ["5.5"])
        self.assertEqual(clock.sleeps, [60])
        self.assertEqual(len(world.events), 1, "nothing is read after the 401")
        self.assertEqual(lines[-1], "stream: publish token rejected (401) -- stopping")

    def test_other_answers_are_plain_failures_and_the_value_is_retried(self):
        for answer in (500, 404, 302, (502, "upstream says " + TOKEN)):
            with self.subTest(answer):
                status, server, _, clock, lines = self.stream(
                    answers=[answer], events=[tick(LAST_PRICE=5.5), QUIET, QUIET])
                self.assertIsNone(status)
                self.assertEqual(server.values(), ["5.5", "5.5"], "no redirect followed")
                self.assertEqual(clock.sleeps, [])
                failures = [l for l in lines if l.startswith("stream: publish failed: ")]
                self.assertEqual(len(failures), 1, lines)
        self.assertIn("<redacted>", failures[0])

    def test_unreachable_publish_url(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed = "http://127.0.0.1:%d/publish" % s.getsockname()[1]
        status, _, _, _, lines = self.stream(
            url=closed, events=[tick(LAST_PRICE=1), After(1, tick(LAST_PRICE=2))])
        self.assertIsNone(status)
        failures = [l for l in lines if l.startswith("stream: publish failed: ")]
        self.assertEqual(len(failures), 2, lines)


class Sessions(StreamCase):
    def test_start_failures_back_off_doubling_to_a_minute(self):
        status, _, world, clock, lines = self.stream(starts=[False] * 8)
        self.assertIsNone(status)
        self.assertEqual(clock.sleeps, [1, 2, 4, 8, 16, 32, 60, 60])
        self.assertEqual(
            [l for l in lines if l.startswith("stream: session start failed: ")],
            ["stream: session start failed: Bloomberg session failed to start"] * 8)
        self.assertEqual(len(world.sessions), 9)
        self.assertEqual(lines[-1], "stream: subscribed SPX Index [LAST_PRICE]")

    def test_start_errors(self):
        cases = [
            ("start raises", dict(starts=[ConnectionRefusedError("refused")]), "refused"),
            ("no service", dict(opens=[False]), "failed to open //blp/mktdata"),
        ]
        for name, script, want in cases:
            with self.subTest(name):
                _, _, world, clock, lines = self.stream(**script)
                self.assertEqual(lines[0], "stream: session start failed: " + want)
                self.assertEqual(clock.sleeps, [1])
                if name == "no service":
                    self.assertTrue(world.sessions[0].stopped)

    def test_lost_sessions_reconnect_and_a_healthy_one_resets_the_pause(self):
        terminated = status_event(Event.SESSION_STATUS, "SessionTerminated")
        events = [
            terminated,                                         # session 1: pause 1
            terminated,                                         # session 2: pause 2
            After(5, Event(Event.TIMEOUT)), terminated,         # session 3, healthy: pause 1
            RuntimeError("socket closed"),                      # session 4: pause 2
        ]
        _, _, world, clock, lines = self.stream(events=events)
        self.assertEqual(clock.sleeps, [1, 2, 1, 2])
        self.assertEqual(len(world.sessions), 5)
        self.assertTrue(all(s.stopped for s in world.sessions[:4]))
        self.assertEqual(lines.count("stream: subscribed SPX Index [LAST_PRICE]"), 5)
        self.assertEqual(lines.count("stream: session terminated, reconnecting"), 3)
        self.assertIn("stream: event loop error: socket closed", lines)

    def test_state_starts_afresh_on_a_new_session(self):
        terminated = status_event(Event.SESSION_STATUS, "SessionTerminated")
        _, server, _, _, _ = self.stream(
            events=[tick(LAST_PRICE=1), terminated, tick(LAST_PRICE=1)])
        self.assertEqual(server.values(), ["1", "1"])

    def test_subscription_failure_is_told_and_the_stream_goes_on(self):
        failure = status_event(Event.SUBSCRIPTION_STATUS, "SubscriptionFailure")
        started = status_event(Event.SUBSCRIPTION_STATUS, "SubscriptionStarted")
        _, server, world, _, lines = self.stream(
            events=[started, failure, tick(LAST_PRICE=3)])
        self.assertEqual(lines, ["stream: subscribed SPX Index [LAST_PRICE]",
                                 "stream: subscription failed for SPX Index [LAST_PRICE]"])
        self.assertEqual(server.values(), ["3"])
        self.assertEqual(len(world.sessions), 1)

    def test_unexpected_error_reconnects(self):
        _, _, world, clock, lines = self.stream(subscribe_errors=[ValueError("bad topic")])
        self.assertEqual(lines, ["stream: unexpected error, reconnecting: bad topic",
                                 "stream: subscribed SPX Index [LAST_PRICE]"])
        self.assertEqual(clock.sleeps, [1])
        self.assertTrue(world.sessions[0].stopped)


class WithoutBinding(unittest.TestCase):
    def test_stream_waits_a_minute_then_exits_1(self):
        with helper_world() as (clock, world, lines):
            with unittest.mock.patch.object(bbg_helper, "blpapi", None):
                status = bbg_helper.main(["stream", "--security", SECURITY, "--field", "F",
                                          "--publish-url", "http://127.0.0.1:1/",
                                          "--token", TOKEN])
        self.assertEqual(status, 1)
        self.assertEqual(clock.sleeps, [60])
        self.assertEqual(lines, [bbg_helper.MISSING_BINDING])
        self.assertTrue(lines[0].startswith("blpapi is not installed -- pip install --index-url "))
        self.assertTrue(lines[0].endswith(" blpapi"))


if __name__ == "__main__":
    unittest.main()
