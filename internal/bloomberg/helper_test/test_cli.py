"""The helper as the daemon runs it: a python3 process with a command line."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

from support import FAKE_BINDING, HELPER, NO_BINDING, bbg_helper

TOKEN = "sEcReT-token_1"
STREAM = ["stream", "--security", "SPX Index", "--field", "LAST_PRICE",
          "--publish-url", "http://127.0.0.1:9/publish", "--token", TOKEN]


def run_helper(args, binding_dir=NO_BINDING):
    with tempfile.TemporaryDirectory() as home:
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "PYTHONPATH": binding_dir,
            "PYTHONDONTWRITEBYTECODE": "1",
        }
        return subprocess.run([sys.executable, HELPER] + args, env=env, cwd=home,
                              capture_output=True, text=True, timeout=30)


class CommandLine(unittest.TestCase):
    def test_lookup_without_the_binding(self):
        for args in (["lookup", "--security", "IBM US Equity", "--field", "PX_LAST"],
                     ["lookup", "--security", "-1 X", "--field", "PX_LAST",
                      "--host=::1", "--port", "+8194"]):
            with self.subTest(args):
                run = run_helper(args)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.stderr, "")
                self.assertEqual(run.stdout.count("\n"), 1)
                self.assertEqual(json.loads(run.stdout),
                                 {"ok": False, "error": bbg_helper.MISSING_BINDING})
        self.assertRegex(bbg_helper.MISSING_BINDING,
                         r"^blpapi is not installed -- pip install --index-url https://\S+ blpapi$")

    def test_lookup_with_a_binding_but_no_terminal(self):
        run = run_helper(["lookup", "--security", "IBM US Equity", "--field", "PX_LAST"],
                         binding_dir=FAKE_BINDING)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(json.loads(run.stdout), {
            "ok": False,
            "error": "Bloomberg session failed to start -- is bbcomm.exe/the Terminal running?",
        })

    def test_bad_command_lines_exit_2_with_usage(self):
        lookup = ["lookup", "--security", "IBM US Equity", "--field", "PX_LAST"]
        cases = [
            ("no sub-command", []),
            ("unknown sub-command", ["quote"] + lookup[1:]),
            ("no field", lookup[:3]),
            ("no security", ["lookup", "--field", "PX_LAST"]),
            ("option without value", lookup + ["--port"]),
            ("port not a number", lookup + ["--port", "81 94"]),
            ("port with a fraction", lookup + ["--port", "8194.0"]),
            ("stream option on lookup", lookup + ["--token", TOKEN]),
            ("stray argument", lookup + ["extra"]),
            ("no token", STREAM[:-2]),
            ("no publish URL", STREAM[:5] + STREAM[7:]),
            ("interval not a number", STREAM + ["--min-interval", "1s"]),
            ("interval infinite", STREAM + ["--min-interval", "inf"]),
            ("interval not a number", STREAM + ["--min-interval", "nan"]),
            ("misspelt token option", STREAM[:-2] + ["--tokn", TOKEN]),
            ("token and token file", STREAM + ["--token-file", "/nowhere"]),
            ("token file without value", STREAM[:-2] + ["--token-file"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                run = run_helper(args)
                self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertTrue(run.stderr.startswith("usage: bbg_helper.py "), run.stderr)
                self.assertIn("bbg_helper.py: error: ", run.stderr)
                self.assertNotIn(TOKEN, run.stderr)

    def test_numbers_accepted(self):
        for text, want in (("2", 2.0), ("0.25", 0.25), (".5", 0.5), ("-1", -1.0), ("1e1", 10.0)):
            with self.subTest(text):
                _, options = bbg_helper.parse_args(STREAM + ["--min-interval", text])
                self.assertEqual(options["--min-interval"], want)
        _, options = bbg_helper.parse_args(STREAM)
        self.assertEqual((options["--min-interval"], options["--host"], options["--port"]),
                         (1.0, "127.0.0.1", 8194))

    def test_script_is_plain_ascii_ending_with_a_newline(self):
        # The daemon carries these bytes as they are.
        with open(HELPER, "rb") as f:
            data = f.read()
        data.decode("ascii")
        self.assertTrue(data.endswith(b"\n"))


if __name__ == "__main__":
    unittest.main()
