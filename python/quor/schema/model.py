"""The model of a payload description: a service, its commands, the types of their fields, and the results and errors of the mapping."""

import json
import re
from typing import TYPE_CHECKING, Any, Dict, List, NamedTuple, Optional, Sequence, Tuple, Union

from ..errors import QuorError
from ..wire import MAX_PAYLOAD, Message

if TYPE_CHECKING:
    from ..aio import Client as AsyncClient
    from ..client import Client
    from ..replies import Answer, Handler


JSON = Any  # a value as json.loads returns it

FORMAT_VERSION = 1
MAX_FILE_SIZE = 4 << 20
MAX_DEPTH = 32
_MAX_JSON_DEPTH = 256

_IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
_DOTTED = re.compile(r"[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)*")
_LABEL = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_.+-]*")
_NUMBER_KEY = re.compile(r"0x[0-9A-Fa-f]+|[0-9]+")
_PLAIN_KEY = re.compile(r"[A-Za-z0-9_]+")
_SERVICE = re.compile(r"[A-Za-z_][A-Za-z0-9_.-]*")


class SchemaError(ValueError):
    """A description with problems: ``problems`` lists ``(path, reason)``."""

    def __init__(self, problems: List[Tuple[str, str]]):
        self.problems = problems
        super().__init__("; ".join(problem_text(p) for p in problems))


class EncodeError(ValueError):
    """A JSON value that does not fit its layout; the message names the field."""


class StatusError(QuorError):
    """An error notice in answer to :meth:`Service.call`: the ``command``'s name, the ``status``,
    its ``name`` in the description (None when it names none) and the ``reply`` itself."""

    def __init__(self, command: str, status: int, name: Optional[str], reply: Optional[Message] = None) -> None:
        self.command, self.status, self.name, self.reply = command, status, name, reply
        super().__init__("%s: status=%d%s" % (command, status, " " + name if name else ""))


class DecodeProblem(NamedTuple):
    path: str  # the field, or "" for the payload as a whole
    offset: int
    reason: str


class Decoded(NamedTuple):
    value: Any
    problems: List[DecodeProblem]
    end: int  # bytes decoded; the payload's bytes from here on are not in value


def problem_text(problem: Sequence[Any]) -> str:
    path, reason = problem[0], problem[-1]
    return str(reason) if not path else "%s: %s" % (path, reason)




class Scalar(NamedTuple):
    size: int = 1
    signed: bool = False
    is_float: bool = False
    order: str = ""  # "big", "little", or "" for single bytes

    def label(self) -> str:
        return ("f" if self.is_float else "i" if self.signed else "u") + str(self.size * 8)


class Type:
    def __init__(self, kind: str):
        self.kind = kind  # int float bool enum flags bytes string cstring array struct pad
        self.name = ""
        self.scalar = Scalar()
        self.names: List[Tuple[str, int]] = []
        self.extent = "fixed"  # fixed field prefix rest
        self.size = 0
        self.extent_field = -1
        self.prefix = Scalar()
        self.max: Optional[int] = None
        self.items: Optional["Type"] = None
        self.fields: List["Field"] = []
        self.nesting = 0

    def item_type(self) -> "Type":
        """An array's item type: an array that loaded has one."""
        assert self.items is not None
        return self.items

    def label(self) -> str:
        if self.name:
            return self.name
        return self.scalar.label() if self.kind in ("int", "float") else self.kind


class Field:
    def __init__(self) -> None:
        self.name = ""
        self.doc = ""
        self.type: Optional[Type] = None
        self.optional = False
        self.default: Any = None
        self.has_default = False
        self.counts: Optional[int] = None

    def typed(self) -> Type:
        """The field's type: a service that loaded has one for every field."""
        assert self.type is not None
        return self.type


class Layout:
    def __init__(self, form: str = "fields", fields: Optional[List[Field]] = None):
        self.form = form  # fields json text ok none
        self.fields: List[Field] = fields or []


class Command:
    def __init__(self, cmd: int):
        self.cmd = cmd
        self.name = ""
        self.doc = ""
        self.timeout_ms: Optional[int] = None
        self.statuses: List[int] = []
        self.request = Layout()
        self.reply = Layout()


