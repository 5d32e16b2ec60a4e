#!/usr/bin/env python3
"""Access rules with real identities: clients under other uids, gids and
supplementary groups (setpriv) against the example daemon (examples/acl_server)
and `quor serve --acl`, offline `quor acl check` against both, reload, and
`quor monitor --forward-cred` with and without its capabilities.

The expected verdicts are written out by hand below; the programs are held
against them and against each other. Needs root and setpriv (util-linux):
otherwise every test prints SKIPPED.

Run: acl_tool_test.py QUOR_TOOL ACL_SERVER [unittest arguments]
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = None
SERVER = None
SETPRIV = shutil.which("setpriv")
START_TIMEOUT = 15.0 * float(os.environ.get("QUOR_TEST_TIMEOUT_MULTIPLIER", "1"))

# The rules of the table; line numbers matter (the denial lines name them).
RULES = """\
default status 21
deny user 2101 cmd 11 status 5
allow user 2101 cmd 1-20
allow group 2201 cmd 10-19
deny group 2202 cmd 99 status 66
allow addr 127.0.0.0/8 cmd 1
allow local cmd 30-40
"""
# (name, uid, gid, supplementary groups); None: a TCP peer on 127.0.0.1.
PEERS = [
    ("user 2101", 2101, 2101, []),
    ("supplementary 2201", 2102, 2102, [2201]),
    ("primary 2202", 2103, 2202, []),
    ("supplementary 2202", 2104, 2104, [2202]),
    ("tcp", None, None, None),
]
CMDS = [1, 11, 12, 20, 21, 30, 99]
# Per peer, per command: "A" allowed, else the status of the denial, then the
# deciding line (0: no rule matched).
EXPECTED = {
    "user 2101":          ["A3", "5:2", "A3", "A3", "21:0", "A7", "21:0"],
    "supplementary 2201": ["21:0", "A4", "A4", "21:0", "21:0", "A7", "21:0"],
    "primary 2202":       ["21:0", "21:0", "21:0", "21:0", "21:0", "A7", "66:5"],
    "supplementary 2202": ["21:0", "21:0", "21:0", "21:0", "21:0", "A7", "66:5"],
    "tcp":                ["A6", "21:0", "21:0", "21:0", "21:0", "21:0", "21:0"],
}


def need_root(test):
    if os.geteuid() != 0 or SETPRIV is None:
        print("SKIPPED: needs root and setpriv to run clients under other identities")
        raise unittest.SkipTest("needs root and setpriv")


def as_peer(uid, gid, groups):
    """The command prefix that runs a client under uid, gid and groups."""
    prefix = [SETPRIV, "--reuid=%d" % uid, "--regid=%d" % gid]
    prefix += ["--groups=" + ",".join(map(str, groups))] if groups else ["--clear-groups"]
    return prefix


def wait_line(path, pattern, timeout=START_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(path, errors="replace") as f:
            for line in f:
                m = re.search(pattern, line)
                if m:
                    return m
        time.sleep(0.02)
    with open(path, errors="replace") as f:
        raise AssertionError("no line matching %r in %s: %s" % (pattern, path, f.read()))


def lines(path):
    with open(path, errors="replace") as f:
        return f.read().splitlines()


class Daemon:
    """A server process with its standard error in a file."""

    def __init__(self, work, name, argv, ready):
        self.err = os.path.join(work, name + ".err")
        self.out = os.path.join(work, name + ".out")
        with open(self.out, "w") as out, open(self.err, "w") as err:
            self.proc = subprocess.Popen(argv, stdout=out, stderr=err)
        self.ready = wait_line(self.out if ready[0] == "out" else self.err, ready[1])

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=START_TIMEOUT)


class AclCase(unittest.TestCase):
    def setUp(self):
        need_root(self)
        self.work = tempfile.mkdtemp(prefix="quor-acl-")
        # Other identities must reach the sockets inside.
        os.chmod(self.work, 0o755)
        self.rules = os.path.join(self.work, "rules.acl")
        self.write_rules(RULES)
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            d.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    def write_rules(self, text, mode=0o644):
        # A new inode each time, as an editor that saves by renaming leaves it.
        tmp = self.rules + ".new"
        with open(tmp, "w") as f:
            f.write(text)
        os.chmod(tmp, mode)
        os.rename(tmp, self.rules)

    def socket(self, name):
        return os.path.join(self.work, name + ".sock")

    def start(self, name, argv, ready):
        d = Daemon(self.work, name, argv, ready)
        self.daemons.append(d)
        return d

    def open_socket(self, path):
        # The servers create their sockets with the default mode; other users may connect.
        deadline = time.monotonic() + START_TIMEOUT
        while not os.path.exists(path) and time.monotonic() < deadline:
            time.sleep(0.02)
        os.chmod(path, 0o777)

    def start_serve(self):
        sock = self.socket("serve")
        serve = self.start("serve", [TOOL, "serve", "--quiet", "--acl", self.rules, "unix:" + sock],
                           ("err", "listening on"))
        self.open_socket(sock)
        tcp = self.start("serve-tcp", [TOOL, "serve", "--quiet", "--acl", self.rules, "tcp:127.0.0.1:0"],
                         ("err", r"listening on (tcp:127\.0\.0\.1:\d+)"))
        return serve, "unix:" + sock, tcp, tcp.ready.group(1)

    def start_example(self):
        sock = self.socket("example")
        d = self.start("example", [SERVER, self.rules, sock, "0"], ("out", "listening on"))
        port = wait_line(d.out, r"tcp port (\d+)").group(1)
        self.open_socket(sock)
        return d, "unix:" + sock, "tcp:127.0.0.1:" + port

    def call(self, addr, cmd, peer=None, check=True):
        """The reply's status, and None for an allowed request (its echo)."""
        prefix = [] if peer is None else as_peer(*peer)
        run = subprocess.run(prefix + [TOOL, "--json", "call", addr, "--cmd", str(cmd), "--data", "ping"],
                             capture_output=True, text=True, timeout=START_TIMEOUT)
        if check:
            self.assertEqual(run.returncode, 0, run.stderr)
        reply = json.loads(run.stdout.splitlines()[-1])
        if reply["status"] == 0 and reply["payload"] == "ping".encode().hex():
            return None
        self.assertEqual(reply["len"], 0, reply)
        return reply["status"]

    def offline(self, cmd, peer, extra=()):
        argv = [TOOL, "--json", "acl", "check", self.rules, "--cmd", str(cmd)] + list(extra)
        if peer is None:
            argv += ["--addr", "127.0.0.1"]
        else:
            uid, gid, groups = peer
            argv += ["--uid", str(uid), "--gid", str(gid)]
            if groups:
                argv += ["--groups", ",".join(map(str, groups))]
        run = subprocess.run(argv, capture_output=True, text=True, timeout=START_TIMEOUT)
        verdict = json.loads(run.stdout)
        self.assertEqual(run.returncode, 0 if verdict["verdict"] == "allow" else 9, run.stderr)
        return verdict


