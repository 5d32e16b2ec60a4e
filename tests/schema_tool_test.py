#!/usr/bin/env python3
"""Payload description files against the JSON Schema and `quor schema check`, and
`quor describe`, all run as users run them.

Every description of the tree (the golden cases' and the examples') must be
valid under share/quor/quor-schema.json and pass `quor schema check`
silently; every bad description of tests/vectors/schema/bad_descriptions.json
must fail the check with exactly its problem lines.

Run: schema_tool_test.py QUOR [unittest arguments]
"""

import glob
import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = None
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VECTORS = os.path.join(ROOT, "tests", "vectors", "schema")
EXAMPLE = os.path.join(ROOT, "examples", "wifi.json")


def run(args, env=None):
    return subprocess.run([TOOL] + args, capture_output=True, timeout=30, env=env)


def good_descriptions():
    return sorted(glob.glob(os.path.join(VECTORS, "descriptions", "*.json")) +
                  glob.glob(os.path.join(ROOT, "examples", "*.json")))


def bad_descriptions():
    with open(os.path.join(VECTORS, "bad_descriptions.json")) as f:
        return json.load(f)


class SchemaFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            import jsonschema
        except ImportError:
            raise unittest.SkipTest("SKIPPED: python3-jsonschema is not installed")
        with open(os.path.join(ROOT, "share", "quor", "quor-schema.json")) as f:
            schema = json.load(f)
        jsonschema.Draft202012Validator.check_schema(schema)
        cls.validator = jsonschema.Draft202012Validator(schema)

    def test_every_description_of_the_tree_is_valid_and_passes_the_check(self):
        files = good_descriptions()
        self.assertGreaterEqual(len(files), 3)
        for path in files:
            with self.subTest(path=os.path.relpath(path, ROOT)):
                with open(path) as f:
                    errors = [e.message for e in self.validator.iter_errors(json.load(f))]
                self.assertEqual(errors, [])
                r = run(["schema", "check", path])
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))

    def test_every_bad_description_fails_the_check_with_its_problems(self):
        with tempfile.TemporaryDirectory() as tmp:
            for i, case in enumerate(bad_descriptions()):
                with self.subTest(case=case["name"]):
                    path = os.path.join(tmp, "bad-%d.json" % i)
                    text = case["text"] if "text" in case else json.dumps(case["description"])
                    with open(path, "w") as f:
                        f.write(text)
                    r = run(["schema", "check", path])
                    self.assertEqual(r.returncode, 2)
                    self.assertEqual(r.stdout.decode().splitlines(),
                                     ["%s: %s" % (path, p) for p in case["problems"]])
                    n = len(case["problems"])
                    self.assertEqual(r.stderr.decode(), "quor: schema check: %d problem%s in 1 of 1 file\n"
                                     % (n, "" if n == 1 else "s"))

    def test_the_check_goes_through_every_file_and_json_lines_carry_the_same(self):
        with tempfile.TemporaryDirectory() as tmp:
            bad = os.path.join(tmp, "bad.json")
            with open(bad, "w") as f:
                f.write('{"quor_schema": 1, "service": "s", "commands": {"1": {"name": "a", "request": '
                        '[{"name": "v", "type": "u16"}]}}}')
            missing = os.path.join(tmp, "missing.json")
            r = run(["--json", "schema", "check", bad, EXAMPLE, missing])
            self.assertEqual(r.returncode, 2)
            self.assertEqual([json.loads(line) for line in r.stdout.decode().splitlines()], [
                {"file": bad, "path": "$.commands.1.request[0].type",
                 "reason": 'u16 has no byte order: write u16be or u16le, or set "byte_order" at the top'},
                {"file": missing, "path": "", "reason": "cannot open: No such file or directory"}])
            self.assertEqual(r.stderr.decode(), "quor: schema check: 2 problems in 2 of 3 files\n")


