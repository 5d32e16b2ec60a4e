#!/usr/bin/env python3
"""`quor call`, `quor decode` and `quor monitor` with --schema, run as users run
them, against a server of the test's own that speaks the wire format with its
own encoder.

Requests are encoded and replies decoded by the golden cases of
tests/vectors/schema/cases: every case's JSON must reach the server as exactly
its bytes, and every case's bytes must print as exactly its JSON and problems.

Run: schema_print_test.py QUOR [unittest arguments]
"""

import glob
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOOL = None
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CASES = os.path.join(ROOT, "tests", "vectors", "schema", "cases")
EXAMPLE = os.path.join(ROOT, "examples", "wifi.json")

# The header on the wire: big-endian, 44 bytes.
HEADER = struct.Struct(">HBBBBB7sB5sIIQII")
MAGIC = 0x12345678


def frame(cmd, payload=b"", status=0, src=0, dst=0, dest=0, ident=1, flags=3):
    return HEADER.pack(cmd, 0, src, 0, dst, dest, bytes(7), status, bytes(5), len(payload), ident, 0,
                       MAGIC, flags) + payload


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


class Server:
    """Accepts clients on a Unix socket and answers each request as `answer`
    says: (status, payload bytes), or None for no answer; records the requests."""

    def __init__(self, path):
        self.path = path
        self.answer = (0, b"")
        self.requests = []
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self._client, args=(conn,), daemon=True).start()

    def _client(self, conn):
        with conn:
            conn.settimeout(10)
            conn.sendall(b"\x01")
            while True:
                try:
                    head = recv_exact(conn, HEADER.size)
                except OSError:
                    return
                if head is None:
                    return
                fields = list(HEADER.unpack(head))
                payload = recv_exact(conn, fields[9]) or b""
                self.requests.append((fields[0], payload))
                if self.answer is None:
                    continue
                status, body = self.answer
                fields[7], fields[9] = status, len(body)
                try:
                    conn.sendall(HEADER.pack(*fields) + body)
                except OSError:  # a client that awaits no answer may be gone
                    return

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


def run(args, env=None, timeout=30):
    return subprocess.run([TOOL] + args, capture_output=True, timeout=timeout, env=env)


def golden_cases():
    """(description path, case) for every case of the golden files that names bytes."""
    out = []
    for path in sorted(glob.glob(os.path.join(CASES, "*.json"))):
        with open(path) as f:
            doc = json.load(f)
        description = os.path.join(ROOT, doc["description"])
        for group in ("round_trip", "encode", "decode"):
            for case in doc.get(group, []):
                out.append((description, group, case))
    return out


def described_cmd(description, name):
    with open(description) as f:
        commands = json.load(f)["commands"]
    for key, command in commands.items():
        if command["name"] == name:
            return int(key, 0), command
    raise KeyError(name)


