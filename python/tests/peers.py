"""Peers of the tests' own, on plain sockets: hostile servers, a header encoder, the asyncio client run step by step.

Nothing here uses the package's sockets or wire code, so a fault of the
package cannot hide behind the same fault in its test peer.
"""

import asyncio
import contextlib
import os
import socket
import struct
import threading
import time

from quor import aio

# The header as the protocol lays it out, written out again here:
# cmd, app0, src, app1, dst, dest, app2, status, app3, len, id, thread, magic, flags.
_HEADER = struct.Struct(">HBBBBB7sB5sIIQII")
HEADER_SIZE = 44
MAGIC = 0x12345678
assert _HEADER.size == HEADER_SIZE


def header(cmd=0, id=1, length=0, magic=MAGIC, flags=0x3, status=0, src=0, dst=0):
    return _HEADER.pack(cmd, 0, src, 0, dst, 0, bytes(7), status, bytes(5), length, id, 0, magic, flags)


def message(cmd=0, id=1, payload=b"", **fields):
    return header(cmd, id, len(payload), **fields) + payload


def parse_header(data):
    """(cmd, len, id, magic) of the header at the start of ``data``."""
    f = _HEADER.unpack_from(data)
    return f[0], f[9], f[10], f[12]


def recv_exactly(sock, n, seconds=5.0):
    sock.settimeout(seconds)
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


@contextlib.contextmanager
def listener(directory, tcp=False, backlog=8):
    """A listening plain socket and its address in the tool's syntax."""
    if tcp:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind(("127.0.0.1", 0))
        address = "tcp:127.0.0.1:%d" % sock.getsockname()[1]
    else:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        path = os.path.join(directory, "peer-%d.sock" % id(sock))
        sock.bind(path)
        address = "unix:" + path
    sock.listen(backlog)
    try:
        yield sock, address
    finally:
        sock.close()


class Peer:
    """A server thread on a plain listener: accepts clients, sends the acceptance byte, then runs ``act``.

    ``act(conn)`` does the misbehaving; what it returns is kept in
    ``results``. Every wait is bounded; the thread ends with the context.
    """

    def __init__(self, directory, act, tcp=False, accept_byte=True):
        self._act = act
        self._accept_byte = accept_byte
        self._stack = contextlib.ExitStack()
        self.sock, self.address = self._stack.enter_context(listener(directory, tcp))
        self.path = self.address[5:] if self.address.startswith("unix:") else None
        self.results = []
        self.conns = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(10)
        for conn in self.conns:
            conn.close()
        self._stack.close()

    def _run(self):
        self.sock.settimeout(0.05)
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.conns.append(conn)
            if self._accept_byte:
                conn.sendall(b"\x01")
            self.results.append(self._act(conn, self._stop))


def echo_after(seconds):
    """An act: reads one request and sends its header and payload back ``seconds`` later."""
    def act(conn, stop):
        head = recv_exactly(conn, HEADER_SIZE)
        _cmd, length, _id, _magic = parse_header(head)
        body = recv_exactly(conn, length)
        stop.wait(seconds)
        conn.sendall(head + body)
        return head + body
    return act


def silent(conn, stop):
    """An act: reads nothing, answers nothing."""
    return None


def received(conn, seconds=5.0):
    """Everything ``conn`` receives until the peer closes (or ``seconds`` pass)."""
    conn.settimeout(0.2)
    data = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            chunk = conn.recv(1 << 16)
        except socket.timeout:
            continue
        except ConnectionError:
            break
        if not chunk:
            break
        data += chunk
    return data


class AioAsBlocking:
    """The asyncio client driven like the blocking one: each method runs its coroutine on a loop of its own.

    The loop runs only inside the calls, as the blocking client reads only
    inside its calls; every run is bounded.
    """

    LIMIT = 30.0

    def __init__(self, address, timeout=5.0, **options):
        self._loop = asyncio.new_event_loop()
        self.client = aio.Client(address, timeout, **options)
        try:
            self._run(self.client.connect())
        except BaseException:
            self._loop.close()
            raise

    def _run(self, coro):
        return self._loop.run_until_complete(asyncio.wait_for(coro, self.LIMIT))

    def call(self, *args, **kwargs):
        return self._run(self.client.call(*args, **kwargs))

    def send(self, *args, **kwargs):
        return self._run(self.client.send(*args, **kwargs))

    def send_raw(self, *args, **kwargs):
        return self._run(self.client.send_raw(*args, **kwargs))

    def recv(self, *args, **kwargs):
        return self._run(self.client.recv(*args, **kwargs))

    @property
    def closed(self):
        return self.client.closed

    @property
    def late_replies(self):
        return self.client.late_replies

    def close(self):
        if not self._loop.is_closed():
            self._run(self.client.close())
            self._loop.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# Both client kinds, for tests that hold for each.
def blocking_client(address, timeout=5.0, **options):
    from quor import Client
    return Client(address, timeout, **options)


CLIENT_KINDS = {"blocking": blocking_client, "asyncio": AioAsBlocking}
