"""What a server's handler returns, and the misbehaviours of ``quor serve --reply``.

A handler gets the request :class:`~quor.wire.Message` and returns the reply's
payload (bytes), or one of the answers made here: :func:`ok`, :func:`error`,
:func:`silent`, :func:`reply` with chosen header fields, :func:`echo`, and
the faults :func:`stale`, :func:`future`, :func:`bad_magic`, :func:`truncate`,
:func:`stall` and :func:`delay` for testing how a client copes.
:func:`reply_mode` turns a ``--reply`` mode text into a handler.

Turning an answer into bytes on the wire does no I/O: :func:`plan` gives the
steps, which the blocking and the asyncio servers carry out alike.
"""

from typing import Callable, List, Optional, Tuple, Union

from .wire import Bytes, Message, encode, encode_raw

_U32 = 0xFFFFFFFF
WRONG_MAGIC = 0x87654321

# One step of an answer: wait this many seconds, then write these bytes, or
# close the connection when there are none.
Step = Tuple[float, Optional[bytes]]


class Answer:
    """An answer to one request; build one with the functions of this module."""

    def steps(self, request: Message) -> List[Step]:
        raise NotImplementedError


class _Frames(Answer):
    def __init__(self, build: Callable[[Message], List[Step]], text: str) -> None:
        self._build = build
        self._text = text

    def steps(self, request: Message) -> List[Step]:
        return self._build(request)

    def __repr__(self) -> str:
        return self._text


Handler = Callable[[Message], Union[Answer, Bytes]]


def reply(payload: Bytes = b"", *, swap: bool = True, **fields: int) -> Answer:
    """A reply carrying ``payload``: the request's header with ``src`` and ``dst``
    exchanged (unless ``swap`` is False) and any ``fields`` changed (cmd=..., status=...)."""
    data = bytes(payload)

    def build(req: Message) -> List[Step]:
        header = req.header.swapped() if swap else req.header
        return [(0.0, encode(header.replace(**fields) if fields else header, data))]

    return _Frames(build, "reply(%d bytes)" % len(data))


def echo() -> Answer:
    """The request's own header and payload, as ``quor serve --reply echo`` answers."""
    return _Frames(lambda req: [(0.0, encode(req.header, req.payload))], "echo()")


def _notice(req: Message, status: int) -> List[Step]:
    return [(0.0, encode(req.header.replace(status=status), b""))]


def ok() -> Answer:
    """An OK notice: the request's header with len 0 and status 0, src and dst as they were."""
    return _Frames(lambda req: _notice(req, 0), "ok()")


def error(code: int) -> Answer:
    """An error notice: the request's header with len 0 and status ``code`` (0 to 255)."""
    if not 0 <= code <= 255:
        raise ValueError("an error code is 0 to 255, not %d" % code)
    return _Frames(lambda req: _notice(req, code), "error(%d)" % code)


def silent() -> Answer:
    """No answer at all."""
    return _Frames(lambda req: [], "silent()")


def _raw_echo(req: Message, **fields: int) -> bytes:
    header = req.header.replace(len=len(req.payload), **fields)
    return encode_raw(header, req.payload)


def stale() -> Answer:
    """First a reply with an id one smaller than the request's, then the right one."""
    return _Frames(lambda req: [(0.0, _raw_echo(req, id=(req.id - 1) & _U32)),
                                (0.0, encode(req.header, req.payload))], "stale()")


def future() -> Answer:
    """A reply whose id is one greater than the request's, instead of the reply."""
    return _Frames(lambda req: [(0.0, _raw_echo(req, id=(req.id + 1) & _U32))], "future()")


def bad_magic() -> Answer:
    """A reply whose magic is wrong."""
    return _Frames(lambda req: [(0.0, _raw_echo(req, magic=WRONG_MAGIC))], "bad_magic()")


def _halves(req: Message) -> Tuple[bytes, bytes]:
    whole = _raw_echo(req)
    half = len(whole) // 2
    return whole[:half], whole[half:]


def truncate() -> Answer:
    """The first half of the echo, then the connection is closed."""
    return _Frames(lambda req: [(0.0, _halves(req)[0]), (0.0, None)], "truncate()")


def stall(seconds: float) -> Answer:
    """The first half of the echo, a pause of ``seconds``, then the rest."""

    def build(req: Message) -> List[Step]:
        first, rest = _halves(req)
        return [(0.0, first), (seconds, rest)]

    return _Frames(build, "stall(%g)" % seconds)


def delay(seconds: float, answer: Union[Answer, Bytes, None] = None) -> Answer:
    """``answer`` (an echo when None) ``seconds`` later; other clients are served meanwhile."""
    inner = echo() if answer is None else as_answer(answer)

    def build(req: Message) -> List[Step]:
        steps = inner.steps(req)
        if steps:
            steps[0] = (steps[0][0] + seconds, steps[0][1])
        return steps

    return _Frames(build, "delay(%g, %r)" % (seconds, inner))


def as_answer(result: object) -> Answer:
    """A handler's result as an Answer: bytes become :func:`reply` of them."""
    if isinstance(result, Answer):
        return result
    if isinstance(result, (bytes, bytearray, memoryview)):
        return reply(result)
    raise TypeError("a handler returns bytes or an answer (quor.ok(), quor.error(n), quor.silent(), ...), "
                    "not %r" % (result,))


def plan(request: Message, result: object) -> List[Step]:
    """The steps that carry out a handler's result for ``request``."""
    return as_answer(result).steps(request)


def _ms(mode: str, text: str) -> float:
    if not text.isdigit():
        raise ValueError("'%s' needs a number of milliseconds" % mode)
    return int(text) / 1000.0


def reply_mode(mode: str, delay_ms: int = 0) -> Handler:
    """A handler that answers every request as ``quor serve --reply MODE [--delay MS]`` does.

    ``mode`` is one of echo, ok, error:N, silent, stale, future, bad-magic,
    truncate and stall:MS; a ValueError names an unknown one.
    """
    fixed = {"echo": echo, "ok": ok, "silent": silent, "stale": stale, "future": future,
             "bad-magic": bad_magic, "truncate": truncate}
    if mode in fixed:
        answer = fixed[mode]()
    elif mode.startswith("error:") and mode[6:].isdigit():
        answer = error(int(mode[6:]))
    elif mode.startswith("stall:"):
        answer = stall(_ms(mode, mode[6:]))
    else:
        raise ValueError("unknown reply mode '%s' (echo, ok, error:N, silent, stale, future, bad-magic, "
                         "truncate, stall:MS)" % mode)
    if delay_ms:
        answer = delay(delay_ms / 1000.0, answer)
    return lambda request: answer


def echo_handler(request: Message) -> Answer:
    """The default handler: every request answered with its own header and payload."""
    return echo()


__all__ = ["Answer", "Handler", "reply", "echo", "ok", "error", "silent", "stale", "future", "bad_magic",
           "truncate", "stall", "delay", "reply_mode", "plan", "as_answer", "echo_handler"]
