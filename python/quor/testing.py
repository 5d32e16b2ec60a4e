"""pytest fixtures for testing programs that speak the protocol (a plugin, entry point pytest11).

``quor_server``
    An in-process Python server on a temporary Unix socket. Its ``address``
    (``unix:PATH``) is for quor programs and this package, ``path`` the bare
    path for a daemon's option; set ``handler`` to choose the answers (an
    echo until then); ``requests`` lists every request it received,
    ``errors`` what the handler raised; ``stop()`` stops it early.
``quor_server_factory``
    ``quor_server_factory(mode="echo", tcp=False, delay_ms=0, handler=None,
    cred=False, reject=False, no_accept=False, schema=None, answers=None)``
    starts another such server, answering as ``quor serve --reply MODE`` does
    unless ``handler`` is given. With ``schema`` (a description's path or a
    loaded :class:`quor.schema.Service`) it answers by command name from
    ``answers`` (see :meth:`quor.schema.Service.handler`), and ``calls``
    lists the requests decoded, as ``(name, value)``.
``quor_c_server``, ``quor_c_server_factory``
    The same for the real ``quor serve`` program, found through the
    ``QUOR_TOOL`` environment variable or on PATH (tests that use them are
    skipped when it is in neither place). It is started on a temporary
    socket, waited for until it listens, and ended by its pid; ``stdout()``
    and ``stderr()`` give what it printed so far, ``stop()`` ends it early
    and returns its exit status.
``quor_daemon``
    ``quor_daemon(argv, address, timeout=10.0, **popen_options)`` starts the
    program under test and waits until it accepts a client at ``address``;
    see :func:`start_daemon`.

Every server and daemon is stopped when its test ends.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple, Union

import pytest

from .address import AddressLike, parse
from .client import Client
from .errors import ConnectFailed, Rejected, Timeout
from .replies import Handler, reply_mode
from .schema import JSON, Service, load
from .server import Server
from .wire import Message

_START_TIMEOUT = 10.0
_STOP_TIMEOUT = 5.0


class FakeServer:
    """A Python server running in a thread, with a record of what it received."""

    def __init__(self, address: str, handler: Optional[Handler] = None, service: Optional[Service] = None,
                 **options: Any) -> None:
        self.handler = handler or reply_mode("echo")
        self.service = service
        self.requests: List[Message] = []
        self._server = Server(address, self._handle, **options)
        self._running = self._server.serve_in_thread()
        self._stopping = threading.Lock()
        self._stopped = False
        self.address: str = self._running.__enter__()

    def _handle(self, request: Message) -> Any:
        self.requests.append(request)
        return self.handler(request)

    @property
    def path(self) -> Optional[str]:
        """The socket file's path (None over TCP), for a program that takes a bare path."""
        return parse(self.address).path

    @property
    def errors(self) -> List[BaseException]:
        """The exceptions the handler raised so far; one left here fails the test at its end."""
        return self._server.errors

    @property
    def calls(self) -> List[Tuple[str, JSON]]:
        """Every request so far as ``(command name, decoded value)``, by the server's description."""
        if self.service is None:
            raise AttributeError("calls needs a server started with a description (schema=...)")
        service = self.service
        out: List[Tuple[str, JSON]] = []
        for request in list(self.requests):
            c = service.find(request.cmd)
            if c is None:
                out.append(("0x%04x" % request.cmd, request.payload.hex()))
            else:
                out.append((c.name, service.decode(c, "request", request.payload).value))
        return out

    def stop(self) -> None:
        """Stops the server; raises the first exception its handler raised, if any."""
        with self._stopping:
            if self._stopped:
                return
            self._stopped = True
            self._running.__exit__(None, None, None)


