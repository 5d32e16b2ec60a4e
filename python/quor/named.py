"""Calls and answers by command name: a description between JSON values and the wire.

:meth:`quor.schema.Service.call` and :meth:`~quor.schema.Service.handler`
are the way in; this module holds what they share with the asyncio client:
the request built from JSON, the reply read back, and a fake server's
answers looked up by name.
"""

from typing import TYPE_CHECKING, Any, Dict, Mapping, NamedTuple, Optional, Union

from . import replies
from .replies import Answer, Handler
from .schema import JSON, Command, Decoded, Service, StatusError, problem_text
from .wire import Bytes, Message

if TYPE_CHECKING:
    from .aio import Client as AsyncClient
    from .client import Client

CommandKey = Union[Command, int, str]
# A header field given by number or by the name the description's "names" give it.
HeaderValue = Union[int, str]
# What a fake server answers a command with: a JSON value for the reply, a
# function of the decoded request returning one, or an answer of quor.replies.
AnswerSpec = Any


def _problems_text(decoded: Decoded) -> str:
    """A decode's problems on one line: "at OFFSET: PATH: REASON; ..."."""
    return "; ".join("at %d: %s" % (p.offset, problem_text(p)) for p in decoded.problems)


# What a call of a command without a reply returns once the request is sent.
_UNANSWERED = Decoded(None, [], 0)


class Request(NamedTuple):
    """A request ready to send: the command, its payload, header fields and time limit."""
    command: Command
    payload: bytes
    src: int
    dst: int
    dest: int
    timeout: Optional[float]  # seconds; None: the client's own


def command_of(service: Service, key: CommandKey) -> Command:
    """The command named or numbered ``key``; KeyError when the description has none."""
    c = key if isinstance(key, Command) else service.find(key)
    if c is None:
        raise KeyError("%s has no command %r" % (service.name, key))
    return c


def _header_value(service: Service, field: str, value: HeaderValue) -> int:
    if not isinstance(value, str):
        return value
    names: Dict[int, str] = getattr(service, field)
    for number, name in names.items():
        if name == value:
            return number
    raise ValueError("%s: %s names no %s value %r" % (field, service.name, field, value))


def request(service: Service, key: CommandKey, value: JSON, fields: Mapping[str, JSON],
            header: Mapping[str, HeaderValue], timeout: Optional[float]) -> Request:
    """The request for a call: ``value`` and ``fields`` together make the JSON
    value (a key in both is a TypeError); EncodeError names a field that does not fit."""
    c = command_of(service, key)
    if fields:
        if value is None:
            value = dict(fields)
        elif isinstance(value, dict):
            both = sorted(set(value) & set(fields))
            if both:
                raise TypeError("%s: %s given both in the value and as a keyword" % (c.name, ", ".join(both)))
            value = {**value, **fields}
        else:
            raise TypeError("%s: keyword fields go with an object value, not %r" % (c.name, value))
    elif value is None and c.request.form == "fields":
        value = {}
    payload = service.encode(c, "request", value)
    if timeout is None and c.timeout_ms is not None:
        timeout = c.timeout_ms / 1000.0
    src, dst, dest = (_header_value(service, k, header.get(k, 0)) for k in ("src", "dst", "dest"))
    return Request(c, payload, src, dst, dest, timeout)


def reply_value(service: Service, command: Command, reply: Message) -> Decoded:
    """The reply decoded; StatusError for an error notice."""
    if not reply.ok:
        raise StatusError(command.name, reply.status, service.status.get(reply.status), reply)
    return service.decode(command, "reply", reply.payload)


def call(service: Service, client: "Client", key: CommandKey, value: JSON, fields: Mapping[str, JSON],
         header: Mapping[str, HeaderValue], timeout: Optional[float]) -> Decoded:
    r = request(service, key, value, fields, header, timeout)
    if r.command.reply.form == "none":
        client.send(r.command.cmd, r.payload, src=r.src, dst=r.dst, dest=r.dest, timeout=r.timeout)
        return _UNANSWERED
    reply = client.call(r.command.cmd, r.payload, src=r.src, dst=r.dst, dest=r.dest, timeout=r.timeout)
    return reply_value(service, r.command, reply)


async def acall(service: Service, client: "AsyncClient", key: CommandKey, value: JSON, fields: Mapping[str, JSON],
                header: Mapping[str, HeaderValue], timeout: Optional[float]) -> Decoded:
    r = request(service, key, value, fields, header, timeout)
    if r.command.reply.form == "none":
        await client.send(r.command.cmd, r.payload, src=r.src, dst=r.dst, dest=r.dest, timeout=r.timeout)
        return _UNANSWERED
    reply = await client.call(r.command.cmd, r.payload, src=r.src, dst=r.dst, dest=r.dest, timeout=r.timeout)
    return reply_value(service, r.command, reply)


def status_answer(service: Service, status: HeaderValue) -> Answer:
    """An error notice with the status named (or numbered) ``status``."""
    return replies.error(_header_value(service, "status", status))


def answer_of(service: Service, command: Command, result: Any) -> Union[Answer, Bytes]:
    """What a fake server sends for ``result``: answers and bytes as they are, a JSON value encoded."""
    if isinstance(result, (Answer, bytes, bytearray, memoryview)):
        return result
    form = command.reply.form
    if form == "none":
        if result is not None:
            raise ValueError("%s has no reply, so its answer is None, not %r" % (command.name, result))
        return replies.silent()
    payload = service.encode(command, "reply", result)
    return replies.ok() if form == "ok" else replies.reply(payload)


def handler(service: Service, answers: Mapping[Union[int, str], AnswerSpec]) -> Handler:
    """A server handler answering each command by its entry in ``answers`` (by name or cmd number).

    A request the description does not know, one that does not decode
    cleanly, or one for a command without an entry, raises: the fake server
    records it and closes the client, and the test fails.
    """
    table = {command_of(service, k).cmd: v for k, v in answers.items()}

    def handle(request: Message) -> Union[Answer, Bytes]:
        c = service.find(request.cmd)
        if c is None:
            raise LookupError("%s has no command 0x%04x" % (service.name, request.cmd))
        decoded = service.decode(c, "request", request.payload)
        if decoded.problems:
            raise ValueError("%s request: %s" % (c.name, _problems_text(decoded)))
        if c.cmd not in table:
            raise LookupError("no answer was given for %s" % c.name)
        answer = table[c.cmd]
        return answer_of(service, c, answer(decoded.value) if callable(answer) else answer)

    return handle
