"""asyncio client and server with the meaning of :class:`quor.Client` and :class:`quor.Server`.

The client has one reader per connection, the protocol's ``data_received``:
every message that arrives is matched against the one transaction waiting,
if any. A call that is cancelled or times out withdraws its waiter at once,
so its reply, when it comes later, finds nobody waiting for its id: it is
skipped (or dropped when the next call begins) and counted in
``late_replies``, never handed to the next call. A
call that gives up before its request has all gone out ends the connection
(the request must not go out later, nor half of it), so the transport never
holds more than the one request being sent.
"""

import asyncio
import collections
import contextlib
import inspect
import logging
import os
import socket
import threading
from typing import Any, Deque, List, Optional, Set, Tuple

from . import _net, core
from .address import AddressLike, parse
from .client import _message
from .errors import ProtocolError, Timeout
from .replies import Handler
from .server import ServerOptions
from .wire import ACCEPT, Bytes, Credentials, Decoder, Header, Message, encode, next_id

log = logging.getLogger("quor")
_U64 = 0xFFFFFFFFFFFFFFFF
# Messages that came while no call waited are kept for recv() (and dropped by
# the next call, as the blocking client drains them); at most this many.
_KEEP = 64
_WRITE_HIGH = 64 * 1024


class _Protocol(asyncio.Protocol):
    """The reader of one client connection."""

    def __init__(self, client: "Client") -> None:
        self._client = client
        self.decoder = Decoder(expect_accept=True)
        self.accepted: "asyncio.Future[None]" = asyncio.get_running_loop().create_future()
        self._writable: Optional["asyncio.Future[None]"] = None

    def data_received(self, data: bytes) -> None:
        try:
            messages = self.decoder.feed(data)
        except ProtocolError as e:
            for m in e.messages:
                self._client._dispatch(m)
            self._client._fail(core.after_protocol_error(e), e)
            return
        if self.decoder.accepted and not self.accepted.done():
            self.accepted.set_result(None)
        for m in messages:
            self._client._dispatch(m)

    def connection_lost(self, exc: Optional[Exception]) -> None:
        if not self.accepted.done():
            self.accepted.set_exception(core.rejected(self._client.address))
        pending = self.decoder.pending
        self._client._fail(core.peer_closed(pending) if exc is None else core.broke(exc))
        if self._writable is not None and not self._writable.done():
            self._writable.set_result(None)

    def pause_writing(self) -> None:
        self._writable = asyncio.get_running_loop().create_future()

    def resume_writing(self) -> None:
        if self._writable is not None and not self._writable.done():
            self._writable.set_result(None)
        self._writable = None

    async def drain(self, waiter: "asyncio.Future[Message]") -> None:
        """Waits while the transport holds too much, or until ``waiter`` is done."""
        if self._writable is not None and not waiter.done():
            writable: "asyncio.Future[object]" = self._writable  # type: ignore[assignment]
            done: "asyncio.Future[object]" = waiter  # type: ignore[assignment]
            await asyncio.wait([writable, done], return_when=asyncio.FIRST_COMPLETED)


