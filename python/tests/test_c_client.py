"""The C side against the Python servers: `quor call`, the example echo programs, credentials."""

import asyncio
import json
import os
import select
import subprocess

import pytest

import quor
from quor import aio

from programs import example

TRANSPORTS = [pytest.param(False, id="unix"), pytest.param(True, id="tcp")]
EXIT_CONNECT, EXIT_TIMEOUT, EXIT_PROTOCOL, EXIT_CLOSED = 3, 4, 5, 6


def call(tool, address, *args, timeout=20):
    """`quor --json call`: its exit status, the reply as a dict (or None), and stderr."""
    done = subprocess.run([tool, "--json", "call", address, *args], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    replies = [line for line in lines if line.get("dir") == "<-"]
    return done.returncode, (replies[0] if replies else None), done.stderr


@pytest.mark.parametrize("tcp", TRANSPORTS)
def test_quor_call_gets_replies_and_notices(quor_server_factory, tool, tcp):
    server = quor_server_factory(tcp=tcp)
    answers = {1: lambda req: b"pong", 2: lambda req: quor.ok(), 3: lambda req: quor.error(0xFF),
               4: lambda req: quor.reply(b"as given", swap=False, status=7)}
    server.handler = lambda req: answers[req.cmd](req)

    status, reply, err = call(tool, server.address, "--cmd", "1", "--src", "1", "--dst", "2", "--dest", "3",
                              "--data", "ping")
    assert status == 0, err
    assert (reply["cmd"], reply["src"], reply["dst"], reply["dest"]) == (1, 2, 1, 3)  # a reply swaps src and dst
    assert bytes.fromhex(reply["payload"]) == b"pong" and reply["status"] == 0 and reply["flags"] & 0x2

    status, reply, err = call(tool, server.address, "--cmd", "2", "--src", "1", "--dst", "2", "--data", "x")
    assert status == 0, err
    assert (reply["status"], reply["len"], reply["src"], reply["dst"]) == (0, 0, 1, 2)

    status, reply, err = call(tool, server.address, "--cmd", "3", "--data", "x")
    assert status == 0 and (reply["status"], reply["len"]) == (0xFF, 0), err

    status, reply, err = call(tool, server.address, "--cmd", "4", "--src", "1", "--dst", "2")
    assert status == 0 and (reply["status"], reply["src"]) == (7, 1), err
    assert bytes.fromhex(reply["payload"]) == b"as given"

    # Each request as the server read it: the library's fresh ids, magic and flags.
    assert [r.cmd for r in server.requests] == [1, 2, 3, 4]
    assert all(r.id != 0 and r.header.flags & 0x2 for r in server.requests)
    assert server.requests[0].payload == b"ping"


@pytest.mark.parametrize("tcp", TRANSPORTS)
@pytest.mark.parametrize("mode,exit_status", [
    ("silent", EXIT_TIMEOUT),
    ("future", EXIT_PROTOCOL),
    ("bad-magic", EXIT_PROTOCOL),
    ("truncate", EXIT_CLOSED),
    ("stall:300", EXIT_PROTOCOL),  # the C receiver gives up on a frame that stalls for 50 ms
])
def test_quor_call_against_misbehaving_python_server(quor_server_factory, tool, tcp, mode, exit_status):
    server = quor_server_factory(mode, tcp=tcp)
    status, _, err = call(tool, server.address, "--data", "x", "--timeout", "500")
    assert status == exit_status, err


def test_quor_call_skips_a_stale_reply(quor_server_factory, tool):
    status, reply, err = call(tool, quor_server_factory("stale").address, "--data", "fresh")
    assert status == 0 and bytes.fromhex(reply["payload"]) == b"fresh", err


@pytest.mark.parametrize("tcp", TRANSPORTS)
def test_quor_call_refused_by_python_server(quor_server_factory, tool, tcp):
    for options in ({"reject": True}, {"no_accept": True}):
        server = quor_server_factory(tcp=tcp, **options)
        status, _, err = call(tool, server.address, "--data", "x")
        assert status == EXIT_CONNECT, (options, err)


@pytest.mark.parametrize("tcp", TRANSPORTS)
def test_largest_payload_both_ways(quor_server_factory, tool, tmp_path, tcp):
    largest = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(quor.MAX_PAYLOAD))
    (tmp_path / "in").write_bytes(largest)
    server = quor_server_factory(tcp=tcp)
    status, _, err = call(tool, server.address, "--file", str(tmp_path / "in"), "--out", str(tmp_path / "out"))
    assert status == 0, err
    assert server.requests[0].payload == largest
    assert (tmp_path / "out").read_bytes() == largest


def test_credentials_of_a_c_client(quor_server_factory, tool):
    unix = quor_server_factory(cred=True)
    tcp = quor_server_factory(cred=True, tcp=True)
    plain = quor_server_factory()
    proc = subprocess.Popen([tool, "--quiet", "call", unix.address, "--data", "x", "--repeat", "2"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, err = proc.communicate(timeout=20)
    assert proc.returncode == 0, err
    assert [r.cred for r in unix.requests] == [quor.Credentials(proc.pid, os.getuid(), os.getgid())] * 2
    for server in (tcp, plain):
        assert call(tool, server.address, "--data", "x")[0] == 0
        assert server.requests[0].cred is None


def test_c_echo_client_transactions_against_python_server(quor_server_factory):
    client = example("echo_client")
    server = quor_server_factory()
    path = server.address[len("unix:"):]
    done = subprocess.run([client, path, "hello", "big-endian wire", "x"], capture_output=True, text=True,
                          timeout=20)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["hello", "big-endian wire", "x"]
    assert [r.payload for r in server.requests] == [b"hello", b"big-endian wire", b"x"]


def test_python_client_against_c_echo_server(quor_socket_dir):
    server_program = example("echo_server")
    path = os.path.join(quor_socket_dir, "echo.sock")
    proc = subprocess.Popen([server_program, path, "1"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    try:
        assert select.select([proc.stdout], [], [], 20)[0], "echo_server did not start"
        assert proc.stdout.readline().startswith("echo_server: listening on")
        with quor.Client(path) as c:
            assert [c.call(1, p).payload for p in (b"one", b"", b"three")] == [b"one", b"", b"three"]
        assert proc.wait(10) == 0  # it exits once its one client has hung up
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)


def test_asyncio_server_with_c_clients(quor_socket_dir, tool):
    creds = []

    async def run():
        async def handler(req):
            creds.append(req.cred)
            await asyncio.sleep(0)
            return quor.error(4) if req.cmd == 9 else req.payload.upper()

        async with aio.Server("unix:%s/aio.sock" % quor_socket_dir, handler, cred=True) as server:
            procs = [await asyncio.create_subprocess_exec(tool, "--json", "call", str(server.address), "--cmd",
                                                          str(cmd), "--data", "abc", stdout=subprocess.PIPE,
                                                          stderr=subprocess.PIPE) for cmd in (1, 9)]
            outs = [await asyncio.wait_for(p.communicate(), 20) for p in procs]
            assert [p.returncode for p in procs] == [0, 0], outs
            replies = [json.loads(line) for out, _ in outs for line in out.decode().splitlines()
                       if '"<-"' in line]
            assert bytes.fromhex(replies[0]["payload"]) == b"ABC" and replies[1]["status"] == 4
            assert server.request_count == 2 and not server.errors
            assert sorted(c.pid for c in creds) == sorted(p.pid for p in procs)
            assert {(c.uid, c.gid) for c in creds} == {(os.getuid(), os.getgid())}

    asyncio.run(asyncio.wait_for(run(), 30))
