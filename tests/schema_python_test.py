#!/usr/bin/env python3
"""The module that `quor schema python` generates: mypy --strict, and the golden cases.

Each description of the golden cases is generated into a module; every
round-trip case must build its dataclass from the JSON and encode to exactly
the golden bytes, and decode them back to exactly the JSON; every other
spelling encodes to its bytes; and the payloads of the decode cases raise the
module's DecodeError.

Run: schema_python_test.py QUOR_TOOL
"""
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CASES = os.path.join(ROOT, "tests/vectors/schema/cases")
TOOL = None


def camel(word):
    return "".join(p[:1].upper() + p[1:] for p in re.sub(r"[^A-Za-z0-9_]", "_", word).split("_") if p)


class GeneratedPython(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.modules = {}
        sys.path.insert(0, os.path.join(ROOT, "python"))
        for name in sorted(os.listdir(CASES)):
            with open(os.path.join(CASES, name)) as f:
                cases = json.load(f)
            path = os.path.join(cls.tmp.name, name.replace(".json", "_gen.py"))
            subprocess.run([TOOL, "schema", "python", os.path.join(ROOT, cases["description"]), "-o", path],
                           check=True)
            found = importlib.util.spec_from_file_location(name[:-5] + "_gen", path)
            module = importlib.util.module_from_spec(found)
            found.loader.exec_module(module)
            cls.modules[name] = (module, cases, path)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def dataclass(self, module, case):
        service = module.SERVICE.name
        command = case["command"]
        word = command[len(service) + 1:] if command.startswith(service + ".") else command
        return getattr(module, camel(word) + case["direction"].capitalize(), None)

    def test_mypy_strict(self):
        mypy = shutil.which("mypy", path="/usr/bin")
        if mypy is None:
            self.skipTest("Debian's mypy is not installed")
        paths = [p for _, _, p in self.modules.values()]
        r = subprocess.run([mypy, "--strict", "--python-version", "3.9", "--follow-imports=silent", "--cache-dir",
                            os.devnull] + paths, capture_output=True, text=True,
                           env={**os.environ, "MYPYPATH": os.path.join(ROOT, "python")}, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_golden_cases(self):
        checked = 0
        for name, (module, cases, _) in self.modules.items():
            for group in ("round_trip", "encode", "decode"):
                for case in cases.get(group, []):
                    cls = self.dataclass(module, case)
                    if cls is None:  # json, text, ok and empty payloads have no dataclass
                        continue
                    checked += 1
                    with self.subTest(file=name, group=group, case=case["hex"][:40]):
                        golden = bytes.fromhex(case["hex"])
                        if group == "decode":
                            with self.assertRaises(module.DecodeError):
                                cls.decode(golden)
                            continue
                        self.assertEqual(cls.from_json(case["json"]).encode(), golden)
                        if group == "round_trip":
                            self.assertEqual(json.dumps(cls.decode(golden).to_json()), json.dumps(case["json"]))
        self.assertGreater(checked, 20)

    def test_typed_values(self):
        wifi = self.modules["example.json"][0]
        reply = wifi.ScanReply(bss=[wifi.Bss(bssid=bytes.fromhex("001122334455"), channel=36, rssi=-61, band="5g",
                                             security=["wpa2", "wpa3"], ssid="home")])
        self.assertEqual(reply.encode().hex(), "010011223344550024c302000604686f6d65")
        back = wifi.ScanReply.decode(reply.encode())
        self.assertEqual((back.count, back.bss, back.scan_ms), (1, reply.bss, None))
        stats = wifi.StatsReply.decode(bytes.fromhex("00000002540be400ffffffffffffffff00015180"))
        self.assertEqual(stats.tx_bytes, 2**64 - 1)


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
