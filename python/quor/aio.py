"""asyncio client and server with the meaning of :class:`quor.Client` and :class:`quor.Server`.

The client has one reader per connection, the protocol's ``data_received``:
every message that arrives is matched against the one transaction waiting,
if any. A call that is cancelled or times out withdraws its waiter at once,
so its reply, when it comes later, finds nobody waiting for its id: it is
discarded and counted in ``late_replies``, never handed to the next call.
A request is handed to the transport whole, so a cancelled call never leaves
half a message on the wire either.
"""

import asyncio
import collections
import contextlib
import inspect
import logging
import os
import socket
import threading
from typing import Callable, Deque, List, Optional, Set, Tuple

from . import _net
from .address import AddressLike, parse
from .errors import ConnectionClosed, GreaterId, ProtocolError, Rejected, Timeout
from .replies import Handler, plan
from .server import ServerOptions
from .wire import ACCEPT, Bytes, Credentials, Decoder, Header, Message, encode, next_id

log = logging.getLogger("quor")
_U64 = 0xFFFFFFFFFFFFFFFF


class _Protocol(asyncio.Protocol):
    """The reader of one client connection."""

    def __init__(self, client: "Client") -> None:
        self._client = client
        self._decoder = Decoder(expect_accept=True)
        self.accepted: "asyncio.Future[None]" = asyncio.get_running_loop().create_future()
        self._writable: Optional["asyncio.Future[None]"] = None

    def data_received(self, data: bytes) -> None:
        try:
            messages = self._decoder.feed(data)
        except ProtocolError as e:
            for m in e.messages:  # type: ignore[attr-defined]
                self._client._dispatch(m)
            self._client._fail(e, "closed after a protocol error (%s)" % e)
            return
        if self._decoder.accepted and not self.accepted.done():
            self.accepted.set_result(None)
        for m in messages:
            self._client._dispatch(m)

    def connection_lost(self, exc: Optional[Exception]) -> None:
        if not self.accepted.done():
            self.accepted.set_exception(Rejected("%s: the server closed the connection without accepting it"
                                                 % self._client.address))
        pending = self._decoder.pending
        why = "the server closed the connection" if exc is None else "the connection broke: %s" % exc
        if pending:
            why += " after %d bytes of a message" % pending
        self._client._fail(ConnectionClosed("%s: %s" % (self._client.address, why)), why)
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
            await asyncio.wait([self._writable, waiter], return_when=asyncio.FIRST_COMPLETED)


