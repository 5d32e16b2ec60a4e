"""Both clients and both servers against hostile peers on plain sockets: full queues, stalls, interruptions."""

import errno
import math
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import quor
from peers import (CLIENT_KINDS, HEADER_SIZE, Peer, echo_after, header, listener, message, received, recv_exactly,
                   silent)

KINDS = [pytest.param(make, id=name) for name, make in CLIENT_KINDS.items()]
PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIG = bytes(quor.MAX_PAYLOAD)


def fill_listen_queue(sock, path):
    """Plain connections to a listener that never accepts, until its queue refuses more."""
    waiting = []
    for _ in range(200):
        c = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        c.setblocking(False)
        try:
            c.connect(path)
        except BlockingIOError:
            c.close()
            return waiting
        waiting.append(c)
    raise AssertionError("the listen queue never filled")


@pytest.mark.parametrize("make", KINDS)
def test_full_listen_queue_is_waited_for_then_times_out(quor_socket_dir, make):
    with listener(quor_socket_dir, backlog=1) as (sock, address):
        waiting = fill_listen_queue(sock, address[5:])
        try:
            started = time.monotonic()
            with pytest.raises(quor.Timeout, match="no connection within 0.3 s"):
                make(address, timeout=0.3)
            assert time.monotonic() - started >= 0.25
        finally:
            for c in waiting:
                c.close()


@pytest.mark.parametrize("make", KINDS)
def test_full_listen_queue_is_waited_for_until_room(quor_socket_dir, make):
    with listener(quor_socket_dir, backlog=1) as (sock, address):
        waiting = fill_listen_queue(sock, address[5:])
        accepted = []

        def make_room():
            # After a while the server accepts everyone, the client waiting for room included.
            time.sleep(0.3)
            sock.settimeout(0.1)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and len(accepted) < len(waiting) + 1:
                try:
                    conn, _ = sock.accept()
                except socket.timeout:
                    continue
                conn.sendall(b"\x01")
                accepted.append(conn)

        helper = threading.Thread(target=make_room)
        helper.start()
        try:
            with make(address, timeout=5) as c:
                assert not c.closed
        finally:
            helper.join(10)
            for s in waiting + accepted:
                s.close()


@pytest.mark.parametrize("make", KINDS)
def test_time_limits(quor_socket_dir, make):
    with Peer(quor_socket_dir, echo_after(0.3)) as peer:
        for bad, error in [(0, ValueError), (-1, ValueError), (math.nan, ValueError), ("1", TypeError)]:
            with pytest.raises(error):
                make(peer.address, timeout=bad)
        assert peer.conns == []  # refused before connecting
        # None and infinity: no limit at all, for the client and for one call.
        with make(peer.address, timeout=None) as c:
            for bad in (0, -0.5, math.nan):
                with pytest.raises(ValueError, match="more than 0 seconds"):
                    c.call(1, b"never sent", timeout=bad)
            assert c.call(1, b"unlimited").payload == b"unlimited"
        with make(peer.address, timeout=0.1) as c:
            assert c.call(1, b"infinite", timeout=math.inf).payload == b"infinite"
    # Nothing of the refused calls reached the server.
    assert [r[HEADER_SIZE:] for r in peer.results] == [b"unlimited", b"infinite"]


@pytest.mark.parametrize("make", KINDS)
def test_send_that_misses_its_deadline_is_a_timeout_and_ends_the_connection(quor_socket_dir, make):
    # The server never reads: no 1 MiB request fits, and none may go out later.
    with Peer(quor_socket_dir, silent) as peer:
        c = make(peer.address)
        raised = []
        for _ in range(20):
            try:
                c.call(1, BIG, timeout=0.2)
            except quor.QuorError as e:
                raised.append(type(e))
        assert raised[0] is quor.Timeout and issubclass(raised[0], TimeoutError)
        assert raised[1:] == [quor.ConnectionClosed] * 19 and c.closed
        c.close()
        # What the server reads until the connection ends is less than one request.
        assert len(received(peer.conns[0])) < HEADER_SIZE + len(BIG)


def test_exception_in_the_middle_of_a_send_breaks_the_client(quor_socket_dir):
    class Interrupted(Exception):
        pass

    def interrupt(signum, frame):
        raise Interrupted()

    with Peer(quor_socket_dir, silent) as peer:
        with quor.Client(peer.address) as c:
            old = signal.signal(signal.SIGALRM, interrupt)
            try:
                signal.setitimer(signal.ITIMER_REAL, 0.2)
                with pytest.raises(Interrupted):
                    c.call(1, BIG, timeout=10)
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
                signal.signal(signal.SIGALRM, old)
            assert c.closed
            with pytest.raises(quor.ConnectionClosed, match="interrupted"):
                c.call(1, b"would land inside the old payload")


