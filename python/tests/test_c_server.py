"""The Python clients against the C server, `quor serve`, in every reply mode, over Unix and TCP."""

import asyncio
import errno
import os
import time

import pytest

import quor
from peers import CLIENT_KINDS
from quor import aio

TRANSPORTS = [pytest.param(False, id="unix"), pytest.param(True, id="tcp")]
KINDS = [pytest.param(make, id=name) for name, make in CLIENT_KINDS.items()]


def wait_until(condition, seconds=5.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


@pytest.mark.parametrize("tcp", TRANSPORTS)
def test_answers_of_a_well_behaved_server(quor_c_server_factory, tcp):
    echo = quor_c_server_factory("echo", tcp=tcp)
    ok = quor_c_server_factory("ok", tcp=tcp)
    err = quor_c_server_factory("error:200", tcp=tcp)
    with quor.Client(echo.address) as c:
        reply = c.call(0x0101, b"hello", src=1, dst=2, dest=3, flags=0x10)
        h = reply.header
        assert reply.ok and reply.payload == b"hello"
        assert (h.cmd, h.src, h.dst, h.dest, h.flags) == (0x0101, 1, 2, 3, 0x13)
        largest = bytes(range(256)) * (quor.MAX_PAYLOAD // 256) + b"!" * (quor.MAX_PAYLOAD % 256)
        assert c.call(2, largest).payload == largest
    with quor.Client(ok.address) as c:
        notice = c.call(5, b"data", status=9)
        assert notice.ok and notice.header.len == 0 and notice.payload == b""
    with quor.Client(err.address) as c:
        notice = c.call(5, b"data")
        assert not notice.ok and notice.status == 200 and notice.payload == b""


@pytest.mark.parametrize("make", KINDS)
@pytest.mark.parametrize("tcp", TRANSPORTS)
@pytest.mark.parametrize("mode,error", [
    ("silent", quor.Timeout),
    ("future", quor.GreaterId),
    ("bad-magic", quor.BadMagic),
    ("truncate", quor.ConnectionClosed),
    ("stall:3000", quor.Timeout),
])
def test_misbehaviour_gives_its_exception(quor_c_server_factory, make, tcp, mode, error):
    server = quor_c_server_factory(mode, tcp=tcp)
    with make(server.address) as c:
        with pytest.raises(error):
            c.call(1, b"payload", timeout=0.5)


def test_after_a_framing_error_the_client_is_closed(quor_c_server_factory):
    with quor.Client(quor_c_server_factory("bad-magic").address) as c:
        with pytest.raises(quor.BadMagic):
            c.call(1, b"x")
        assert c.closed
        with pytest.raises(quor.ConnectionClosed, match="protocol error"):
            c.call(1, b"x")


def test_greater_id_leaves_the_connection_usable(quor_c_server_factory):
    with quor.Client(quor_c_server_factory("future").address) as c:
        for _ in range(2):
            with pytest.raises(quor.GreaterId, match="greater than the request"):
                c.call(1, b"x")
        assert not c.closed


def test_stale_reply_is_skipped_and_counted(quor_c_server_factory):
    with quor.Client(quor_c_server_factory("stale").address) as c:
        assert c.call(1, b"one").payload == b"one"
        assert c.call(1, b"two").payload == b"two"
        assert c.late_replies == 2


def test_stalled_frame_is_waited_for_within_the_deadline(quor_c_server_factory):
    # Unlike the C receiver, which gives up after 50 ms, the Python client
    # waits for the rest of a frame as long as the call's time limit allows.
    with quor.Client(quor_c_server_factory("stall:200").address) as c:
        assert c.call(1, b"slow frame", timeout=5).payload == b"slow frame"


def test_late_reply_is_discarded_before_the_next_request(quor_c_server_factory):
    server = quor_c_server_factory("echo", delay_ms=300)
    with quor.Client(server.address) as c:
        with pytest.raises(quor.Timeout):
            c.call(1, b"late", timeout=0.05)
        time.sleep(0.5)  # the late reply is in the socket by now
        assert c.call(1, b"on time", timeout=5).payload == b"on time"
        assert c.late_replies == 1


@pytest.mark.parametrize("make", KINDS)
@pytest.mark.parametrize("tcp", TRANSPORTS)
def test_rejected_and_never_accepted(quor_c_server_factory, make, tcp):
    rejecting = quor_c_server_factory(reject=True, tcp=tcp)
    with pytest.raises(quor.Rejected, match="^connecting to %s: the server closed the connection without accepting it$"
                       % rejecting.address):
        make(rejecting.address)
    with pytest.raises(quor.Timeout, match="no acceptance byte within 0.3 s"):
        make(quor_c_server_factory(no_accept=True, tcp=tcp).address, timeout=0.3)


def test_no_server_at_the_address(quor_socket_dir):
    with pytest.raises(quor.ConnectFailed) as missing:
        quor.Client(os.path.join(quor_socket_dir, "nobody.sock"))
    assert missing.value.errno == errno.ENOENT and isinstance(missing.value, OSError)


def test_credentials_of_the_python_client_reach_the_c_server(quor_c_server_factory):
    # A server reading credentials needs each header in one piece.
    server = quor_c_server_factory(cred=True, quiet=False)
    with quor.Client(server.address) as c:
        assert c.call(1, b"who").payload == b"who"
    expected = "cred pid=%d uid=%d gid=%d" % (os.getpid(), os.getuid(), os.getgid())
    assert wait_until(lambda: expected in server.stdout()), server.stdout()


def test_bad_request_makes_the_c_server_close(quor_c_server_factory):
    with quor.Client(quor_c_server_factory().address) as c:
        c.send_raw(quor.wire.encode_raw(quor.Header(id=1, magic=0)))
        with pytest.raises(quor.ConnectionClosed):
            c.recv(timeout=5)


def test_asyncio_client_answers_and_refusals(quor_c_server_factory):
    echo = quor_c_server_factory("stale")
    err = quor_c_server_factory("error:3")
    rejecting = quor_c_server_factory(reject=True)

    async def run():
        async with aio.Client(echo.address) as c:
            assert (await c.call(1, b"a")).payload == b"a"
            assert c.late_replies == 1
        async with aio.Client(err.address) as c:
            assert (await c.call(1, b"a")).status == 3
        with pytest.raises(quor.Rejected):
            await aio.connect(rejecting.address)

    asyncio.run(asyncio.wait_for(run(), 10))

