#!/usr/bin/env python3
"""The Lua that `quor schema wireshark` generates, run by the real tshark.

A capture of this file's own (the pcapng writer of pcap_test.py) carries every
golden case of examples/wifi.json as a message, each reply answering a request;
tshark with quor.lua and the generated dissector must show every field with the
value the golden JSON gives, flag payloads shorter or longer than their
description, and survive mutated copies of the capture without a Lua error.

Run: schema_wireshark_test.py QUOR_TOOL QUOR_LUA
"""
import json
import os
import random
import subprocess
import sys
import tempfile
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


if __name__ == "__main__":
    TOOL, LUA = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
