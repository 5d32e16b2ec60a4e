"""Python client and server together: sharing a client, late and split replies, faults, addresses."""

import errno
import pathlib
import socket
import threading
import time

import pytest

import quor
from peers import CLIENT_KINDS
from quor import wire

KINDS = [pytest.param(make, id=name) for name, make in CLIENT_KINDS.items()]


def test_a_fake_server_in_a_few_lines(quor_server):
    quor_server.handler = lambda req: quor.error(2) if req.cmd == 0x99 else b"pong"
    with quor.Client(quor_server.address) as c:
        assert c.call(0x01, b"ping").payload == b"pong"
        assert c.call(0x99).status == 2
    assert [r.payload for r in quor_server.requests] == [b"ping", b""]


def test_client_shared_between_threads(quor_server):
    failures = []
    with quor.Client(quor_server.address) as c:
        def worker(n):
            for i in range(40):
                payload = b"%d/%d" % (n, i)
                got = c.call(n, payload).payload
                if got != payload:
                    failures.append((payload, got))

        threads = [threading.Thread(target=worker, args=(n,)) for n in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert not any(t.is_alive() for t in threads)
    assert failures == [] and len(quor_server.requests) == 240


def test_reply_cut_by_a_timeout_is_recognised_when_its_rest_comes(quor_server):
    # The first reply stalls half-way past the caller's deadline; its rest must
    # not be taken for the start of the next reply.
    quor_server.handler = lambda req: quor.stall(0.6) if req.payload == b"first" else quor.echo()
    with quor.Client(quor_server.address) as c:
        with pytest.raises(quor.Timeout, match="bytes of a message arrived"):
            c.call(1, b"first", timeout=0.25)
        assert c.call(1, b"second", timeout=5).payload == b"second"
        assert c.late_replies == 1


def test_handler_fault_closes_the_client_and_is_raised_at_the_end(quor_socket_dir):
    def handler(req):
        raise RuntimeError("handler bug")

    with pytest.raises(RuntimeError, match="handler bug"):
        with quor.serve_in_thread("unix:%s/h.sock" % quor_socket_dir, handler) as address:
            with quor.Client(address) as c:
                with pytest.raises(quor.ConnectionClosed):
                    c.call(1, b"x")


def test_handler_must_return_an_answer(quor_server):
    quor_server.handler = lambda req: None
    with quor.Client(quor_server.address) as c:
        with pytest.raises(quor.ConnectionClosed):
            c.call(1)
    assert isinstance(quor_server.errors[0], TypeError)
    quor_server.errors.clear()


def test_server_gone_during_and_before_a_call(quor_server_factory):
    server = quor_server_factory("silent")
    c = quor.Client(server.address)
    threading.Timer(0.2, server.stop).start()
    with pytest.raises(quor.ConnectionClosed):
        c.call(1, timeout=5)
    with pytest.raises(quor.ConnectionClosed):
        c.call(1)
    c.close()


def test_tcp_port_zero_yields_the_bound_port():
    with quor.serve_in_thread("tcp:127.0.0.1:0") as address:
        assert address.startswith("tcp:127.0.0.1:") and not address.endswith(":0")
        with quor.Client(address) as c:
            assert c.call(1, b"x").payload == b"x"
    # Stopped: nobody listens there any more.
    with pytest.raises(quor.ConnectFailed) as refused:
        quor.Client(address)
    assert refused.value.errno == errno.ECONNREFUSED


def test_unix_socket_file_removed_and_stale_one_replaced(quor_socket_dir):
    path = "%s/s.sock" % quor_socket_dir
    stale = socket.socket(socket.AF_UNIX)
    stale.bind(path)
    stale.close()
    with quor.serve_in_thread(path) as address:
        assert address == "unix:" + path
        with quor.Client(path) as c:
            assert c.call(1, b"x").ok
    with pytest.raises(quor.ConnectFailed) as missing:
        quor.Client(path)
    assert missing.value.errno == errno.ENOENT


@pytest.mark.parametrize("make", KINDS)
def test_raw_exchange(quor_server, make):
    quor_server.handler = lambda req: quor.reply(b"r", cmd=req.cmd + 1)
    with make(quor_server.address) as c:
        sent = c.send(7, b"abc", id=0x1234)
        assert (sent.id, sent.len, sent.magic, sent.flags) == (0x1234, 3, wire.MAGIC, 3)
        got = c.recv()
        assert (got.id, got.cmd, got.payload) == (0x1234, 8, b"r")
        with pytest.raises(quor.Timeout):
            c.recv(timeout=0.05)
        # A message that came before anyone asked is kept for recv().
        c.send_raw(wire.encode(wire.Header(cmd=1, id=0x2000), b"early"))
        time.sleep(0.2)
        assert c.recv().payload == b"r" and c.late_replies == 0


@pytest.mark.parametrize("make", KINDS)
def test_path_objects_are_addresses(quor_socket_dir, make):
    path = pathlib.Path(quor_socket_dir) / "p.sock"
    with quor.serve_in_thread(path):
        with make(path) as c:
            assert c.call(1, b"x").payload == b"x"
    # A relative path object without '/' is still a socket path.
    assert quor.parse_address(pathlib.Path("p.sock")) == quor.parse_address("unix:p.sock")


def test_bad_request_closes_only_that_client(quor_server):
    with quor.Client(quor_server.address) as bad, quor.Client(quor_server.address) as good:
        bad.send_raw(wire.encode_raw(wire.Header(id=1, len=wire.MAX_PAYLOAD + 1)))
        with pytest.raises(quor.ConnectionClosed):
            bad.recv(timeout=5)
        assert good.call(1, b"still here").payload == b"still here"


@pytest.mark.parametrize("text,expected", [
    ("unix:/run/a.sock", "unix:/run/a.sock"),
    ("/run/a.sock", "unix:/run/a.sock"),
    ("./rel/a.sock", "unix:./rel/a.sock"),
    ("tcp:127.0.0.1:7000", "tcp:127.0.0.1:7000"),
    ("127.0.0.1:0", "tcp:127.0.0.1:0"),
    ("localhost:80", "tcp:127.0.0.1:80"),
    (("127.0.0.1", 9), "tcp:127.0.0.1:9"),
])
def test_address_syntax(text, expected):
    assert str(quor.parse_address(text)) == expected


@pytest.mark.parametrize("text", ["", "plainname", "unix:", "tcp:host", "tcp:1.2.3.4:65536", "tcp::80",
                                  "unix:/" + "x" * 107])
def test_address_refused(text):
    with pytest.raises(ValueError):
        quor.parse_address(text)


def test_payload_over_the_limit_is_refused_before_sending(quor_server):
    with quor.Client(quor_server.address) as c:
        with pytest.raises(ValueError):
            c.call(1, bytes(quor.MAX_PAYLOAD + 1))
        assert c.call(1, b"fine").payload == b"fine"
    assert len(quor_server.requests) == 1


def test_what_a_user_sees_printed_and_counted(quor_server, quor_c_server):
    h = wire.Header(cmd=0x0101, id=0x4D201, flags=0x13)
    assert "cmd=0x0101" in repr(h) and "id=0x0004D201" in repr(h) and "magic=0x12345678" in repr(h)
    assert "flags=0x13" in repr(h)
    with quor.Client(quor_server.address) as c:
        assert repr(c) == "<quor.Client %s, open>" % quor_server.address
        c.call(1)
    assert repr(c) == "<quor.Client %s, closed: the client was closed>" % quor_server.address
    # A daemon under test takes the bare path; both fixtures give it.
    for server in (quor_server, quor_c_server):
        assert server.address == "unix:" + server.path
        plain = socket.socket(socket.AF_UNIX)
        plain.connect(server.path)
        assert plain.recv(1) == b"\x01"
        plain.close()


def test_server_counts_requests_under_a_name_of_its_own(quor_socket_dir):
    server = quor.Server("unix:%s/n.sock" % quor_socket_dir)
    with server.serve_in_thread():
        with quor.Client(server.address) as c:
            c.call(1)
            c.call(2)
    assert server.request_count == 2
    with pytest.warns(DeprecationWarning, match="request_count"):
        assert server.requests == 2
