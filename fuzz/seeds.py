#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into corpus/<target>/.

Each seed is one input in the format its target's source describes. Run it
again after changing a format; the files it writes are kept in the tree.
"""
import json
import os
import shutil
import struct

MAGIC = 0x12345678
MAX_PAYLOAD = 0x100000 - 44
HERE = os.path.dirname(os.path.abspath(__file__))


def header(cmd=0x0102, src=1, dst=2, dest=3, status=0, length=0, ident=0x4D201,
           thread=0x0011223344556677, magic=MAGIC, flags=0x3, app=b"\xa0\xa1" + bytes(range(0xB0, 0xB7)) + bytes(range(0xC0, 0xC5))):
    """44 wire bytes, big-endian, with the application's own bytes in place."""
    return (struct.pack(">H", cmd) + app[0:1] + bytes([src]) + app[1:2] + bytes([dst, dest]) + app[2:9] +
            bytes([status]) + app[9:14] + struct.pack(">IIQII", length, ident, thread, magic, flags))


def message(payload=b"", **fields):
    return header(length=len(payload), **fields) + payload


def pattern(n):
    return bytes((i * 7 + (i >> 8)) & 0xFF for i in range(n))


# Streams a peer might send: whole messages, notices, edge lengths, broken frames.
STREAMS = {
    "request": message(b"hello"),
    "bare_header": message(),
    "ok_notice": message(status=0, ident=0x4D202),
    "error_notice": message(status=0xFF, ident=0x4D203),
    "two_messages": message(b"first") + message(pattern(600), ident=0x4D204),
    "several_pieces": message(pattern(1300)),
    "limit_claimed_cut_short": header(length=MAX_PAYLOAD) + pattern(100),
    "one_over_the_limit": header(length=MAX_PAYLOAD + 1) + message(b"next"),
    "wrong_magic_then_message": header(magic=0x78563412) + message(b"after"),
    "short_header": message(b"x")[:20],
    "cut_in_payload": message(pattern(100))[:44 + 40],
    "garbage_then_message": b"\x01garbage" + message(b"late"),
    "wide_fields_top_bits": message(pattern(64), ident=0xFFFFFF80, thread=0x8000000000000001, flags=0xFFFFFFFF),
}


def tcp_capture(conversation, big=False, pcap=False):
    """A capture of one TCP connection: handshake, then (client?, bytes) segments, then FINs.

    pcapng (either byte order) with an Ethernet interface, or classic pcap."""
    order = ">" if big else "<"
    client, server = (0x0A000001, 40000), (0x7F000001, 0x5155)
    seq = {True: 1000, False: 0x7FFF0000}
    packets = []

    def segment(from_client, flags, data=b""):
        src, dst = (client, server) if from_client else (server, client)
        tcp = struct.pack(">HHIIBBHHH", src[1], dst[1], seq[from_client], seq[not from_client], 0x50, flags,
                          65535, 0, 0)
        ip = struct.pack(">BBHHHBBHII", 0x45, 0, 40 + len(data), 0, 0, 64, 6, 0, src[0], dst[0])
        packets.append(b"\0" * 12 + b"\x08\x00" + ip + tcp + data)
        seq[from_client] = (seq[from_client] + len(data) + (1 if flags & 0x03 else 0)) & 0xFFFFFFFF

    segment(True, 0x02)
    segment(False, 0x12)
    segment(True, 0x10)
    for from_client, data in conversation:
        segment(from_client, 0x18, data)
    segment(True, 0x11)
    segment(False, 0x11)

    def pad(b):
        return b + b"\0" * (-len(b) % 4)

    def block(kind, body):
        body = pad(body)
        return struct.pack(order + "II", kind, len(body) + 12) + body + struct.pack(order + "I", len(body) + 12)

    if pcap:
        out = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
        for i, p in enumerate(packets):
            out += struct.pack("<IIII", 1700000000, i * 1000, len(p), len(p)) + p
        return out
    out = block(0x0A0D0D0A, struct.pack(order + "IHHq", 0x1A2B3C4D, 1, 0, -1))
    out += block(1, struct.pack(order + "HHI", 1, 0, 0) + struct.pack(order + "HH", 9, 1) + b"\x06\0\0\0" +
                 struct.pack(order + "HH", 0, 0))
    name = b"/run/x.sock\0"
    out += block(4, struct.pack(order + "HH", 1, 4 + len(name)) + struct.pack(">I", server[0]) + pad(name) +
                 struct.pack(order + "HH", 0, 0))
    for i, p in enumerate(packets):
        ts = 1700000000 * 1000000 + i * 1000
        out += block(6, struct.pack(order + "IIIII", 0, ts >> 32, ts & 0xFFFFFFFF, len(p), len(p)) + p)
    return out


