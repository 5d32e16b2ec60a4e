"""Calls and fake servers by command name, checked against the golden cases' bytes and JSON."""

import asyncio
import json
import os
import time

import pytest

import quor
from quor import aio, schema
from quor.schema import Decoded, StatusError

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WIFI_PATH = os.path.join(ROOT, "examples", "wifi.json")
WIFI = schema.load(WIFI_PATH)

with open(os.path.join(ROOT, "tests", "vectors", "schema", "cases", "example.json")) as _f:
    _GOLDEN = json.load(_f)


def golden(command, direction, kind="round_trip"):
    """The golden case's (bytes, JSON) for a command's request or reply."""
    for c in _GOLDEN[kind]:
        if (c["command"], c["direction"]) == (command, direction):
            return bytes.fromhex(c["hex"]), c["json"]
    raise LookupError(command + " " + direction)


SCAN_REQUEST, SCAN_REQUEST_JSON = golden("wifi.scan", "request")
SCAN_REPLY, SCAN_REPLY_JSON = golden("wifi.scan", "reply")
STATS_REPLY, STATS_REPLY_JSON = golden("wifi.stats", "reply")
JOIN_REQUEST, JOIN_REQUEST_JSON = golden("wifi.join", "request")


def raw_answers(req):
    """The daemon's side as bytes: the golden replies, whatever the description code does."""
    return {0x0201: SCAN_REPLY, 0x0202: quor.ok(), 0x0203: STATS_REPLY, 0x0204: quor.silent()}[req.cmd]


def wait_for(condition, seconds=5.0):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    return condition()


def test_call_by_name_sends_the_golden_bytes_and_returns_the_golden_json(quor_server):
    quor_server.handler = raw_answers
    with quor.Client(quor_server.address) as client:
        assert WIFI.call(client, "wifi.scan", band="5g", passive=True, src="ui") == (SCAN_REPLY_JSON, [], 18)
        assert WIFI.call(client, 0x0203) == (STATS_REPLY_JSON, [], 20)
        assert WIFI.call(client, "wifi.join", JOIN_REQUEST_JSON) == ({}, [], 0)
        assert WIFI.call(client, "wifi.radio", on=False) == (None, [], 0)
    assert wait_for(lambda: len(quor_server.requests) == 4)
    scan, stats, join, radio = quor_server.requests
    assert (scan.cmd, scan.payload, scan.header.src) == (0x0201, SCAN_REQUEST, 2)
    assert (stats.cmd, stats.payload) == (0x0203, b"")
    assert (join.cmd, join.payload) == (0x0202, JOIN_REQUEST)
    assert (radio.cmd, radio.payload) == (0x0204, b"\x00")


def test_error_notices_raise_with_the_status_name(quor_server):
    for code, name, text in [(1, "BUSY", "wifi.scan: status=1 BUSY"), (4, "RADIO_OFF", "wifi.scan: status=4 RADIO_OFF"),
                             (9, None, "wifi.scan: status=9")]:
        quor_server.handler = lambda req, code=code: quor.error(code)
        with quor.Client(quor_server.address) as client:
            with pytest.raises(StatusError) as e:
                WIFI.call(client, "wifi.scan", band="2g")
        assert (str(e.value), e.value.status, e.value.name, e.value.reply.payload) == (text, code, name, b"")


def test_a_reply_off_its_layout_comes_back_with_its_problems_beside_what_decoded(quor_server):
    payload, value = golden("wifi.scan", "reply", "decode")
    quor_server.handler = lambda req: payload if req.cmd == 0x0201 else b"\x00"
    with quor.Client(quor_server.address) as client:
        d = WIFI.call(client, "wifi.scan", band="5g")
        assert (d.value, [schema.problem_text(p) for p in d.problems], d.end) == (
            value, ["1 byte past the end of the fields"], 5)
        d = WIFI.call(client, "wifi.join", ssid="a", key="b")
        assert (d.value, [schema.problem_text(p) for p in d.problems]) == (
            {}, ["1 byte in an OK notice, which has no payload"])