class Table(AclCase):
    def test_example_daemon_serve_and_offline_check_agree_with_the_table(self):
        example, example_unix, example_tcp = self.start_example()
        serve, serve_unix, serve_tcp, serve_tcp_addr = self.start_serve()
        denials = {"example": [], "serve": []}
        for name, uid, gid, groups in PEERS:
            peer = None if uid is None else (uid, gid, groups)
            for cmd, want in zip(CMDS, EXPECTED[name]):
                with self.subTest(peer=name, cmd=cmd):
                    allowed = want.startswith("A")
                    status = None if allowed else int(want.split(":")[0])
                    line = int(want[1:]) if allowed else int(want.split(":")[1])
                    v = self.offline(cmd, peer)
                    self.assertEqual((v["verdict"], v["status"], v["line"]),
                                     ("allow" if allowed else "deny", status or 0, line))
                    live = [(self.call(example_tcp, cmd), "example"), (self.call(serve_tcp_addr, cmd), "serve")] \
                        if peer is None else \
                        [(self.call(example_unix, cmd, peer), "example"), (self.call(serve_unix, cmd, peer), "serve")]
                    for got, who in live:
                        self.assertEqual(got, status, who)
                        if not allowed:
                            denials[who].append((uid, gid, cmd, status, line))
        for who, d, prefix in (("example", example, "acl_server: "), ("serve", None, "quor: ")):
            got = [l for l in lines(example.err)] if who == "example" else \
                lines(serve.err) + lines(self.daemons[-1].err)
            got = [l for l in got if "denied" in l]
            self.assertEqual(len(got), len(denials[who]), got)
            for uid, gid, cmd, status, line in denials[who]:
                where = self.rules + (":%d" % line if line else " (no rule matched)")
                if uid is None:
                    pattern = r"^%sdenied pid=0 uid=-1 gid=-1 addr=127\.0\.0\.1:\d+ cmd=%d status=%d rule=%s$" % (
                        prefix, cmd, status, re.escape(where))
                else:
                    pattern = r"^%sdenied pid=[1-9]\d* uid=%d gid=%d cmd=%d status=%d rule=%s$" % (
                        prefix, uid, gid, cmd, status, re.escape(where))
                self.assertTrue(any(re.match(pattern, l) for l in got), (pattern, got))

    def test_command_names_and_patterns_of_the_example_daemon(self):
        self.write_rules("deny group 2201 cmd reboot status 9\n"
                         "allow group 2201 cmd wifi_*,config_get\n"
                         "allow local cmd status\n")
        names = ["--name", "status=1", "--name", "config_get=2", "--name", "wifi_scan=10",
                 "--name", "wifi_join=11", "--name", "reboot=99"]
        _, unix, _ = self.start_example()
        member, other = (2102, 2102, [2201]), (2103, 2103, [])
        for peer, cmd, want in [(member, 10, None), (member, 11, None), (member, 2, None), (member, 3, 13),
                                (member, 99, 9), (member, 1, None), (other, 10, 13), (other, 1, None)]:
            with self.subTest(peer=peer, cmd=cmd):
                self.assertEqual(self.call(unix, cmd, peer), want)
                v = self.offline(cmd, peer, names)
                self.assertEqual(v["verdict"] == "allow", want is None)
                self.assertEqual(v["status"], want or 0)


