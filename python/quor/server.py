"""The blocking server: any number of clients, one thread each, answers from a handler."""

import contextlib
import errno
import logging
import os
import select
import socket
import threading
import time
import warnings
from typing import Any, Iterator, List, Mapping, Optional, Set, Tuple

from . import _net
from .acl import Rules, peer_of
from .address import Address, AddressLike, parse
from .errors import ProtocolError
from .replies import Answer, Handler, Step, echo_handler, error, plan
from .wire import ACCEPT, Credentials, Decoder, Message

log = logging.getLogger("quor")

_SEND_TIMEOUT = 10.0
_JOIN_TIMEOUT = 5.0
# What close() gives the handlers still busy, all of them together, before it
# leaves them to finish on their own (their clients are cut off already).
_GRACE = 0.5
# Accept failures that pass once clients leave or memory frees up. The pause
# before accepting again doubles from the first to the longest.
_SHORT_OF = (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM)
_PAUSE_FIRST = 0.02
_PAUSE_LONGEST = 0.5
# What a handler's failure leaves of its result: the client is to be closed.
_FAULT = object()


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
        self.request_count = 0
        self._count_lock = threading.Lock()
        self._pause = 0.0  # the current pause between accepts while short of descriptors
        self._listener, self.address = _net.listen(parse(address), cred)

    @property
    def requests(self) -> int:
        """The old name of :attr:`request_count`; the fixtures' ``requests`` is a list."""
        warnings.warn("Server.requests is now Server.request_count", DeprecationWarning, stacklevel=2)
        return self.request_count

    def _accept_failed(self, error: OSError) -> float:
        """Seconds to wait before accepting again after ``error`` (0: at once).

        Out of descriptors (or memory), the listener stays readable while no
        accept can succeed: accepting again at once would spin. The server
        pauses, longer each time, says so once, and accepts again when it can.
        """
        if error.errno not in _SHORT_OF:
            return 0.0
        if not self._pause:
            log.warning("%s: cannot accept clients for now (%s); accepting again when descriptors free up",
                        self.address, error.strerror)
            self._pause = _PAUSE_FIRST
        else:
            self._pause = min(self._pause * 2, _PAUSE_LONGEST)
        return self._pause

    def _accepted(self) -> None:
        if self._pause:
            log.warning("%s: accepting clients again", self.address)
            self._pause = 0.0

    # The handler's step, the same in both servers: count the request, call
    # the handler, record what it raised, plan the answer. Carrying the plan
    # out (waiting, writing) is each server's own.

    def _call_handler(self, request: Message, cred: Optional[Credentials]) -> object:
        """The handler's result for ``request``, or _FAULT once its exception is recorded."""
        request.cred = cred
        with self._count_lock:
            self.request_count += 1
        try:
            return self.handler(request)
        except Exception as e:
            return self._fault(e)

    def _fault(self, error: Exception) -> object:
        self.errors.append(error)
        log.error("%s: the handler raised %r; closing the client", self.address, error)
        return _FAULT

    def _plan(self, request: Message, result: object) -> Optional[List[Step]]:
        """The steps of the answer, or None when the client is to be closed for a handler's fault."""
        if result is _FAULT:
            return None
        try:
            return plan(request, result)
        except Exception as e:
            self._fault(e)
            return None

    def _requests_in(self, decoder: Decoder, data: bytes) -> Tuple[List[Message], bool]:
        """The whole requests in ``data``, and whether the client sent a bad one and is to be closed.

        The requests before a bad one are still answered.
        """
        try:
            return decoder.feed(data), False
        except ProtocolError as e:
            log.warning("%s: closing a client after a bad request: %s", self.address, e)
            return e.messages, True


