#!/usr/bin/env python3
"""`quor monitor --fault` against the Python client, and the faults in a pcapng capture.

The Python package's client talks through the monitor to `quor serve` and sees
each action's documented result. The capture is read back by pcap_test.py's
own pcapng reader and by the real tshark with the dissector.

Run: fault_test.py QUOR_TOOL DISSECTOR.lua PYTHON_DIR [unittest arguments]
"""

import json
import os
import shutil
import socket
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pcap_test  # noqa: E402
from pcap_test import Proc, frame, need_tshark, read_pcapng, recv_exact, tshark, wait_for  # noqa: E402

quor = None  # the package, imported from PYTHON_DIR


class Monitor:
    """`quor serve` behind `quor monitor` with the given fault rules."""

    def __init__(self, workdir, rules, extra=()):
        self.dir = tempfile.mkdtemp(dir=workdir)
        self.server = Proc(self.dir, "serve", ["serve", os.path.join(self.dir, "s.sock")])
        args = ["monitor", "--listen", os.path.join(self.dir, "m.sock"), "--to", self.server.listening()]
        for rule in rules:
            args += ["--fault", rule]
        self.monitor = Proc(self.dir, "monitor", args + list(extra))
        self.address = self.monitor.listening()

    def stop(self):
        self.monitor.stop()
        self.server.stop()


class PythonClient(unittest.TestCase):
    """Each action as the package's blocking client sees it."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quor-fault-")
        self.addCleanup(pcap_test.kill_leftovers)
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_each_action_gives_the_documented_result(self):
        errors = quor.errors
        cases = [
            ("c2s nth=1 drop", errors.Timeout),
            ("s2c nth=1 truncate 30", errors.ConnectionClosed),
            ("s2c nth=1 close", errors.ConnectionClosed),
            ("s2c nth=1 reset", errors.ConnectionClosed),
            ("s2c nth=1 delay 1000", errors.Timeout),
        ]
        for rule, error in cases:
            with self.subTest(rule=rule):
                rig = Monitor(self.tmp, [rule])
                with quor.Client(rig.address, timeout=0.3) as client:
                    with self.assertRaises(error):
                        client.call(0x0101, b"hello")
                rig.stop()

    def test_rewritten_status_is_the_replys_and_a_duplicate_is_skipped_by_id(self):
        rig = Monitor(self.tmp, ["s2c nth=1 set status=16", "s2c nth=2 duplicate"])
        with quor.Client(rig.address, timeout=2) as client:
            reply = client.call(0x0101, b"hello")
            self.assertEqual((reply.status, reply.ok, reply.payload), (16, False, b"hello"))
            second = client.call(0x0101, b"two")
            self.assertEqual((second.status, second.payload), (0, b"two"))
            # The copy of the second reply arrives before the third call's: a late reply.
            third = client.call(0x0101, b"three")
            self.assertEqual(third.payload, b"three")
            self.assertEqual(client.late_replies, 1)
        rig.stop()


class CaptureComments(unittest.TestCase):
    """The packets that carried faulted messages, as the capture and the log name them."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quor-fault-")
        self.addCleanup(pcap_test.kill_leftovers)
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def capture(self):
        pcap = os.path.join(self.tmp, "faults.pcapng")
        log = os.path.join(self.tmp, "faults.log")
        rig = Monitor(self.tmp, ["c2s cmd=0x22 drop", "s2c nth=3 set status=7"],
                      ["--pcap", pcap, "--fault-log", log])
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(pcap_test.START_TIMEOUT)
        s.connect(rig.address.replace("unix:", "", 1))
        self.assertEqual(recv_exact(s, 1), b"\x01")
        # Three requests at once and one after: the faults begin inside a read.
        s.sendall(frame(0x21, 0x101, b"a") + frame(0x22, 0x102, b"bb") + frame(0x21, 0x103, b"c"))
        self.assertEqual(len(recv_exact(s, 2 * 45)), 90)
        s.sendall(frame(0x21, 0x104, b"d"))
        self.assertEqual(len(recv_exact(s, 45)), 45)
        s.close()
        wait_for(rig.monitor.out, "conn 1 -- closed by client")
        rig.stop()
        with open(log) as f:
            logged = [json.loads(line) for line in f]
        return pcap, logged

    def test_commented_packets_are_exactly_the_faults_and_start_with_their_message(self):
        pcap, logged = self.capture()
        self.assertEqual([(j["dir"], j["cmd"], j["id"], j["rule"]) for j in logged],
                         [("c->s", 0x22, 0x102, "c2s cmd=0x22 drop"), ("s->c", 0x21, 0x104, "s2c nth=3 set status=7")])
        _, packets, _ = read_pcapng(pcap)
        commented = [p for p in packets if p["comment"] and p["comment"].startswith("quor fault")]
        self.assertEqual([p["comment"] for p in commented],
                         ["quor fault: c2s cmd=0x22 drop (cmd=0x0022 id=0x00000102)",
                          "quor fault: s2c nth=3 set status=7 (cmd=0x0021 id=0x00000104)"])
        for packet, fault in zip(commented, logged):
            payload = pcap_test.parse_tcp(packet)["payload"]
            cmd, = struct.unpack_from(">H", payload, 0)
            msg_id, = struct.unpack_from(">I", payload, 24)
            self.assertEqual((cmd, msg_id), (fault["cmd"], fault["id"]))
            # The capture keeps what the sender sent: the status is the server's own.
            self.assertEqual(payload[14], 0)

    def test_tshark_shows_the_faults_as_frame_comments(self):
        need_tshark(self)
        pcap, logged = self.capture()
        frames = tshark(self, pcap, fields=["frame.number", "frame.comment", "quor.cmd", "quor.id"])
        shown = [(f["frame.comment"][0], int(f["quor.id"][0], 16)) for f in frames
                 if any(c.startswith("quor fault") for c in f.get("frame.comment", []))]
        self.assertEqual(shown, [("quor fault: %s (cmd=0x%04X id=0x%08X)" % (j["rule"], j["cmd"], j["id"]), j["id"])
                                 for j in logged])


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    pcap_test.TOOL, pcap_test.LUA = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    sys.path.insert(0, os.path.abspath(sys.argv[3]))
    import quor as package  # noqa: E402
    import quor.errors  # noqa: E402,F401
    quor = package
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