def test_bad_arguments_are_refused_naming_the_field_before_anything_is_sent(quor_server):
    with quor.Client(quor_server.address) as client:
        cases = [
            (dict(band="7g"), schema.EncodeError, 'band: "7g" is not a value of band (2g, 5g, 6g)'),
            (dict(band="5g", channel=36), schema.EncodeError, "channel: unknown field"),
            (dict(), schema.EncodeError, "band: missing"),
            (dict(src="nobody", band="5g"), ValueError, "src: wifi names no src value 'nobody'"),
        ]
        for kwargs, error, text in cases:
            with pytest.raises(error) as e:
                WIFI.call(client, "wifi.scan", **kwargs)
            assert str(e.value) == text, kwargs
        with pytest.raises(TypeError, match="band given both"):
            WIFI.call(client, "wifi.scan", {"band": "2g"}, band="5g")
        with pytest.raises(KeyError, match="wifi has no command 'wifi.nothing'"):
            WIFI.call(client, "wifi.nothing")
    assert quor_server.requests == []


def test_the_description_s_timeout_applies_unless_one_is_given(quor_server, tmp_path):
    description = json.loads(open(WIFI_PATH).read())
    description["commands"]["0x0201"]["timeout_ms"] = 200
    (tmp_path / "wifi.json").write_text(json.dumps(description))
    quick = schema.load(tmp_path / "wifi.json")
    quor_server.handler = lambda req: quor.silent()
    with quor.Client(quor_server.address, timeout=30.0) as client:
        for timeout, lasted in [(None, 0.2), (0.5, 0.5)]:
            began = time.monotonic()
            with pytest.raises(quor.Timeout):
                quick.call(client, "wifi.scan", band="5g", timeout=timeout)
            took = time.monotonic() - began
            assert lasted * 0.9 <= took < lasted + 2.0, (timeout, took)


def test_asyncio_calls_by_name(quor_server):
    quor_server.handler = raw_answers

    async def run():
        async with aio.Client(quor_server.address) as client:
            return (await WIFI.acall(client, "wifi.scan", band="5g", passive=True),
                    await WIFI.acall(client, "wifi.radio", on=False))

    assert asyncio.run(run()) == (Decoded(SCAN_REPLY_JSON, [], len(SCAN_REPLY)), Decoded(None, [], 0))


def test_a_fake_server_answers_by_name(quor_server_factory):
    seen = []

    def scan(request):
        seen.append(request)
        return SCAN_REPLY_JSON

    server = quor_server_factory(schema=WIFI_PATH, answers={
        "wifi.scan": scan, "wifi.join": WIFI.error("BAD_KEY"), 0x0203: STATS_REPLY_JSON, "wifi.radio": None})
    # The client side in plain bytes, so the server's encoding meets the golden cases.
    with quor.Client(server.address) as client:
        assert client.call(0x0201, SCAN_REQUEST).payload == SCAN_REPLY
        assert client.call(0x0203).payload == STATS_REPLY
        notice = client.call(0x0202, JOIN_REQUEST)
        assert (notice.status, notice.payload) == (3, b"")
        client.send(0x0204, b"\x01")
        assert client.call(0x0201, b"\x01\x00").payload == SCAN_REPLY
    assert seen == [SCAN_REQUEST_JSON, {"band": "2g", "passive": False}]
    assert wait_for(lambda: len(server.requests) == 5)
    assert server.calls == [("wifi.scan", SCAN_REQUEST_JSON), ("wifi.stats", {}), ("wifi.join", JOIN_REQUEST_JSON),
                            ("wifi.radio", {"on": True}), ("wifi.scan", {"band": "2g", "passive": False})]


def test_a_fake_server_fails_the_test_on_requests_it_cannot_answer(quor_server_factory):
    server = quor_server_factory(schema=WIFI, answers={"wifi.scan": SCAN_REPLY_JSON})
    cases = [(0x0999, b"", LookupError, "wifi has no command 0x0999"),
             (0x0203, b"", LookupError, "no answer was given for wifi.stats"),
             (0x0201, b"\x02\x00\x07", ValueError, "wifi.scan request: at 2: 1 byte past the end of the fields")]
    for cmd, payload, error, text in cases:
        with quor.Client(server.address) as client:
            with pytest.raises(quor.ConnectionClosed):
                client.call(cmd, payload)
        assert wait_for(lambda: len(server.errors) == 1)
        assert (type(server.errors[0]), str(server.errors[0])) == (error, text)
        server.errors.clear()  # seen here: not the test's failure
    with pytest.raises(TypeError, match="need a description"):
        quor_server_factory(answers={"wifi.scan": {}})