class Client:
    """An asyncio connection to a server; ``async with Client(address) as c:`` connects.

    ``await c.call(...)``, ``c.send(...)``, ``c.send_raw(...)`` and
    ``c.recv()`` have the arguments, results and exceptions of
    :class:`quor.Client`'s, ``timeout`` and ``wait`` included; calls on one
    client run one at a time, and the wait for the turn counts against the
    call's time limit.
    """

    def __init__(self, address: AddressLike, timeout: Optional[float] = 5.0, *, wait: float = 0.0) -> None:
        self.address = parse(address)
        self._limit = core.time_limit(timeout)
        self.timeout = timeout
        self._wait = wait
        #: Messages skipped for their smaller id, or that came while no call
        #: waited and were dropped when the next call began, as the blocking
        #: client drains them.
        self.late_replies = 0
        self._transport: Optional[asyncio.Transport] = None
        self._protocol: Optional[_Protocol] = None
        self._waiter_id: Optional[int] = None  # None: any message (recv)
        self._waiter: Optional["asyncio.Future[Message]"] = None
        self._ready: Deque[Message] = collections.deque()
        self._closed_why: Optional[str] = None
        self._busy = False
        self._turns: Deque["asyncio.Future[None]"] = collections.deque()

    async def connect(self) -> "Client":
        """Connects and waits for the acceptance byte (Rejected, Timeout or ConnectFailed)."""
        loop = asyncio.get_running_loop()
        attempts = core.Connecting(self.address, self._limit, self._wait, loop.time())
        while True:
            sock = _net.client_socket(self.address)
            sock.setblocking(False)
            try:
                await self._connect_once(loop, sock, attempts.until)
                break
            except OSError as e:
                sock.close()
                await asyncio.sleep(attempts.failed(e, loop.time()))
            except BaseException:
                sock.close()
                raise
        until = attempts.until
        transport, protocol = await loop.create_connection(lambda: _Protocol(self), sock=sock)
        assert isinstance(transport, asyncio.Transport)
        transport.set_write_buffer_limits(high=_WRITE_HIGH)
        self._transport, self._protocol = transport, protocol
        try:
            await asyncio.wait_for(protocol.accepted, core.left(until, loop.time()))
        except asyncio.TimeoutError:
            transport.abort()
            raise core.no_acceptance(self.address, self._limit) from None
        except BaseException:
            transport.abort()
            raise
        return self

    async def _connect_once(self, loop: asyncio.AbstractEventLoop, sock: socket.socket,
                            until: Optional[float]) -> None:
        if self.address.is_unix:
            # A Unix connect never waits: it succeeds, or fails at once (EAGAIN
            # when the listen queue is full). The event loop's sock_connect
            # would take EAGAIN for a connect in progress.
            sock.connect(self.address.sockaddr)
            return
        try:
            await asyncio.wait_for(loop.sock_connect(sock, self.address.sockaddr), core.left(until, loop.time()))
        except asyncio.TimeoutError:
            raise core.no_connection(self.address, self._limit) from None

    async def __aenter__(self) -> "Client":
        return await self.connect()

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    def __repr__(self) -> str:
        state = ("not connected" if self._transport is None else
                 "open" if self._closed_why is None else "closed: %s" % self._closed_why)
        return "<quor.aio.Client %s, %s>" % (self.address, state)

    async def close(self) -> None:
        """Closes the connection; the call waiting, and every later one, gets ConnectionClosed."""
        self._fail(core.CLOSED_BY_USER)
        await asyncio.sleep(0)  # lets the transport finish closing

    @property
    def closed(self) -> bool:
        return self._closed_why is not None

    # Called by the protocol, in the event loop.
    def _dispatch(self, msg: Message) -> None:
        waiter = self._waiter
        if waiter is None or waiter.done():
            if len(self._ready) == _KEEP:
                self._ready.popleft()
                self.late_replies += 1
            self._ready.append(msg)
            return
        try:
            if self._waiter_id is None or core.is_reply(msg, self._waiter_id, self.address):
                waiter.set_result(msg)
                return
        except ProtocolError as e:
            waiter.set_exception(e)
            return
        self.late_replies += 1

    def _fail(self, why: str, exc: Optional[Exception] = None) -> None:
        """Ends the connection: nothing more is sent, not even what the transport still holds."""
        if self._closed_why is None:
            self._closed_why = why
        waiter = self._waiter
        if waiter is not None and not waiter.done():
            waiter.set_exception(exc or core.closed(self.address, self._closed_why))
        if self._transport is not None:
            self._transport.abort()

    def _check_open(self) -> None:
        if self._transport is None:
            raise core.closed(self.address, "not connected")
        if self._closed_why is not None:
            raise core.closed(self.address, self._closed_why)

    def _limit_of(self, timeout: Optional[float]) -> Optional[float]:
        return core.time_limit(self.timeout if timeout is None else timeout)

    async def call(self, cmd: int = 0, payload: Bytes = b"", *, src: int = 0, dst: int = 0, dest: int = 0,
                   status: int = 0, flags: int = 0, timeout: Optional[float] = None) -> Message:
        """One transaction: see :meth:`quor.Client.call`."""
        request = Header(cmd=cmd, src=src, dst=dst, dest=dest, status=status, flags=flags,
                         thread=threading.get_ident() & _U64)
        limit = self._limit_of(timeout)
        until = await self._begin(limit, "reply")
        try:
            # Whatever came before the request answers nothing we are waiting for.
            self.late_replies += len(self._ready)
            self._ready.clear()
            # The id is taken in turn, so ids on the connection keep rising.
            request.id = next_id()
            got = await self._exchange(encode(request, payload), until, limit, "reply", request.id)
            assert got is not None
            return got
        finally:
            self._end_turn()

    async def send(self, cmd: int = 0, payload: Bytes = b"", *, src: int = 0, dst: int = 0, dest: int = 0,
                   status: int = 0, flags: int = 0, id: int = 0, thread: int = 0, header: Optional[Header] = None,
                   timeout: Optional[float] = None) -> Header:
        """Sends one message, nothing more, and returns its header as sent: see :meth:`quor.Client.send`."""
        data = encode(*_message(cmd, payload, src, dst, dest, status, flags, id, thread, header))
        await self.send_raw(data, timeout=timeout)
        return Header.unpack(data)

    async def send_raw(self, data: Bytes, *, timeout: Optional[float] = None) -> None:
        """Writes ``data`` as it is, for instance a deliberately broken message."""
        limit = self._limit_of(timeout)
        until = await self._begin(limit, "room to send")
        try:
            await self._exchange(bytes(data), until, limit, "room to send", reply=False)
        finally:
            self._end_turn()

    async def recv(self, timeout: Optional[float] = None) -> Message:
        """The next message on the connection, whatever its id."""
        limit = self._limit_of(timeout)
        until = await self._begin(limit, "message")
        try:
            if self._ready:
                return self._ready.popleft()
            got = await self._exchange(b"", until, limit, "message")
            assert got is not None
            return got
        finally:
            self._end_turn()

    # -- taking turns and exchanging -------------------------------------------------

    async def _begin(self, limit: Optional[float], what: str) -> Optional[float]:
        """Waits for this call's turn and returns its deadline; the caller ends the turn (_end_turn)."""
        until = core.deadline(limit, asyncio.get_running_loop().time())
        await self._take_turn(until, what, limit)
        try:
            self._check_open()
        except BaseException:
            self._end_turn()
            raise
        return until

    def _expired(self, future: "asyncio.Future[Any]", what: str, limit: Optional[float]) -> None:
        if not future.done():
            pending = self._protocol.decoder.pending if self._protocol is not None else 0
            future.set_exception(core.no_message(self.address, what, limit, pending))

    async def _exchange(self, data: bytes, until: Optional[float], limit: Optional[float], what: str,
                        want: Optional[int] = None, reply: bool = True) -> Optional[Message]:
        """Writes ``data`` and, with ``reply``, waits for the message with id ``want`` (any when None)."""
        assert self._transport is not None and self._protocol is not None
        transport, protocol = self._transport, self._protocol
        loop = asyncio.get_running_loop()
        waiter: "asyncio.Future[Message]" = loop.create_future()
        if reply:
            self._waiter_id, self._waiter = want, waiter
        timer = loop.call_at(until, self._expired, waiter, what, limit) if until is not None else None
        try:
            if data:
                transport.write(data)
            await protocol.drain(waiter)
            if reply:
                return await waiter
            if waiter.done():
                waiter.result()
            self._check_open()
            return None
        except BaseException as e:
            if transport.get_write_buffer_size() and self._closed_why is None:
                # Given up with the request still in part here: it must not
                # go out later, so the connection ends, as a send that times
                # out ends the blocking client's.
                why = core.send_stalled(limit) if isinstance(e, Timeout) else core.send_interrupted(e)
                self._fail(why)
                if isinstance(e, Timeout):
                    raise core.timed_out_sending(self.address, why) from None
            raise
        finally:
            if timer is not None:
                timer.cancel()
            if reply:
                self._waiter = None

    # Calls take turns in the order they came; the wait for a turn counts
    # against the call's time limit. (Not an asyncio.Lock under wait_for,
    # which can lose a lock granted just as the time ran out.)
    async def _take_turn(self, until: Optional[float], what: str, limit: Optional[float]) -> None:
        if not self._busy:
            self._busy = True
            return
        loop = asyncio.get_running_loop()
        turn: "asyncio.Future[None]" = loop.create_future()
        self._turns.append(turn)
        timer = loop.call_at(until, self._expired, turn, what, limit) if until is not None else None
        try:
            await turn
        except BaseException:
            if turn.done() and not turn.cancelled() and turn.exception() is None:
                self._end_turn()  # the turn came just as this call was cancelled
            raise
        finally:
            if timer is not None:
                timer.cancel()

    def _end_turn(self) -> None:
        while self._turns:
            turn = self._turns.popleft()
            if not turn.done():
                turn.set_result(None)
                return
        self._busy = False


