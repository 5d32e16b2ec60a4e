"""The wire core against the golden vectors and the rules a sender and receiver follow."""

import pathlib
import struct

import pytest

from quor import wire
from quor.errors import BadMagic, LengthOverLimit

VECTORS = pathlib.Path(__file__).resolve().parents[2] / "tests" / "vectors"


def vector_bytes(path: pathlib.Path) -> bytes:
    digits = "".join(line.split("#", 1)[0] for line in path.read_text().splitlines())
    return bytes.fromhex(digits)


def all_vectors():
    files = sorted(VECTORS.glob("*.hex"))
    assert files, "no vectors in %s" % VECTORS
    return [(f.name, vector_bytes(f)) for f in files]


@pytest.mark.parametrize("name,data", all_vectors())
def test_vector_decodes_and_reencodes_byte_for_byte(name, data):
    messages = wire.Decoder().feed(data)
    assert len(messages) == 1
    msg = messages[0]
    assert msg.header.len == len(msg.payload) == len(data) - wire.HEADER_SIZE
    assert msg.header.magic == wire.MAGIC
    # What a peer decodes and sends back through the sender's rules is what came.
    assert wire.encode(msg.header, msg.payload) == data
    assert wire.encode_raw(msg.header, msg.payload) == data


def test_request_vector_fields():
    # Field values as the vector's own annotations give them.
    msg = wire.Decoder().feed(vector_bytes(VECTORS / "request.hex"))[0]
    h = msg.header
    assert (h.cmd, h.app0, h.src, h.app1, h.dst, h.dest) == (0x0102, 0xA0, 0x11, 0xA1, 0x22, 0x33)
    assert h.app2 == bytes(range(0xB0, 0xB7)) and h.app3 == bytes(range(0xC0, 0xC5))
    assert (h.status, h.len, h.id, h.thread, h.flags) == (0, 5, 0x0004D201, 0x0011223344556677, 0x13)
    assert msg.payload == b"hello"


def test_long_vector_wide_fields_keep_their_top_bits():
    h = wire.Decoder().feed(vector_bytes(VECTORS / "long_request.hex"))[0].header
    assert (h.cmd, h.id, h.thread, h.flags) == (0xFEDC, 0xFFFFFF80, 0x8000000000000001, 0xFFFFFFFF)


def stream():
    """The acceptance byte, then every vector, then a header-only message."""
    data = wire.ACCEPT + b"".join(d for _, d in all_vectors())
    return data + wire.encode(wire.Header(cmd=7, id=9))


def test_stream_split_at_every_point_gives_the_same_messages():
    data = stream()
    whole = wire.Decoder(expect_accept=True).feed(data)
    assert len(whole) == len(all_vectors()) + 1
    for cut in range(len(data) + 1):
        d = wire.Decoder(expect_accept=True)
        got = d.feed(data[:cut]) + d.feed(data[cut:])
        assert got == whole, "split at %d" % cut
        assert d.pending == 0 and d.offset == len(data) and d.accepted


def test_stream_fed_byte_by_byte():
    data = stream()
    d = wire.Decoder(expect_accept=True)
    got = []
    for i in range(len(data)):
        got += d.feed(data[i:i + 1])
    assert got == wire.Decoder(expect_accept=True).feed(data)


@pytest.mark.parametrize("given,sent", [
    (0, 3), (1, 3), (2, 2), (0x10, 0x13), (0x12, 0x12), (0xFFFFFFFD, 0xFFFFFFFF),
])
def test_flags_default(given, sent):
    assert wire.Header.unpack(wire.encode(wire.Header(flags=given, id=1))).flags == sent


def test_sender_rules_id_magic_len():
    fresh = wire.Header.unpack(wire.encode(wire.Header(id=0, magic=0), b"abc"))
    assert fresh.id != 0 and fresh.magic == wire.MAGIC and fresh.len == 3
    again = wire.Header.unpack(wire.encode(wire.Header(id=0)))
    assert again.id != fresh.id
    assert wire.Header.unpack(wire.encode(wire.Header(id=7, len=99))).id == 7
    assert wire.Header.unpack(wire.encode(wire.Header(id=7, len=99))).len == 0


def test_ids_are_pid_based_and_rise():
    import os
    a, b = wire.next_id(), wire.next_id()
    assert b == a + 1 or (a == 0xFFFFFFFF and b == 1)
    # The process's ids start at pid * 256 + 1 and keep rising past the low byte.
    assert (a >> 8) >= (os.getpid() & 0xFFFFFF)


def test_largest_payload_is_sent_and_received_one_more_byte_is_refused():
    big = bytes(wire.MAX_PAYLOAD)
    data = wire.encode(wire.Header(), big)
    assert len(data) == wire.MAX_MESSAGE
    assert wire.Decoder().feed(data)[0].payload == big
    with pytest.raises(ValueError, match="over the limit"):
        wire.encode(wire.Header(), bytes(wire.MAX_PAYLOAD + 1))


def test_field_out_of_range_is_refused():
    with pytest.raises(ValueError):
        wire.encode(wire.Header(src=256))
    with pytest.raises(ValueError):
        wire.encode(wire.Header(app2=b"short"))


def header_bytes(magic=wire.MAGIC, length=0):
    raw = bytearray(wire.encode_raw(wire.Header(id=5)))
    struct.pack_into(">I", raw, 36, magic)
    struct.pack_into(">I", raw, 20, length)
    return bytes(raw)


@pytest.mark.parametrize("bad,error", [
    (header_bytes(magic=0x87654321), BadMagic),
    (header_bytes(magic=0, length=0xFFFFFFFF), BadMagic),  # magic is tested before len
    (header_bytes(length=wire.MAX_PAYLOAD + 1), LengthOverLimit),
])
def test_receiver_checks_say_where_in_the_stream(bad, error):
    good = wire.encode(wire.Header(id=4), b"xy")
    d = wire.Decoder(expect_accept=True)
    with pytest.raises(error) as caught:
        d.feed(wire.ACCEPT + good + bad + good)
    at = 1 + len(good)
    assert caught.value.offset == at and ("at byte %d" % at) in str(caught.value)
    # The message before the fault is not lost, and the stream stays refused.
    assert [m.payload for m in caught.value.messages] == [b"xy"]
    with pytest.raises(error):
        d.feed(good)


def test_largest_len_in_a_header_waits_for_its_payload():
    d = wire.Decoder()
    assert d.feed(header_bytes(length=wire.MAX_PAYLOAD)) == []
    assert d.pending == wire.HEADER_SIZE