class ToolServer:
    """A ``quor serve`` process: ``address``, ``pid``, and what it printed so far."""

    def __init__(self, tool: str, address: str, args: List[str], workdir: str) -> None:
        self._out = os.path.join(workdir, "serve-%d.out" % id(self))
        self._err = os.path.join(workdir, "serve-%d.err" % id(self))
        with open(self._out, "wb") as out, open(self._err, "wb") as err:
            self.process = subprocess.Popen([tool, "serve", *args, address], stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=err)
        self.pid = self.process.pid
        self.address = self._wait_listening()

    @property
    def path(self) -> Optional[str]:
        """The socket file's path (None over TCP), for a program that takes a bare path."""
        return parse(self.address).path

    def _wait_listening(self) -> str:
        deadline = time.monotonic() + _START_TIMEOUT
        while time.monotonic() < deadline:
            for line in self.stderr().splitlines():
                if line.startswith("quor: listening on "):
                    return line[len("quor: listening on "):].strip()
            if self.process.poll() is not None:
                break
            time.sleep(0.01)
        self.stop()
        raise RuntimeError("quor serve did not report listening within %g s (status %s): %s"
                           % (_START_TIMEOUT, self.process.returncode, self.stderr().strip()))

    def stdout(self) -> str:
        with open(self._out, errors="replace") as f:
            return f.read()

    def stderr(self) -> str:
        with open(self._err, errors="replace") as f:
            return f.read()

    def stop(self) -> Optional[int]:
        """Ends the server (SIGTERM, then SIGKILL if it lingers) and returns its exit status."""
        return _end(self.process)


