"""pytest fixtures for testing programs that speak the protocol (a plugin, entry point pytest11).

``quor_server``
    An in-process Python server on a temporary Unix socket. Its ``address``
    is for the program under test; set ``handler`` to choose the answers
    (an echo until then); ``requests`` lists every request it received.
``quor_server_factory``
    ``quor_server_factory(mode="echo", tcp=False, delay_ms=0, handler=None,
    cred=False, reject=False, no_accept=False)`` starts another such server,
    answering as ``quor serve --reply MODE`` does unless ``handler`` is given.
``quor_c_server``, ``quor_c_server_factory``
    The same for the real ``quor serve`` program, found through the
    ``QUOR_TOOL`` environment variable or on PATH (tests that use them are
    skipped when it is in neither place). It is started on a temporary
    socket, waited for until it listens, and ended by its pid.

Every server is stopped when its test ends.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from typing import Any, Callable, Iterator, List, Optional

import pytest

from .replies import reply_mode
from .server import Server
from .wire import Message

_START_TIMEOUT = 10.0
_STOP_TIMEOUT = 5.0


class FakeServer:
    """A Python server running in a thread, with a record of what it received."""

    def __init__(self, address: str, handler: Optional[Callable[[Message], object]] = None, **options: bool) -> None:
        self.handler = handler or reply_mode("echo")
        self.requests: List[Message] = []
        self._server = Server(address, self._handle, **options)
        self._running = self._server.serve_in_thread()
        self._stopping = threading.Lock()
        self._stopped = False
        self.address: str = self._running.__enter__()

    def _handle(self, request: Message) -> object:
        self.requests.append(request)
        return self.handler(request)

    @property
    def errors(self) -> List[BaseException]:
        return self._server.errors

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
        if self.process.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
            try:
                self.process.wait(_STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.process.wait(_STOP_TIMEOUT)
        return self.process.returncode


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
    def make(n: int, mode: str = "echo", *, tcp: bool = False, delay_ms: int = 0,
             handler: Optional[Callable[[Message], object]] = None, **options: bool) -> FakeServer:
        chosen = handler or reply_mode(mode, delay_ms)
        return FakeServer(_address(quor_socket_dir, tcp, "py%d" % n), chosen, **options)

    yield from _started(make)


@pytest.fixture
def quor_server(quor_server_factory: Callable[..., FakeServer]) -> FakeServer:
    return quor_server_factory()


@pytest.fixture
def quor_c_server_factory(quor_socket_dir: str) -> Iterator[Callable[..., ToolServer]]:
    tool = find_tool()
    if tool is None:
        pytest.skip("the quor program was not found: set QUOR_TOOL or put quor on PATH")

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
    return quor_c_server_factory()
