"""The exceptions of the package, one hierarchy under :class:`QuorError`."""

from typing import TYPE_CHECKING, List, Optional

if TYPE_CHECKING:
    from .wire import Message


class QuorError(Exception):
    """Base of every error this package raises about a peer or the wire."""


class Timeout(QuorError, TimeoutError):
    """Nothing (or not enough) arrived, or a request could not be sent, within the time limit."""


class ConnectionClosed(QuorError, ConnectionError):
    """The peer closed the connection, or it broke, in the middle of an exchange."""


class ConnectFailed(QuorError, OSError):
    """Connecting failed for a reason the system gave: no socket file, nothing listening, unreachable.

    ``errno`` is the system's (``errno.ENOENT``, ``errno.ECONNREFUSED``, ...);
    the original OSError is the ``__cause__``.
    """

    def __str__(self) -> str:
        return str(self.strerror)


class Rejected(QuorError, ConnectionError):
    """The server closed the connection instead of sending the acceptance byte."""


class ProtocolError(QuorError):
    """Bytes on the wire that break the protocol.

    ``offset`` is the stream position (bytes since the first one read, the
    acceptance byte included) of the message that broke the rules, or None
    where no position applies. ``messages`` holds the whole messages decoded in
    the same :meth:`quor.wire.Decoder.feed` call before the fault, so that none
    is lost.
    """

    def __init__(self, text: str, offset: Optional[int] = None) -> None:
        super().__init__(text)
        self.offset = offset
        self.messages: List["Message"] = []


class BadMagic(ProtocolError):
    """A header whose magic is not 0x12345678."""


class LengthOverLimit(ProtocolError):
    """A header whose len exceeds the payload limit of 0xFFFD4 bytes."""


class GreaterId(ProtocolError):
    """A message with an id greater than the request's arrived instead of the reply."""
