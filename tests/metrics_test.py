#!/usr/bin/env python3
"""The figures per command: `quor monitor --metrics`, `--metrics-file` and `quor stats`.

Traffic comes from `quor bench` through the monitor to `quor serve`; the counts
are checked against what the bench reports and what the server printed. The
exposition is read by a parser of this file's own, and by the real ones where
installed (promtool, the Python Prometheus client).

Run: metrics_test.py QUOR_TOOL [unittest arguments]
"""

import json
import os
import pty
import select
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOOL = None
SCALE = float(os.environ.get("QUOR_TEST_TIMEOUT_MULTIPLIER", "1"))
START_TIMEOUT = 15.0 * SCALE
HEADER = 44

# The Python Prometheus client's parser, run by an interpreter that has it: Debian
# installs python3-prometheus-client for its own python3, which need not be the
# one running this file.
PARSE_WITH_CLIENT = """
import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = [{"name": f.name, "type": f.type,
        "samples": [{"name": s.name, "labels": s.labels, "value": repr(s.value)} for s in f.samples]}
       for f in text_string_to_metric_families(sys.stdin.read())]
print(json.dumps(out))
"""


def client_interpreter():
    for python in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(python) and subprocess.run([python, "-c", "import prometheus_client"],
                                                     capture_output=True).returncode == 0:
            return python
    return None


def client_parse(python, text):
    r = subprocess.run([python, "-c", PARSE_WITH_CLIENT], input=text.encode(), capture_output=True,
                       timeout=60 * SCALE)
    assert r.returncode == 0, r.stderr.decode()
    return {f["name"]: f for f in json.loads(r.stdout)}


def frame(cmd, msg_id, payload=b"", magic=0x12345678, length=None):
    """A message as it travels: the 44-byte big-endian header, then the payload."""
    length = len(payload) if length is None else length
    header = struct.pack(">HBBBBB7sB5sIIQII", cmd, 0, 1, 0, 2, 3, b"\0" * 7, 0, b"\0" * 5, length, msg_id,
                         0x7F00AA55, magic, 3)
    return header + payload


def read_text(path):
    with open(path, "rb") as f:
        return f.read().decode(errors="replace")


def wait_for(path, pattern, timeout=START_TIMEOUT):
    """The first match of the regular expression `pattern` in the file at `path`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        m = re.search(pattern, read_text(path))
        if m:
            return m
        time.sleep(0.01)
    raise AssertionError("no %r in %s: %r" % (pattern, path, read_text(path)[-2000:]))


RUNNING = []


class Proc:
    """A tool program in the background, its output in files."""

    def __init__(self, workdir, name, args):
        self.out = os.path.join(workdir, name + ".out")
        self.err = os.path.join(workdir, name + ".err")
        with open(self.out, "wb") as out, open(self.err, "wb") as err:
            self.p = subprocess.Popen([TOOL] + list(args), stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        RUNNING.append(self.p)

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
        return self.p.wait(timeout=START_TIMEOUT)

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.p.pid))


def run_tool(*args, check=True):
    r = subprocess.run([TOOL] + list(args), capture_output=True, timeout=60 * SCALE)
    if check and r.returncode not in (0,):
        raise AssertionError("quor %s: status %d: %s" % (" ".join(args), r.returncode, r.stderr.decode()))
    return r


def parse_exposition(text):
    """{(name, frozenset(labels)): value} by a reader of this file's own."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.fullmatch(r'([a-z_]+)(?:\{(.*)\})? (\S+)', line)
        assert m, "not a sample line: %r" % line
        labels = frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2) or ""))
        samples[(m.group(1), labels)] = float(m.group(3))
    return samples


def value(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())), 0)


