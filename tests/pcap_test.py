#!/usr/bin/env python3
"""`quor monitor --pcap` and the Wireshark dissector, checked against real peers.

The capture is read back by a pcapng and TCP/IP reader of this file's own (its
checksums computed here), and decoded by the real tshark with the dissector.
Traffic is made by clients of this file that write frames byte by byte, through
the monitor, to `quor serve`.

Run: pcap_test.py QUOR_TOOL DISSECTOR.lua [unittest arguments]
"""

import json
import os
import random
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOOL = None
LUA = None

MAGIC = 0x12345678
MAX_PAYLOAD = 0x100000 - 44
SERVER_PORT = 0x5155
START_TIMEOUT = 15.0 * float(os.environ.get("QUOR_TEST_TIMEOUT_MULTIPLIER", "1"))
TSHARK = shutil.which("tshark")


def need_tshark(test):
    if TSHARK is None:
        print("SKIPPED: tshark is not installed")
        raise unittest.SkipTest("tshark is not installed")


def frame(cmd, msg_id, payload=b"", magic=MAGIC, length=None, status=0):
    """A message as it travels: the 44-byte big-endian header, then the payload."""
    if length is None:
        length = len(payload)
    header = struct.pack(">HBBBBB7sB5sIIQII", cmd, 0, 1, 0, 2, 3, b"\0" * 7, status, b"\0" * 5, length, msg_id,
                         0x7F00AA55, magic, 3)
    assert len(header) == 44
    return header + payload


def wait_for(path, text, timeout=START_TIMEOUT, end=""):
    """The rest of the first line of `path` that holds `text` (and ends in `end`)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        lines = read_bytes(path).decode(errors="replace").splitlines(keepends=True)
        for line in lines:
            at = line.find(text)
            if at >= 0 and line.endswith(end + "\n"):
                return line[at + len(text):-1]
        time.sleep(0.01)
    raise AssertionError("no %r in %s: %r" % (text, path, read_bytes(path)[-2000:]))


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


# Every program a test starts, so that none outlives a failed test.
RUNNING = []


def kill_leftovers():
    while RUNNING:
        p = RUNNING.pop()
        if p.poll() is None:
            p.kill()
            p.wait()


class Proc:
    """A background run of the tool with its output in files."""

    def __init__(self, workdir, name, args, stdout=None, preexec_fn=None):
        self.out = os.path.join(workdir, name + ".out")
        self.err = os.path.join(workdir, name + ".err")
        out = open(self.out, "wb") if stdout is None else stdout
        with open(self.err, "wb") as err:
            self.p = subprocess.Popen([TOOL] + args, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                      preexec_fn=preexec_fn)
        if stdout is None:
            out.close()
        RUNNING.append(self.p)

    def listening(self):
        return wait_for(self.err, "listening on ").split(",")[0]

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
        return self.p.wait(timeout=START_TIMEOUT)

    def stderr(self):
        return read_bytes(self.err).decode(errors="replace")


class EchoServer:
    """A server of this file's own that sends the acceptance byte and then
    each message it reads back once it has all of it, with no deadline for a message to arrive whole
    (the library's server gives up on a message that stalls for 50 ms, which a
    loaded machine can cause when 16 clients send 1 MiB at once)."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(64)
        self.address = "unix:" + path
        self.threads = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            t = threading.Thread(target=self.echo, args=(conn,), daemon=True)
            t.start()
            self.threads.append(t)

    @staticmethod
    def echo(conn):
        with conn:
            conn.sendall(b"\x01")
            while True:
                header = recv_exact(conn, 44)
                if len(header) < 44:
                    return
                conn.sendall(header + recv_exact(conn, struct.unpack(">I", header[20:24])[0]))

    def stop(self):
        self.sock.close()