def test_close_from_another_thread_ends_the_running_call(quor_socket_dir):
    with Peer(quor_socket_dir, silent) as peer:
        c = quor.Client(peer.address, timeout=30)
        threading.Timer(0.2, c.close).start()
        started = time.monotonic()
        with pytest.raises(quor.ConnectionClosed, match="the client was closed"):
            c.call(1, b"x")
        assert time.monotonic() - started < 3
        assert c.fileno() == -1


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_server_close_does_not_wait_out_busy_handlers(quor_socket_dir):
    release = threading.Event()
    entered = []

    def busy(req):
        entered.append(req)
        release.wait(10)
        return b"late"

    server = quor.Server("unix:%s/busy.sock" % quor_socket_dir, busy)
    serving = threading.Thread(target=server.serve_forever, daemon=True)
    serving.start()
    clients = []
    try:
        for i in range(3):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(str(server.address.sockaddr))
            assert recv_exactly(s, 1) == b"\x01"
            s.sendall(message(1, i + 1, b"work"))
            clients.append(s)
        deadline = time.monotonic() + 5
        while len(entered) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(entered) == 3
        started = time.monotonic()
        server.close()
        assert time.monotonic() - started < 2
        for s in clients:  # each client is cut off, not left waiting
            assert recv_exactly(s, 1, seconds=2) == b""
    finally:
        release.set()
        serving.join(5)
        for s in clients:
            s.close()


@pytest.mark.parametrize("serve", [False, True], ids=["idle", "served"])
def test_closed_server_keeps_no_descriptor(quor_socket_dir, serve):
    before = open_descriptors()
    server = quor.Server("unix:%s/fd.sock" % quor_socket_dir)
    if serve:
        with server.serve_in_thread():
            with quor.Client(server.address) as c:
                c.call(1, b"x")
    server.close()
    assert open_descriptors() == before


@pytest.mark.parametrize("make", KINDS)
@pytest.mark.parametrize("late", [0, 1], ids=["first", "after-a-late-reply"])
def test_protocol_error_offset_counts_the_acceptance_byte(quor_socket_dir, make, late):
    def act(conn, stop):
        recv_exactly(conn, HEADER_SIZE + 1)
        conn.sendall(message(1, 1, b"old") * late + header(1, 2, magic=0x87654321))

    with Peer(quor_socket_dir, act) as peer:
        with make(peer.address) as c:
            with pytest.raises(quor.BadMagic) as caught:
                c.call(1, b"x")
    assert caught.value.offset == 1 + late * (HEADER_SIZE + 3)


# A server in a process of its own, short of descriptors: it may take two
# more clients, then every accept fails with EMFILE until one leaves.
SHORT_OF_DESCRIPTORS = r"""
import asyncio, logging, os, resource, sys
import quor
from quor import aio

logging.basicConfig(stream=sys.stderr, format="%(message)s")
kind, path = sys.argv[1:]

def limit():
    top = max(int(fd) for fd in os.listdir("/proc/self/fd"))
    while True:  # fill the gaps below, so that exactly two descriptors are left
        fd = os.open("/dev/null", os.O_RDONLY)
        if fd > top:
            os.close(fd)
            break
    resource.setrlimit(resource.RLIMIT_NOFILE, (top + 3, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    print("ready", flush=True)

if kind == "thread":
    server = quor.Server(path)
    limit()
    server.serve_forever()
else:
    async def main():
        async with aio.Server(path):
            limit()
            await asyncio.sleep(60)
    asyncio.run(main())
"""


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def connect_plain(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s


@pytest.mark.parametrize("kind", ["thread", "asyncio"])
def test_server_out_of_descriptors_backs_off_and_accepts_again(quor_socket_dir, kind):
    path = os.path.join(quor_socket_dir, "short.sock")
    env = dict(os.environ, PYTHONPATH=PACKAGE)
    proc = subprocess.Popen([sys.executable, "-c", SHORT_OF_DESCRIPTORS, kind, path], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    held = []
    try:
        assert proc.stdout.readline().strip() == "ready"
        held = [connect_plain(path) for _ in range(2)]
        assert all(recv_exactly(s, 1) == b"\x01" for s in held)
        third = connect_plain(path)  # queued: the server cannot accept it yet
        held.append(third)
        time.sleep(0.2)
        before = cpu_seconds(proc.pid)
        time.sleep(1.0)
        assert cpu_seconds(proc.pid) - before < 0.5, "the server spins while it cannot accept"
        for s in held[:2]:
            s.close()
        assert recv_exactly(third, 1, seconds=5) == b"\x01"
        fourth = connect_plain(path)
        held.append(fourth)
        assert recv_exactly(fourth, 1, seconds=5) == b"\x01"
    finally:
        for s in held:
            s.close()
        proc.terminate()
        _, err = proc.communicate(timeout=10)
    # Said once for each time it ran short, not at every attempt.
    said = [line for line in err.splitlines() if "accept" in line]
    assert said and "cannot accept clients for now (Too many open files)" in said[0], err
    assert all(("cannot" in a) != ("cannot" in b) for a, b in zip(said, said[1:])), err


@pytest.mark.parametrize("make", KINDS)
def test_wait_for_a_server_still_starting(quor_socket_dir, make):
    path = os.path.join(quor_socket_dir, "late.sock")
    late = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    accepted = []

    def start_late():
        time.sleep(0.3)
        late.bind(path)  # the socket file appears before the server listens: refused meanwhile
        time.sleep(0.1)
        late.listen(1)
        late.settimeout(10)
        conn, _ = late.accept()
        conn.sendall(b"\x01")
        accepted.append(conn)

    starter = threading.Thread(target=start_late)
    starter.start()
    try:
        with pytest.raises(quor.ConnectFailed):
            make(path)
        with make(path, timeout=2, wait=5) as c:
            assert not c.closed
    finally:
        starter.join(10)
        late.close()
        for conn in accepted:
            conn.close()
    with pytest.raises(quor.Timeout, match="no server listening within 0.2 s"):
        make(os.path.join(quor_socket_dir, "never.sock"), wait=0.2)
