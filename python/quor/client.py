"""The blocking client: connect, wait for acceptance, run request/reply transactions."""

import collections
import math
import select
import socket
import threading
import time
from typing import Deque, Optional

from . import _net
from .address import AddressLike, parse
from .errors import ConnectionClosed, GreaterId, ProtocolError, Rejected, Timeout
from .wire import Bytes, Decoder, Header, Message, encode, next_id

_U64 = 0xFFFFFFFFFFFFFFFF


class Client:
    """A connection to a server, accepted once the server's acceptance byte came.

    ``address`` is in the quor tool's syntax (``unix:PATH``, a path with
    '/', ``tcp:HOST:PORT``, ``HOST:PORT``) or a (host, port) tuple.
    Connecting waits up to ``timeout`` seconds for the acceptance byte and
    raises :class:`~quor.Rejected` when the server closes instead and
    :class:`~quor.Timeout` when nothing comes; a system failure such as no
    server at the address comes as the OSError the system gave.

    ``timeout`` is also the default time limit of each :meth:`call`. One
    client may be shared between threads: transactions on it run one at a
    time. Use it as a context manager, or call :meth:`close`.
    """

    def __init__(self, address: AddressLike, timeout: float = 5.0) -> None:
        self.address = parse(address)
        self.timeout = timeout
        self._limit = timeout
        #: Replies that came for no waiting transaction (too late for theirs,
        #: or ids smaller than the request's) and were discarded.
        self.late_replies = 0
        self._lock = threading.RLock()
        self._decoder = Decoder()
        self._ready: Deque[Message] = collections.deque()
        self._closed_why: Optional[str] = None
        self._sock = self._connect()
        self._poll = select.poll()
        self._poll.register(self._sock, select.POLLIN)

    def _connect(self) -> socket.socket:
        deadline = time.monotonic() + self.timeout
        sock = _net.client_socket(self.address)
        try:
            sock.settimeout(self.timeout)
            try:
                sock.connect(self.address.sockaddr)
            except socket.timeout:
                raise Timeout("connecting to %s: no connection within %g s" % (self.address, self.timeout)) from None
            sock.settimeout(max(deadline - time.monotonic(), 0.001))
            try:
                byte = sock.recv(1)
            except socket.timeout:
                raise Timeout("connecting to %s: no acceptance byte within %g s" % (self.address, self.timeout)) \
                    from None
            except ConnectionResetError:
                byte = b""
            if not byte:
                raise Rejected("connecting to %s: the server closed the connection without accepting it"
                               % self.address)
            sock.setblocking(False)
            return sock
        except BaseException:
            sock.close()
            raise

    # -- context manager and state -------------------------------------------------

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Closes the connection; further calls raise ConnectionClosed."""
        with self._lock:
            if self._closed_why is None:
                self._closed_why = "the client was closed"
            self._sock.close()

    @property
    def closed(self) -> bool:
        return self._closed_why is not None

    def fileno(self) -> int:
        return self._sock.fileno()

    def _broken(self, why: str) -> ConnectionClosed:
        self._closed_why = why
        self._sock.close()
        return ConnectionClosed("%s: %s" % (self.address, why))

    def _check_open(self) -> None:
        if self._closed_why is not None:
            raise ConnectionClosed("%s: %s" % (self.address, self._closed_why))

    # -- bytes in and out ---------------------------------------------------------------

    def _feed(self, data: bytes) -> None:
        try:
            self._ready.extend(self._decoder.feed(data))
        except ProtocolError as e:
            # The stream is out of step from here on: close, as a receiver should.
            self._ready.extend(e.messages)  # type: ignore[arg-type]
            self._closed_why = "closed after a protocol error (%s)" % e
            self._sock.close()
            raise

    def _recv_now(self) -> bool:
        """Reads what is there without waiting; False when nothing was."""
        try:
            data = self._sock.recv(_net.RECV_SIZE)
        except BlockingIOError:
            return False
        except ConnectionError as e:
            raise self._broken("the connection broke: %s" % e) from None
        if not data:
            if self._decoder.pending:
                raise self._broken("the server closed the connection after %d bytes of a message"
                                   % self._decoder.pending)
            raise self._broken("the server closed the connection")
        self._feed(data)
        return True

    def _read(self, deadline: float, what: str) -> None:
        """Waits until ``deadline`` for bytes, then reads them."""
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not self._poll.poll(math.ceil(left * 1000)):
                partial = self._decoder.pending
                extra = " (%d bytes of a message arrived)" % partial if partial else ""
                raise Timeout("%s: no %s within %g s%s" % (self.address, what, self._limit, extra))
            if self._recv_now():
                return

    def _drain(self) -> None:
        # Whatever waits before a request answers nothing we are waiting for.
        # Only what is there already is read; a message cut in half stays in the
        # decoder, so its rest is recognised and skipped when it comes.
        while self._recv_now():
            pass
        self.late_replies += len(self._ready)
        self._ready.clear()

    def _send(self, data: bytes, deadline: float) -> None:
        view = memoryview(data)
        while view:
            try:
                n = self._sock.send(view, socket.MSG_NOSIGNAL)
            except BlockingIOError:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([], [self._sock], [], left)[1]:
                    raise self._broken("the server took no data for %g s; the request went out in part"
                                       % self._limit) from None
                continue
            except ConnectionError as e:
                raise self._broken("sending failed: %s" % e) from None
            view = view[n:]

    # -- transactions -----------------------------------------------------------------

    def call(self, cmd: int = 0, payload: Bytes = b"", *, src: int = 0, dst: int = 0, dest: int = 0,
             status: int = 0, flags: int = 0, timeout: Optional[float] = None) -> Message:
        """Runs one transaction and returns the reply.

        Input still waiting on the connection is discarded first (counted in
        :attr:`late_replies`). The request gets a fresh id; a message with a
        smaller id is a late reply and skipped, one with a greater id raises
        :class:`~quor.errors.GreaterId` (a ProtocolError). The reply is
        returned whatever its status says: see ``Message.ok``.

        ``timeout`` (seconds, default the client's) bounds the whole call.
        Raises Timeout, ConnectionClosed or ProtocolError; ValueError for a
        payload over 1048532 bytes or a field out of range, before anything
        is sent.
        """
        with self._lock:
            self._check_open()
            self._limit = self.timeout if timeout is None else timeout
            deadline = time.monotonic() + self._limit
            request = Header(cmd=cmd, src=src, dst=dst, dest=dest, status=status, flags=flags, id=next_id(),
                             thread=threading.get_ident() & _U64)
            data = encode(request, payload)
            self._drain()
            self._send(data, deadline)
            return self._reply_to(request.id, deadline)

    def _reply_to(self, request_id: int, deadline: float) -> Message:
        while True:
            while self._ready:
                msg = self._ready.popleft()
                if msg.id == request_id:
                    return msg
                if msg.id > request_id:
                    raise GreaterId("%s: a message with id 0x%08X, greater than the request's 0x%08X, came "
                                    "instead of the reply" % (self.address, msg.id, request_id))
                self.late_replies += 1
            self._read(deadline, "reply")

    def send(self, cmd: int = 0, payload: Bytes = b"", *, src: int = 0, dst: int = 0, dest: int = 0,
             status: int = 0, flags: int = 0, id: int = 0, thread: int = 0, header: Optional[Header] = None,
             timeout: Optional[float] = None) -> Header:
        """Sends one message, nothing more, and returns its header as sent.

        ``header``, when given, replaces the field arguments. The sender's
        rules apply (an id of 0 becomes a fresh one); nothing is drained.
        """
        if header is None:
            header = Header(cmd=cmd, src=src, dst=dst, dest=dest, status=status, flags=flags, id=id, thread=thread)
        if header.id == 0:
            header = header.replace(id=next_id())
        data = encode(header, payload)
        self.send_raw(data, timeout=timeout)
        return Header.unpack(data)

    def send_raw(self, data: Bytes, *, timeout: Optional[float] = None) -> None:
        """Writes ``data`` as it is, for instance a deliberately broken message."""
        with self._lock:
            self._check_open()
            self._limit = self.timeout if timeout is None else timeout
            self._send(bytes(data), time.monotonic() + self._limit)

    def recv(self, timeout: Optional[float] = None) -> Message:
        """The next message on the connection, whatever its id."""
        with self._lock:
            self._check_open()
            self._limit = self.timeout if timeout is None else timeout
            deadline = time.monotonic() + self._limit
            while not self._ready:
                self._read(deadline, "message")
            return self._ready.popleft()