def http_get(address, path="/metrics", method="GET"):
    """Status and body of one request to a tcp:HOST:PORT or Unix-socket address."""
    if address.startswith("tcp:"):
        host, port = address[4:].rsplit(":", 1)
        s = socket.create_connection((host, int(port)), timeout=START_TIMEOUT)
    else:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(START_TIMEOUT)
        s.connect(address[5:] if address.startswith("unix:") else address)
    with s:
        s.sendall(("%s %s HTTP/1.1\r\nHost: quor\r\n\r\n" % (method, path)).encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ")[1])
    return status, body.decode()


class Rig:
    """quor serve, and quor monitor in front of it with --metrics."""

    def __init__(self, workdir, serve_args=(), monitor_args=(), metrics_tcp=True, to=None, listen_tcp=False):
        self.workdir = workdir
        self.server_path = os.path.join(workdir, "server.sock")
        self.serve = None
        if to is None:
            self.serve = Proc(workdir, "serve", ["serve", "--json"] + list(serve_args) + [self.server_path])
            wait_for(self.serve.err, "listening on")
        metrics = "tcp:127.0.0.1:0" if metrics_tcp else "unix:" + os.path.join(workdir, "metrics.sock")
        listen = "tcp:127.0.0.1:0" if listen_tcp else "unix:" + os.path.join(workdir, "m.sock")
        self.monitor = Proc(workdir, "monitor", ["monitor", "--quiet", "--listen", listen,
                                                 "--to", to or self.server_path, "--metrics", metrics] +
                            list(monitor_args))
        self.metrics = wait_for(self.monitor.err, r"metrics on (\S+)").group(1)
        self.address = wait_for(self.monitor.err, r"listening on (\S+),").group(1)

    def bench(self, *args):
        r = run_tool("bench", self.address, "--no-progress", "--json", *args)
        return json.loads(r.stdout.decode().strip().splitlines()[-1])

    def scrape(self):
        status, body = http_get(self.metrics)
        assert status == 200, status
        return body

    def server_counted(self):
        """Requests received and clients accepted, as the server printed them."""
        lines = [json.loads(line) for line in read_text(self.serve.out).splitlines() if line.startswith("{")]
        return (sum(1 for m in lines if m.get("dir") == "<-"),
                sum(1 for m in lines if m.get("event") == "accepted"))

    def stop(self):
        status = self.monitor.stop()
        if self.serve is not None:
            self.serve.stop()
        return status


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quor-metrics-")

    def tearDown(self):
        while RUNNING:
            p = RUNNING.pop()
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


# Each reply mode of quor serve: the bench's options, what every request must
# end as, the protocol error each answer is, and the bytes the server sends per
# request (a stale reply comes before the right one; a truncated one is half).
MODES = [
    ("echo", ["--size", "8"], "reply", None, HEADER + 8),
    ("ok", [], "ok", None, HEADER),
    ("error:7", [], "error", None, HEADER),
    ("silent", ["--timeout", "600"], "timeout", None, 0),
    ("bad-magic", [], "closed", "bad_magic", HEADER),
    ("truncate", [], "closed", "truncated", HEADER // 2),
    ("stale", ["--size", "4"], "reply", "unexpected_id", 2 * (HEADER + 4)),
]
KINDS = ["reply", "ok", "error", "timeout", "closed"]


class Counts(Base):
    def test_every_counter_equals_the_bench_and_the_server(self):
        for i, (mode, bench_args, kind, problem, answer_bytes) in enumerate(MODES):
            with self.subTest(mode=mode):
                n = 5 if mode == "silent" else 40
                sub = os.path.join(self.dir, "m%d" % i)
                os.mkdir(sub)
                # Clients and scrapers over TCP and Unix sockets in turn.
                rig = Rig(sub, ["--reply", mode], ["--answer-timeout", "50"], metrics_tcp=i % 2 == 0,
                          listen_tcp=i % 3 == 0)
                figures = rig.bench("--requests", str(n), "--cmd", "0x21", *bench_args)
                s = parse_exposition(rig.scrape())
                received, accepted = rig.server_counted()
                self.assertEqual(figures["requests"], n)
                self.assertEqual(received, n)
                self.assertEqual(value(s, "quor_requests_total", cmd="33"), n)
                for k in KINDS:
                    self.assertEqual(value(s, "quor_answers_total", cmd="33", kind=k), n if k == kind else 0, k)
                answered = n if kind in ("reply", "ok", "error") else 0
                self.assertEqual(figures["answered"], answered)
                self.assertEqual(value(s, "quor_request_duration_seconds_count", cmd="33"), answered)
                self.assertEqual(value(s, "quor_requests_in_flight", cmd="33"), 0)
                bench_errors = {"timeout": "timeout", "bad-magic": "protocol", "truncate": "closed",
                                "error:7": "error_status"}
                if mode in bench_errors:
                    self.assertEqual(figures["errors"][bench_errors[mode]], n)
                if kind == "error":
                    self.assertEqual(value(s, "quor_error_notices_total", cmd="33", status="7"), n)
                for p in ["bad_magic", "truncated", "unexpected_id"]:
                    self.assertEqual(value(s, "quor_protocol_errors_total", direction="s2c", kind=p),
                                     n if p == problem else 0, p)
                self.assertEqual(value(s, "quor_connections_total"), accepted)
                self.assertEqual(value(s, "quor_acceptances_total"), accepted)
                self.assertEqual(value(s, "quor_refusals_total"), 0)
                self.assertEqual(value(s, "quor_connections_open"), 0)
                size = int(bench_args[1]) if "--size" in bench_args else 0
                self.assertEqual(value(s, "quor_bytes_total", direction="c2s"), n * (HEADER + size))
                self.assertEqual(value(s, "quor_bytes_total", direction="s2c"), n * answer_bytes + accepted)
                self.assertEqual(rig.stop(), 0)

    def test_late_answers_refusals_and_folded_commands(self):
        # A server slower than the answer timeout: every request times out,
        # and its answer is late, not a reply to an id never asked.
        rig = Rig(self.dir, ["--delay", "300"], ["--answer-timeout", "100", "--metrics-commands", "2"])
        for cmd in (1, 2, 3, 4):
            rig.bench("--requests", "2", "--cmd", str(cmd), "--timeout", "2000")
        s = parse_exposition(rig.scrape())
        self.assertEqual(value(s, "quor_answers_total", cmd="1", kind="timeout"), 2)
        self.assertEqual(value(s, "quor_late_answers_total", cmd="1"), 2)
        self.assertEqual(value(s, "quor_protocol_errors_total", direction="s2c", kind="unexpected_id"), 0)
        # Beyond two commands, the others are one label value.
        cmds = {dict(labels)["cmd"] for (name, labels) in s if name == "quor_requests_total"}
        self.assertEqual(cmds, {"1", "2", "other"})
        self.assertEqual(value(s, "quor_requests_total", cmd="other"), 4)
        self.assertEqual(rig.stop(), 0)

        # What a client sends wrong: a bad magic, a len over the limit, a frame cut short.
        sub = tempfile.mkdtemp(dir=self.dir)
        rig = Rig(sub)
        for data in (frame(5, 1, magic=0x11111111), frame(5, 2, length=0x200000), frame(5, 3, b"abcdef")[:30]):
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
                c.settimeout(START_TIMEOUT)
                c.connect(rig.address[5:])
                self.assertEqual(len(c.recv(1)), 1)  # the acceptance byte
                c.sendall(data)
                c.shutdown(socket.SHUT_WR)
                while c.recv(4096):
                    pass
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline and value(parse_exposition(rig.scrape()), "quor_connections_open") > 0:
            time.sleep(0.05)
        s = parse_exposition(rig.scrape())
        for kind in ("bad_magic", "len_over_limit", "truncated"):
            self.assertEqual(value(s, "quor_protocol_errors_total", direction="c2s", kind=kind), 1, kind)
        self.assertEqual(value(s, "quor_requests_total", cmd="5"), 0)
        rig.stop()

        for what, rig_args in [("rejecting", {"serve_args": ["--reject"]}),
                               ("unreachable", {"to": "unix:" + os.path.join(self.dir, "nobody.sock")})]:
            with self.subTest(server=what):
                sub = tempfile.mkdtemp(dir=self.dir)
                rig = Rig(sub, **rig_args)
                for _ in range(3):
                    run_tool("call", rig.address, "--timeout", "1000", check=False)
                deadline = time.monotonic() + START_TIMEOUT
                while time.monotonic() < deadline:
                    s = parse_exposition(rig.scrape())
                    if value(s, "quor_connections_open") == 0 and value(s, "quor_connections_total") == 3:
                        break
                    time.sleep(0.05)
                self.assertEqual(value(s, "quor_connections_total"), 3)
                self.assertEqual(value(s, "quor_refusals_total"), 3)
                self.assertEqual(value(s, "quor_acceptances_total"), 0)
                rig.stop()


def figures_of_exposition(s):
    """The figures a stats --json report holds, as the exposition gives them."""
    out = {"connections": value(s, "quor_connections_total"), "acceptances": value(s, "quor_acceptances_total"),
           "refusals": value(s, "quor_refusals_total"),
           "bytes": {d: value(s, "quor_bytes_total", direction=d) for d in ("c2s", "s2c")},
           "problems": {(d, k): v for (name, labels), v in s.items() if name == "quor_protocol_errors_total"
                        for d, k in [(dict(labels)["direction"], dict(labels)["kind"])]},
           "commands": {}}
    for (name, labels), v in s.items():
        labels = dict(labels)
        if name == "quor_requests_total":
            out["commands"].setdefault(labels["cmd"], {})["requests"] = v
        elif name == "quor_answers_total":
            out["commands"].setdefault(labels["cmd"], {})[labels["kind"]] = v
        elif name == "quor_error_notices_total":
            out["commands"].setdefault(labels["cmd"], {})["status " + labels["status"]] = v
    return out


def figures_of_stats(report):
    out = {"connections": report["connections"], "acceptances": report["acceptances"],
           "refusals": report["refusals"], "bytes": report["bytes"],
           "problems": {(d, k): v for d, kinds in report["protocol_errors"].items() for k, v in kinds.items()
                        if not (d == "c2s" and k == "unexpected_id")},
           "commands": {}}
    for c in report["commands"]:
        entry = {"requests": c["requests"]}
        entry.update(c["answers"])
        entry.update({"status " + s: n for s, n in c["error_status"].items()})
        out["commands"][c["cmd"]] = entry
    return out


class Stats(Base):
    def test_stats_of_the_monitors_capture_equals_its_live_figures(self):
        for capture in ("--pcap", "--capture"):
            with self.subTest(capture=capture):
                sub = tempfile.mkdtemp(dir=self.dir)
                path = os.path.join(sub, "run.pcapng" if capture == "--pcap" else "raw")
                rig = Rig(sub, ["--reply", "error:4"], [capture, path])
                rig.bench("--requests", "60", "--connections", "3", "--cmd", "5")
                rig.bench("--requests", "20", "--cmd", "9", "--size", "3")
                deadline = time.monotonic() + START_TIMEOUT
                while time.monotonic() < deadline:
                    live = parse_exposition(rig.scrape())
                    if value(live, "quor_connections_open") == 0:
                        break
                    time.sleep(0.05)
                self.assertEqual(rig.stop(), 0)
                r = run_tool("--json", "stats", path)
                report = json.loads(r.stdout)
                self.assertEqual(figures_of_stats(report), figures_of_exposition(live))
                self.assertEqual([c["cmd"] for c in report["commands"]], ["5", "9"])  # by count
                self.assertEqual(report["timed"], capture == "--pcap")
                self.assertEqual(len(report["busiest"]), 4)
                self.assertEqual(sum(c["requests"] for c in report["busiest"]), 80)
                self.assertEqual([c["requests"] for c in report["busiest"]],
                                 sorted((c["requests"] for c in report["busiest"]), reverse=True))
                # The client's credentials, where the capture holds them (the monitor's pcapng).
                self.assertEqual([c.get("uid") for c in report["busiest"]],
                                 [os.getuid() if capture == "--pcap" else None] * 4)
                if capture == "--pcap":
                    self.assertGreater(report["commands"][0]["rate"], 0)
                    self.assertLessEqual(report["commands"][0]["p50_s"], report["commands"][0]["max_s"])
                text = run_tool("stats", path).stdout.decode()
                self.assertRegex(text, r"\n5 +60 ")
                self.assertIn("busiest connections:", text)

    def test_commands_are_labelled_by_their_names_in_the_description(self):
        wifi = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples", "wifi.json")
        pcap = os.path.join(self.dir, "named.pcapng")
        rig = Rig(self.dir, [], ["--schema", wifi, "--pcap", pcap])
        rig.bench("--requests", "6", "--cmd", "0x0201")
        rig.bench("--requests", "2", "--cmd", "0x0999")
        s = parse_exposition(rig.scrape())
        self.assertEqual(value(s, "quor_requests_total", cmd="wifi.scan"), 6)
        self.assertEqual(value(s, "quor_requests_total", cmd="2457"), 2)  # not in the description
        rig.stop()
        report = json.loads(run_tool("--json", "stats", "--schema", wifi, pcap).stdout)
        self.assertEqual([(c["cmd"], c["requests"]) for c in report["commands"]], [("wifi.scan", 6), ("2457", 2)])

    def test_unreadable_and_damaged_captures(self):
        self.assertEqual(run_tool("stats", os.path.join(self.dir, "none.pcapng"), check=False).returncode, 2)
        rig = Rig(self.dir, [], ["--pcap", os.path.join(self.dir, "c.pcapng")])
        rig.bench("--requests", "10", "--size", "100")
        rig.stop()
        with open(os.path.join(self.dir, "c.pcapng"), "rb") as f:
            whole = f.read()
        with open(os.path.join(self.dir, "cut.pcapng"), "wb") as f:
            f.write(whole[:len(whole) - 150])
        r = run_tool("--json", "stats", os.path.join(self.dir, "cut.pcapng"), check=False)
        self.assertEqual(r.returncode, 1)
        self.assertIn("damaged", r.stderr.decode())
        report = json.loads(r.stdout)
        self.assertTrue(report["damaged"])
        self.assertLessEqual(report["commands"][0]["requests"], 10)


class Parsers(Base):
    def scraped(self):
        rig = Rig(self.dir, ["--reply", "echo", "--delay", "2"],
                  ["--metrics-buckets", "100us,1ms,2.5ms,10ms,1s"])
        rig.bench("--requests", "30", "--cmd", "3", "--size", "2")
        rig.bench("--requests", "10", "--cmd", "4")
        return rig, rig.scrape()

    def test_promtool_accepts_it(self):
        promtool = shutil.which("promtool")
        if promtool is None:
            print("SKIPPED: promtool is not installed (Debian package prometheus)")
            raise unittest.SkipTest("promtool is not installed")
        rig, text = self.scraped()
        r = subprocess.run([promtool, "check", "metrics"], input=text.encode(), capture_output=True,
                           timeout=60 * SCALE)
        self.assertEqual(r.returncode, 0, r.stdout.decode() + r.stderr.decode())
        self.assertEqual(r.stdout.decode() + r.stderr.decode(), "")
        rig.stop()

    def test_the_python_client_parses_it(self):
        python = client_interpreter()
        if python is None:
            print("SKIPPED: the Python Prometheus client is not installed (python3-prometheus-client)")
            raise unittest.SkipTest("prometheus_client is not installed")
        rig, text = self.scraped()
        families = client_parse(python, text)
        self.assertEqual(families["quor_request_duration_seconds"]["type"], "histogram")
        self.assertEqual(families["quor_requests"]["type"], "counter")
        self.assertEqual(families["quor_requests_in_flight"]["type"], "gauge")
        for cmd, answered in (("3", 30), ("4", 10)):
            samples = [s for s in families["quor_request_duration_seconds"]["samples"] if s["labels"]["cmd"] == cmd]
            buckets = [(float(s["labels"]["le"]), float(s["value"])) for s in samples
                       if s["name"].endswith("_bucket")]
            self.assertEqual([b for b, _ in buckets], [0.0001, 0.001, 0.0025, 0.01, 1, float("inf")])
            counts = [v for _, v in buckets]
            self.assertEqual(counts, sorted(counts), "cumulative")
            count = [float(s["value"]) for s in samples if s["name"].endswith("_count")][0]
            total = [float(s["value"]) for s in samples if s["name"].endswith("_sum")][0]
            self.assertEqual(counts[-1], count)
            self.assertEqual(count, answered)
            # The server waits 2 ms before each answer.
            self.assertEqual(counts[1], 0)
            self.assertGreaterEqual(total, answered * 0.002)
        rig.stop()

class Http(Base):
    def test_only_get_metrics_and_the_file(self):
        path = os.path.join(self.dir, "quor.prom")
        rig = Rig(self.dir, [], ["--metrics-file", path, "--metrics-interval", "50"], metrics_tcp=False)
        rig.bench("--requests", "7")
        for method, target, status in [("GET", "/metrics", 200), ("GET", "/metrics?x=1", 200),
                                       ("POST", "/metrics", 405), ("HEAD", "/metrics", 405),
                                       ("GET", "/", 404), ("GET", "/metricsx", 404)]:
            with self.subTest(method=method, target=target):
                self.assertEqual(http_get(rig.metrics, target, method)[0], status)
        wait_for(path, r'quor_requests_total\{cmd="0"\} 7')
        self.assertEqual(rig.stop(), 0)
        # The last rewrite at the end holds the whole run, and no temporary file is left.
        s = parse_exposition(read_text(path))
        self.assertEqual(value(s, "quor_answers_total", cmd="0", kind="reply"), 0)
        self.assertEqual(value(s, "quor_answers_total", cmd="0", kind="ok"), 7)
        self.assertEqual(os.listdir(self.dir).count("quor.prom.tmp"), 0)
        # A file that cannot be written is found before the first client: one line, status 8.
        r = run_tool("monitor", "--listen", "unix:" + os.path.join(self.dir, "x.sock"), "--to",
                     "unix:" + os.path.join(self.dir, "y.sock"), "--metrics-file",
                     os.path.join(self.dir, "no", "dir.prom"), check=False)
        self.assertEqual(r.returncode, 8)
        self.assertEqual(len(r.stderr.decode().splitlines()), 1, r.stderr)
        self.assertIn("cannot write the metrics file", r.stderr.decode())
        bad = run_tool("monitor", "--listen", "unix:" + os.path.join(self.dir, "x.sock"), "--to",
                       "unix:" + os.path.join(self.dir, "y.sock"), "--metrics-buckets", "1ms,1us", check=False)
        self.assertEqual(bad.returncode, 2)
        self.assertEqual(len(bad.stderr.decode().splitlines()), 1)


def last_frame(raw):
    """The last whole screen in what quor top wrote: from cursor home to clear-to-end."""
    text = raw.decode(errors="replace")
    frames = [f for f in text.split("\x1b[H") if "\x1b[J" in f]
    assert frames, "no screen in %r" % text[-500:]
    return frames[-1].split("\x1b[J")[0].replace("\x1b[K", "").replace("\r", "")


def first_row(screen):
    """The cmd of the first line of the command table."""
    lines = screen.splitlines()
    at = [i for i, line in enumerate(lines) if line.startswith("cmd ")][0]
    return lines[at + 1].split()[0]


class Top(Base):
    def test_in_a_terminal_the_busiest_command_comes_first_and_keys_work(self):
        server = os.path.join(self.dir, "server.sock")
        serve = Proc(self.dir, "serve", ["serve", "--quiet", server])
        wait_for(serve.err, "listening on")
        listen = "unix:" + os.path.join(self.dir, "top.sock")
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(TOOL, [TOOL, "top", "--listen", listen, "--to", server, "--interval", "200"])
        output = bytearray()

        def read_for(seconds):
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                ready, _, _ = select.select([fd], [], [], 0.05)
                if ready:
                    try:
                        output.extend(os.read(fd, 65536))
                    except OSError:
                        return

        try:
            deadline = time.monotonic() + START_TIMEOUT
            while not os.path.exists(listen[5:]) and time.monotonic() < deadline:
                read_for(0.05)
            busy = subprocess.Popen([TOOL, "bench", listen, "--no-progress", "--cmd", "7", "--rate", "2000",
                                     "--duration", "3"], stdout=subprocess.DEVNULL)
            slow = subprocess.Popen([TOOL, "bench", listen, "--no-progress", "--cmd", "8", "--rate", "50",
                                     "--duration", "3"], stdout=subprocess.DEVNULL)
            RUNNING.extend([busy, slow])
            read_for(1.5)
            screen = last_frame(bytes(output))
            self.assertEqual(first_row(screen), "7", screen)
            self.assertIn("sorted by rate", screen)
            self.assertRegex(screen, r"\n8 +\d+")
            # The client's pid, from the credentials the monitor read on the Unix socket.
            self.assertIn(" %d " % busy.pid, screen)
            os.write(fd, b"c")
            read_for(0.5)
            self.assertIn("sorted by count", last_frame(bytes(output)))
            busy.wait(timeout=START_TIMEOUT)
            slow.wait(timeout=START_TIMEOUT)
            os.write(fd, b"q")
            deadline = time.monotonic() + START_TIMEOUT
            status = None
            while status is None and time.monotonic() < deadline:
                read_for(0.05)
                done, status = os.waitpid(pid, os.WNOHANG)
                status = status if done else None
            self.assertEqual(status, 0)
            pid = None
            self.assertFalse(os.path.exists(listen[5:]), "the monitor it ran removed its socket")
        finally:
            if pid:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            os.close(fd)

    def test_with_a_pipe_for_output_it_prints_lines(self):
        server = os.path.join(self.dir, "server.sock")
        serve = Proc(self.dir, "serve", ["serve", "--quiet", "--reply", "error:2", server])
        wait_for(serve.err, "listening on")
        listen = os.path.join(self.dir, "m.sock")
        monitor = subprocess.Popen([TOOL, "monitor", "--quiet", "--listen", listen, "--to", server, "--pcap", "-"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        top = subprocess.Popen([TOOL, "top", "-", "--interval", "100"], stdin=monitor.stdout,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        monitor.stdout.close()
        RUNNING.extend([monitor, top])
        deadline = time.monotonic() + START_TIMEOUT
        while not os.path.exists(listen) and time.monotonic() < deadline:
            time.sleep(0.02)
        run_tool("bench", listen, "--requests", "25", "--cmd", "12", "--no-progress")
        time.sleep(0.3)
        monitor.send_signal(signal.SIGTERM)
        out, err = top.communicate(timeout=START_TIMEOUT)
        self.assertEqual(top.returncode, 0, err)
        lines = out.decode().splitlines()
        self.assertGreaterEqual(len(lines), 2)
        self.assertNotIn("\x1b", out.decode())
        self.assertRegex(lines[-1], r"requests 25 .*answered 25 errors 25 .*busiest cmd 12 ")


class Hostile(Base):
    def test_scrapers_that_stall_flood_or_crowd_leave_forwarding_alone(self):
        rig = Rig(self.dir)
        rig.bench("--requests", "50")
        time.sleep(0.2)
        baseline = rig.monitor.descriptors()
        quiet = rig.bench("--requests", "300")["latency_us"]["p99"]
        host, port = rig.metrics[4:].rsplit(":", 1)
        idle = [socket.create_connection((host, int(port))) for _ in range(100)]

        def flood():
            try:
                with socket.create_connection((host, int(port))) as s:
                    s.sendall(b"GET /metrics HTTP/1.1\r\n" + b"X-Pad: " + b"a" * (1 << 20) + b"\r\n\r\n")
            except OSError:
                pass  # turned away part way: what it deserves

        flooder = threading.Thread(target=flood)
        flooder.start()
        loaded = rig.bench("--requests", "300")
        flooder.join(timeout=START_TIMEOUT)
        self.assertEqual(loaded["answered"], 300)
        self.assertEqual(loaded["errors"]["total"], 0)
        # Generous: only a forwarding that waits for the scrapers would miss it.
        self.assertLess(loaded["latency_us"]["p99"], max(20.0, 10 * quiet))
        # The stalled ones are dropped at their deadline; then a scrape works again.
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline and rig.monitor.descriptors() > baseline:
            time.sleep(0.1)
        self.assertEqual(rig.monitor.descriptors(), baseline)
        s = parse_exposition(rig.scrape())
        self.assertEqual(value(s, "quor_requests_total", cmd="0"), 650)
        for c in idle:
            c.close()
        self.assertEqual(rig.stop(), 0)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    TOOL = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