class Server(ServerOptions):
    """A server at ``address`` (tool syntax; ``tcp:HOST:0`` picks a free port).

    Each request :class:`~quor.wire.Message` goes to ``handler``, which
    returns the reply's payload or an answer from :mod:`quor.replies`
    (``quor.ok()``, ``quor.error(code)``, ``quor.silent()``, the faults);
    the default handler echoes. ``handler`` may be replaced while serving.

    ``cred`` switches credential passing on: requests over Unix-domain
    sockets then carry ``.cred`` (pid, uid, gid of the sender). ``acl``
    names an access rule file (quor-acl(5), read as libquor_acl reads it,
    with ``acl_names`` the commands' names): every request is checked
    first, a denied one is answered with the rule's status and logged as
    one line, and the file is read again when it changes; it switches
    ``cred`` on. ``reject``
    turns every client away without the acceptance byte; ``no_accept``
    listens but never accepts, so clients give up waiting.

    The socket is bound when the object is made (``address`` holds the bound
    address); :meth:`serve_in_thread` runs it. A handler that raises ends its
    client's connection; the exception is kept in ``errors`` and raised again
    when :meth:`serve_in_thread` ends.
    """

    def __init__(self, address: AddressLike, handler: Optional[Handler] = None, *, cred: bool = False,
                 reject: bool = False, no_accept: bool = False, acl: Optional[str] = None,
                 acl_names: Optional[Mapping[str, int]] = None) -> None:
        #: The access rules of ``acl``, or None.
        self.rules = Rules.load(acl, acl_names) if acl is not None else None
        self._acl_lock = threading.Lock()
        self._acl_refusal: Optional[str] = None
        ServerOptions.__init__(self, address, handler, cred or acl is not None, reject, no_accept)
        self._stop = threading.Event()
        self._wake_r, self._wake_w = os.pipe()
        self._lock = threading.Lock()
        self._conns: Set[socket.socket] = set()
        self._threads: List[threading.Thread] = []
        self._closed = False
        self._serving = False

    def __repr__(self) -> str:
        return "<quor.Server %s, %s>" % (self.address, "closed" if self._closed else "open")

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
        with self._lock:
            if self._closed:
                return
            self._serving = True
        try:
            poller = select.poll()
            poller.register(self._wake_r, select.POLLIN)
            if not self.no_accept:
                poller.register(self._listener, select.POLLIN)
            while not self._stop.is_set():
                for fd, _ in poller.poll():
                    if fd == self._wake_r:
                        return
                    pause = self._accept()
                    if pause and self._stop.wait(pause):
                        return
        finally:
            with self._lock:
                self._serving = False
                if self._closed:
                    self._close_pipe()

    def _accept(self) -> float:
        """Accepts one client; the pause before the next accept (0: none)."""
        try:
            sock, _ = self._listener.accept()
        except OSError as e:
            return self._accept_failed(e)
        self._accepted()
        if self.reject:
            sock.close()
            return 0.0
        with self._lock:
            if self._stop.is_set():
                sock.close()
                return 0.0
            self._conns.add(sock)
            thread = threading.Thread(target=self._serve_client, args=(sock,), daemon=True,
                                      name="quor-client %s" % self.address)
            self._threads = [t for t in self._threads if t.is_alive()]
            self._threads.append(thread)
        thread.start()
        return 0.0

    def _serve_client(self, sock: socket.socket) -> None:
        reading_cred = self.cred and self.address.is_unix
        try:
            if reading_cred:
                sock.setsockopt(socket.SOL_SOCKET, _net.SO_PASSCRED, 1)
            sock.settimeout(_SEND_TIMEOUT)
            sock.sendall(ACCEPT)
            # close() shuts the socket down, which ends the wait.
            poller = select.poll()
            poller.register(sock, select.POLLIN)
            decoder = Decoder()
            while not self._stop.is_set():
                poller.poll()
                cred = None
                if reading_cred:
                    data, cred = _net.recv_cred(sock)
                else:
                    data = sock.recv(_net.RECV_SIZE)
                if not data or self._stop.is_set():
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

    def _answer_all(self, sock: socket.socket, requests: List[Message], cred: Optional[Credentials]) -> bool:
        """Answers each request; False once the connection is to end."""
        for request in requests:
            denial = self._access_denial(sock, request, cred)
            steps = self._plan(request, denial if denial is not None else self._call_handler(request, cred))
            if steps is None:
                return False
            for wait, data in steps:
                if wait > 0 and self._stop.wait(wait):
                    return False
                if data is None:
                    return False
                sock.sendall(data)
        return True

    def _access_denial(self, sock: socket.socket, request: Message, cred: Optional[Credentials]) -> Optional[Answer]:
        """The error notice for a request the rules deny, after its log line; None when allowed."""
        if self.rules is None:
            return None
        peer = peer_of(sock, *(cred if cred is not None else (0, -1, -1)))
        with self._acl_lock:
            refused = self.rules.reload()
            if refused is not None and refused != self._acl_refusal:
                log.error("%s: %s", self.address, refused)
            self._acl_refusal = refused
            verdict = self.rules.check(peer, request.header.cmd)
        if verdict.allowed:
            return None
        request.cred = cred
        with self._count_lock:
            self.request_count += 1
        log.warning("%s: %s", self.address, self.rules.denial_text(peer, request.header.cmd, verdict))
        return error(verdict.status)

    def close(self) -> None:
        """Stops serving, disconnects every client and releases the address.

        Handlers still busy are given a short grace, then left to finish on
        their own; their clients are cut off at once.
        """
        with self._lock:
            if self._closed:
                return
            self._closed = True
            self._stop.set()
            if self._serving:
                os.write(self._wake_w, b"x")
            else:
                self._close_pipe()
            for sock in self._conns:
                with contextlib.suppress(OSError):
                    sock.shutdown(socket.SHUT_RDWR)
            threads = list(self._threads)
        grace_until = time.monotonic() + _GRACE
        for thread in threads:
            if thread is not threading.current_thread():
                thread.join(max(grace_until - time.monotonic(), 0.0))
        self._listener.close()
        if self.address.is_unix:
            with contextlib.suppress(OSError):
                os.unlink(str(self.address.sockaddr))

    def _close_pipe(self) -> None:
        # The wake pipe lives as long as serve_forever may poll it.
        for fd in (self._wake_r, self._wake_w):
            if fd >= 0:
                os.close(fd)
        self._wake_r = self._wake_w = -1

    def __enter__(self) -> "Server":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_serving", True) is False:
            with contextlib.suppress(OSError):
                self._close_pipe()


@contextlib.contextmanager
def serve_in_thread(address: AddressLike, handler: Optional[Handler] = None, **options: Any) -> Iterator[str]:
    """A :class:`Server` at ``address`` served in a thread; yields the bound address as text."""
    with Server(address, handler, **options).serve_in_thread() as bound:
        yield bound


__all__ = ["Server", "serve_in_thread", "Address"]
