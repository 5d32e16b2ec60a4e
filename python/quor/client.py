"""The blocking client: connect, wait for acceptance, run request/reply transactions."""

import collections
import math
import select
import socket
import threading
import time
from typing import Deque, Optional, Tuple

from . import _net, core
from .address import AddressLike, parse
from .errors import ProtocolError, Timeout
from .wire import ACCEPT, Bytes, Decoder, Header, Message, encode, next_id

_U64 = 0xFFFFFFFFFFFFFFFF


def _poll_ms(seconds: Optional[float]) -> Optional[int]:
    return None if seconds is None else math.ceil(seconds * 1000)


def _socket_timeout(until: Optional[float]) -> Optional[float]:
    # Never 0, which would make the socket non-blocking instead of timing out.
    wait = core.left(until, time.monotonic())
    return None if wait is None else max(wait, 0.001)


class Client:
    """A connection to a server, accepted once the server's acceptance byte came.

    ``address`` is in the quor tool's syntax (``unix:PATH``, a path with
    '/', ``tcp:HOST:PORT``, ``HOST:PORT``), a path object or a (host, port)
    tuple. Connecting waits up to ``timeout`` seconds for the acceptance byte
    and raises :class:`~quor.Rejected` when the server closes instead and
    :class:`~quor.Timeout` when nothing comes; no server at the address
    raises :class:`~quor.ConnectFailed` with the system's errno. A Unix
    server whose listen queue is full is waited for, up to ``timeout``.

    ``wait`` (seconds, default 0) is how long to keep trying while nobody
    listens at the address yet (no socket file, or the connection refused),
    for a service that is still starting; ``timeout`` then counts from the
    moment one listens.

    ``timeout`` is also the default time limit of each :meth:`call`; None
    (or infinity) means no limit, and a limit of 0 or less is refused with
    ValueError. One client may be shared between threads: transactions on it
    run one at a time, and :meth:`close` from another thread ends the one
    running with ConnectionClosed. Use it as a context manager, or call
    :meth:`close`.
    """

    def __init__(self, address: AddressLike, timeout: Optional[float] = 5.0, *, wait: float = 0.0) -> None:
        self.address = parse(address)
        self._limit = core.time_limit(timeout)
        self.timeout = timeout
        #: Replies that came for no waiting transaction (too late for theirs,
        #: or ids smaller than the request's) and were discarded.
        self.late_replies = 0
        # _lock is held by the transaction running; _state guards the socket's
        # closing, which close() may do from another thread meanwhile.
        self._lock = threading.RLock()
        self._state = threading.Lock()
        self._decoder = Decoder(expect_accept=True)
        self._ready: Deque[Message] = collections.deque()
        self._closed_why: Optional[str] = None
        self._sock = self._connect(wait)
        self._poll = select.poll()
        self._poll.register(self._sock, select.POLLIN)
        self._wpoll = select.poll()
        self._wpoll.register(self._sock, select.POLLOUT)

    def _connect(self, wait: float) -> socket.socket:
        attempts = core.Connecting(self.address, self._limit, wait, time.monotonic())
        while True:
            sock = _net.client_socket(self.address)
            try:
                self._connect_once(sock, attempts.until)
                break
            except OSError as e:
                sock.close()
                time.sleep(attempts.failed(e, time.monotonic()))
        until = attempts.until
        try:
            sock.settimeout(_socket_timeout(until))
            try:
                byte = sock.recv(1)
            except socket.timeout:
                raise core.no_acceptance(self.address, self._limit) from None
            except ConnectionResetError:
                byte = b""
            if not byte:
                raise core.rejected(self.address)
            self._decoder.feed(byte)
            sock.setblocking(False)
            return sock
        except BaseException:
            sock.close()
            raise

    def _connect_once(self, sock: socket.socket, until: Optional[float]) -> None:
        if self.address.is_unix:
            # A Unix connect never waits: it succeeds, or fails at once (EAGAIN
            # when the listen queue is full), whatever the socket's timeout.
            sock.setblocking(False)
            sock.connect(self.address.sockaddr)
            return
        sock.settimeout(_socket_timeout(until))
        try:
            sock.connect(self.address.sockaddr)
        except socket.timeout:
            raise core.no_connection(self.address, self._limit) from None

    # -- context manager and state -------------------------------------------------

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "open" if self._closed_why is None else "closed: %s" % self._closed_why
        return "<quor.Client %s, %s>" % (self.address, state)

    def close(self) -> None:
        """Closes the connection; further calls raise ConnectionClosed.

        A transaction running in another thread ends at once with
        ConnectionClosed; the socket is released when it has.
        """
        self._mark(core.CLOSED_BY_USER)
        with self._state:
            if self._sock.fileno() >= 0:
                try:
                    self._sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        # The socket is closed by whoever holds it last, so that no other
        # thread waits on a descriptor number the system may hand out again.
        if self._lock.acquire(blocking=False):
            try:
                self._release()
            finally:
                self._lock.release()

    @property
    def closed(self) -> bool:
        return self._closed_why is not None

    def fileno(self) -> int:
        return self._sock.fileno()

    def _mark(self, why: str) -> None:
        with self._state:
            if self._closed_why is None:
                self._closed_why = why

    def _release(self) -> None:
        if self._closed_why is not None:
            with self._state:
                self._sock.close()

    def _broken(self, why: str) -> Exception:
        """Records why the connection ended (a close() that came first stays the reason)."""
        self._mark(why)
        assert self._closed_why is not None
        return core.closed(self.address, self._closed_why)

    def _check_open(self) -> None:
        if self._closed_why is not None:
            raise core.closed(self.address, self._closed_why)

    def _limit_of(self, timeout: Optional[float]) -> Optional[float]:
        return core.time_limit(self.timeout if timeout is None else timeout)

    # -- bytes in and out ---------------------------------------------------------------

    def _feed(self, data: bytes) -> None:
        try:
            self._ready.extend(self._decoder.feed(data))
        except ProtocolError as e:
            # The stream is out of step from here on: close, as a receiver should.
            self._ready.extend(e.messages)
            self._mark(core.after_protocol_error(e))
            raise

    def _recv_now(self) -> bool:
        """Reads what is there without waiting; False when nothing was."""
        self._check_open()
        try:
            data = self._sock.recv(_net.RECV_SIZE)
        except BlockingIOError:
            return False
        except OSError as e:
            raise self._broken(core.broke(e)) from None
        if not data:
            raise self._broken(core.peer_closed(self._decoder.pending))
        self._feed(data)
        return True

    def _read(self, until: Optional[float], what: str) -> None:
        """Waits until ``until`` for bytes, then reads them."""
        while True:
            wait = core.left(until, time.monotonic())
            if wait == 0 or not self._poll.poll(_poll_ms(wait)):
                raise core.no_message(self.address, what, self._limit, self._decoder.pending)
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

    def _send(self, data: bytes, until: Optional[float]) -> None:
        # Any failure part-way leaves the peer in the middle of a message, and
        # the next one would land inside it: the connection is done for then.
        view = memoryview(data)
        try:
            while view:
                try:
                    n = self._sock.send(view, socket.MSG_NOSIGNAL)
                except BlockingIOError:
                    wait = core.left(until, time.monotonic())
                    if wait == 0 or not self._wpoll.poll(_poll_ms(wait)):
                        self._mark(core.send_stalled(self._limit))
                        assert self._closed_why is not None
                        raise core.timed_out_sending(self.address, self._closed_why) from None
                    self._check_open()
                    continue
                view = view[n:]
        except OSError as e:
            if isinstance(e, Timeout) or self._closed_why is not None:
                raise
            raise self._broken("sending failed: %s" % e) from None
        except BaseException as e:
            self._mark(core.send_interrupted(e))
            raise

    # -- transactions -----------------------------------------------------------------

    def call(self, cmd: int = 0, payload: Bytes = b"", *, src: int = 0, dst: int = 0, dest: int = 0,
             status: int = 0, flags: int = 0, timeout: Optional[float] = None) -> Message:
        """Runs one transaction and returns the reply.

        Input still waiting on the connection is discarded first (counted in
        :attr:`late_replies`). The request gets a fresh id; a message with a
        smaller id is a late reply and skipped, one with a greater id raises
        :class:`~quor.errors.GreaterId` (a ProtocolError). The reply is
        returned whatever its status says: see ``Message.ok``.

        ``timeout`` (seconds; None: the client's, infinity: no limit) bounds
        the whole call. Raises Timeout (also when the request could not be
        sent in time, which ends the connection), ConnectionClosed or
        ProtocolError; ValueError for a payload over 1048532 bytes, a field
        out of range or a time limit of 0 or less, before anything is sent.
        """
        limit = self._limit_of(timeout)
        with self._lock:
            try:
                self._check_open()
                self._limit = limit
                until = core.deadline(limit, time.monotonic())
                request = Header(cmd=cmd, src=src, dst=dst, dest=dest, status=status, flags=flags, id=next_id(),
                                 thread=threading.get_ident() & _U64)
                data = encode(request, payload)
                self._drain()
                self._send(data, until)
                return self._reply_to(request.id, until)
            finally:
                self._release()

    def _reply_to(self, request_id: int, until: Optional[float]) -> Message:
        while True:
            while self._ready:
                msg = self._ready.popleft()
                if core.is_reply(msg, request_id, self.address):
                    return msg
                self.late_replies += 1
            self._read(until, "reply")

    def send(self, cmd: int = 0, payload: Bytes = b"", *, src: int = 0, dst: int = 0, dest: int = 0,
             status: int = 0, flags: int = 0, id: int = 0, thread: int = 0, header: Optional[Header] = None,
             timeout: Optional[float] = None) -> Header:
        """Sends one message, nothing more, and returns its header as sent.

        ``header``, when given, replaces the field arguments. The sender's
        rules apply (an id of 0 becomes a fresh one); nothing is drained.
        """
        data = encode(*_message(cmd, payload, src, dst, dest, status, flags, id, thread, header))
        self.send_raw(data, timeout=timeout)
        return Header.unpack(data)

    def send_raw(self, data: Bytes, *, timeout: Optional[float] = None) -> None:
        """Writes ``data`` as it is, for instance a deliberately broken message."""
        limit = self._limit_of(timeout)
        with self._lock:
            try:
                self._check_open()
                self._limit = limit
                self._send(bytes(data), core.deadline(limit, time.monotonic()))
            finally:
                self._release()

    def recv(self, timeout: Optional[float] = None) -> Message:
        """The next message on the connection, whatever its id."""
        limit = self._limit_of(timeout)
        with self._lock:
            try:
                self._check_open()
                self._limit = limit
                until = core.deadline(limit, time.monotonic())
                while not self._ready:
                    self._read(until, "message")
                return self._ready.popleft()
            finally:
                self._release()


def _message(cmd: int, payload: Bytes, src: int, dst: int, dest: int, status: int, flags: int, id: int,
             thread: int, header: Optional[Header]) -> Tuple[Header, Bytes]:
    """The header and payload of :meth:`Client.send`, with a fresh id where none was given."""
    if header is None:
        header = Header(cmd=cmd, src=src, dst=dst, dest=dest, status=status, flags=flags, id=id, thread=thread)
    if header.id == 0:
        header = header.replace(id=next_id())
    return header, payload
