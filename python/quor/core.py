"""What the blocking and the asyncio client decide alike, without I/O.

Time limits, whether a connect attempt is worth repeating, which message is
the reply to a request, and the errors both clients raise with their texts:
the two layers only move bytes and wait, so they cannot drift apart on what
a message or a failure means.
"""

import math
from typing import Optional

from .address import Address
from .errors import ConnectFailed, ConnectionClosed, GreaterId, Rejected, Timeout
from .wire import Message

# A connect attempt that is to be repeated waits this long first, doubling
# up to the longest, so a burst of waiting clients does not spin.
RETRY_FIRST = 0.002
RETRY_LONGEST = 0.05


def time_limit(value: Optional[float], what: str = "timeout") -> Optional[float]:
    """A time limit in seconds as the clients take it; None for no limit.

    None and infinity mean no limit, as for the socket module's timeouts. A
    number that is not greater than 0 (or not a number) is refused with a
    ValueError, so a call never goes out with a limit it cannot keep.
    """
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError("%s is a number of seconds or None, not %r" % (what, value))
    seconds = float(value)
    if math.isnan(seconds) or seconds <= 0:
        raise ValueError("%s must be more than 0 seconds (None for no limit), not %r" % (what, value))
    return None if math.isinf(seconds) else seconds


def deadline(limit: Optional[float], now: float) -> Optional[float]:
    return None if limit is None else now + limit


def left(until: Optional[float], now: float) -> Optional[float]:
    """Seconds left until ``until`` (never below 0), or None when there is no deadline."""
    return None if until is None else max(until - now, 0.0)


def _within(limit: Optional[float]) -> str:
    return "ever" if limit is None else "within %g s" % limit


def retry_connect(error: OSError, waiting: bool) -> bool:
    """Whether a failed connect attempt is to be made again (while time is left).

    A Unix listener whose queue is full refuses with EAGAIN; the C library
    waits for room, and so do we. Nobody at the address (no socket file, or
    nothing listening) is waited out only when the caller asked to wait for
    the server to appear.
    """
    if isinstance(error, BlockingIOError):
        return True
    return waiting and isinstance(error, (FileNotFoundError, ConnectionRefusedError))


class Connecting:
    """The deadlines and pauses of one connect, attempt after attempt.

    ``until`` is the deadline of the attempt and of the acceptance byte
    after it. While nobody listens and the caller waits for a server to
    appear, that deadline moves on: the time limit counts from when one
    listens.
    """

    def __init__(self, address: Address, limit: Optional[float], wait: float, now: float) -> None:
        if wait < 0:
            raise ValueError("wait must be 0 seconds or more, not %r" % wait)
        self.address = address
        self.limit = limit
        self.wait = wait
        self.until = deadline(limit, now)
        self._listen_until = now + wait
        self._pause = RETRY_FIRST

    def failed(self, error: OSError, now: float) -> float:
        """Seconds to pause before the next attempt after ``error``; raises what to give up with instead."""
        if isinstance(error, Timeout):
            raise error
        if not retry_connect(error, self.wait > 0):
            raise connect_failed(self.address, error) from error
        full = isinstance(error, BlockingIOError)
        end = self.until if full else self._listen_until
        if end is not None and now >= end:
            if full:
                raise no_connection(self.address, self.limit)
            raise nobody_listening(self.address, self.wait, error)
        pause = self._pause if end is None else min(self._pause, end - now)
        self._pause = min(self._pause * 2, RETRY_LONGEST)
        if not full:
            self.until = deadline(self.limit, now + pause)
        return pause


def is_reply(msg: Message, request_id: int, address: Address) -> bool:
    """True for the reply to ``request_id``, False for a late one that is to be skipped and counted.

    Ids on a connection only rise, so a smaller id belongs to an earlier
    request; a greater one cannot be any reply and raises GreaterId.
    """
    if msg.id == request_id:
        return True
    if msg.id > request_id:
        raise GreaterId("%s: a message with id 0x%08X, greater than the request's 0x%08X, came instead of "
                        "the reply" % (address, msg.id, request_id))
    return False


# -- the errors both clients raise ------------------------------------------------------


def rejected(address: Address) -> Rejected:
    return Rejected("connecting to %s: the server closed the connection without accepting it" % address)


def connect_failed(address: Address, error: OSError) -> ConnectFailed:
    return ConnectFailed(error.errno, "connecting to %s: %s" % (address, error.strerror or error))


def nobody_listening(address: Address, limit: Optional[float], error: OSError) -> Timeout:
    return Timeout("connecting to %s: no server listening %s (%s)" % (address, _within(limit),
                                                                      error.strerror or error))


def no_connection(address: Address, limit: Optional[float]) -> Timeout:
    return Timeout("connecting to %s: no connection %s" % (address, _within(limit)))


def no_acceptance(address: Address, limit: Optional[float]) -> Timeout:
    return Timeout("connecting to %s: no acceptance byte %s" % (address, _within(limit)))


def no_message(address: Address, what: str, limit: Optional[float], partial: int) -> Timeout:
    extra = " (%d bytes of a message arrived)" % partial if partial else ""
    return Timeout("%s: no %s %s%s" % (address, what, _within(limit), extra))


# Why a connection ended, as a client records it; later calls raise ConnectionClosed with it.
CLOSED_BY_USER = "the client was closed"


def send_stalled(limit: Optional[float]) -> str:
    return "the server took no data for %g s; the request went out in part" % (limit or 0)


def send_interrupted(error: BaseException) -> str:
    return "a send was interrupted (%s); the request went out in part" % type(error).__name__


def peer_closed(pending: int) -> str:
    if pending:
        return "the server closed the connection after %d bytes of a message" % pending
    return "the server closed the connection"


def broke(error: BaseException) -> str:
    return "the connection broke: %s" % error


def after_protocol_error(error: Exception) -> str:
    return "closed after a protocol error (%s)" % error


def closed(address: Address, why: str) -> ConnectionClosed:
    return ConnectionClosed("%s: %s" % (address, why))


def timed_out_sending(address: Address, why: str) -> Timeout:
    return Timeout("%s: %s" % (address, why))
