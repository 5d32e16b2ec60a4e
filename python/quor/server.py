"""The blocking server: any number of clients, one thread each, answers from a handler."""

import contextlib
import logging
import os
import select
import socket
import threading
from typing import Iterator, List, Optional, Set, Tuple

from . import _net
from .address import Address, AddressLike, parse
from .errors import ProtocolError
from .replies import Handler, echo_handler, plan
from .wire import ACCEPT, Decoder, Message

log = logging.getLogger("quor")

_SEND_TIMEOUT = 10.0
_JOIN_TIMEOUT = 5.0


class ServerOptions:
    """What the blocking and the asyncio server have in common: options, counters, the listener."""

    def __init__(self, address: AddressLike, handler: Optional[Handler], cred: bool, reject: bool,
                 no_accept: bool) -> None:
        self.handler: Handler = handler or echo_handler
        self.cred = cred
        self.reject = reject
        self.no_accept = no_accept
        #: Exceptions that the handler raised.
        self.errors: List[BaseException] = []
        #: Requests answered (or left unanswered on purpose) so far.
        self.requests = 0
        self._listener, self.address = _net.listen(parse(address), cred)

    def _requests_in(self, decoder: Decoder, data: bytes) -> Tuple[List[Message], bool]:
        """The whole requests in ``data``, and whether the client sent a bad one and is to be closed.

        The requests before a bad one are still answered.
        """
        try:
            return decoder.feed(data), False
        except ProtocolError as e:
            log.warning("%s: closing a client after a bad request: %s", self.address, e)
            return e.messages, True  # type: ignore[return-value]


class Server(ServerOptions):
    """A server at ``address`` (tool syntax; ``tcp:HOST:0`` picks a free port).

    Each request :class:`~quor.wire.Message` goes to ``handler``, which
    returns the reply's payload or an answer from :mod:`quor.replies`
    (``quor.ok()``, ``quor.error(code)``, ``quor.silent()``, the faults);
    the default handler echoes. ``handler`` may be replaced while serving.

    ``cred`` switches credential passing on: requests over Unix-domain
    sockets then carry ``.cred`` (pid, uid, gid of the sender). ``reject``
    turns every client away without the acceptance byte; ``no_accept``
    listens but never accepts, so clients give up waiting.

    The socket is bound when the object is made (``address`` holds the bound
    address); :meth:`serve_in_thread` runs it. A handler that raises ends its
    client's connection; the exception is kept in ``errors`` and raised again
    when :meth:`serve_in_thread` ends.
    """

    def __init__(self, address: AddressLike, handler: Optional[Handler] = None, *, cred: bool = False,
                 reject: bool = False, no_accept: bool = False) -> None:
        ServerOptions.__init__(self, address, handler, cred, reject, no_accept)
        self._stop = threading.Event()
        self._wake_r, self._wake_w = os.pipe()
        self._lock = threading.Lock()
        self._conns: Set[socket.socket] = set()
        self._threads: List[threading.Thread] = []
        self._closed = False

    # -- running ----------------------------------------------------------------------

    @contextlib.contextmanager
    def serve_in_thread(self) -> Iterator[str]:
        """Serves in a background thread; yields the bound address as text.

        On leaving, the server stops, its clients are disconnected and its
        socket is closed (a Unix socket file removed), and the first
        exception a handler raised, if any, is raised here.
        """
        thread = threading.Thread(target=self.serve_forever, name="quor-server %s" % self.address, daemon=True)
        thread.start()
        try:
            yield str(self.address)
        finally:
            self.close()
            thread.join(_JOIN_TIMEOUT)
        if self.errors:
            raise self.errors[0]

    def serve_forever(self) -> None:
        """Accepts and serves clients until :meth:`close` is called from another thread."""
        poller = select.poll()
        poller.register(self._wake_r, select.POLLIN)
        if not self.no_accept:
            poller.register(self._listener, select.POLLIN)
        while not self._stop.is_set():
            for fd, _ in poller.poll():
                if fd == self._wake_r:
                    return
                self._accept()

    def _accept(self) -> None:
        try:
            sock, _ = self._listener.accept()
        except (BlockingIOError, ConnectionAbortedError, OSError):
            return
        if self.reject:
            sock.close()
            return
        with self._lock:
            if self._stop.is_set():
                sock.close()
                return
            self._conns.add(sock)
            thread = threading.Thread(target=self._serve_client, args=(sock,), daemon=True,
                                      name="quor-client %s" % self.address)
            self._threads = [t for t in self._threads if t.is_alive()]
            self._threads.append(thread)
        thread.start()

    def _serve_client(self, sock: socket.socket) -> None:
        reading_cred = self.cred and self.address.is_unix
        try:
            if reading_cred:
                sock.setsockopt(socket.SOL_SOCKET, _net.SO_PASSCRED, 1)
            sock.settimeout(_SEND_TIMEOUT)
            sock.sendall(ACCEPT)
            poller = select.poll()
            poller.register(sock, select.POLLIN)
            poller.register(self._wake_r, select.POLLIN)
            decoder = Decoder()
            while not self._stop.is_set():
                if not any(fd == sock.fileno() for fd, _ in poller.poll()):
                    return
                cred = None
                if reading_cred:
                    data, cred = _net.recv_cred(sock)
                else:
                    data = sock.recv(_net.RECV_SIZE)
                if not data:
                    return
                requests, bad = self._requests_in(decoder, data)
                if not self._answer_all(sock, requests, cred) or bad:
                    return
        except OSError:
            pass  # the client went away, or close() shut the socket
        finally:
            with self._lock:
                self._conns.discard(sock)
            sock.close()

    def _answer_all(self, sock: socket.socket, requests: List[Message], cred: object) -> bool:
        """Answers each request; False once the connection is to end."""
        for request in requests:
            request.cred = cred  # type: ignore[assignment]
            with self._lock:
                self.requests += 1
            try:
                steps = plan(request, self.handler(request))
            except Exception as e:  # a fault of the handler: report it, end this client
                self.errors.append(e)
                log.error("%s: the handler raised %r; closing the client", self.address, e)
                return False
            for wait, data in steps:
                if wait > 0 and self._stop.wait(wait):
                    return False
                if data is None:
                    return False
                sock.sendall(data)
        return True

    def close(self) -> None:
        """Stops serving, disconnects every client and releases the address."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._stop.set()
            os.write(self._wake_w, b"x")
            for sock in self._conns:
                with contextlib.suppress(OSError):
                    sock.shutdown(socket.SHUT_RDWR)
            threads = list(self._threads)
        for thread in threads:
            if thread is not threading.current_thread():
                thread.join(_JOIN_TIMEOUT)
        self._listener.close()
        if self.address.is_unix:
            with contextlib.suppress(OSError):
                os.unlink(str(self.address.sockaddr))
        # The wake pipe stays open: a serve_forever still starting may poll it.

    def __enter__(self) -> "Server":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        for fd in (getattr(self, "_wake_r", -1), getattr(self, "_wake_w", -1)):
            if fd >= 0:
                with contextlib.suppress(OSError):
                    os.close(fd)


@contextlib.contextmanager
def serve_in_thread(address: AddressLike, handler: Optional[Handler] = None, **options: bool) -> Iterator[str]:
    """A :class:`Server` at ``address`` served in a thread; yields the bound address as text."""
    with Server(address, handler, **options).serve_in_thread() as bound:
        yield bound


__all__ = ["Server", "serve_in_thread", "Address"]