class Describe(unittest.TestCase):
    def test_lists_the_commands(self):
        r = run(["describe", "--schema", EXAMPLE])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), """\
wifi: The wireless daemon: scans for networks, joins one, counts traffic.
address unix:/tmp/wifid.sock
0x0201  wifi.scan   Scan one band and list the networks that answered.
0x0202  wifi.join   Join a network.
0x0203  wifi.stats  Traffic counters since the radio came up.
0x0204  wifi.radio  Turn the radio on or off; the daemon does not answer.
""")

    def test_shows_one_command_by_name_or_number(self):
        expected = """\
0x0201 wifi wifi.scan: Scan one band and list the networks that answered.
timeout 3000 ms
statuses 1 BUSY, 4 RADIO_OFF
request, 2 bytes:
  0  band     band  u8: 2g=1 5g=2 6g=3
  1  passive  bool  default false; listen only, send no probes
reply, at least 1 byte:
  0      count       u8                 the count of bss
  1      bss         bss[count]         at most 64
    +0     bssid     bytes[6]           the access point's MAC address
    +6     channel   u16be
    +8     rssi      i8                 signal strength in dBm
    +9     band      band               u8: 2g=1 5g=2 6g=3
    +10    security  security           u16be: open=bit0 wpa2=bit1 wpa3=bit2 enterprise=bit3
    +12    ssid      string[u8 length]  at most 32
  ?      scan_ms     u32be              optional; how long the scan took (newer daemons)
"""
        for key in ["wifi.scan", "0x0201", "513"]:
            with self.subTest(key=key):
                r = run(["describe", "--schema", EXAMPLE, key])
                self.assertEqual((r.returncode, r.stdout.decode(), r.stderr), (0, expected, b""))

    def test_json_carries_the_layouts_in_the_descriptions_terms(self):
        r = run(["--json", "describe", "--schema", EXAMPLE, "wifi.join"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), {
            "service": "wifi", "cmd": "0x0202", "name": "wifi.join", "doc": "Join a network.",
            "timeout_ms": 10000,
            "statuses": [{"status": 2, "name": "NO_SUCH_NETWORK"}, {"status": 3, "name": "BAD_KEY"},
                         {"status": 1, "name": "BUSY"}, {"status": 4, "name": "RADIO_OFF"}],
            "request": [{"name": "ssid", "type": "string", "length": "u8", "max": 32},
                        {"name": "key", "type": "string", "length": "u8", "max": 63}],
            "reply": "ok"})
        r = run(["--json", "describe", "--schema", EXAMPLE])
        self.assertEqual([c["name"] for c in json.loads(r.stdout)["commands"]],
                         ["wifi.scan", "wifi.join", "wifi.stats", "wifi.radio"])

    def test_a_service_is_found_by_name_on_the_search_path(self):
        with tempfile.TemporaryDirectory() as tmp:
            os.mkdir(os.path.join(tmp, "schemas"))
            copy = os.path.join(tmp, "schemas", "wifi.json")
            with open(EXAMPLE, "rb") as src, open(copy, "wb") as dst:
                dst.write(src.read())
            env = dict(os.environ, QUOR_SCHEMA_PATH=os.path.join(tmp, "none") + ":" + os.path.join(tmp, "schemas"))
            by_file = run(["describe", "--schema", EXAMPLE, "wifi.join"])
            by_name = run(["describe", "--schema", "wifi", "wifi.join"], env=env)
            self.assertEqual((by_name.returncode, by_name.stdout), (0, by_file.stdout), by_name.stderr)
            cases = [
                (["describe", "--schema", "nosuch"],
                 "quor: describe: --schema no description of the service 'nosuch' in %s/none:%s/schemas:" % (tmp, tmp)),
                (["describe", "--schema", ".wifi"], "is neither a description file nor a service's name"),
                # Two descriptions of one cmd would make a message mean two things.
                (["describe", "--schema", EXAMPLE, "--schema", copy],
                 "quor: describe: %s: cmd 0x0201 is described by both wifi and wifi\n" % copy),
            ]
            for args, err in cases:
                with self.subTest(args=args):
                    r = run(args, env=env)
                    self.assertEqual((r.returncode, r.stdout), (2, b""), r.stderr)
                    self.assertIn(err, r.stderr.decode())
                    self.assertEqual(r.stderr.count(b"\n"), 1, r.stderr)

    def test_bad_usage_exits_2_in_one_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            bad = os.path.join(tmp, "bad.json")
            with open(bad, "w") as f:
                f.write('{"quor_schema": 1, "service": "s", "commands": {"1": {}, "2": {}}}')
            cases = [
                (["describe"], "quor: describe: --schema FILE is required\n"),
                (["describe", "--schema", EXAMPLE, "wifi.nope"],
                 "quor: describe: no command 'wifi.nope' in wifi (quor describe --schema FILE lists them)\n"),
                (["describe", "--schema", EXAMPLE, "a", "b"],
                 "quor: describe: expected at most one command name or number\n"),
                (["describe", "--schema", bad],
                 'quor: describe: %s: $.commands.1: lacks "name" (and 1 more: quor schema check %s)\n' % (bad, bad)),
                (["schema"], "quor: schema: expected check and the files to check (see 'quor schema --help')\n"),
                (["schema", "lint", EXAMPLE], "quor: schema: unknown subcommand 'lint' (there are check, c, wireshark and python)\n"),
                (["schema", "check"], "quor: schema: check: expected the files to check\n"),
            ]
            for args, err in cases:
                with self.subTest(args=args):
                    r = run(args)
                    self.assertEqual((r.returncode, r.stdout, r.stderr.decode()), (2, b"", err))


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