class Lint(AclCase):
    def test_the_wrong_example_and_names_from_a_payload_description(self):
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        wrong = os.path.join(root, "examples", "acl", "wrong.acl")
        run = subprocess.run([TOOL, "acl", "lint", wrong], capture_output=True, text=True, timeout=START_TIMEOUT)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertEqual(run.stdout.splitlines(), [
            wrong + ":3: rule never matches: earlier rules (from line 2) take all it names",
            wrong + ":4: unknown group 'no_such_group'"])
        self.write_rules("allow group 2201 cmd wifi.*\ndeny group 2201 cmd wifi.join status 3\n"
                         "allow local cmd wifi.scan,wifi.nothing\n")
        wifi = os.path.join(root, "examples", "wifi.json")
        run = subprocess.run([TOOL, "acl", "lint", self.rules, "--schema", wifi, "--name", "reboot=99"],
                             capture_output=True, text=True, timeout=START_TIMEOUT)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertEqual(run.stdout.splitlines(), [
            self.rules + ":2: rule never matches: earlier rules (from line 1) take all it names",
            self.rules + ":3: unknown command name 'wifi.nothing'",
            self.rules + ": command reboot (99) is named by no rule: always denied"])
        # A daemon's load is strict: the unknown name refuses the file.
        run = subprocess.run([TOOL, "acl", "check", self.rules, "--schema", wifi, "--uid", "1", "--gid", "1",
                              "--cmd", "wifi.scan"], capture_output=True, text=True, timeout=START_TIMEOUT)
        self.assertEqual((run.returncode, run.stderr),
                         (2, "quor: acl: %s:3: unknown command name 'wifi.nothing'\n" % self.rules))
        self.write_rules("allow group 2201 cmd wifi.*\ndeny group 2201 cmd wifi.join status 3\n")
        v = self.offline("wifi.join", (2102, 2102, [2201]), ["--schema", wifi])
        self.assertEqual((v["verdict"], v["line"]), ("allow", 1))