class WithServer(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quor-schema-print-")
        self.server = Server(os.path.join(self.tmp, "server.sock"))
        self.addr = "unix:" + self.server.path

    def tearDown(self):
        self.server.stop()
        shutil.rmtree(self.tmp)

    def call(self, args, **kw):
        return run(["call"] + args, **kw)


class Call(WithServer):
    def test_golden_requests_reach_the_server_as_their_bytes(self):
        n = 0
        for description, group, case in golden_cases():
            if group == "decode" or case["direction"] != "request":
                continue
            with self.subTest(description=os.path.basename(description), case=case):
                self.server.requests.clear()
                r = self.call([self.addr, "--schema", description, case["command"], json.dumps(case["json"])])
                self.assertEqual(r.returncode, 0, r.stderr)
                cmd, _ = described_cmd(description, case["command"])
                self.assertEqual(self.server.requests, [(cmd, bytes.fromhex(case["hex"]))])
                n += 1
        self.assertGreaterEqual(n, 5)

    def test_golden_replies_print_as_their_json_and_problems(self):
        n = 0
        for description, group, case in golden_cases():
            if group == "encode" or case["direction"] != "reply":
                continue
            cmd, command = described_cmd(description, case["command"])
            with self.subTest(description=os.path.basename(description), case=case):
                self.server.answer = (0, bytes.fromhex(case["hex"]))
                r = self.call(["--json", self.addr, "--schema", description, "--cmd", hex(cmd), "--data", ""])
                self.assertEqual(r.returncode, 0, r.stderr)
                line = json.loads(r.stdout)
                self.assertEqual(line["command"], case["command"])
                self.assertEqual(line["payload"], case["hex"])
                self.assertEqual(line["decoded"], case["json"])
                self.assertEqual(line["problems"], case.get("problems", []))
                n += 1
        self.assertGreaterEqual(n, 5)

    def test_bad_json_arguments_are_one_line_naming_the_field_and_nothing_is_sent(self):
        cases = []
        for path in sorted(glob.glob(os.path.join(CASES, "*.json"))):
            with open(path) as f:
                doc = json.load(f)
            for case in doc.get("encode_errors", []):
                if case["direction"] == "request":
                    cases.append((os.path.join(ROOT, doc["description"]), case["command"],
                                  json.dumps(case["json"]), case["error"]))
        self.assertGreaterEqual(len(cases), 5)
        cases += [
            (EXAMPLE, "wifi.scan", '{"band": "5g",}', "not JSON: parse error at line 1, column 15: "
             "syntax error while parsing object key - unexpected '}'; expected string literal"),
            (EXAMPLE, "wifi.scan", '{"band": "5g", "extra": 1}', "extra: unknown field"),
            (EXAMPLE, "wifi.scan", '{"band": "5g", "band": "2g"}', "band: duplicate key"),
            (EXAMPLE, "wifi.join", '{"ssid": "a", "key": "b", "key": "c"}', "key: duplicate key"),
            (EXAMPLE, "wifi.scan", None, "band: missing"),
            # Nested deeper than a copy of it, or its text, could recurse on the stack.
            (EXAMPLE, "wifi.scan", '{"band": %s%s}' % ("[" * 50000, "]" * 50000),
             "band: expected an integer, got an array"),
            (os.path.join(ROOT, "tests", "vectors", "schema", "descriptions", "station.json"), "wifi.config",
             "[" * 50000 + "]" * 50000, "JSON nested deeper than 256 levels"),
        ]
        for description, name, text, error in cases:
            with self.subTest(command=name, json=text):
                r = self.call([self.addr, "--schema", description, name] + ([text] if text is not None else []))
                self.assertEqual((r.returncode, r.stdout), (2, b""))
                self.assertEqual(r.stderr.decode(), "quor: call: %s request: %s\n" % (name, error))
        self.assertEqual(self.server.requests, [])

    def test_reply_prints_as_an_indented_field_list_with_names(self):
        # The golden bytes of a scan reply with one network.
        self.server.answer = (0, bytes.fromhex("010011223344550024c302000604686f6d65"))
        r = self.call([self.addr, "--schema", EXAMPLE, "--src", "2", "wifi.scan", '{"band": "5g"}'])
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertRegex(lines[0], r"^<- cmd=0x0201 wifi\.scan src=2 ui dst=0 dest=0 status=0 OK len=18 "
                                   r"id=0x[0-9A-F]{8} flags=0x3$")
        self.assertEqual(lines[1:], [
            "    count: 1",
            "    bss:",
            "      [0]:",
            '        bssid: "001122334455"',
            "        channel: 36",
            "        rssi: -61",
            '        band: "5g"',
            '        security: ["wpa2","wpa3"]',
            '        ssid: "home"',
        ])

    def test_error_notice_shows_its_status_name_and_no_decoded_payload(self):
        self.server.answer = (1, b"")
        r = self.call([self.addr, "--schema", EXAMPLE, "wifi.scan", '{"band": "2g"}'])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout.decode(), r"^<- cmd=0x0201 wifi\.scan .*status=1 BUSY len=0 .*\(error notice\)\n$")
        r = self.call(["--json", self.addr, "--schema", EXAMPLE, "wifi.scan", '{"band": "2g"}'])
        line = json.loads(r.stdout)
        self.assertEqual((line["status"], line["status_name"], line["role"]), (1, "BUSY", "error notice"))
        self.assertNotIn("decoded", line)
        # A status the description does not name stays a number alone.
        self.server.answer = (77, b"")
        r = self.call([self.addr, "--schema", EXAMPLE, "wifi.scan", '{"band": "2g"}'])
        self.assertIn(" status=77 len=0 ", r.stdout.decode())

    def test_the_description_gives_the_timeout_and_the_default_address(self):
        with open(EXAMPLE) as f:
            doc = json.load(f)
        doc["address"] = self.addr
        doc["commands"]["0x0201"]["timeout_ms"] = 300
        schema_dir = os.path.join(self.tmp, "schemas")
        os.mkdir(schema_dir)
        with open(os.path.join(schema_dir, "wifi.json"), "w") as f:
            json.dump(doc, f)
        env = dict(os.environ, QUOR_SCHEMA_PATH=schema_dir)
        # The service by name on the search path, its address, and a reply.
        self.server.answer = (0, bytes.fromhex("0000"))
        r = self.call(["--schema", "wifi", "wifi.scan", '{"band": "6g"}'], env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.server.requests, [(0x0201, b"\x03\x00")])
        self.server.answer = None
        for extra, ms in (([], 300), (["--timeout", "150"], 150)):
            with self.subTest(extra=extra):
                start = time.monotonic()
                r = self.call(["--schema", "wifi"] + extra + ["wifi.scan", '{"band": "6g"}'], env=env)
                self.assertEqual(r.returncode, 4)
                self.assertIn("call: no reply within %d ms" % ms, r.stderr.decode())
                self.assertLess(time.monotonic() - start, 4.0)  # not the tool's own 5 s
        r = self.call(["--schema", EXAMPLE.replace("wifi.json", "nowhere.json"), "wifi.scan"])
        self.assertEqual(r.returncode, 2)

    def test_a_command_without_a_reply_is_sent_and_not_awaited(self):
        self.server.answer = None
        r = self.call([self.addr, "--schema", EXAMPLE, "wifi.radio", '{"on": true}'])
        self.assertEqual((r.returncode, r.stdout), (0, b""))
        self.assertEqual(r.stderr.decode(), "quor: call: wifi.radio has no reply; 1 request sent\n")
        for _ in range(100):
            if self.server.requests:
                break
            time.sleep(0.02)
        self.assertEqual(self.server.requests, [(0x0204, b"\x01")])

    def test_operands_that_do_not_fit_are_one_line_and_exit_2(self):
        cases = [
            ([EXAMPLE.replace("wifi.json", "") + "../tests/vectors/schema/descriptions/scalars.json", "x"],
             "expected an address: no description gives a default one"),
            ([EXAMPLE, self.addr, "wifi.nothing"], "no command 'wifi.nothing' in wifi"),
            ([EXAMPLE, self.addr, "--cmd", "0x0999", "{}"], "cmd 0x0999 is in no description"),
            ([EXAMPLE, self.addr, "wifi.scan", "{}", "{}"], "unexpected argument '{}'"),
            ([EXAMPLE, self.addr, "--hex", "02", "wifi.scan", "{}"], "give either a JSON request or one of"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                r = self.call(["--schema"] + args)
                self.assertEqual((r.returncode, r.stdout), (2, b""))
                self.assertEqual(len(r.stderr.splitlines()), 1)
                self.assertIn(text, r.stderr.decode())
        self.assertEqual(self.server.requests, [])

    def test_raw_payload_and_an_undescribed_cmd_still_work_with_a_description(self):
        self.server.answer = (0, b"hello")
        r = self.call([self.addr, "--schema", EXAMPLE, "wifi.scan", "--hex", "0301"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.server.requests, [(0x0201, b"\x03\x01")])
        r = self.call([self.addr, "--schema", EXAMPLE, "--cmd", "0x0300", "--data", "hi"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout.decode(), r'^<- cmd=0x0300 src=0 dst=0 dest=0 status=0 OK len=5 .* "hello"\n$')


def streams(description):
    """A client-side and a server-side stream of every golden case of `description`, and the cases."""
    requests, replies = [], []
    for d, group, case in golden_cases():
        if d != description or group == "encode":
            continue
        (requests if case["direction"] == "request" else replies).append(case)
    def stream(cases):
        return b"".join(frame(described_cmd(description, c["command"])[0], bytes.fromhex(c["hex"]),
                              ident=i + 1) for i, c in enumerate(cases))
    return stream(requests), b"\x01" + stream(replies), requests, replies


class Decode(unittest.TestCase):
    def test_streams_of_golden_cases_decode_to_their_json(self):
        station = os.path.join(ROOT, "tests", "vectors", "schema", "descriptions", "station.json")
        with tempfile.TemporaryDirectory() as tmp:
            for description in (EXAMPLE, station):
                c2s, s2c, requests, replies = streams(description)
                for name, data, cases, role in (("c2s", c2s, requests, "request"), ("s2c", s2c, replies, "reply")):
                    with self.subTest(description=os.path.basename(description), side=name):
                        path = os.path.join(tmp, name)
                        with open(path, "wb") as f:
                            f.write(data)
                        r = run(["decode", "--json", "--schema", description, path])
                        self.assertEqual(r.returncode, 0, r.stderr)
                        lines = [json.loads(l) for l in r.stdout.splitlines()]
                        lines = [l for l in lines if "cmd" in l]
                        self.assertEqual(len(lines), len(cases))
                        for line, case in zip(lines, cases):
                            ok = described_cmd(description, case["command"])[1].get("reply") == "ok"
                            expected_role = "OK notice" if role == "reply" and ok else role
                            self.assertEqual((line["command"], line["role"]), (case["command"], expected_role))
                            self.assertEqual(line["decoded"], case["json"])
                            self.assertEqual(line["problems"], case.get("problems", []))

    def test_text_lines_carry_the_decoded_payload_and_nothing_changes_without_a_description(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "s2c")
            with open(path, "wb") as f:
                f.write(b"\x01" + frame(0x0201, bytes.fromhex("00000007d0ff"), src=1) + frame(0x0202, status=3))
            r = run(["decode", "--schema", EXAMPLE, path])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout.decode().splitlines(), [
                "@0 -- acceptance byte 0x01",
                '@1 cmd=0x0201 wifi.scan src=1 wifid dst=0 dest=0 status=0 OK len=6 id=0x00000001 flags=0x3 '
                '{"count":0,"bss":[],"scan_ms":2000} [at 5: 1 byte past the end of the fields]',
                "@51 cmd=0x0202 wifi.join src=0 dst=0 dest=0 status=3 BAD_KEY len=0 id=0x00000001 flags=0x3 "
                "(error notice)",
            ])
            plain = run(["decode", path]).stdout.decode()
            self.assertNotIn("wifi", plain)
            self.assertIn("@1 cmd=0x0201 src=1 dst=0 dest=0 status=0 len=6 id=0x00000001 flags=0x3 hex 00 00 00 07 "
                          "d0 ff\n", plain)


class Monitor(WithServer):
    def test_lines_carry_decoded_requests_and_replies_and_the_capture_stays_raw(self):
        listen = os.path.join(self.tmp, "monitor.sock")
        capture = os.path.join(self.tmp, "capture")
        out = open(os.path.join(self.tmp, "monitor.out"), "w+b")
        err = open(os.path.join(self.tmp, "monitor.err"), "w+b")
        self.addCleanup(out.close)
        self.addCleanup(err.close)
        monitor = subprocess.Popen([TOOL, "monitor", "--json", "--schema", EXAMPLE, "--listen", "unix:" + listen,
                                    "--to", self.addr, "--capture", capture], stdout=out, stderr=err)
        try:
            for _ in range(500):
                err.seek(0)
                if b"listening on" in err.read():
                    break
                time.sleep(0.02)
            reply = bytes.fromhex("010011223344550024c302000604686f6d65")
            self.server.answer = (0, reply)
            r = self.call(["--quiet", "unix:" + listen, "--schema", EXAMPLE, "wifi.scan", '{"band": "5g"}'])
            self.assertEqual(r.returncode, 0, r.stderr)
            for _ in range(500):
                out.seek(0)
                if out.read().count(b'"event":"closed"') == 1:
                    break
                time.sleep(0.02)
        finally:
            monitor.terminate()
            self.assertEqual(monitor.wait(timeout=10), 0)
        out.seek(0)
        # The library's own log lines may stand between the JSON lines (quor(1), OUTPUT).
        lines = [json.loads(l) for l in out.read().splitlines() if l.startswith(b"{")]
        messages = [l for l in lines if "cmd" in l]
        self.assertEqual([(m["dir"], m["command"], m["role"], m["decoded"]) for m in messages], [
            ("c->s", "wifi.scan", "request", {"band": "5g", "passive": False}),
            ("s->c", "wifi.scan", "reply", {"count": 1, "bss": [{
                "bssid": "001122334455", "channel": 36, "rssi": -61, "band": "5g",
                "security": ["wpa2", "wpa3"], "ssid": "home"}]}),
        ])
        self.assertNotIn("status_name", messages[0])
        self.assertEqual(messages[1]["status_name"], "OK")
        with open(os.path.join(capture, "conn-1.s2c"), "rb") as f:
            s2c = f.read()
        self.assertEqual((s2c[:1], s2c[1 + HEADER.size:]), (b"\x01", reply))
        with open(os.path.join(capture, "conn-1.c2s"), "rb") as f:
            self.assertEqual(f.read()[HEADER.size:], b"\x02\x00")


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main(verbosity=2)