class Service:
    def __init__(self) -> None:
        self.name = ""
        self.doc = ""
        self.address = ""
        self.src: Dict[int, str] = {}
        self.dst: Dict[int, str] = {}
        self.dest: Dict[int, str] = {}
        self.status: Dict[int, str] = {}
        self.commands: List[Command] = []
        self.types: Dict[str, Type] = {}

    def find(self, key: Union[int, str]) -> Optional[Command]:
        """The command with this cmd number or name, or None."""
        for c in self.commands:
            if (c.cmd == key) if isinstance(key, int) else (c.name == key):
                return c
        return None

    def _layout(self, command: Union[Command, int, str], direction: str) -> Layout:
        c = command if isinstance(command, Command) else self.find(command)
        if c is None:
            raise KeyError("%s has no command %r" % (self.name, command))
        if direction not in ("request", "reply"):
            raise ValueError("direction is 'request' or 'reply', not %r" % direction)
        return c.request if direction == "request" else c.reply

    def encode(self, command: Union[Command, int, str], direction: str, value: JSON) -> bytes:
        from .encode import encode
        return encode(self._layout(command, direction), value)

    def decode(self, command: Union[Command, int, str], direction: str, payload: bytes) -> Decoded:
        from .decode import decode
        return decode(self._layout(command, direction), payload)

    # Calls and answers by name; the work is quor.named's, which needs this module first.

    def call(self, client: "Client", command: Union[Command, int, str], value: JSON = None, /, *,
             timeout: Optional[float] = None, src: Union[int, str] = 0, dst: Union[int, str] = 0,
             dest: Union[int, str] = 0, **fields: JSON) -> Decoded:
        """Calls ``command`` (a name or cmd number) through ``client`` and returns the reply decoded.

        The request is ``value`` (a JSON value) with ``fields`` added as its
        keys: ``call(client, "wifi.scan", band="5g").value``. ``timeout``
        (seconds) is the command's own from the description unless given;
        ``src``, ``dst`` and ``dest`` take numbers or the description's names.
        The reply decodes as :func:`decode` does: what does not match its
        layout is in ``.problems``, beside what did decode. An OK notice
        decodes to ``{}``; a command without a reply is sent and returns
        ``Decoded(None, [], 0)`` at once. Raises EncodeError (naming the
        field) before sending, :class:`StatusError` for an error notice, and
        what ``Client.call`` raises.
        """
        from .. import named
        return named.call(self, client, command, value, fields, dict(src=src, dst=dst, dest=dest), timeout)

    async def acall(self, client: "AsyncClient", command: Union[Command, int, str], value: JSON = None, /, *,
                    timeout: Optional[float] = None, src: Union[int, str] = 0, dst: Union[int, str] = 0,
                    dest: Union[int, str] = 0, **fields: JSON) -> Decoded:
        """:meth:`call` over an asyncio :class:`quor.aio.Client`."""
        from .. import named
        return await named.acall(self, client, command, value, fields, dict(src=src, dst=dst, dest=dest), timeout)

    def handler(self, answers: Dict[Any, Any]) -> "Handler":
        """A server handler that answers by command name: ``{"wifi.scan": {...}}``.

        Each entry (keyed by name or cmd number) is the reply as a JSON value,
        a function of the decoded request that returns one, or an answer of
        :mod:`quor.replies` (``service.error("BUSY")``, ``quor.silent()``).
        A request the description does not know or that does not decode
        cleanly raises, which a fake server records as a failure.
        """
        from .. import named
        return named.handler(self, answers)

    def error(self, status: Union[int, str]) -> "Answer":
        """An error notice with the status this description names ``status`` (or its number)."""
        from .. import named
        return named.status_answer(self, status)


def min_size(t: Union[Type, List[Field]]) -> int:
    if isinstance(t, list):
        return sum(min_size(f.type) for f in t if not f.optional and f.type is not None)
    if t.kind in ("int", "float", "bool", "enum", "flags"):
        return t.scalar.size
    if t.kind == "pad":
        return t.size
    if t.kind == "cstring":
        return 1
    if t.kind in ("bytes", "string"):
        return t.size if t.extent == "fixed" else t.prefix.size if t.extent == "prefix" else 0
    if t.kind == "array":
        return t.size * min_size(t.items) if t.extent == "fixed" and t.items is not None else 0
    return min_size(t.fields)


def parse_scalar(name: str, order: str) -> Optional[Tuple[Scalar, bool]]:
    """(Scalar, lacks_order), or None when the name is no scalar's."""
    stem = name
    if len(stem) > 2 and stem[-2:] in ("be", "le"):
        order = "big" if stem.endswith("be") else "little"
        stem = stem[:-2]
    if not stem or stem[0] not in "uif":
        return None
    is_float, signed, bits = stem[0] == "f", stem[0] != "u", stem[1:]
    if bits == "8" and not is_float:
        return None if stem != name else (Scalar(1, signed, False, ""), False)
    sizes = {"32": 4, "64": 8} if is_float else {"16": 2, "32": 4, "64": 8}
    if bits not in sizes:
        return None
    return Scalar(sizes[bits], signed, is_float, order), order == ""