class Reload(AclCase):
    def test_changed_file_takes_effect_broken_or_unsafe_one_keeps_the_old_rules(self):
        serve, unix, _, _ = self.start_serve()
        peer = (2101, 2101, [])
        self.assertEqual(self.call(unix, 11, peer), 5)
        self.write_rules("allow user 2101 cmd 11\n")
        self.assertIsNone(self.call(unix, 11, peer))
        self.write_rules("allow user 2101 cmd 11\nallow user 2101 cmd 1-\n")
        self.assertIsNone(self.call(unix, 11, peer))
        self.assertIsNone(self.call(unix, 11, peer))
        refusals = [l for l in lines(serve.err) if "keeping the rules loaded before" in l]
        self.assertEqual(refusals, ["quor: serve: --acl: %s:2: '' is not a command number (0..65535); "
                                    "keeping the rules loaded before" % self.rules])
        self.write_rules("deny user 2101 cmd 11 status 44\n", mode=0o666)
        self.assertIsNone(self.call(unix, 11, peer))
        self.assertTrue(any("refused: writable by others (mode 666)" in l for l in lines(serve.err)))
        os.chmod(self.rules, 0o640)
        self.assertEqual(self.call(unix, 11, peer), 44)
        os.chown(self.rules, 2101, 0)
        self.assertEqual(self.call(unix, 11, peer), 44)
        self.assertTrue(any("refused: owned by uid 2101, not by root or uid 0" in l for l in lines(serve.err)))

    def test_a_file_that_is_refused_or_broken_at_start_stops_every_program(self):
        bad = [("allow user 0 cmd 1\n", 0o664, "refused: writable by its group (mode 664)"),
               ("allow user 0 cmd 1 status 3\n", 0o644, ":1: an allow rule answers nothing"),
               ("", 0o644, None)]
        for text, mode, error in bad:
            with self.subTest(text=text, mode=oct(mode)):
                self.write_rules(text, mode)
                runs = [subprocess.run(argv, capture_output=True, text=True, timeout=START_TIMEOUT, input="")
                        for argv in ([TOOL, "serve", "--acl", self.rules, "--count", "1", "unix:" +
                                      self.socket("x")] if error else [TOOL, "acl", "check", self.rules,
                                                                       "--uid", "0", "--gid", "0", "--cmd", "1"],
                                     [TOOL, "acl", "check", self.rules, "--uid", "0", "--gid", "0", "--cmd", "1"])]
                for run in runs:
                    if error is None:
                        # An empty file parses and denies everything.
                        self.assertEqual(run.returncode, 9, run.stderr)
                        self.assertIn("no rule matched", run.stdout)
                    else:
                        self.assertEqual(run.returncode, 2, run.stderr)
                        self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                        self.assertIn(error, run.stderr)


class ForwardCred(AclCase):
    def monitor(self, prefix, to):
        listen = self.socket("monitor")
        return subprocess.Popen(prefix + [TOOL, "monitor", "--quiet", "--forward-cred", "--listen", "unix:" + listen,
                                          "--to", to], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True), listen

    def test_the_daemon_behind_the_monitor_sees_the_client(self):
        self.write_rules("allow user 2101 cmd 1\n")
        example, unix, _ = self.start_example()
        mon, listen = self.monitor([], unix)
        try:
            self.open_socket(listen)
            self.assertIsNone(self.call("unix:" + listen, 1, (2101, 2101, [])))
            self.assertEqual(self.call("unix:" + listen, 1, (2102, 2102, [])), 13)
            self.assertTrue(any(re.match(r"acl_server: denied pid=[1-9]\d* uid=2102 gid=2102 cmd=1 ", l)
                                for l in lines(example.err)), lines(example.err))
        finally:
            mon.terminate()
            mon.communicate(timeout=START_TIMEOUT)

    def test_without_the_capabilities_it_is_refused_at_start(self):
        _, unix, _ = self.start_example()
        for drop, missing in [("-setuid,-setgid", "both"), ("-setuid", "CAP_SETUID"), ("-setgid", "CAP_SETGID")]:
            with self.subTest(drop=drop):
                mon, _ = self.monitor([SETPRIV, "--bounding-set", drop], unix)
                out, err = mon.communicate(timeout=START_TIMEOUT)
                self.assertEqual(mon.returncode, 2)
                self.assertEqual(err, "quor: monitor: --forward-cred: sending a client's uid and gid needs "
                                      "CAP_SETUID and CAP_SETGID (missing: %s)\n" % missing)

    def test_without_cap_sys_admin_the_uid_is_the_clients_and_the_pid_the_monitors(self):
        self.write_rules("deny user 2101 cmd 1\n")
        example, unix, _ = self.start_example()
        mon, listen = self.monitor([SETPRIV, "--bounding-set", "-sys_admin"], unix)
        try:
            self.open_socket(listen)
            self.assertEqual(self.call("unix:" + listen, 1, (2101, 2101, [])), 13)
            m = wait_line(example.err, r"denied pid=(\d+) uid=2101 gid=2101 ")
            # setpriv runs the monitor in its own process: the pid is the monitor's.
            self.assertEqual(int(m.group(1)), mon.pid)
        finally:
            mon.terminate()
            out, err = mon.communicate(timeout=START_TIMEOUT)
        self.assertIn("without CAP_SYS_ADMIN", err)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: acl_tool_test.py QUOR_TOOL ACL_SERVER [unittest arguments]")
    TOOL, SERVER = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
