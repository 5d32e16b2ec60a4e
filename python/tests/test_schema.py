"""quor.schema against the golden cases that the tool's own suite also passes."""

import json
import os

import pytest

import quor
from quor import schema

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VECTORS = os.path.join(ROOT, "tests", "vectors", "schema")


def case_files():
    return sorted(os.listdir(os.path.join(VECTORS, "cases")))


def load_cases(name):
    with open(os.path.join(VECTORS, "cases", name)) as f:
        cases = json.load(f)
    return schema.load(os.path.join(ROOT, cases["description"])), cases


def problem_lines(decoded):
    return ["at %d: %s" % (p.offset, schema.problem_text(p)) for p in decoded.problems]


@pytest.mark.parametrize("name", case_files())
def test_round_trips_encode_to_the_bytes_and_decode_to_the_json(name):
    service, cases = load_cases(name)
    for c in cases["round_trip"]:
        payload = bytes.fromhex(c["hex"])
        assert service.encode(c["command"], c["direction"], c["json"]).hex() == c["hex"], c
        d = service.decode(c["command"], c["direction"], payload)
        assert (d.value, problem_lines(d), d.end) == (c["json"], [], len(payload)), c


@pytest.mark.parametrize("name", case_files())
def test_other_spellings_encode_to_the_same_bytes(name):
    service, cases = load_cases(name)
    for c in cases.get("encode", []):
        assert service.encode(c["command"], c["direction"], c["json"]).hex() == c["hex"], c


@pytest.mark.parametrize("name", case_files())
def test_payloads_that_do_not_match_decode_what_they_can(name):
    service, cases = load_cases(name)
    for c in cases.get("decode", []):
        d = service.decode(c["command"], c["direction"], bytes.fromhex(c["hex"]))
        assert (d.value, problem_lines(d)) == (c["json"], c["problems"]), c


@pytest.mark.parametrize("name", case_files())
def test_bad_values_are_refused_in_one_line_naming_the_field(name):
    service, cases = load_cases(name)
    for c in cases.get("encode_errors", []):
        with pytest.raises(schema.EncodeError) as e:
            service.encode(c["command"], c["direction"], c["json"])
        assert str(e.value) == c["error"], c


def test_bad_descriptions_are_reported_with_the_path_and_the_reason():
    with open(os.path.join(VECTORS, "bad_descriptions.json")) as f:
        cases = json.load(f)
    for c in cases:
        text = c["text"] if "text" in c else json.dumps(c["description"])
        with pytest.raises(schema.SchemaError) as e:
            schema.loads(text)
        # The JSON parser's own words differ between implementations; every other reason is the same.
        if "text" in c and c["problems"][0].startswith("not JSON"):
            assert [p[1][:9] for p in e.value.problems] == ["not JSON:"], c["name"]
        else:
            assert [schema.problem_text(p) for p in e.value.problems] == c["problems"], c["name"]


def test_the_model_holds_what_the_file_says():
    s = schema.load(os.path.join(ROOT, "examples", "wifi.json"))
    assert (s.name, s.address, s.status[2]) == ("wifi", "unix:/tmp/wifid.sock", "NO_SUCH_NETWORK")
    scan = s.find("wifi.scan")
    assert (scan.cmd, scan.timeout_ms, scan.statuses) == (0x0201, 3000, [1, 4])
    assert s.find(0x0202).reply.form == "ok"
    assert [c.name for c in s.commands] == ["wifi.scan", "wifi.join", "wifi.stats", "wifi.radio"]


def test_call_sends_the_encoded_request_and_decodes_the_reply_or_names_the_status():
    wifi = schema.load(os.path.join(ROOT, "examples", "wifi.json"))
    seen = []

    def daemon(request):
        seen.append((request.header.cmd, request.payload))
        if request.payload == b"\x03\x00":
            return quor.error(1)
        return bytes.fromhex("010011223344550024c302000604686f6d65")

    with quor.serve_in_thread("tcp:127.0.0.1:0", daemon) as address:
        with quor.Client(address) as client:
            d = wifi.call(client, "wifi.scan", band="5g")
            assert d.problems == []
            assert d.value["bss"][0]["ssid"] == "home"
            with pytest.raises(schema.StatusError) as e:
                wifi.call(client, 0x0201, {"band": "6g"})
            assert (e.value.status, e.value.name, str(e.value)) == (1, "BUSY", "wifi.scan: status=1 BUSY")
            with pytest.raises(schema.EncodeError, match="band: missing"):
                wifi.call(client, "wifi.scan")
    assert seen == [(0x0201, b"\x02\x00"), (0x0201, b"\x03\x00")]
