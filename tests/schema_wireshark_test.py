#!/usr/bin/env python3
"""The Lua that `quor schema wireshark` generates, run by the real tshark.

A capture of this file's own (the pcapng writer of pcap_test.py) carries every
golden case of examples/wifi.json as a message, each reply answering a request;
tshark with quor.lua and the generated dissector must show every field with the
value the golden JSON gives, flag payloads shorter or longer than their
description, and survive mutated copies of the capture without a Lua error.

A second capture is written by `quor monitor --pcap` while wifid and a client
on the same generated C talk through it: every field tshark shows must be
what `quor decode --schema` prints of the monitor's raw capture of that run.

Run: schema_wireshark_test.py QUOR_TOOL QUOR_LUA [WIFID CLIENT]
"""
import json
import os
import random
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pcap_test  # noqa: E402
from pcap_test import Flow, PcapngWriter, frame  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = LUA = None
CASES = json.load(open(os.path.join(ROOT, "tests/vectors/schema/cases/example.json")))
DESC = json.load(open(os.path.join(ROOT, "examples/wifi.json")))
COMMANDS = {c["name"]: int(k, 16) for k, c in DESC["commands"].items()}
CLIENT, SERVER = ("10.0.0.1", 40000), ("10.0.0.2", pcap_test.SERVER_PORT)
# Fields the expectations below name, with the messages' command and the experts.
FIELDS = ["quor.cmd", "_ws.expert.message", "_ws.lua.error", "wifid.scan.band", "wifid.scan.passive",
          "wifid.scan.count", "wifid.scan.scan_ms", "wifid.bss.bssid", "wifid.bss.channel", "wifid.bss.rssi",
          "wifid.bss.band", "wifid.bss.security", "wifid.bss.ssid", "wifid.join.ssid", "wifid.join.key",
          "wifid.stats.rx_bytes", "wifid.stats.tx_bytes", "wifid.stats.uptime_s", "wifid.radio.on"]


def expected(command, value, types=DESC["types"]):
    """The golden JSON as tshark's -e values: field name -> list of text."""
    word = command.split(".", 1)[1]
    out = {}

    def put(name, v):
        out.setdefault(name, []).append(v)

    def one(prefix, field, v):
        t = field["type"]
        if t in types:
            t_desc = types[t]
            if t_desc["type"] == "enum":
                return put(prefix, str(t_desc["values"][v]))
            if t_desc["type"] == "flags":
                return put(prefix, "0x%04x" % sum(1 << t_desc["bits"][b] for b in v))
            for f in t_desc["fields"]:
                one("wifid.%s.%s" % (t, f["name"]), f, v[f["name"]])
            return None
        if t == "array":
            for item in v:
                one(prefix, {"type": field["items"]}, item)
        elif t == "bool":
            put(prefix, "1" if v else "0")
        elif t == "bytes":
            put(prefix, v.lower())
        else:
            put(prefix, str(v))
        return None

    cmd = next(c for c in DESC["commands"].values() if c["name"] == command)
    for direction in ("request", "reply"):
        for f in cmd.get(direction, []) if isinstance(cmd.get(direction), list) else []:
            if direction not in value:
                continue
            given = value[direction]
            if f["name"] in given or "default" in f:
                one("wifid.%s.%s" % (word, f["name"]), f, given.get(f["name"], f.get("default")))
    return out


