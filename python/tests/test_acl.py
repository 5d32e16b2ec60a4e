"""The Python rule reader against the table every reader shares, and the Server's
--acl checks with clients under other identities (setpriv, as root)."""

import json
import logging
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

import quor
from quor.acl import Peer, Rules, RulesError
from quor.testing import find_tool

TABLE = json.loads((pathlib.Path(__file__).resolve().parents[2] / "tests" / "vectors" / "acl_table.json").read_text())
SETPRIV = shutil.which("setpriv")


@pytest.fixture
def work():
    path = tempfile.mkdtemp(prefix="quor-acl-")
    os.chmod(path, 0o755)
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def write(path, text, mode=0o644):
    tmp = path + ".new"
    with open(tmp, "w") as f:
        f.write(text)
    os.chmod(tmp, mode)
    os.rename(tmp, path)
    return path


def table_peer(p):
    if "addr" in p:
        return Peer(addr=p["addr"] + ":40000")
    if "uid" not in p:
        return Peer(pid=0, uid=-1, gid=-1)
    return Peer(pid=p.get("pid", 4242), uid=p["uid"], gid=p["gid"], groups=tuple(p.get("groups", ())))


@pytest.mark.parametrize("case", TABLE["verdicts"], ids=lambda c: c["what"])
def test_verdicts_of_the_shared_table(work, case):
    path = write(os.path.join(work, "r.acl"), "".join(line + "\n" for line in TABLE["rules"]))
    rules = Rules.load(path, TABLE["names"])
    v = rules.check(table_peer(case["peer"]), case["cmd"])
    assert (v.allowed, v.status, v.line, v.file) == (case["allowed"], case["status"], case["line"], path)


@pytest.mark.parametrize("case", TABLE["errors"], ids=lambda c: c["error"])
def test_errors_of_the_shared_table(work, case):
    path = write(os.path.join(work, "bad.acl"), case["text"])
    with pytest.raises(RulesError) as e:
        Rules.load(path, {"status": 1, "wifi_scan": 10, "wifi_join": 11, "reboot": 99})
    assert str(e.value) == path + ":" + case["error"]


def test_unsafe_files_are_refused_and_reload_keeps_the_old_rules(work):
    path = write(os.path.join(work, "r.acl"), "allow user 1001 cmd 1\n", mode=0o664)
    with pytest.raises(RulesError, match=r"refused: writable by its group \(mode 664\)$"):
        Rules.load(path)
    os.chmod(path, 0o644)
    rules = Rules.load(path)
    peer = Peer(pid=1, uid=1001, gid=1001)
    assert rules.reload() is None and rules.check(peer, 1).allowed
    write(path, "deny user 1001 cmd 1 status 4\n")
    assert rules.reload() is None and rules.check(peer, 1) == (False, 4, 1, path)
    write(path, "allow user 1001 cmd 1\nallow\n")
    assert rules.reload() == ("%s:2: expected user, group, local or addr after 'allow'; "
                              "keeping the rules loaded before" % path)
    assert rules.check(peer, 1) == (False, 4, 1, path)
    write(path, "allow user 1001 cmd 1\n", mode=0o646)
    assert "refused: writable by others (mode 646)" in rules.reload()
    assert not rules.check(peer, 1).allowed
    assert rules.denial_text(peer, 1, rules.check(peer, 1)) == (
        "denied pid=1 uid=1001 gid=1001 cmd=1 status=4 rule=%s:1" % path)


def test_lenient_load_records_unknown_names(work):
    path = write(os.path.join(work, "r.acl"), "allow user nobody_here cmd 1\nallow local cmd nope\n")
    rules = Rules.load(path, {}, lenient=True)
    assert rules.findings == [(1, "unknown user 'nobody_here'"), (2, "unknown command name (no names were given)"
                                                                      " 'nope'")]
    assert not rules.check(Peer(pid=1, uid=5, gid=5), 1).allowed


@pytest.mark.skipif(os.geteuid() != 0 or SETPRIV is None, reason="needs root and setpriv")
def test_server_checks_clients_under_other_identities(work, caplog):
    tool = find_tool()
    if tool is None:
        pytest.skip("the quor tool is not built")
    rules = write(os.path.join(work, "r.acl"),
                  "deny group 2201 cmd reboot status 9\nallow group 2201 cmd wifi_*\nallow local cmd 1\n")
    server = quor.Server("unix:%s/py.sock" % work, acl=rules, acl_names={"wifi_scan": 10, "reboot": 99})
    with caplog.at_level(logging.WARNING, logger="quor"), server.serve_in_thread() as address:
        os.chmod(address.split(":", 1)[1], 0o777)
        cases = [((2102, 2102, "2201"), 10, None), ((2102, 2102, "2201"), 99, 9), ((2103, 2103, None), 10, 13),
                 ((2103, 2103, None), 1, None)]
        for (uid, gid, groups), cmd, want in cases:
            ids = ["--reuid=%d" % uid, "--regid=%d" % gid, "--groups=" + groups if groups else "--clear-groups"]
            run = subprocess.run([SETPRIV] + ids + [tool, "--json", "call", address, "--cmd", str(cmd),
                                                    "--data", "ping"], capture_output=True, text=True, timeout=20)
            assert run.returncode == 0, run.stderr
            reply = json.loads(run.stdout.splitlines()[-1])
            assert (None if reply["payload"] == b"ping".hex() else reply["status"]) == want
            offline = subprocess.run([tool, "acl", "check", rules, "--uid", str(uid), "--gid", str(gid), "--cmd",
                                      str(cmd), "--name", "wifi_scan=10", "--name", "reboot=99"]
                                     + (["--groups", groups] if groups else []), capture_output=True, text=True)
            assert offline.returncode == (0 if want is None else 9), offline.stdout + offline.stderr
    denials = [r.getMessage() for r in caplog.records if "denied" in r.getMessage()]
    assert len(denials) == 2
    assert denials[0].startswith("%s: denied pid=" % address) and denials[0].endswith(
        " uid=2102 gid=2102 cmd=99 status=9 rule=%s:1" % rules)
    assert denials[1].endswith(" uid=2103 gid=2103 cmd=10 status=13 rule=%s (no rule matched)" % rules)