def _end(process: "subprocess.Popen[Any]") -> Optional[int]:
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(_STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(_STOP_TIMEOUT)
    return process.returncode


class Daemon:
    """A program under test, started by :func:`start_daemon`: ``process``, ``pid``, ``address``, ``path``."""

    def __init__(self, process: "subprocess.Popen[Any]", address: AddressLike) -> None:
        where = parse(address)
        self.process = process
        self.pid = process.pid
        self.address = str(where)
        self.path = where.path

    def stop(self) -> Optional[int]:
        """Ends the program (SIGTERM, then SIGKILL if it lingers) and returns its exit status."""
        return _end(self.process)


def start_daemon(argv: List[str], address: AddressLike, timeout: float = 10.0, **popen: Any) -> Daemon:
    """Starts ``argv`` and returns once it accepts a client at ``address``.

    The readiness check is one connection that the program accepts (its
    acceptance byte) and then sees closed at once. A program that exits
    first, or does not listen within ``timeout`` seconds, is stopped and
    reported with a RuntimeError naming its exit status.
    """
    where = parse(address)
    daemon = Daemon(subprocess.Popen(argv, **popen), where)
    deadline = time.monotonic() + timeout
    last: Exception = Timeout("nothing tried")
    while daemon.process.poll() is None and time.monotonic() < deadline:
        try:
            Client(where, timeout=max(deadline - time.monotonic(), 0.01), wait=0.05).close()
            return daemon
        except (Timeout, ConnectFailed, Rejected) as e:
            last = e
    status = daemon.stop()
    raise RuntimeError("%s did not accept a client at %s within %g s (exit status %s): %s"
                       % (argv[0], where, timeout, status, last))


def find_tool() -> Optional[str]:
    """The quor program: QUOR_TOOL if set (which must then exist), else quor on PATH."""
    tool = os.environ.get("QUOR_TOOL")
    if tool:
        if not os.access(tool, os.X_OK):
            raise RuntimeError("QUOR_TOOL=%s is not an executable program" % tool)
        return tool
    return shutil.which("quor")


@pytest.fixture
def quor_socket_dir() -> Iterator[str]:
    """A fresh directory for socket files, short enough for the 107-byte path limit."""
    path = tempfile.mkdtemp(prefix="quor-")
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def _address(directory: str, tcp: bool, name: str) -> str:
    return "tcp:127.0.0.1:0" if tcp else "unix:%s/%s.sock" % (directory, name)


def _started(make: Callable[..., Any]) -> Iterator[Callable[..., Any]]:
    """A factory that keeps what ``make`` starts, and stops all of it at the end."""
    servers: List[Any] = []

    def start(*args: Any, **kwargs: Any) -> Any:
        server = make(len(servers), *args, **kwargs)
        servers.append(server)
        return server

    try:
        yield start
    finally:
        for server in servers:
            server.stop()


@pytest.fixture
def quor_server_factory(quor_socket_dir: str) -> Iterator[Callable[..., FakeServer]]:
    """Starts Python servers: ``factory(mode="echo", tcp=False, delay_ms=0, handler=None, cred=False,
    reject=False, no_accept=False, schema=None, answers=None)``, answering as ``quor serve --reply MODE``
    unless ``handler`` is given, or by command name from ``answers`` with a description as ``schema``.

    Each has ``.address``, ``.path``, a settable ``.handler``, ``.requests``,
    ``.errors`` and ``.stop()`` (and with ``schema``, ``.service`` and
    ``.calls``), and is stopped when the test ends.
    """

    def make(n: int, mode: str = "echo", *, tcp: bool = False, delay_ms: int = 0,
             handler: Optional[Handler] = None, schema: Union[None, str, "os.PathLike[str]", Service] = None,
             answers: Optional[Dict[Any, Any]] = None, **options: Any) -> FakeServer:
        service = load(schema) if schema is not None and not isinstance(schema, Service) else schema
        if answers is not None and service is None:
            raise TypeError("answers by name need a description: give schema= as well")
        if service is not None and handler is None:
            handler = service.handler(answers or {})
        chosen = handler or reply_mode(mode, delay_ms)
        return FakeServer(_address(quor_socket_dir, tcp, "py%d" % n), chosen, service, **options)

    yield from _started(make)


@pytest.fixture
def quor_server(quor_server_factory: Callable[..., FakeServer]) -> FakeServer:
    """A Python server on a temporary Unix socket, echoing until ``.handler`` is set.

    ``.address`` (``unix:PATH``), ``.path`` (the bare path), ``.requests``
    (every request received), ``.errors`` (what the handler raised) and
    ``.stop()``.
    """
    return quor_server_factory()


@pytest.fixture
def quor_c_server_factory(quor_socket_dir: str) -> Iterator[Callable[..., ToolServer]]:
    """Starts ``quor serve``: ``factory(mode="echo", tcp=False, delay_ms=0, cred=False, reject=False,
    no_accept=False, quiet=True)``; skips the test when the program is not found (``QUOR_TOOL``, PATH).

    Each has ``.address``, ``.path``, ``.pid``, ``.stdout()``, ``.stderr()``
    and ``.stop()`` (which returns the exit status), and is ended when the
    test ends.
    """
    found = find_tool()
    if found is None:
        pytest.skip("the quor program was not found: set QUOR_TOOL or put quor on PATH")
    tool: str = found

    def make(n: int, mode: str = "echo", *, tcp: bool = False, delay_ms: int = 0, cred: bool = False,
             reject: bool = False, no_accept: bool = False, quiet: bool = True) -> ToolServer:
        args = ["--reply", mode]
        if delay_ms:
            args += ["--delay", str(delay_ms)]
        flags = [("--cred", cred), ("--reject", reject), ("--no-accept", no_accept), ("--quiet", quiet)]
        args += [flag for flag, on in flags if on]
        return ToolServer(tool, _address(quor_socket_dir, tcp, "c%d" % n), args, quor_socket_dir)

    yield from _started(make)


@pytest.fixture
def quor_c_server(quor_c_server_factory: Callable[..., ToolServer]) -> ToolServer:
    """``quor serve --reply echo`` on a temporary Unix socket: see ``quor_c_server_factory``."""
    return quor_c_server_factory()


@pytest.fixture
def quor_daemon() -> Iterator[Callable[..., Daemon]]:
    """Starts the program under test and waits until it listens: ``quor_daemon(argv, address,
    timeout=10.0, **popen_options)`` returns a Daemon (``.process``, ``.pid``, ``.path``, ``.stop()``).

    Each is stopped (SIGTERM, then SIGKILL) when the test ends.
    """
    started: List[Daemon] = []

    def start(argv: List[str], address: AddressLike, timeout: float = 10.0, **popen: Any) -> Daemon:
        daemon = start_daemon(argv, address, timeout, **popen)
        started.append(daemon)
        return daemon

    try:
        yield start
    finally:
        for daemon in started:
            daemon.stop()
