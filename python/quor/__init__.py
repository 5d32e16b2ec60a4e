"""quor: clients, servers and test fixtures for the libquor wire protocol, in pure Python.

>>> import quor
>>> with quor.serve_in_thread("tcp:127.0.0.1:0", lambda req: b"pong") as address:
...     with quor.Client(address) as client:
...         client.call(0x0101, b"ping").payload
b'pong'

:mod:`quor.wire` holds the format without I/O, :mod:`quor.core` what both
clients decide alike (the reply, time limits, error texts), :mod:`quor.aio`
the asyncio client and server, :mod:`quor.testing` the pytest fixtures,
:mod:`quor.schema` payload descriptions and :mod:`quor.named` calls and fake
servers by command name.
"""

from .address import Address, parse as parse_address
from .client import Client
from .errors import (BadMagic, ConnectFailed, ConnectionClosed, GreaterId, LengthOverLimit, ProtocolError, QuorError,
                     Rejected, Timeout)
from .replies import (Answer, bad_magic, delay, echo, error, future, ok, reply, reply_mode, silent, stale, stall,
                      truncate)
from .server import Server, serve_in_thread
from .wire import ACCEPT, MAGIC, MAX_MESSAGE, MAX_PAYLOAD, Credentials, Header, Message

__version__ = "1.0.0"

__all__ = [
    "Address", "parse_address", "Client", "Server", "serve_in_thread",
    "QuorError", "Timeout", "ConnectFailed", "ConnectionClosed", "ProtocolError", "Rejected", "BadMagic",
    "LengthOverLimit", "GreaterId",
    "Answer", "reply", "echo", "ok", "error", "silent", "stale", "future", "bad_magic", "truncate", "stall",
    "delay", "reply_mode",
    "Header", "Message", "Credentials", "ACCEPT", "MAGIC", "MAX_MESSAGE", "MAX_PAYLOAD",
]