async def connect(address: AddressLike, timeout: Optional[float] = 5.0, *, wait: float = 0.0) -> Client:
    """A connected :class:`Client`."""
    return await Client(address, timeout, wait=wait).connect()


async def _recv_cred(loop: asyncio.AbstractEventLoop, sock: socket.socket) -> Tuple[bytes, Optional[Credentials]]:
    while True:
        try:
            return _net.recv_cred(sock)
        except BlockingIOError:
            pass
        ready = loop.create_future()
        loop.add_reader(sock.fileno(), lambda: None if ready.done() else ready.set_result(None))
        try:
            await ready
        finally:
            loop.remove_reader(sock.fileno())


class Server(ServerOptions):
    """An asyncio server with the options of :class:`quor.Server`.

    ``handler`` may be a plain function or a coroutine function. Use
    ``async with Server(address, handler) as server:`` (``server.address`` is
    the bound address), or ``await server.start()`` and ``await server.close()``.
    A handler that raises ends its client's connection and is kept in ``errors``.
    """

    def __init__(self, address: AddressLike, handler: Optional[Handler] = None, *, cred: bool = False,
                 reject: bool = False, no_accept: bool = False) -> None:
        ServerOptions.__init__(self, address, handler, cred, reject, no_accept)
        self._listener.setblocking(False)
        self._tasks: Set["asyncio.Task[None]"] = set()
        self._acceptor: Optional["asyncio.Task[None]"] = None

    async def start(self) -> "Server":
        if not self.no_accept:
            self._acceptor = asyncio.get_running_loop().create_task(self._accept_loop())
        return self

    async def __aenter__(self) -> "Server":
        return await self.start()

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    async def _accept_loop(self) -> None:
        loop = asyncio.get_running_loop()
        while True:
            try:
                sock, _ = await loop.sock_accept(self._listener)
            except OSError as e:
                pause = self._accept_failed(e)
                if pause:
                    await asyncio.sleep(pause)
                continue
            self._accepted()
            if self.reject:
                sock.close()
                continue
            task = loop.create_task(self._serve_client(sock))
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)

    async def _serve_client(self, sock: socket.socket) -> None:
        loop = asyncio.get_running_loop()
        reading_cred = self.cred and self.address.is_unix
        decoder = Decoder()
        try:
            sock.setblocking(False)
            await loop.sock_sendall(sock, ACCEPT)
            while True:
                cred = None
                if reading_cred:
                    data, cred = await _recv_cred(loop, sock)
                else:
                    data = await loop.sock_recv(sock, _net.RECV_SIZE)
                if not data:
                    return
                requests, bad = self._requests_in(decoder, data)
                if not await self._answer_all(loop, sock, requests, cred) or bad:
                    return
        except OSError:
            pass
        finally:
            sock.close()

    async def _answer_all(self, loop: asyncio.AbstractEventLoop, sock: socket.socket, requests: List[Message],
                          cred: Optional[Credentials]) -> bool:
        for request in requests:
            result = self._call_handler(request, cred)
            if inspect.isawaitable(result):
                try:
                    result = await result
                except Exception as e:
                    result = self._fault(e)
            steps = self._plan(request, result)
            if steps is None:
                return False
            for wait, data in steps:
                if wait > 0:
                    await asyncio.sleep(wait)
                if data is None:
                    return False
                await loop.sock_sendall(sock, data)
        return True

    async def close(self) -> None:
        """Stops accepting, ends every connection and releases the address."""
        tasks = list(self._tasks)
        if self._acceptor is not None:
            tasks.append(self._acceptor)
        for task in tasks:
            task.cancel()
        for task in tasks:
            with contextlib.suppress(asyncio.CancelledError, Exception):
                await task
        self._listener.close()
        if self.address.is_unix:
            with contextlib.suppress(OSError):
                os.unlink(str(self.address.sockaddr))


__all__ = ["Client", "Server", "connect"]