class Client:
    """An asyncio connection to a server; ``async with Client(address) as c:`` connects.

    ``await c.call(...)`` has the arguments, results and exceptions of
    :meth:`quor.Client.call`; calls on one client run one at a time, and the
    wait for the turn counts against the call's time limit.
    """

    def __init__(self, address: AddressLike, timeout: float = 5.0) -> None:
        self.address = parse(address)
        self.timeout = timeout
        #: Messages that came for no waiting call, or with a smaller id, and were discarded.
        self.late_replies = 0
        self._transport: Optional[asyncio.Transport] = None
        self._protocol: Optional[_Protocol] = None
        self._waiter_id = 0
        self._waiter: Optional["asyncio.Future[Message]"] = None
        self._closed_why: Optional[str] = None
        self._busy = False
        self._turns: Deque["asyncio.Future[None]"] = collections.deque()

    async def connect(self) -> "Client":
        """Connects and waits for the acceptance byte (Rejected, Timeout, or the system's OSError)."""
        loop = asyncio.get_running_loop()
        sock = _net.client_socket(self.address)
        sock.setblocking(False)
        try:
            await asyncio.wait_for(loop.sock_connect(sock, self.address.sockaddr), self.timeout)
        except asyncio.TimeoutError:
            sock.close()
            raise Timeout("connecting to %s: no connection within %g s" % (self.address, self.timeout)) from None
        except BaseException:
            sock.close()
            raise
        transport, protocol = await loop.create_connection(lambda: _Protocol(self), sock=sock)
        self._transport, self._protocol = transport, protocol  # type: ignore[assignment]
        try:
            await asyncio.wait_for(protocol.accepted, self.timeout)
        except asyncio.TimeoutError:
            transport.close()
            raise Timeout("connecting to %s: no acceptance byte within %g s" % (self.address, self.timeout)) \
                from None
        except BaseException:
            transport.close()
            raise
        return self

    async def __aenter__(self) -> "Client":
        return await self.connect()

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    async def close(self) -> None:
        if self._closed_why is None:
            self._closed_why = "the client was closed"
        if self._transport is not None:
            self._transport.close()
            await asyncio.sleep(0)  # lets the transport finish closing

    @property
    def closed(self) -> bool:
        return self._closed_why is not None

    # Called by the protocol, in the event loop.
    def _dispatch(self, msg: Message) -> None:
        waiter = self._waiter
        if waiter is not None and not waiter.done():
            if msg.id == self._waiter_id:
                waiter.set_result(msg)
                return
            if msg.id > self._waiter_id:
                waiter.set_exception(GreaterId("%s: a message with id 0x%08X, greater than the request's 0x%08X, "
                                               "came instead of the reply" % (self.address, msg.id,
                                                                              self._waiter_id)))
                return
        self.late_replies += 1

    def _fail(self, exc: Exception, why: str) -> None:
        if self._closed_why is None:
            self._closed_why = why
        waiter = self._waiter
        if waiter is not None and not waiter.done():
            waiter.set_exception(exc)
        if self._transport is not None:
            self._transport.close()

    def _check_open(self) -> None:
        if self._transport is None:
            raise ConnectionClosed("%s: not connected" % self.address)
        if self._closed_why is not None:
            raise ConnectionClosed("%s: %s" % (self.address, self._closed_why))

    async def call(self, cmd: int = 0, payload: Bytes = b"", *, src: int = 0, dst: int = 0, dest: int = 0,
                   status: int = 0, flags: int = 0, timeout: Optional[float] = None) -> Message:
        """One transaction: see :meth:`quor.Client.call`."""
        limit = self.timeout if timeout is None else timeout
        request = Header(cmd=cmd, src=src, dst=dst, dest=dest, status=status, flags=flags,
                         thread=threading.get_ident() & _U64)
        loop = asyncio.get_running_loop()
        deadline = loop.time() + limit

        def expired(future: "asyncio.Future[object]") -> None:
            if not future.done():
                future.set_exception(Timeout("%s: no reply within %g s" % (self.address, limit)))

        await self._take_turn(deadline, expired)
        try:
            self._check_open()
            assert self._transport is not None and self._protocol is not None
            # The id is taken in turn, so ids on the connection keep rising.
            request.id = next_id()
            waiter = loop.create_future()
            self._waiter_id, self._waiter = request.id, waiter
            timer = loop.call_at(deadline, expired, waiter)
            try:
                self._transport.write(encode(request, payload))
                await self._protocol.drain(waiter)
                return await waiter
            finally:
                timer.cancel()
                self._waiter = None
        finally:
            self._end_turn()

    # Calls take turns in the order they came; the wait for a turn counts
    # against the call's time limit. (Not an asyncio.Lock under wait_for,
    # which can lose a lock granted just as the time ran out.)
    async def _take_turn(self, deadline: float, expired: Callable[["asyncio.Future[object]"], None]) -> None:
        if not self._busy:
            self._busy = True
            return
        loop = asyncio.get_running_loop()
        turn = loop.create_future()
        self._turns.append(turn)
        timer = loop.call_at(deadline, expired, turn)
        try:
            await turn
        except BaseException:
            if turn.done() and not turn.cancelled() and turn.exception() is None:
                self._end_turn()  # the turn came just as this call was cancelled
            raise
        finally:
            timer.cancel()

    def _end_turn(self) -> None:
        while self._turns:
            turn = self._turns.popleft()
            if not turn.done():
                turn.set_result(None)
                return
        self._busy = False


async def connect(address: AddressLike, timeout: float = 5.0) -> Client:
    """A connected :class:`Client`."""
    return await Client(address, timeout).connect()


async def _recv_cred(loop: asyncio.AbstractEventLoop, sock: socket.socket) -> Tuple[bytes, Optional[Credentials]]:
    while True:
        try:
            return _net.recv_cred(sock)
        except BlockingIOError:
            pass
        ready = loop.create_future()
        loop.add_reader(sock.fileno(), lambda: ready.done() or ready.set_result(None))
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
            except (ConnectionAbortedError, BlockingIOError):
                continue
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
            request.cred = cred
            self.requests += 1
            try:
                result = self.handler(request)
                if inspect.isawaitable(result):
                    result = await result
                steps = plan(request, result)  # type: ignore[arg-type]
            except Exception as e:
                self.errors.append(e)
                log.error("%s: the handler raised %r; closing the client", self.address, e)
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
