"""Property: random values of the example description round-trip through the
generated Python module, the tool calling a Python server by name, and the
generated C (an echo on its decode and _send helpers), byte for byte."""

import importlib.util
import json
import os
import subprocess

import pytest

import quor
from quor import schema
from quor.testing import find_tool, start_daemon

hypothesis = pytest.importorskip("hypothesis", reason="hypothesis is not installed (Debian: python3-hypothesis)")
st = hypothesis.strategies

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WIFI_PATH = os.path.join(ROOT, "examples", "wifi.json")
WIFI = schema.load(WIFI_PATH)
FLAGS = ["open", "wpa2", "wpa3", "enterprise"]

# Values in the JSON mapping's own form, so that each decodes to exactly itself:
# enums by name or an unnamed number, flags in bit order, u64 as decimal strings.
band = st.one_of(st.sampled_from(["2g", "5g", "6g"]), st.integers(4, 255))
security = st.sets(st.sampled_from(FLAGS)).map(lambda s: [f for f in FLAGS if f in s])
# Printable ASCII but the backslash, which the mapping writes escaped.
printable = st.characters(min_codepoint=0x20, max_codepoint=0x7E, blacklist_characters="\\")
ssid = st.text(printable, max_size=32)
bss = st.fixed_dictionaries({"bssid": st.binary(min_size=6, max_size=6).map(bytes.hex),
                             "channel": st.integers(0, 0xFFFF), "rssi": st.integers(-128, 127),
                             "band": band, "security": security, "ssid": ssid})


@st.composite
def scan_replies(draw):
    networks = draw(st.lists(bss, max_size=64))
    value = {"count": len(networks), "bss": networks}
    if draw(st.booleans()):
        value["scan_ms"] = draw(st.integers(0, 0xFFFFFFFF))
    return value


u64 = st.integers(0, 2**64 - 1).map(str)
stats_replies = st.fixed_dictionaries({"rx_bytes": u64, "tx_bytes": u64, "uptime_s": st.integers(0, 0xFFFFFFFF)})
join_requests = st.fixed_dictionaries({"ssid": ssid, "key": st.text(printable, max_size=63)})
# Each example starts the tool once: few examples, no deadline (emulated or loaded hosts).
SETTINGS = dict(max_examples=40, deadline=None, database=None,
                suppress_health_check=[hypothesis.HealthCheck.function_scoped_fixture,
                                       hypothesis.HealthCheck.too_slow])


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    tool = find_tool()
    if tool is None:
        pytest.skip("the quor program was not found: set QUOR_TOOL or put quor on PATH")
    path = str(tmp_path_factory.mktemp("gen") / "wifi_gen.py")
    subprocess.run([tool, "schema", "python", WIFI_PATH, "-o", path], check=True, timeout=20)
    found = importlib.util.spec_from_file_location("wifi_gen", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return tool, module


@pytest.fixture
def c_echo(quor_socket_dir):
    program = os.environ.get("QUOR_WIFI_ECHO")
    if not program or not os.access(program, os.X_OK):
        pytest.skip("schema_c_echo not found: set QUOR_WIFI_ECHO to the built tests/schema_c_echo")
    path = os.path.join(quor_socket_dir, "echo.sock")
    daemon = start_daemon([program, path], "unix:" + path)
    yield daemon
    assert daemon.stop() == 0


@pytest.fixture
def scan_server(quor_server_factory):
    """A Python server answering wifi.scan by name with whatever ``.answer["scan"]`` holds."""
    answer = {}
    server = quor_server_factory(0, schema=WIFI, answers={"wifi.scan": lambda request: answer["scan"]})
    server.answer = answer
    return server


def through_c(client, name, payload):
    reply = client.call(WIFI.find(name).cmd, payload)
    assert reply.status == 0, "the generated C refused %s: %s" % (name, payload.hex())
    return reply.payload


@hypothesis.settings(**SETTINGS)
@hypothesis.given(scan=scan_replies(), stats=stats_replies, join=join_requests)
def test_values_round_trip_through_python_the_tool_and_c(generated, scan_server, c_echo, scan, stats, join):
    tool, gen = generated
    # The generated Python against the package's runtime decoder.
    for cls, name, direction, value in [(gen.ScanReply, "wifi.scan", "reply", scan),
                                        (gen.StatsReply, "wifi.stats", "reply", stats),
                                        (gen.JoinRequest, "wifi.join", "request", join)]:
        payload = cls.from_json(value).encode()
        assert WIFI.decode(name, direction, payload) == (value, [], len(payload))
        assert cls.decode(payload).to_json() == value
    # The generated C decodes and re-encodes each to the same bytes.
    with quor.Client(c_echo.address) as client:
        for cls, name, value in [(gen.ScanReply, "wifi.scan", scan), (gen.StatsReply, "wifi.stats", stats),
                                 (gen.JoinRequest, "wifi.join", join)]:
            payload = cls.from_json(value).encode()
            assert through_c(client, name, payload) == payload, name
    # The tool, calling a Python server that answers by name, prints the value back.
    scan_server.answer["scan"] = scan
    done = subprocess.run([tool, "--json", "call", "--schema", WIFI_PATH, scan_server.address, "wifi.scan",
                           '{"band": "5g"}'], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
    assert done.returncode == 0, done.stderr
    reply = [json.loads(line) for line in done.stdout.splitlines() if '"dir":"<-"' in line][0]
    assert (reply["decoded"], reply["problems"]) == (scan, [])
    assert bytes.fromhex(reply["payload"]) == gen.ScanReply.from_json(scan).encode()
    assert scan_server.errors == []