def write(target, name, data):
    path = os.path.join(HERE, "corpus", target)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def main():
    shutil.rmtree(os.path.join(HERE, "corpus"), ignore_errors=True)
    for name, stream in STREAMS.items():
        write("recv", name, b"\x00" + stream)                  # all in one write
        write("recv", name + "_bytewise", b"\x01" + stream)    # a byte per write
        write("recv_cred", name, b"\x00" + stream)             # credential passing off
        write("recv_cred", name + "_cred", b"\x01" + stream)   # and on
        write("recv_cred", name + "_descriptor", b"\x02" + stream)  # a descriptor passed along
        write("decode", name, b"\x07" + stream)
    write("decode", "acceptance_then_messages", b"\x40\x01" + message(b"one") + message(b"two"))
    write("decode", "twice_over", b"\x80" + message(pattern(40000)))

    # Headers in host order (little-endian here), an error code, a payload.
    def host(fields, code=0, payload=b""):
        cmd, len_, ident, thread, magic, flags = fields
        h = (struct.pack("<H", cmd) + b"\xa0\x01\xa1\x02\x03" + bytes(range(0xB0, 0xB7)) + b"\x05" +
             bytes(range(0xC0, 0xC5)) + struct.pack("<IIQII", len_, ident, thread, magic, flags))
        return h + bytes([code]) + payload
    write("header", "sample", host((0x1A2B, 5, 7, 0x0102030405060708, MAGIC, 0x3), 0x42, b"hello"))
    write("header", "id_zero_flags_zero", host((0, 0, 0, 0, 0, 0)))
    for flags in (1, 2, 0x10, 0x12, 0xFFFFFFFD):
        write("header", "flags_%x" % flags, host((1, 0, 9, 0, 0, flags)))
    write("header", "len_limit", host((1, MAX_PAYLOAD, 9, 0, 0, 0)))
    write("header", "len_over_limit", host((1, MAX_PAYLOAD + 1, 9, 0, 0, 0)))
    write("header", "long_payload", host((1, 1300, 0, 0, 0, 0), 0xFF, pattern(1300)))

    # Answers to a transaction, as records (see transaction_fuzz.cpp).
    def frame(delta, payload=b"", flags=0x02):
        return bytes([flags, delta & 0xFF]) + struct.pack(">H", len(payload)) + payload
    write("transaction", "reply", b"\x00" + frame(0, b"reply"))
    write("transaction", "stale_then_reply", b"\x00" + frame(-1, b"late") + frame(0, b"reply"))
    write("transaction", "future_id", b"\x00" + frame(1, b"ahead"))
    write("transaction", "garbage_before_reply", b"\x00" + b"\x85junk!" + frame(0, b"reply"))
    write("transaction", "wrong_magic", b"\x00" + bytes([0x04, 0]) + b"\x00\x00\x00\x00")
    write("transaction", "len_over_limit", b"\x00" + bytes([0x03, 0]) + struct.pack(">I", MAX_PAYLOAD + 1))
    write("transaction", "cut_in_header", b"\x00" + bytes([0x08, 0, 20]))
    write("transaction", "cut_in_payload", b"\x00" + bytes([0x01, 0, 100]) + b"only a few bytes")
    write("transaction", "notice", b"\x00" + bytes([0x00, 0]))
    write("transaction", "heap_copy", b"\x01" + frame(-3) + frame(0, pattern(700)))
    write("transaction", "balloc_copy", b"\x02" + frame(0, pattern(70)))
    write("transaction", "stale_input_drained", b"\x04" + frame(0, b"reply"))

    # Captures of a connection, as pcapng and pcap files (see capture_fuzz.cpp).
    request, reply = message(b"ping", ident=7), message(b"pong", ident=7)
    pipelined = [(True, message(b"a", ident=8) + message(b"b", ident=9)), (False, message(b"a", ident=8)),
                 (False, message(b"b", ident=9))]
    write("capture", "pcapng", tcp_capture([(False, b"\x01"), (True, request), (False, reply)]))
    write("capture", "pcapng_big_endian", tcp_capture([(False, b"\x01"), (True, request), (False, reply)], big=True))
    write("capture", "pcapng_pipelined", tcp_capture([(False, b"\x01")] + pipelined))
    write("capture", "pcapng_split_message", tcp_capture([(False, b"\x01"), (True, request[:20]), (True, request[20:]),
                                                          (False, message(pattern(3000), ident=7))]))
    write("capture", "pcap", tcp_capture([(False, b"\x01"), (True, request), (False, reply)], pcap=True))

    schema_seeds()


# The descriptions schema_decode_fuzz.cpp decodes with, in its order.
DESCRIPTIONS = ["examples/wifi.json", "tests/vectors/schema/descriptions/station.json",
                "tests/vectors/schema/descriptions/scalars.json"]


def schema_seeds():
    """Descriptions good and bad for the loader; the golden payloads for the decoder."""
    root = os.path.dirname(HERE)
    vectors = os.path.join(root, "tests", "vectors", "schema")
    selector = {}
    for path in DESCRIPTIONS:
        with open(os.path.join(root, path)) as f:
            text = f.read()
        write("schema_load", os.path.basename(path), text.encode())
        commands = json.loads(text)["commands"]
        for name in sorted(commands, key=lambda key: int(key, 0)):
            for direction in ("request", "reply"):
                selector[(path, commands[name]["name"], direction)] = len(selector)
    with open(os.path.join(vectors, "bad_descriptions.json")) as f:
        for i, case in enumerate(json.load(f)):
            text = case["text"] if "text" in case else json.dumps(case["description"])
            write("schema_load", "bad_%02d" % i, text.encode())
    for name in sorted(os.listdir(os.path.join(vectors, "cases"))):
        with open(os.path.join(vectors, "cases", name)) as f:
            cases = json.load(f)
        for group in ("round_trip", "encode", "decode"):
            for i, case in enumerate(cases.get(group, [])):
                key = (cases["description"], case["command"], case["direction"])
                write("schema_decode", "%s_%s_%02d" % (name[:-5], group, i),
                      bytes([selector[key]]) + bytes.fromhex(case["hex"]))


if __name__ == "__main__":
    main()
