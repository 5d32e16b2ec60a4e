"""The example daemon examples/wifid against its description, called by name from Python and with the tool."""

import json
import os
import subprocess

import pytest

import quor
from quor import schema

from programs import example

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WIFI_PATH = os.path.join(ROOT, "examples", "wifi.json")
WIFI = schema.load(WIFI_PATH)

# The daemon's 5 GHz networks at the first scan, as its table gives them, in
# JSON and laid out by hand: bssid, channel, rssi, band, security, ssid.
SCAN_5G = {"count": 2, "bss": [
    {"bssid": "001122334455", "channel": 36, "rssi": -61, "band": "5g", "security": ["wpa2", "wpa3"],
     "ssid": "home"},
    {"bssid": "025e10000001", "channel": 149, "rssi": -77, "band": "5g", "security": ["open"], "ssid": "cafe"}],
    "scan_ms": 40}
SCAN_5G_HEX = "02" "001122334455" "0024" "c3" "02" "0006" "04" "686f6d65" \
              "025e10000001" "0095" "b3" "02" "0001" "04" "63616665" "00000028"
RX_START, TX_START = 5000000000, 7000000000


@pytest.fixture
def wifid(quor_daemon, quor_socket_dir):
    path = os.path.join(quor_socket_dir, "wifid.sock")
    return quor_daemon([example("wifid"), path], "unix:" + path, stdout=subprocess.DEVNULL)


def test_python_calls_every_command_by_name(wifid):
    sent = received = 0
    with quor.Client(wifid.address) as client:
        def call(name, **fields):
            nonlocal sent, received
            d = WIFI.call(client, name, **fields)
            sent += len(WIFI.encode(name, "request", fields))
            received += d.end
            assert d.problems == [], name
            return d.value

        assert call("wifi.scan", band="5g") == SCAN_5G
        # The next scans' signal wanders by a dB; everything else stays.
        again = call("wifi.scan", band="5g", passive=True)
        assert [b["rssi"] for b in again["bss"]] == [-62, -78] and again["scan_ms"] == 120
        assert [b["ssid"] for b in call("wifi.scan", band="6g")["bss"]] == ["lab"]
        assert call("wifi.join", ssid="home", key="correct horse") == {}
        assert call("wifi.join", ssid="cafe", key="") == {}
        for fields, text in [(dict(ssid="home", key="guess"), "wifi.join: status=3 BAD_KEY"),
                             (dict(ssid="nowhere", key=""), "wifi.join: status=2 NO_SUCH_NETWORK")]:
            with pytest.raises(schema.StatusError) as e:
                WIFI.call(client, "wifi.join", **fields)
            sent += len(WIFI.encode("wifi.join", "request", fields))
            assert str(e.value) == text
        # 64-bit counters past 2^32, as decimal strings: exactly the payload bytes that came and went.
        counted = (str(RX_START + sent), str(TX_START + received))
        stats = call("wifi.stats")
        assert (stats["rx_bytes"], stats["tx_bytes"]) == counted
        assert 0 <= stats["uptime_s"] < 60
        assert call("wifi.radio", on=False) is None
        with pytest.raises(schema.StatusError, match="^wifi.scan: status=4 RADIO_OFF$"):
            WIFI.call(client, "wifi.scan", band="2g")
        assert call("wifi.stats")["uptime_s"] == 0
        call("wifi.radio", on=True)
        assert call("wifi.scan", band="2g")["count"] == 2


def test_requests_off_their_layout_get_status_255(wifid):
    with quor.Client(wifid.address) as client:
        for cmd, payload in [(0x0201, b"\x02"), (0x0201, b"\x07\x00"), (0x0201, b"\x02\x00\x00"),
                             (0x0202, b"\x05home"), (0x0203, b"\x00"), (0x0299, b"")]:
            reply = client.call(cmd, payload)
            assert (reply.status, reply.payload) == (255, b""), (hex(cmd), payload)
        # Still serving.
        assert WIFI.call(client, "wifi.scan", band="5g").value["count"] == 2


def test_the_tool_gets_the_bytes_the_description_lays_out(wifid, tool):
    def call(cmd, payload_hex):
        done = subprocess.run([tool, "--json", "call", wifid.address, "--cmd", cmd, "--hex", payload_hex],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
        assert done.returncode == 0, done.stderr
        replies = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
        return [r for r in replies if r.get("dir") == "<-"][0]

    scan = call("0x0201", "0200")
    assert (scan["status"], scan["payload"]) == (0, SCAN_5G_HEX)
    assert WIFI.decode("wifi.scan", "reply", bytes.fromhex(scan["payload"])) == (SCAN_5G, [], len(SCAN_5G_HEX) // 2)
    assert call("0x0202", "04686f6d650567756573" "73")["status"] == 3


def test_the_tool_calls_it_by_name(wifid, tool):
    usage = subprocess.run([tool, "call", "--help"], capture_output=True, text=True, timeout=20).stdout
    if "--schema" not in usage:
        pytest.skip("this quor has no call --schema")

    def call(*args):
        return subprocess.run([tool, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)

    done = call("--json", "call", "--schema", WIFI_PATH, wifid.address, "wifi.scan", '{"band": "5g"}')
    assert done.returncode == 0, done.stderr
    reply = [json.loads(line) for line in done.stdout.splitlines() if '"dir":"<-"' in line][0]
    assert (reply["command"], reply["payload"], reply["decoded"], reply["problems"]) == (
        "wifi.scan", SCAN_5G_HEX, SCAN_5G, [])
    done = call("call", "--schema", WIFI_PATH, wifid.address, "wifi.join", '{"ssid": "home", "key": "guess"}')
    assert " status=3 BAD_KEY " in done.stdout, done.stdout + done.stderr
    done = call("call", "--schema", WIFI_PATH, wifid.address, "wifi.scan", '{"band": "7g"}')
    assert (done.returncode, done.stderr) == (
        2, 'quor: call: wifi.scan request: band: "7g" is not a value of band (2g, 5g, 6g)\n')
