#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into corpus/<target>/.

Each seed is one input in the format its target's source describes. Run it
again after changing a format; the files it writes are kept in the tree.
"""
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


if __name__ == "__main__":
    main()
