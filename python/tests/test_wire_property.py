"""Property: any messages, cut into any pieces, decode to what was encoded."""

import pytest

from quor import wire

hypothesis = pytest.importorskip("hypothesis", reason="hypothesis is not installed (Debian: python3-hypothesis)")
st = hypothesis.strategies

u8 = st.integers(0, 0xFF)
u32 = st.integers(0, 0xFFFFFFFF)
headers = st.builds(wire.Header, cmd=st.integers(0, 0xFFFF), src=u8, dst=u8, dest=u8, status=u8,
                    id=st.integers(1, 0xFFFFFFFF), thread=st.integers(0, 2**64 - 1), flags=u32, app0=u8, app1=u8,
                    app2=st.binary(min_size=7, max_size=7), app3=st.binary(min_size=5, max_size=5))
messages = st.lists(st.tuples(headers, st.binary(max_size=600)), max_size=6)


# No example database: the run leaves nothing in the tree.
@hypothesis.settings(max_examples=200, deadline=None, database=None)
@hypothesis.given(messages, st.lists(st.integers(0, 5000), max_size=12))
def test_decode_of_encode_in_any_pieces(sent, cuts):
    data = b"".join(wire.encode(h, p) for h, p in sent)
    points = sorted({min(c, len(data)) for c in cuts})
    decoder = wire.Decoder()
    got = []
    for start, end in zip([0] + points, points + [len(data)]):
        got += decoder.feed(data[start:end])
    assert decoder.pending == 0
    assert [(m.header, m.payload) for m in got] == [(wire.apply_sender_rules(h, len(p)), p) for h, p in sent]
    # Every message on the wire has flag bit 0x2 and the magic.
    assert all(m.header.flags & 0x2 and m.header.magic == wire.MAGIC for m in got)