class GeneratedDissector(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pcap_test.need_tshark(None)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.lua = os.path.join(cls.tmp.name, "wifid.lua")
        subprocess.run([TOOL, "schema", "wireshark", os.path.join(ROOT, "examples/wifi.json"), "-o", cls.lua],
                       check=True)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def capture(self, messages, name):
        """messages: (side, cmd, id, payload); one segment each."""
        w = PcapngWriter()
        flow = Flow(w, CLIENT, SERVER)
        flow.send("s", b"\x01")
        for side, cmd, msg_id, payload in messages:
            flow.send(side, frame(cmd, msg_id, payload))
        flow.close()
        return w.save(os.path.join(self.tmp.name, name))

    def tshark(self, path, fields=FIELDS):
        args = [pcap_test.TSHARK, "-n", "-2", "-X", "lua_script:" + LUA, "-X", "lua_script:" + self.lua, "-r", path,
                "-T", "json"]
        for f in fields:
            args += ["-e", f]
        r = subprocess.run(args, capture_output=True, timeout=300)
        err = r.stderr.decode(errors="replace")
        self.assertEqual([l for l in err.splitlines() if "Lua" in l or "rror" in l], [], err)
        self.assertEqual(r.returncode, 0, err)
        frames = [f["_source"]["layers"] for f in json.loads(r.stdout or b"[]")]
        for f in frames:
            self.assertNotIn("_ws.lua.error", f)
        return [f for f in frames if "quor.cmd" in f]

    def test_every_field_of_the_golden_cases(self):
        messages, wanted, msg_id = [], [], 1
        for case in CASES["round_trip"] + CASES["encode"]:
            cmd = COMMANDS[case["command"]]
            payload = bytes.fromhex(case["hex"])
            if case["direction"] == "request":
                messages.append(("c", cmd, msg_id, payload))
                wanted.append(expected(case["command"], {"request": case["json"]}))
            else:
                messages += [("c", cmd, msg_id, b""), ("s", cmd, msg_id, payload)]
                wanted += [{}, expected(case["command"], {"reply": case["json"]})]
            msg_id += 1
        frames = self.tshark(self.capture(messages, "golden.pcapng"))
        self.assertEqual(len(frames), len(wanted))
        for f, want in zip(frames, wanted):
            got = {k: v for k, v in f.items() if k.startswith("wifid.")}
            self.assertEqual(got, want)
            experts = [e for e in f.get("_ws.expert.message", []) if e != "Request without a reply in the capture"]
            self.assertEqual(experts, [], f)

    def test_payloads_that_disagree_with_the_description(self):
        scan = COMMANDS["wifi.scan"]
        table = [
            # (reply payload, an expert message it must give)
            ("010011223344", "bss[0].bssid: needs 6 bytes, the payload has 5 left"),
            ("02" + "0011223344550024c302000604686f6d65", "bss: count 2 runs past the end of the payload after 1"),
            ("00000007d0ff", "1 byte past the end of the fields"),
            ("41", "bss: 65 entries, more than its maximum 64"),
            ("010011223344550024c30200062168", "bss[0].ssid: 33 bytes, more than its maximum 32"),
        ]
        messages = []
        for i, (payload, _) in enumerate(table):
            messages += [("c", scan, i + 1, b"\x02\x00"), ("s", scan, i + 1, bytes.fromhex(payload))]
        frames = self.tshark(self.capture(messages, "bad.pcapng"))
        for i, (_, message) in enumerate(table):
            experts = frames[2 * i + 1].get("_ws.expert.message", [])
            self.assertTrue(any(message in e for e in experts), (message, experts))

    def test_mutated_payloads_give_no_lua_error(self):
        rng = random.Random(27)
        base = [(COMMANDS[c["command"]], bytes.fromhex(c["hex"]), c["direction"]) for c in CASES["round_trip"]]
        messages, msg_id = [], 1
        for _ in range(40):
            for cmd, payload, direction in base:
                data = bytearray(payload)
                for _ in range(rng.randint(1, 3)):
                    if data and rng.random() < 0.6:
                        data[rng.randrange(len(data))] = rng.randrange(256)
                    elif rng.random() < 0.5:
                        data = data[:rng.randrange(len(data) + 1)]
                    else:
                        data += bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
                if direction == "reply":
                    messages.append(("c", cmd, msg_id, b""))
                messages.append(("c" if direction == "request" else "s", cmd, msg_id, bytes(data)))
                msg_id += 1
        self.tshark(self.capture(messages, "mutated.pcapng"), ["quor.cmd", "_ws.lua.error", "_ws.expert.message"])


def wait_for(path, proc, what):
    """Bounded wait (10 s) for `proc` to create the socket `path`."""
    for _ in range(200):
        if os.path.exists(path):
            return
        if proc.poll() is not None:
            raise AssertionError("%s exited with %s before listening" % (what, proc.returncode))
        time.sleep(0.05)
    raise AssertionError("%s did not listen on %s" % (what, path))


def tcp_payloads(capture):
    """(start, end) in the file of each TCP payload of an Ethernet/IPv4 pcapng."""
    out, at = [], 0
    while at + 12 <= len(capture):
        block, length = struct.unpack_from("<II", capture, at)
        if block == 6:  # an enhanced packet block: its data starts 28 bytes in
            data, captured = at + 28, struct.unpack_from("<I", capture, at + 20)[0]
            ip = data + 14
            tcp = ip + (capture[ip] & 0x0F) * 4
            start = tcp + (capture[tcp + 12] >> 4) * 4
            if start < data + captured:
                out.append((start, data + captured))
        at += length
    return out


class MonitorCapture(unittest.TestCase):
    """wifid and a client on the same generated C, talking through `quor monitor --pcap`."""

    @classmethod
    def setUpClass(cls):
        pcap_test.need_tshark(None)
        if WIFID is None:
            raise unittest.SkipTest("wifid and its generated client were not given")
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        cls.lua = os.path.join(d, "wifid.lua")
        subprocess.run([TOOL, "schema", "wireshark", os.path.join(ROOT, "examples/wifi.json"), "-o", cls.lua],
                       check=True)
        cls.pcap, cls.raw = os.path.join(d, "calls.pcapng"), os.path.join(d, "raw")
        daemon_sock, front = os.path.join(d, "wifid.sock"), os.path.join(d, "front.sock")
        daemon = subprocess.Popen([WIFID, daemon_sock], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        monitor = None
        try:
            wait_for(daemon_sock, daemon, "wifid")
            monitor = subprocess.Popen([TOOL, "monitor", "--quiet", "--listen", "unix:" + front, "--to",
                                        "unix:" + daemon_sock, "--pcap", cls.pcap, "--capture", cls.raw],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            wait_for(front, monitor, "the monitor")
            client = subprocess.run([CLIENT_PROGRAM, front], capture_output=True, timeout=60)
            if client.returncode != 0:
                raise AssertionError("the generated client failed: %s" % client.stderr.decode())
        finally:
            for p in (monitor, daemon):
                if p is not None:
                    p.send_signal(signal.SIGINT)
                    p.wait(timeout=30)
        if monitor.returncode != 0:
            raise AssertionError("the monitor exited with %d: %s" % (monitor.returncode, monitor.stderr.read()))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    tshark = GeneratedDissector.tshark

    def decoded(self, side):
        """What `quor decode --schema` prints of one side's raw stream, as tshark's field values."""
        r = subprocess.run([TOOL, "--json", "decode", "--schema", os.path.join(ROOT, "examples/wifi.json"),
                            os.path.join(self.raw, "conn-1." + side)], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        values, messages = {}, 0
        for line in r.stdout.decode().splitlines():
            m = json.loads(line)
            if "cmd" not in m:
                continue  # the acceptance byte
            messages += 1
            self.assertEqual(m.get("problems", []), [], m)
            if m["role"] in ("request", "reply"):  # not an OK or error notice
                for k, v in expected(m["command"], {m["role"]: m["decoded"]}).items():
                    values.setdefault(k, []).extend(v)
        return values, messages

    def test_every_field_is_what_the_tool_decodes(self):
        frames = self.tshark(self.pcap, FIELDS + ["tcp.srcport"])
        for side, from_server in (("c2s", False), ("s2c", True)):
            with self.subTest(side=side):
                want, messages = self.decoded(side)
                mine = [f for f in frames if (f["tcp.srcport"] == [str(pcap_test.SERVER_PORT)]) == from_server]
                self.assertEqual(sum(len(f["quor.cmd"]) for f in mine), messages)
                got = {}
                for f in mine:
                    for k, v in f.items():
                        if k.startswith("wifid."):
                            got.setdefault(k, []).extend(v)
                self.assertEqual(got, want)
                # Every command and both kinds of answer are there to compare.
                self.assertGreaterEqual(len(got), 8 if from_server else 5)

    def test_mutated_copies_give_no_lua_error(self):
        with open(self.pcap, "rb") as f:
            original = f.read()
        payloads = tcp_payloads(original)
        self.assertGreater(len(payloads), 10)
        rng = random.Random(2027)
        for i in range(12):
            data = bytearray(original)
            for start, end in rng.sample(payloads, 4):
                for _ in range(rng.randint(1, 3)):
                    data[rng.randrange(start, end)] = rng.randrange(256)
            path = os.path.join(self.tmp.name, "mutated-%d.pcapng" % i)
            with open(path, "wb") as f:
                f.write(data)
            self.tshark(path, ["quor.cmd", "_ws.lua.error", "_ws.expert.message"])


WIFID = CLIENT_PROGRAM = None

if __name__ == "__main__":
    TOOL, LUA = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rest = sys.argv[3:]
    if len(rest) >= 2 and os.path.isfile(rest[0]):
        WIFID, CLIENT_PROGRAM = os.path.abspath(rest[0]), os.path.abspath(rest[1])
        rest = rest[2:]
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