class Rig:
    """`quor serve` (or an EchoServer) behind `quor monitor --pcap --capture`."""

    def __init__(self, workdir, name, serve_args=(), tcp=False, echo=False):
        self.dir = os.path.join(workdir, name)
        os.mkdir(self.dir)
        self.pcap = os.path.join(self.dir, "capture.pcapng")
        self.raw = os.path.join(self.dir, "raw")
        os.mkdir(self.raw)
        server_addr = "tcp:127.0.0.1:0" if tcp else os.path.join(self.dir, "server.sock")
        listen_addr = "tcp:127.0.0.1:0" if tcp else os.path.join(self.dir, "monitor.sock")
        if echo:
            self.server = EchoServer(server_addr)
            self.server_address = self.server.address
        else:
            self.server = Proc(self.dir, "serve", ["serve", server_addr] + list(serve_args))
            self.server_address = self.server.listening()
        self.monitor = Proc(self.dir, "monitor", ["monitor", "--listen", listen_addr, "--to", self.server_address,
                                                  "--pcap", self.pcap, "--capture", self.raw])
        self.address = self.monitor.listening()
        self.connections = 0

    def connect(self):
        """A client socket past the acceptance byte, which it returns too."""
        if self.address.startswith("tcp:"):
            host, port = self.address[4:].rsplit(":", 1)
            s = socket.create_connection((host, int(port)), timeout=START_TIMEOUT)
        else:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(START_TIMEOUT)
            s.connect(self.address.replace("unix:", "", 1))
        self.connections += 1
        return s, recv_exact(s, 1)

    def echo_once(self, msg):
        """One client that sends `msg`, reads its echo and closes, until the monitor has closed it too."""
        s, _ = self.connect()
        s.sendall(msg)
        recv_exact(s, len(msg))
        s.close()
        self.closed(self.connections)

    def closed(self, number):
        """Waits until the monitor has closed connection `number`."""
        wait_for(self.monitor.out, " conn %d -- " % number, end=" bytes s->c)")

    def stop(self):
        self.monitor.stop()
        self.server.stop()

    def run_clients(self, test, client, count=16):
        """Runs client(k) for k in 0..count-1 at once, each in a thread of its
        own, fails `test` with whatever they raised, and stops the rig once the
        monitor has closed every connection."""
        errors = []

        def guarded(k):
            try:
                client(k)
            except Exception as e:  # reported by the main thread
                errors.append(e)

        threads = [threading.Thread(target=guarded, args=(k,)) for k in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        test.assertEqual(errors, [])
        for n in range(1, count + 1):
            self.closed(n)
        self.stop()


def recv_exact(s, size):
    data = bytearray()
    while len(data) < size:
        chunk = s.recv(size - len(data))
        if not chunk:
            break
        data += chunk
    return bytes(data)


def recv_until_closed(s):
    data = bytearray()
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return bytes(data)
        data += chunk


# ---- reading pcapng and TCP/IP, independently of the writer ----

def ones_complement(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def read_pcapng(path):
    """(section options, list of packets, name records) of a little-endian pcapng file."""
    data = read_bytes(path)
    pos, packets, names, shb = 0, [], {}, {}
    while pos < len(data):
        btype, blen = struct.unpack_from("<II", data, pos)
        assert blen % 4 == 0 and blen >= 12 and pos + blen <= len(data), "bad block at %d" % pos
        assert struct.unpack_from("<I", data, pos + blen - 4)[0] == blen
        body = data[pos + 8:pos + blen - 4]
        if btype == 0x0A0D0D0A:
            assert struct.unpack_from("<IHH", body, 0) == (0x1A2B3C4D, 1, 0)
            shb = read_options(body[16:])
        elif btype == 1:
            assert struct.unpack_from("<H", body, 0)[0] == 1  # Ethernet
            assert read_options(body[8:]).get(9) == [b"\x06"]  # microseconds
        elif btype == 4:
            at = 0
            while True:
                rtype, rlen = struct.unpack_from("<HH", body, at)
                if rtype == 0:
                    break
                value = body[at + 4:at + 4 + rlen]
                if rtype == 1:
                    names[socket.inet_ntoa(value[:4])] = value[4:].rstrip(b"\0").decode()
                at += 4 + (rlen + 3) // 4 * 4
        elif btype == 6:
            iface, hi, lo, caplen, origlen = struct.unpack_from("<IIIII", body, 0)
            assert iface == 0 and caplen == origlen
            opts = read_options(body[20 + (caplen + 3) // 4 * 4:])
            packets.append({"time": (hi << 32 | lo) / 1e6, "data": body[20:20 + caplen],
                            "comment": b"".join(opts.get(1, [])).decode()})
        else:
            raise AssertionError("unexpected block type %#x" % btype)
        pos += blen
    return shb, packets, names


def read_options(data):
    opts, at = {}, 0
    while at + 4 <= len(data):
        code, olen = struct.unpack_from("<HH", data, at)
        if code == 0:
            break
        opts.setdefault(code, []).append(data[at + 4:at + 4 + olen])
        at += 4 + (olen + 3) // 4 * 4
    return opts


def parse_tcp(pkt):
    """The IPv4/TCP fields of one Ethernet frame, its checksums verified."""
    data = pkt["data"]
    assert data[12:14] == b"\x08\x00"
    ip = data[14:]
    ihl = (ip[0] & 0x0F) * 4
    total = struct.unpack(">H", ip[2:4])[0]
    assert ip[0] >> 4 == 4 and ip[9] == 6 and total == len(ip) and total <= 65535
    assert ones_complement(ip[:ihl]) == 0xFFFF, "IP header checksum"
    src, dst = socket.inet_ntoa(ip[12:16]), socket.inet_ntoa(ip[16:20])
    tcp = ip[ihl:total]
    sport, dport, seq, ack, off, flags = struct.unpack(">HHIIBB", tcp[:14])
    pseudo = ip[12:20] + struct.pack(">BBH", 0, 6, len(tcp))
    assert ones_complement(pseudo + tcp) == 0xFFFF, "TCP checksum"
    return {"src": (src, sport), "dst": (dst, dport), "seq": seq, "ack": ack, "flags": flags,
            "payload": tcp[(off >> 4) * 4:], "comment": pkt["comment"], "time": pkt["time"]}


FIN, SYN, RST, PSH, ACK = 0x01, 0x02, 0x04, 0x08, 0x10


def conversations(packets):
    """Each TCP conversation with its segments checked: a handshake, sequence and
    acknowledgement numbers that follow every byte, FIN or RST at the end."""
    convs = []
    by_key = {}
    for pkt in packets:
        seg = parse_tcp(pkt)
        if seg["flags"] == SYN:
            conv = {"client": seg["src"], "server": seg["dst"], "segments": [], "data": {}, "next": {},
                    "comment": seg["comment"], "fin": set(), "rst": False}
            convs.append(conv)
            by_key[(seg["src"], seg["dst"])] = by_key[(seg["dst"], seg["src"])] = conv
        conv = by_key[(seg["src"], seg["dst"])]
        side = "c" if seg["src"] == conv["client"] else "s"
        other = "s" if side == "c" else "c"
        conv["segments"].append((side, seg))
        if seg["flags"] & SYN:
            conv["next"][side] = (seg["seq"] + 1) & 0xFFFFFFFF
            conv["data"][side] = b""
            continue
        if side not in conv["next"]:
            # A refused connection: the RST answers the SYN; nothing follows.
            assert seg["flags"] & RST and seg["ack"] == conv["next"][other]
            conv["rst"] = True
            continue
        assert side not in conv["fin"] or not seg["payload"], "data after FIN"
        assert seg["seq"] == conv["next"][side], "sequence gap"
        if seg["flags"] & ACK:
            assert seg["ack"] == conv["next"][other], "acknowledgement"
        conv["data"][side] += seg["payload"]
        conv["next"][side] = (seg["seq"] + len(seg["payload"]) + (1 if seg["flags"] & FIN else 0)) & 0xFFFFFFFF
        if seg["flags"] & FIN:
            conv["fin"].add(side)
        if seg["flags"] & RST:
            conv["rst"] = True
    return convs


# ---- writing pcapng, independently of the tool ----

class PcapngWriter:
    """A pcapng file of Ethernet/IPv4/TCP frames made here, with times in
    nanoseconds; write() hands back the bytes, save() puts them in a file."""

    def __init__(self):
        self.blocks = bytearray()
        self.block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
        # Ethernet, snap length 256 KiB, if_tsresol 9: nanoseconds.
        self.block(1, struct.pack("<HHI", 1, 0, 262144) + struct.pack("<HHB3x", 9, 1, 9) + b"\0" * 4)

    def block(self, btype, body):
        body += b"\0" * (-len(body) % 4)
        self.blocks += struct.pack("<II", btype, len(body) + 12) + body + struct.pack("<I", len(body) + 12)

    def packet(self, t_ns, data):
        self.block(6, struct.pack("<IIIII", 0, t_ns >> 32, t_ns & 0xFFFFFFFF, len(data), len(data)) + bytes(data))

    def tcp(self, t_ns, src, dst, seq, ack, flags, payload=b""):
        tcp = struct.pack(">HHIIBBHHH", src[1], dst[1], seq, ack, 5 << 4, flags, 65535, 0, 0) + payload
        pseudo = socket.inet_aton(src[0]) + socket.inet_aton(dst[0]) + struct.pack(">BBH", 0, 6, len(tcp))
        tcp = tcp[:16] + struct.pack(">H", 0xFFFF - ones_complement(pseudo + tcp)) + tcp[18:]
        ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0x4000, 64, 6, 0, socket.inet_aton(src[0]),
                         socket.inet_aton(dst[0]))
        ip = ip[:10] + struct.pack(">H", 0xFFFF - ones_complement(ip)) + ip[12:]
        self.packet(t_ns, b"\x02\0\0\0\0\x02\x02\0\0\0\0\x01\x08\x00" + ip + tcp)

    def save(self, path):
        with open(path, "wb") as f:
            f.write(self.blocks)
        return path


class Flow:
    """One TCP connection in a PcapngWriter: the handshake at open(), a segment
    per send() with sequence and acknowledgement numbers that follow every
    byte, FIN from both sides at close(). Times are in nanoseconds."""

    def __init__(self, writer, client, server, t_ns=0, isn=(1000, 5000)):
        self.w, self.ends, self.t = writer, {"c": client, "s": server}, t_ns
        self.next = {"c": isn[0], "s": isn[1]}
        self.w.tcp(self.t, client, server, self.next["c"], 0, SYN)
        self.w.tcp(self.t, server, client, self.next["s"], self.next["c"] + 1, SYN | ACK)
        self.next = {"c": isn[0] + 1, "s": isn[1] + 1}
        self.w.tcp(self.t, client, server, self.next["c"], self.next["s"], ACK)

    def other(self, side):
        return "s" if side == "c" else "c"

    def send(self, side, data, after_ns=1000):
        """One segment of `data` from side c or s, `after_ns` after the last."""
        self.segment(side, data, self.next[side], after_ns)
        self.next[side] = (self.next[side] + len(data)) & 0xFFFFFFFF

    def segment(self, side, data, seq, after_ns=1000):
        """A segment at sequence number `seq`, wherever the stream is."""
        self.t += after_ns
        self.w.tcp(self.t, self.ends[side], self.ends[self.other(side)], seq, self.next[self.other(side)],
                   PSH | ACK, data)

    def close(self, after_ns=1000):
        self.t += after_ns
        for side in ("c", "s"):
            self.w.tcp(self.t, self.ends[side], self.ends[self.other(side)], self.next[side],
                       self.next[self.other(side)], FIN | ACK)
            self.next[side] += 1
        self.w.tcp(self.t, self.ends["c"], self.ends["s"], self.next["c"], self.next["s"], ACK)


# ---- tshark ----

FIELDS = ["frame.number", "tcp.stream", "tcp.srcport", "tcp.flags", "tcp.segment.count", "quor.acceptance",
          "quor.cmd", "quor.id", "quor.len", "quor.status", "quor.request_in", "quor.response_in", "quor.time",
          "_ws.expert.message", "_ws.lua.error", "_ws.malformed"]


def tshark(test, path, extra=(), fields=FIELDS, two_pass=True):
    """Each frame's fields as lists; fails the test on any Lua error."""
    args = [TSHARK, "-n", "-X", "lua_script:" + LUA, "-r", path, "-T", "json"]
    if two_pass:
        args.append("-2")
    for name in fields:
        args += ["-e", name]
    r = subprocess.run(args + list(extra), capture_output=True, timeout=300)
    err = r.stderr.decode(errors="replace")
    lua_lines = [line for line in err.splitlines() if "Lua" in line]
    test.assertEqual(lua_lines, [], err)
    test.assertEqual(r.returncode, 0, err)
    frames = [f["_source"]["layers"] for f in json.loads(r.stdout or b"[]")]
    for f in frames:
        test.assertNotIn("_ws.lua.error", f, "frame %s" % f.get("frame.number"))
    return frames


def messages(frames):
    """Per TCP stream and direction (c, s), the decoded items in order: 'acceptance'
    or (cmd, id, len), with the frame they were decoded in."""
    out, client_ports = {}, {}
    for f in frames:
        stream = int(f["tcp.stream"][0])
        if int(f["tcp.flags"][0], 16) == SYN:
            client_ports[stream] = f["tcp.srcport"][0]
        side = "c" if f["tcp.srcport"][0] == client_ports[stream] else "s"
        items = out.setdefault(stream, {"c": [], "s": []})[side]
        number = int(f["frame.number"][0])
        if "quor.acceptance" in f:
            items.append(("acceptance", number))
        for cmd, msg_id, length in zip(f.get("quor.cmd", []), f.get("quor.id", []), f.get("quor.len", [])):
            items.append(((int(cmd, 16), int(msg_id, 16), int(length)), number))
    return out


def quor_decode(path):
    r = subprocess.run([TOOL, "decode", "--json", path], capture_output=True, timeout=120)
    result = []
    for line in r.stdout.decode().splitlines():
        item = json.loads(line)
        if "cmd" in item:
            result.append((item["cmd"], item["id"], item["len"]))
    return result


class PcapCapture(unittest.TestCase):
    """What the monitor writes, read by this file's own reader."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quor-pcap-")
        self.addCleanup(kill_leftovers)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_sixteen_connections_at_once_are_captured_byte_for_byte(self):
        rig = Rig(self.tmp, "many", echo=True)
        sizes = [0, 7, 65495, 65496, 200000, MAX_PAYLOAD]
        sent, received = {}, {}

        def client(k):
            s, acc = rig.connect()
            rng = random.Random(k)
            out, back = bytearray(), bytearray(acc)
            for i, size in enumerate(sizes):
                msg = frame(0x100 + k, (k << 8) | i, rng.randbytes(size))
                s.sendall(msg)
                out += msg
                back += recv_exact(s, len(msg))
            s.close()
            sent[k], received[k] = bytes(out), bytes(back)

        rig.run_clients(self, client)

        shb, packets, names = read_pcapng(rig.pcap)
        self.assertTrue(shb[4][0].decode().startswith("quor "), shb)
        self.assertEqual(names["127.0.0.1"], rig.server_address[len("unix:"):])
        convs = conversations(packets)
        self.assertEqual(len(convs), 16)
        by_payload = {c["data"]["c"]: c for c in convs}
        clients = set()
        for k in range(16):
            conv = by_payload.get(sent[k])
            self.assertIsNotNone(conv, "client %d's bytes are not one conversation of the capture" % k)
            self.assertEqual(conv["data"]["s"], received[k])
            self.assertEqual(conv["server"], ("127.0.0.1", SERVER_PORT))
            self.assertEqual(conv["fin"], {"c", "s"})
            self.assertIn("client pid %d uid %d gid %d" % (os.getpid(), os.getuid(), os.getgid()), conv["comment"])
            clients.add(conv["client"])
            self.assertIn("of " + rig.address[len("unix:"):], names[conv["client"][0]])
            # Nothing is split more than one IPv4 packet requires.
            self.assertLessEqual(max(len(seg["payload"]) for _, seg in conv["segments"]), 65495)
        self.assertEqual(len(clients), 16)
        # The raw files of --capture hold the same bytes.
        raw = {read_bytes(os.path.join(rig.raw, "conn-%d.c2s" % n)): n for n in range(1, 17)}
        for conv in convs:
            n = raw[conv["data"]["c"]]
            self.assertEqual(read_bytes(os.path.join(rig.raw, "conn-%d.s2c" % n)), conv["data"]["s"])
        # Converted offline, those files give the same conversations again.
        offline = os.path.join(self.tmp, "offline.pcapng")
        r = subprocess.run([TOOL, "pcap", rig.raw, offline], capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        _, packets, _ = read_pcapng(offline)
        again = conversations(packets)
        self.assertEqual(sorted((c["data"]["c"], c["data"]["s"]) for c in again),
                         sorted((c["data"]["c"], c["data"]["s"]) for c in convs))
        self.assertTrue(all(c["fin"] == {"c", "s"} for c in again))

    def test_tcp_sides_keep_their_addresses_and_an_unreachable_server_answers_with_rst(self):
        rig = Rig(self.tmp, "tcp", tcp=True)
        s, acc = rig.connect()
        s.sendall(frame(1, 1, b"x"))
        recv_exact(s, 45)
        client_port = s.getsockname()[1]
        s.close()
        rig.closed(1)
        rig.server.stop()
        s, acc = rig.connect()  # the monitor closes it at once
        self.assertEqual(acc, b"")
        rig.closed(2)
        rig.monitor.stop()
        _, packets, _ = read_pcapng(rig.pcap)
        convs = conversations(packets)
        server_port = int(rig.server_address.rsplit(":", 1)[1])
        self.assertEqual(convs[0]["server"], ("127.0.0.1", server_port))
        self.assertEqual(convs[0]["client"], ("127.0.0.1", client_port))
        self.assertEqual(convs[0]["data"]["s"], acc_and(frame(1, 1, b"x")))
        self.assertEqual([seg["flags"] for _, seg in convs[1]["segments"]], [SYN, RST | ACK])
        self.assertTrue(convs[1]["rst"])

    def test_stdout_capture_whose_reader_goes_away_stops_in_one_line_and_forwarding_goes_on(self):
        serve = Proc(self.tmp, "serve", ["serve", os.path.join(self.tmp, "s.sock")])
        server_address = serve.listening()
        r, w = os.pipe()
        monitor = Proc(self.tmp, "monitor", ["monitor", "--listen", os.path.join(self.tmp, "m.sock"), "--to",
                                             server_address, "--pcap", "-"], stdout=w)
        os.close(w)
        address = monitor.listening().replace("unix:", "", 1)
        reader = os.fdopen(r, "rb")
        self.assertEqual(reader.read(4), b"\x0a\x0d\x0d\x0a")  # the section header came out at once
        reader.close()
        for i in range(3):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(START_TIMEOUT)
            s.connect(address)
            msg = frame(7, 0x70 + i, b"still forwarded")
            s.sendall(msg)
            self.assertEqual(recv_exact(s, 1 + len(msg)), b"\x01" + msg)
            s.close()
            # With the capture on standard output, the text goes to standard error.
            wait_for(monitor.err, " conn %d -- " % (i + 1), end=" bytes s->c)")
        # The capture lacks what came after: said at the end, and a failure.
        self.assertEqual(monitor.stop(), 1)
        serve.stop()
        err = monitor.stderr()
        self.assertEqual(err.count("capture stopped"), 1, err)
        self.assertIn("quor: monitor: the --pcap capture on standard output is incomplete: its reader went away\n",
                      err)

    def test_stdout_capture_whose_reader_stops_reading_never_holds_up_forwarding(self):
        serve = Proc(self.tmp, "serve", ["serve", os.path.join(self.tmp, "s.sock")])
        server_address = serve.listening()
        r, w = os.pipe()  # never read: a paused pager, a stuck tshark
        monitor = Proc(self.tmp, "monitor", ["--quiet", "monitor", "--listen", os.path.join(self.tmp, "m.sock"),
                                             "--to", server_address, "--pcap", "-"], stdout=w)
        os.close(w)
        address = monitor.listening().replace("unix:", "", 1)
        # Twice the largest message each way per client: past the capture's 16 MiB backlog.
        for i in range(6):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(START_TIMEOUT)
            s.connect(address)
            self.assertEqual(recv_exact(s, 1), b"\x01")
            for j in range(2):
                msg = frame(7, (i + 1) << 8 | j, bytes([i]) * MAX_PAYLOAD)
                threading.Thread(target=s.sendall, args=(msg,), daemon=True).start()
                self.assertEqual(recv_exact(s, len(msg)), msg)
            s.close()
        started = time.monotonic()
        self.assertEqual(monitor.stop(), 1)
        self.assertLess(time.monotonic() - started, START_TIMEOUT)
        os.close(r)
        serve.stop()
        err = monitor.stderr()
        self.assertEqual(err.count("capture stopped"), 1, err)
        self.assertIn("quor: monitor: the capture's reader fell behind by more than 16 MiB; capture stopped", err)
        self.assertIn("quor: monitor: the --pcap capture on standard output is incomplete: its reader fell behind",
                      err)

    def test_full_disk_stops_both_captures_in_one_line_each_and_keeps_the_pcapng_whole(self):
        """A file size limit (with SIGXFSZ ignored, as a full disk gives ENOSPC,
        the write fails with EFBIG) cuts both captures during connection 1."""
        limit = 300000

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))

        serve = Proc(self.tmp, "serve", ["serve", os.path.join(self.tmp, "s.sock")])
        server_address = serve.listening()
        pcap, raw = os.path.join(self.tmp, "cut.pcapng"), os.path.join(self.tmp, "raw")
        # Standard output is no file: only the captures meet the limit.
        monitor = Proc(self.tmp, "monitor", ["monitor", "--listen", os.path.join(self.tmp, "m.sock"), "--to",
                                             server_address, "--pcap", pcap, "--capture", raw],
                       stdout=subprocess.DEVNULL, preexec_fn=limited)
        address = monitor.listening().replace("unix:", "", 1)
        for i, size in enumerate([400000, 10, 10, 10]):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(START_TIMEOUT)
            s.connect(address)
            msg = frame(7, i + 1, bytes([i]) * size)
            threading.Thread(target=s.sendall, args=(msg,), daemon=True).start()
            self.assertEqual(recv_exact(s, 1 + len(msg)), b"\x01" + msg)
            s.close()
        self.assertEqual(monitor.stop(), 8)
        serve.stop()
        err = monitor.stderr()
        self.assertEqual(err.count("writing the capture failed: File too large; capture stopped"), 1, err)
        self.assertEqual(err.count("failed: File too large; the raw capture stops"), 1, err)
        self.assertIn("the --pcap capture '%s' is incomplete: writing it failed: File too large\n" % pcap, err)
        self.assertIn("the --capture directory '%s' is incomplete: writing '" % raw, err)
        # No files for the connections after the failure; the pcapng ends with its last whole block.
        self.assertEqual(sorted(os.listdir(raw)), ["conn-1.c2s", "conn-1.s2c"])
        data = read_bytes(pcap)
        at = 0
        while at < len(data):
            self.assertGreaterEqual(len(data) - at, 12, "a cut block at %d" % at)
            size = struct.unpack_from("<I", data, at + 4)[0]
            self.assertLessEqual(at + size, len(data), "a cut block at %d" % at)
            self.assertEqual(struct.unpack_from("<I", data, at + size - 4)[0], size)
            at += size
        self.assertGreater(at, 0)
        if TSHARK is not None:
            r = subprocess.run([TSHARK, "-n", "-r", pcap], capture_output=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertNotIn(b"cut short", r.stderr)


def acc_and(data):
    return b"\x01" + data


class Dissector(unittest.TestCase):
    """Captures made by the monitor, decoded by tshark with the dissector."""

    def setUp(self):
        need_tshark(self)
        self.tmp = tempfile.mkdtemp(prefix="quor-dissector-")
        self.addCleanup(kill_leftovers)

    def tearDown(self):
        if os.environ.get("QUOR_KEEP_CAPTURES") is None:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def scenarios(self):
        """Four captures: an echo server behind Unix sockets and behind TCP on a
        port of the kernel's choice, an error-notice server and a server that
        closes halfway through its reply."""
        echo = Rig(self.tmp, "echo")
        # split header: the first 20 bytes, then the rest
        s, _ = echo.connect()
        msg = frame(0x0101, 0x11, b"split")
        s.sendall(msg[:20])
        time.sleep(0.02)  # apart, yet within the 50 ms the server waits for the rest
        s.sendall(msg[20:])
        recv_exact(s, len(msg))
        s.close()
        echo.closed(1)
        # three messages in one write
        s, _ = echo.connect()
        msgs = [frame(0x0201 + i, 0x21 + i, b"m" * i) for i in range(3)]
        s.sendall(b"".join(msgs))
        recv_exact(s, sum(map(len, msgs)))
        s.close()
        echo.closed(2)
        # the largest message
        s, _ = echo.connect()
        msg = frame(0x0301, 0x31, bytes(range(256)) * (MAX_PAYLOAD // 256) + bytes(MAX_PAYLOAD % 256))
        s.sendall(msg)
        recv_exact(s, len(msg))
        s.close()
        echo.closed(3)
        # a good message, then a bad magic followed by a good one in one write
        s, _ = echo.connect()
        msg = frame(0x0401, 0x41, b"abc")
        s.sendall(msg)
        recv_exact(s, len(msg))
        s.sendall(frame(0x0402, 0x42, b"bad", magic=0xDEADBEEF) + frame(0x0403, 0x43, b"lost"))
        recv_until_closed(s)
        s.close()
        echo.closed(4)
        # len over the limit
        s, _ = echo.connect()
        s.sendall(frame(0x0501, 0x51, length=MAX_PAYLOAD + 1))
        recv_until_closed(s)
        s.close()
        echo.closed(5)
        # the client goes away in the middle of a message
        s, _ = echo.connect()
        s.sendall(frame(0x0601, 0x61, b"y" * 100)[:74])
        time.sleep(0.1)
        s.close()
        echo.closed(6)
        echo.stop()

        tcp = Rig(self.tmp, "tcp", tcp=True)
        tcp.echo_once(frame(0x0701, 0x71, b"any port"))
        tcp.stop()

        error = Rig(self.tmp, "error", ["--reply", "error:7"])
        s, _ = error.connect()
        s.sendall(frame(0x0801, 0x81, b"fail me"))
        recv_exact(s, 44)
        s.close()
        error.closed(1)
        error.stop()

        truncate = Rig(self.tmp, "truncate", ["--reply", "truncate"])
        s, _ = truncate.connect()
        s.sendall(frame(0x0901, 0x91, b"half of it"))
        recv_until_closed(s)
        s.close()
        truncate.closed(1)
        truncate.stop()
        return echo, tcp, error, truncate

    def test_golden_scenarios_decode_to_the_expected_fields(self):
        echo, tcp, error, truncate = self.scenarios()

        frames = tshark(self, echo.pcap)
        got = messages(frames)
        by_number = {int(f["frame.number"][0]): f for f in frames}
        expected = {
            0: {"c": [(0x0101, 0x11, 5)], "s": ["acceptance", (0x0101, 0x11, 5)]},
            1: {"c": [(0x0201, 0x21, 0), (0x0202, 0x22, 1), (0x0203, 0x23, 2)],
                "s": ["acceptance", (0x0201, 0x21, 0), (0x0202, 0x22, 1), (0x0203, 0x23, 2)]},
            2: {"c": [(0x0301, 0x31, MAX_PAYLOAD)], "s": ["acceptance", (0x0301, 0x31, MAX_PAYLOAD)]},
            # after the wrong magic, decoding goes on at the next header
            3: {"c": [(0x0401, 0x41, 3), (0x0402, 0x42, 3), (0x0403, 0x43, 4)], "s": ["acceptance", (0x0401, 0x41, 3)]},
            4: {"c": [(0x0501, 0x51, MAX_PAYLOAD + 1)], "s": ["acceptance"]},
            5: {"c": [], "s": ["acceptance"]},
        }
        self.assertEqual({k: {d: [i for i, _ in v[d]] for d in v} for k, v in got.items()}, expected)

        def frame_of(stream, side, index):
            return by_number[got[stream][side][index][1]]

        self.assertEqual(frame_of(0, "c", 0)["tcp.segment.count"], ["2"])  # the header came in two pieces
        self.assertEqual(len(set(n for _, n in got[1]["c"])), 1)  # three messages, one frame
        self.assertGreaterEqual(int(frame_of(2, "c", 0)["tcp.segment.count"][0]), 16)
        bad = frame_of(3, "c", 1)
        self.assertTrue(any("Wrong magic" in m for m in bad["_ws.expert.message"]), bad)
        over = frame_of(4, "c", 0)
        self.assertTrue(any("over the limit" in m for m in over["_ws.expert.message"]), over)
        # Every answer names its request and the request its answer, with the latency.
        for stream in (0, 1, 2, 3):
            for (key, reply_frame) in got[stream]["s"][1:]:
                request_frame = [n for k, n in got[stream]["c"] if k == key][0]
                reply, request = by_number[reply_frame], by_number[request_frame]
                index = reply["quor.id"].index("0x%08x" % key[1])
                self.assertEqual(reply["quor.request_in"][index], str(request_frame))
                self.assertGreaterEqual(float(reply["quor.time"][index]), 0.0)
                self.assertIn(str(reply_frame), request["quor.response_in"])
        # The message the client left half sent is cut short by the end of the connection.
        cut = [f for f in frames if any("cut short" in m for m in f.get("_ws.expert.message", []))]
        self.assertEqual([(f["tcp.stream"], f["_ws.expert.message"]) for f in cut],
                         [(["5"], ["message cut short: 74 of 144 bytes"])])
        # Only the three broken messages are malformed: the dissector's own findings.
        self.assertEqual([f["frame.number"] for f in frames if "_ws.malformed" in f],
                         [bad["frame.number"], over["frame.number"], cut[0]["frame.number"]])

        # A dissector of one command's payload plugs into the quor.cmd table.
        plugin = os.path.join(self.tmp, "cmd0101.lua")
        with open(plugin, "w") as f:
            f.write('local p = Proto("cmd0101", "command 0x0101")\n'
                    'local text = ProtoField.string("cmd0101.text", "Text")\n'
                    'p.fields = { text }\n'
                    'function p.dissector(tvb, pinfo, tree) tree:add(p, tvb()):add(text, tvb()) end\n'
                    'DissectorTable.get("quor.cmd"):add(0x0101, p)\n')
        plugged = tshark(self, echo.pcap, ["-X", "lua_script:" + plugin, "-Y", "cmd0101"],
                         fields=["tcp.stream", "cmd0101.text"])
        self.assertEqual([(f["tcp.stream"], f["cmd0101.text"]) for f in plugged], [(["0"], ["split"])] * 2)

        # Wireshark's own TCP/IP checks find every checksum right and nothing amiss in
        # the sequence of segments, but for resets where a connection broke.
        checks = tshark(self, echo.pcap, ["-o", "tcp.check_checksum:TRUE", "-o", "ip.check_checksum:TRUE"],
                        fields=["frame.number", "tcp.flags.reset", "ip.checksum.status", "tcp.checksum.status",
                                "tcp.analysis.flags"])
        self.assertEqual({(f["ip.checksum.status"][0], f["tcp.checksum.status"][0]) for f in checks}, {("1", "1")})
        self.assertEqual([f["frame.number"] for f in checks
                          if "tcp.analysis.flags" in f and f["tcp.flags.reset"] != ["1"]], [])

        # Real TCP on a port nobody configured: the heuristic finds it.
        frames = tshark(self, tcp.pcap)
        got = messages(frames)
        self.assertEqual([i for i, _ in got[0]["c"]], [(0x0701, 0x71, 8)])
        # Decode As, with the heuristic off, finds it too.
        port = tcp.server_address.rsplit(":", 1)[1]
        frames = tshark(self, tcp.pcap, ["--disable-heuristic", "quor_tcp", "-d", "tcp.port==%s,quor" % port])
        got = messages(frames)
        self.assertEqual([i for i, _ in got[0]["c"]], [(0x0701, 0x71, 8)])
        self.assertEqual([i for i, _ in got[0]["s"]], ["acceptance", (0x0701, 0x71, 8)])

        frames = tshark(self, error.pcap)
        got = messages(frames)
        self.assertEqual([i for i, _ in got[0]["s"]], ["acceptance", (0x0801, 0x81, 0)])
        notice = by_frame(frames, got[0]["s"][1][1])
        self.assertEqual(notice["quor.status"], ["7"])
        self.assertIn("Error status 7", notice["_ws.expert.message"])

        frames = tshark(self, truncate.pcap)
        got = messages(frames)
        self.assertEqual([i for i, _ in got[0]["s"]], ["acceptance"])
        request = by_frame(frames, got[0]["c"][0][1])
        self.assertIn("Request without a reply in the capture", request["_ws.expert.message"])
        reply_frames = [f for f in frames if f["tcp.srcport"] == [str(SERVER_PORT)] and "_ws.expert.message" in f]
        self.assertTrue(any(m.startswith("message cut short: ") for f in reply_frames for m in f["_ws.expert.message"]),
                        reply_frames)

        # The same traffic read live, one pass, from a pipe as `tshark -i -` would:
        # every message decodes, with no Lua error.
        frames = tshark(self, echo.pcap, two_pass=False)
        self.assertEqual({k: {d: [i for i, _ in v[d]] for d in v} for k, v in messages(frames).items()}, expected)

        # A bounded run over mutated copies of these captures raises no Lua error.
        mutated = os.path.join(self.tmp, "mutated.pcapng")
        count = mutate([echo.pcap, tcp.pcap, error.pcap, truncate.pcap], mutated, copies=40, seed=16)
        self.assertGreater(count, 300)
        for two_pass in (True, False):
            frames = tshark(self, mutated, fields=["frame.number", "_ws.lua.error", "_ws.expert.message"],
                            two_pass=two_pass)
            # What is malformed, the dissector says so itself; nothing is left to an exception.
            exceptions = [f["frame.number"] for f in frames
                          if any("Exception" in m or "Malformed Packet" in m for m in f.get("_ws.expert.message", []))]
            self.assertEqual(exceptions, [])

    # ---- captures written by this file's own writer ----

    def both_passes(self, path, extra=(), fields=FIELDS):
        """(two_pass, frames) of one pass and of tshark -2 over `path`."""
        return [(two_pass, tshark(self, path, extra, fields=fields, two_pass=two_pass)) for two_pass in (False, True)]

    def test_time_to_the_answer_is_exact_to_the_nanosecond(self):
        w = PcapngWriter()
        latencies = [2_000_000_000, 1_999_999_999, 1, 500_000_000, 3_600_000_000_000, 1_000_000_001]
        t = 1_700_000_000 * 10 ** 9  # epoch-sized times, where a double has no nanoseconds
        for n, latency in enumerate(latencies):
            flow = Flow(w, ("127.0.0.1", 40000 + n), ("127.0.0.2", SERVER_PORT), t_ns=t)
            flow.send("s", b"\x01")
            flow.send("c", frame(1, n, b"x"))
            flow.send("s", frame(1, n, b"x"), after_ns=latency)
            flow.close()
            t = flow.t + 1000
        path = w.save(os.path.join(self.tmp, "times.pcapng"))
        expected = ["%d.%09d" % divmod(latency, 10 ** 9) for latency in latencies]
        for two_pass, frames in self.both_passes(path):
            self.assertEqual([f["quor.time"][0] for f in frames if "quor.time" in f], expected, two_pass)
            at_least_2 = tshark(self, path, ["-Y", "quor.time >= 2"], fields=["quor.id"], two_pass=two_pass)
            self.assertEqual([f["quor.id"] for f in at_least_2], [["0x00000000"], ["0x00000004"]], two_pass)

    def test_connections_that_reuse_addresses_and_ports_are_decoded_apart(self):
        # Three connections from one client port, each with the same id; the
        # acceptance byte comes alone, with part of the first answer's header
        # behind it, and with the whole answer behind it.
        w = PcapngWriter()
        client, server = ("127.0.0.1", 40000), ("127.0.0.2", SERVER_PORT)
        t = 0
        for n, shape in enumerate(["alone", "part of a header", "whole answer"]):
            flow = Flow(w, client, server, t_ns=t, isn=(1000 + n * 77777, 5000 + n * 99999))
            request, answer = frame(0x0100 + n, 0x10, b"req"), frame(0x0100 + n, 0x10, b"answer")
            if shape == "alone":
                flow.send("s", b"\x01")
                flow.send("c", request)
                flow.send("s", answer)
            elif shape == "part of a header":
                flow.send("c", request)
                flow.send("s", b"\x01" + answer[:20])
                flow.send("s", answer[20:])
            else:
                flow.send("c", request)
                flow.send("s", b"\x01" + answer)
            flow.send("c", frame(0x0200 + n, 0x11))  # left unanswered
            flow.close()
            t = flow.t + 1000
        path = w.save(os.path.join(self.tmp, "reuse.pcapng"))
        for two_pass, frames in self.both_passes(path):
            got = messages(frames)
            self.assertEqual({k: {d: [i for i, _ in v[d]] for d in v} for k, v in got.items()},
                             {n: {"c": [(0x0100 + n, 0x10, 3), (0x0200 + n, 0x11, 0)],
                                  "s": ["acceptance", (0x0100 + n, 0x10, 6)]} for n in range(3)}, two_pass)
            for n in range(3):
                request, answer = (by_frame(frames, got[n][d][i][1]) for d, i in (("c", 0), ("s", 1)))
                self.assertEqual(answer["quor.request_in"], [request["frame.number"][0]], two_pass)
                if two_pass:
                    self.assertEqual(request["quor.response_in"], [answer["frame.number"][0]])
                    unanswered = by_frame(frames, got[n]["c"][1][1])
                    self.assertIn("Request without a reply in the capture", unanswered["_ws.expert.message"])
                    self.assertNotIn("_ws.expert.message", request)
            self.assertEqual([f["frame.number"] for f in frames if "_ws.malformed" in f], [], two_pass)

    def test_info_column_of_a_frame_holds_its_messages_alone_in_either_pass(self):
        # The only frame with quor bytes is both the last of the first pass and the first of the second.
        w = PcapngWriter()
        flow = Flow(w, ("127.0.0.1", 40000), ("127.0.0.2", SERVER_PORT))
        flow.send("c", b"".join(frame(7, i) for i in range(3)))
        flow.close()
        path = w.save(os.path.join(self.tmp, "info.pcapng"))
        for two_pass, frames in self.both_passes(path, fields=["quor.cmd", "_ws.col.Info"]):
            self.assertEqual([f["_ws.col.Info"] for f in frames if "quor.cmd" in f],
                             [["cmd=0x0007 id=0x00000000 len=0, cmd=0x0007 id=0x00000001 len=0, "
                               "cmd=0x0007 id=0x00000002 len=0"]], two_pass)

    def test_heuristic_takes_a_conversation_on_an_unclaimed_port_from_its_start(self):
        # quor(1)'s example port, which no dissector claims; the request's
        # header comes in two segments. Beside it, a conversation of another
        # protocol that also opens with a lone 0x01 is given back.
        w = PcapngWriter()
        flow = Flow(w, ("127.0.0.1", 40000), ("127.0.0.2", 47000))
        request = frame(0x0101, 0x21, b"split")
        flow.send("s", b"\x01")
        flow.send("c", request[:20])
        flow.send("c", request[20:])
        flow.send("s", request)
        flow.close()
        other = Flow(w, ("127.0.0.1", 40001), ("127.0.0.2", 47001), t_ns=flow.t + 1000)
        other.send("s", b"\x01")
        other.send("c", b"GET / HTTP/1.0\r\nHost: a-host-name-long-enough\r\n\r\n")
        other.send("s", b"\x02" * 60)
        other.close()
        path = w.save(os.path.join(self.tmp, "heuristic.pcapng"))
        for two_pass, frames in self.both_passes(path):
            got = messages(frames)
            self.assertEqual({d: [i for i, _ in got[0][d]] for d in "cs"},
                             {"c": [(0x0101, 0x21, 5)], "s": ["acceptance", (0x0101, 0x21, 5)]}, two_pass)
            if two_pass:
                self.assertEqual(by_frame(frames, got[0]["c"][0][1])["quor.response_in"], [str(got[0]["s"][1][1])])
            self.assertEqual(got[1]["c"] + got[1]["s"][1:], [], two_pass)
            self.assertEqual([f["frame.number"] for f in frames if "_ws.malformed" in f], [], two_pass)
        # The port preference takes it too, with the heuristic off; so it does on
        # a port that another dissector claims, as quor(1) tells.
        for port in (47000, 7000):
            claimed = PcapngWriter()
            flow = Flow(claimed, ("127.0.0.1", 40000), ("127.0.0.2", port))
            flow.send("s", b"\x01")
            flow.send("c", request)
            flow.send("s", request)
            flow.close()
            at_port = claimed.save(os.path.join(self.tmp, "port%d.pcapng" % port))
            frames = tshark(self, at_port, ["--disable-heuristic", "quor_tcp", "-o", "quor.port:%d" % port])
            self.assertEqual([i for i, _ in messages(frames)[0]["s"]], ["acceptance", (0x0101, 0x21, 5)], port)

    def test_decoding_resumes_after_a_segment_out_of_order(self):
        # The second of four requests comes in two segments, the later one
        # first; every request is answered.
        w = PcapngWriter()
        flow = Flow(w, ("127.0.0.1", 40000), ("127.0.0.2", SERVER_PORT))
        flow.send("s", b"\x01")
        requests = [frame(0x30 + i, 0x30 + i, b"r" * (10 + i)) for i in range(4)]
        flow.send("c", requests[0])
        start = flow.next["c"]
        flow.segment("c", requests[1][30:], start + 30)
        flow.segment("c", requests[1][:30], start)
        flow.next["c"] = start + len(requests[1])
        for r in requests[2:]:
            flow.send("c", r)
        for r in requests:
            flow.send("s", r)
        flow.close()
        path = w.save(os.path.join(self.tmp, "order.pcapng"))
        keys = [(0x30 + i, 0x30 + i, 10 + i) for i in range(4)]
        for two_pass, frames in self.both_passes(path):
            got = messages(frames)
            c = [i for i, _ in got[0]["c"]]
            self.assertEqual((c[0], c[-2:]), (keys[0], keys[2:]), two_pass)
            self.assertEqual([i for i, _ in got[0]["s"]], ["acceptance"] + keys, two_pass)
            notes = [m for f in frames for m in f.get("_ws.expert.message", [])]
            self.assertTrue(any(m.endswith(" bytes skipped to the next plausible header") for m in notes), notes)
            for key, n in got[0]["s"][-2:]:
                self.assertEqual(by_frame(frames, n)["quor.request_in"], [str(dict(got[0]["c"])[key])])
        # With out-of-order reassembly on, nothing is lost.
        for two_pass, frames in self.both_passes(path, ["-o", "tcp.reassemble_out_of_order:TRUE"]):
            self.assertEqual([i for i, _ in messages(frames)[0]["c"]], keys, two_pass)

    def test_live_capture_piped_into_tshark_shows_each_message_while_the_monitor_runs(self):
        serve = Proc(self.tmp, "serve", ["serve", os.path.join(self.tmp, "s.sock")])
        server_address = serve.listening()
        tshark_out = os.path.join(self.tmp, "tshark.out")
        with open(tshark_out, "wb") as out, open(os.path.join(self.tmp, "tshark.err"), "wb") as err, \
                open(os.path.join(self.tmp, "monitor.err"), "wb") as monitor_err:
            monitor = subprocess.Popen([TOOL, "monitor", "--listen", os.path.join(self.tmp, "m.sock"), "--to",
                                        server_address, "--pcap", "-"], stdout=subprocess.PIPE, stderr=monitor_err)
            live = subprocess.Popen([TSHARK, "-l", "-n", "-i", "-", "-X", "lua_script:" + LUA, "-Y", "quor.cmd",
                                     "-T", "fields", "-e", "quor.cmd", "-e", "quor.id", "-e", "quor.response_in",
                                     "-e", "quor.request_in"], stdin=monitor.stdout, stdout=out, stderr=err)
            monitor.stdout.close()
            RUNNING.extend([monitor, live])
            try:
                address = wait_for(os.path.join(self.tmp, "monitor.err"), "listening on ").split(",")[0]
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.settimeout(START_TIMEOUT)
                s.connect(address[len("unix:"):])
                msg = frame(0x0042, 0x4201, b"live")
                s.sendall(msg)
                recv_exact(s, 1 + len(msg))
                # Both messages are on tshark's output while the connection is still open.
                deadline = time.monotonic() + START_TIMEOUT
                while read_bytes(tshark_out).count(b"\n") < 2 and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertEqual(read_bytes(tshark_out).count(b"\n"), 2)
                self.assertIsNone(monitor.poll())
                s.close()
            finally:
                monitor.send_signal(signal.SIGTERM)
                monitor.wait(timeout=START_TIMEOUT)
                live.wait(timeout=START_TIMEOUT)
                serve.stop()
        lines = read_bytes(tshark_out).decode().splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[1].startswith("0x0042\t0x00004201\t\t"), lines)  # the reply names its request
        lua = [line for line in read_bytes(os.path.join(self.tmp, "tshark.err")).decode().splitlines()
               if "Lua" in line]
        self.assertEqual(lua, [])

    def test_decoded_messages_equal_quor_decode_of_the_raw_capture(self):
        rig = Rig(self.tmp, "many", echo=True)

        def client(k):
            s, _ = rig.connect()
            for i, size in enumerate([1, 44, 70000, 300000, MAX_PAYLOAD][: 2 + k % 4]):
                msg = frame(0x1000 + k, (k << 8) | i, bytes([k]) * size)
                s.sendall(msg)
                recv_exact(s, len(msg))
            s.close()

        rig.run_clients(self, client)
        offline = os.path.join(self.tmp, "offline.pcapng")
        subprocess.run([TOOL, "pcap", rig.raw, offline], check=True, timeout=120)
        self.check_against_quor_decode(rig, messages(tshark(self, rig.pcap)))
        self.check_against_quor_decode(rig, messages(tshark(self, offline)))

    def test_captures_of_two_runs_merged_show_no_retransmissions(self):
        """Two monitor runs, and two `quor pcap` runs over one directory, each
        merged with mergecap: every conversation is its own, none is taken for
        a resend of the other run's."""
        mergecap = shutil.which("mergecap")
        if mergecap is None:
            self.skipTest("mergecap is not installed")
        rigs = []
        for name in ("first", "second"):
            rig = Rig(self.tmp, name)
            rig.echo_once(frame(0x0101, 1, b"same request in both runs"))
            rig.stop()
            rigs.append(rig)
        offline = []
        for n in range(2):
            offline.append(os.path.join(self.tmp, "offline-%d.pcapng" % n))
            subprocess.run([TOOL, "pcap", rigs[0].raw, offline[-1]], check=True, timeout=120)
        for inputs in ([rig.pcap for rig in rigs], offline):
            merged = os.path.join(self.tmp, "merged.pcapng")
            if os.path.exists(merged):
                os.unlink(merged)
            subprocess.run([mergecap, "-w", merged] + inputs, check=True, timeout=120)
            r = subprocess.run([TSHARK, "-n", "-r", merged, "-T", "fields", "-e", "tcp.stream", "-e",
                                "tcp.analysis.retransmission", "-e", "tcp.analysis.flags"],
                               capture_output=True, timeout=120, check=True)
            rows = [line.split("\t") for line in r.stdout.decode().splitlines()]
            self.assertEqual({row[0] for row in rows}, {"0", "1"}, inputs)
            self.assertEqual([row for row in rows if any(row[1:])], [], inputs)

    def check_against_quor_decode(self, rig, got):
        decoded = {}
        for n in range(1, 17):
            c2s = quor_decode(os.path.join(rig.raw, "conn-%d.c2s" % n))
            s2c = quor_decode(os.path.join(rig.raw, "conn-%d.s2c" % n))
            decoded[c2s[0][0]] = (c2s, s2c)
        self.assertEqual(len(got), 16)
        for stream, sides in got.items():
            c = [i for i, _ in sides["c"]]
            s = [i for i, _ in sides["s"] if i != "acceptance"]
            self.assertEqual((c, s), decoded[c[0][0]], "tcp.stream %d" % stream)


def by_frame(frames, number):
    return [f for f in frames if int(f["frame.number"][0]) == number][0]


def mutate(paths, out_path, copies, seed):
    """Writes copies of every conversation of `paths` with their payload bytes
    mutated (flipped bytes, header fields overwritten, segments dropped or cut),
    each copy a conversation of its own; returns the number of conversations."""
    rng = random.Random(seed)
    blocks = bytearray()

    def block(btype, body):
        body += b"\0" * (-len(body) % 4)
        blocks.extend(struct.pack("<II", btype, len(body) + 12) + body + struct.pack("<I", len(body) + 12))

    block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
    block(1, struct.pack("<HHI", 1, 0, 262144))
    count = 0
    for path in paths:
        _, packets, _ = read_pcapng(path)
        streams = {}
        for pkt in packets:
            seg = parse_tcp(pkt)
            key = frozenset([seg["src"], seg["dst"]])
            streams.setdefault(key, []).append(pkt)
        for pkts in streams.values():
            client = parse_tcp(pkts[0])["src"]
            big = sum(len(p["data"]) for p in pkts) > 200000
            for copy in range(2 if big else copies):
                count += 1
                for pkt in pkts:
                    data = bytearray(pkt["data"])
                    # A conversation of its own: another client address.
                    ip = 14
                    at = ip + (12 if parse_tcp(pkt)["src"] == client else 16)
                    data[at + 1:at + 4] = bytes([200, count >> 8 & 0xFF, count & 0xFF])
                    tcp_at = ip + (data[ip] & 0x0F) * 4
                    payload_at = tcp_at + (data[tcp_at + 12] >> 4) * 4
                    n = len(data) - payload_at
                    if n > 0:
                        choice = rng.random()
                        if choice < 0.05:
                            continue  # dropped
                        for _ in range(rng.randint(1, 4)):
                            where = payload_at + rng.choice([rng.randrange(n), rng.randrange(min(n, 48))])
                            if rng.random() < 0.5:
                                data[where] ^= 1 << rng.randrange(8)
                            else:
                                for i, b in enumerate(rng.getrandbits(32).to_bytes(4, "big")):
                                    if where + i < len(data):
                                        data[where + i] = b
                        if choice > 0.95:
                            data = data[:payload_at + rng.randrange(n)]
                            data[ip + 2:ip + 4] = struct.pack(">H", len(data) - ip)
                    ts = int(pkt["time"] * 1e6)
                    block(6, struct.pack("<IIIII", 0, ts >> 32, ts & 0xFFFFFFFF, len(data), len(data)) + bytes(data))
    with open(out_path, "wb") as f:
        f.write(blocks)
    return count


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    TOOL, LUA = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
