"""Payload descriptions: a service's commands and the JSON mapping of their payloads.

A description file (quor-schema(5)) names the commands of a service and lays
out their request and reply payloads. :func:`load` reads one and checks it;
the :class:`Service` it returns encodes JSON values to payload bytes and
decodes payloads back, with the same mapping as ``quor`` and the same golden
cases (tests/vectors/schema):

>>> service = load("examples/wifi.json")                      # doctest: +SKIP
>>> service.encode("wifi.scan", "request", {"band": "5g"})    # doctest: +SKIP
b'\\x02\\x00'

Encoding is strict and raises :class:`EncodeError` naming the field
(``bss[1].channel: 70000 does not fit u16``); decoding never fails and reports
what does not match beside what did decode.
"""

import json
import math
import os
import re
import struct
from typing import TYPE_CHECKING, Any, Callable, Dict, List, NamedTuple, NoReturn, Optional, Sequence, Tuple, Union

from .errors import QuorError
from .wire import MAX_PAYLOAD, Message

if TYPE_CHECKING:
    from .aio import Client as AsyncClient
    from .client import Client
    from .replies import Answer, Handler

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


# ---------------------------------------------------------------- the model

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
        return encode(self._layout(command, direction), value)

    def decode(self, command: Union[Command, int, str], direction: str, payload: bytes) -> Decoded:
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
        from . import named
        return named.call(self, client, command, value, fields, dict(src=src, dst=dst, dest=dest), timeout)

    async def acall(self, client: "AsyncClient", command: Union[Command, int, str], value: JSON = None, /, *,
                    timeout: Optional[float] = None, src: Union[int, str] = 0, dst: Union[int, str] = 0,
                    dest: Union[int, str] = 0, **fields: JSON) -> Decoded:
        """:meth:`call` over an asyncio :class:`quor.aio.Client`."""
        from . import named
        return await named.acall(self, client, command, value, fields, dict(src=src, dst=dst, dest=dest), timeout)

    def handler(self, answers: Dict[Any, Any]) -> "Handler":
        """A server handler that answers by command name: ``{"wifi.scan": {...}}``.

        Each entry (keyed by name or cmd number) is the reply as a JSON value,
        a function of the decoded request that returns one, or an answer of
        :mod:`quor.replies` (``service.error("BUSY")``, ``quor.silent()``).
        A request the description does not know or that does not decode
        cleanly raises, which a fake server records as a failure.
        """
        from . import named
        return named.handler(self, answers)

    def error(self, status: Union[int, str]) -> "Answer":
        """An error notice with the status this description names ``status`` (or its number)."""
        from . import named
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


# ---------------------------------------------------------------- the loader

def _member(path: str, key: str) -> str:
    if _PLAIN_KEY.fullmatch(key):
        return path + "." + key
    return path + "[" + json.dumps(key, ensure_ascii=False) + "]"


def _is_int(j: JSON) -> bool:
    return isinstance(j, int) and not isinstance(j, bool)


def _is_number(j: JSON) -> bool:
    return isinstance(j, (int, float)) and not isinstance(j, bool)


def _is_str(j: JSON) -> bool:
    return isinstance(j, str)


def _is_obj(j: JSON) -> bool:
    return isinstance(j, dict)


def json_kind(j: JSON) -> str:
    if isinstance(j, dict):
        return "an object"
    if isinstance(j, list):
        return "an array"
    if isinstance(j, str):
        return "a string"
    if isinstance(j, bool):
        return "a boolean"
    if j is None:
        return "null"
    return "an integer" if _is_int(j) else "a fraction"


def _dump(j: JSON) -> str:
    return json.dumps(j, ensure_ascii=False, separators=(",", ":"))


def _number_key(key: str, maximum: int) -> Optional[int]:
    if not _NUMBER_KEY.fullmatch(key) or len(key) > 18:
        return None
    value = int(key, 16 if key.startswith("0x") else 10)
    return value if value <= maximum else None


def _too_large(size: int) -> str:
    return "takes at least %d bytes, more than a payload holds (%d)" % (size, MAX_PAYLOAD)


class _Dict(Dict[str, JSON]):
    """An object as parsed, with the keys it had more than once."""
    duplicates: List[str] = []


def _pairs(pairs: List[Tuple[str, JSON]]) -> _Dict:
    d = _Dict()
    seen: List[str] = []
    for k, v in pairs:
        if k in d:
            seen.append(k)
        d[k] = v
    d.duplicates = seen
    return d


def _duplicate_keys(root: JSON) -> List[Tuple[str, str]]:
    found: List[Tuple[str, str]] = []
    stack: List[Tuple[str, JSON]] = [("$", root)]
    while stack:
        path, j = stack.pop()
        if isinstance(j, dict):
            for k in getattr(j, "duplicates", []):
                found.append((_member(path, k), "duplicate key"))
            stack.extend(reversed([(_member(path, k), v) for k, v in j.items()]))
        elif isinstance(j, list):
            stack.extend(reversed([("%s[%d]" % (path, i), v) for i, v in enumerate(j)]))
    return found


# The fields before a field, the listing they come from and the field's index in it
_Siblings = Tuple[List[Field], List[JSON], int]

_FIELD_KEYS = ["type", "name", "doc", "optional", "default"]


class _Loader:
    def __init__(self) -> None:
        self.problems: List[Tuple[str, str]] = []
        self.order = ""
        self.types: Optional[Dict[str, JSON]] = None
        self.resolved: Dict[str, Optional[Type]] = {}
        self.resolving: List[str] = []
        self.status_names: Dict[int, str] = {}
        self.too_deep = False

    def problem(self, path: str, reason: str) -> None:
        self.problems.append((path, reason))

    def check_keys(self, obj: Dict[str, JSON], path: str, known: List[str]) -> None:
        for key in obj:
            if key not in known:
                self.problem(_member(path, key), "unknown key")

    def get(self, obj: Dict[str, JSON], key: str, path: str, test: Callable[[JSON], bool], wanted: str,
            required: bool = False) -> JSON:
        if key not in obj:
            if required:
                self.problem(path, 'lacks "%s"' % key)
            return None
        v = obj[key]
        if not test(v):
            self.problem(_member(path, key), "expected %s, got %s" % (wanted, json_kind(v)))
            return None
        return v

    def count(self, j: JSON, path: str, maximum: int) -> Optional[int]:
        if not _is_int(j) or j < 0:
            self.problem(path, "expected a whole number of at least 0, got " + json_kind(j))
            return None
        if j > maximum:
            self.problem(path, "%d is more than %d" % (j, maximum))
            return None
        return int(j)

    def load(self, root: JSON) -> Optional[Service]:
        s = Service()
        if not isinstance(root, dict):
            self.problem("$", "expected an object, got " + json_kind(root))
            return None
        self.check_keys(root, "$", ["quor_schema", "service", "doc", "address", "byte_order", "names", "types",
                                    "commands"])
        is_number = _is_number
        is_str = _is_str
        is_obj = _is_obj
        v = self.get(root, "quor_schema", "$", is_number, "a number", True)
        if v is not None and v != FORMAT_VERSION:
            self.problem("$.quor_schema", "format %s is not one this tool reads (%d)" % (_dump(v), FORMAT_VERSION))
        v = self.get(root, "service", "$", is_str, "a string", True)
        if v is not None:
            s.name = v
            if not _SERVICE.fullmatch(v):
                self.problem("$.service", "not a service name (letters, digits, _ . -)")
        s.doc = self.get(root, "doc", "$", is_str, "a string") or ""
        s.address = self.get(root, "address", "$", is_str, "a string") or ""
        v = self.get(root, "byte_order", "$", is_str, "a string")
        if v is not None:
            if v in ("big", "little"):
                self.order = v
            else:
                self.problem("$.byte_order", 'expected "big" or "little"')
        v = self.get(root, "names", "$", is_obj, "an object")
        if v is not None:
            self.header_names(v, "$.names", s)
        self.types = self.get(root, "types", "$", is_obj, "an object")
        for name in (self.types or {}):
            path = _member("$.types", name)
            if not _IDENTIFIER.fullmatch(name):
                self.problem(path, "not a type name (a letter or _, then letters, digits or _)")
                continue
            if name == "bool" or parse_scalar(name, "big"):
                self.problem(path, "a built-in type's name")
            else:
                t = self.named(name, path, 0)
                if t is not None:
                    s.types[name] = t
            if name in s.types and min_size(s.types[name]) > MAX_PAYLOAD:
                self.problem(path, _too_large(min_size(s.types[name])))
        v = self.get(root, "commands", "$", is_obj, "an object", True)
        if v is not None:
            self.commands(v, "$.commands", s)
        return None if self.problems else s

    def header_names(self, names: Dict[str, JSON], path: str, s: Service) -> None:
        self.check_keys(names, path, ["src", "dst", "dest", "status"])
        for key in ("src", "dst", "dest", "status"):
            m = self.get(names, key, path, lambda v: isinstance(v, dict), "an object")
            if m is None:
                continue
            out: Dict[int, str] = getattr(s, key)
            seen = set()
            for number, name in m.items():
                at = _member(_member(path, key), number)
                value = _number_key(number, 0xFF)
                if value is None:
                    self.problem(at, "not a byte value (0 to 255, decimal or 0x hexadecimal)")
                elif not isinstance(name, str) or not _LABEL.fullmatch(name):
                    self.problem(at, "expected a name (letters, digits, _ . + -)")
                elif value in out:
                    self.problem(at, "value %d is named twice" % value)
                elif name in seen:
                    self.problem(at, "name %s is given twice" % _dump(name))
                else:
                    seen.add(name)
                    out[value] = name
        self.status_names = s.status

    def commands(self, listing: Dict[str, JSON], path: str, s: Service) -> None:
        by_cmd: Dict[int, str] = {}
        by_name: Dict[str, str] = {}
        for key, entry in listing.items():
            at = _member(path, key)
            cmd = _number_key(key, 0xFFFF)
            if cmd is None:
                self.problem(at, "not a cmd number (0 to 0xffff, decimal or 0x hexadecimal)")
                continue
            if not isinstance(entry, dict):
                self.problem(at, "expected an object, got " + json_kind(entry))
                continue
            c = Command(cmd)
            if cmd in by_cmd:
                self.problem(at, "cmd 0x%04x is also %s" % (cmd, by_cmd[cmd]))
            else:
                by_cmd[cmd] = at
            self.check_keys(entry, at, ["name", "doc", "timeout_ms", "statuses", "request", "reply"])
            v = self.get(entry, "name", at, lambda x: isinstance(x, str), "a string", True)
            if v is not None:
                c.name = v
                if not _DOTTED.fullmatch(v):
                    self.problem(_member(at, "name"),
                                 "not a command name (words of letters, digits and _ joined by dots)")
                elif v in by_name:
                    self.problem(_member(at, "name"), "name %s is also %s's" % (_dump(v), by_name[v]))
                else:
                    by_name[v] = at
            c.doc = self.get(entry, "doc", at, lambda x: isinstance(x, str), "a string") or ""
            v = self.get(entry, "timeout_ms", at, lambda x: isinstance(x, (int, float)) and not isinstance(x, bool),
                         "a number")
            if v is not None:
                c.timeout_ms = self.count(v, _member(at, "timeout_ms"), 0x7FFFFFFF)
            v = self.get(entry, "statuses", at, lambda x: isinstance(x, list), "an array")
            for i, st in enumerate(v or []):
                s_at = "%s[%d]" % (_member(at, "statuses"), i)
                if isinstance(st, str):
                    values = [value for value, name in self.status_names.items() if name == st]
                    if not values:
                        self.problem(s_at, "no status named %s in $.names.status" % _dump(st))
                    c.statuses.extend(values)
                else:
                    value = self.count(st, s_at, 0xFF)
                    if value is not None:
                        c.statuses.append(value)
            c.request = self.layout(entry.get("request"), "request" in entry, _member(at, "request"), False)
            c.reply = self.layout(entry.get("reply"), "reply" in entry, _member(at, "reply"), True)
            s.commands.append(c)
        s.commands.sort(key=lambda c: c.cmd)

    def layout(self, entry: JSON, given: bool, path: str, is_reply: bool) -> Layout:
        if not given:
            return Layout()
        if isinstance(entry, str):
            forms = {"json": "json", "text": "text"}
            if is_reply:
                forms.update(ok="ok", none="none")
            if entry in forms:
                return Layout(forms[entry])
            self.problem(path, 'expected a list of fields, "json", "text", "ok" or "none"' if is_reply
                         else 'expected a list of fields, "json" or "text"')
            return Layout()
        if not isinstance(entry, list):
            self.problem(path, "expected a list of fields, got " + json_kind(entry))
            return Layout()
        layout = Layout("fields", self.fields(entry, path, 0, True))
        if min_size(layout.fields) > MAX_PAYLOAD:
            self.problem(path, _too_large(min_size(layout.fields)))
        return layout

    def fields(self, listing: List[JSON], path: str, depth: int, top: bool) -> List[Field]:
        out: List[Field] = []
        names = set()
        after_optional = False
        for i, entry in enumerate(listing):
            at = "%s[%d]" % (path, i)
            if not isinstance(entry, dict):
                self.problem(at, "expected a field (an object), got " + json_kind(entry))
                out.append(Field())
                continue
            f = Field()
            f.name = self.get(entry, "name", at, lambda x: isinstance(x, str), "a string") or ""
            f.doc = self.get(entry, "doc", at, lambda x: isinstance(x, str), "a string") or ""
            f.optional = bool(self.get(entry, "optional", at, lambda x: isinstance(x, bool), "a boolean"))
            if "default" in entry:
                f.default, f.has_default = entry["default"], True
            f.type = self.type_of(entry, at, depth, (out, listing, i))
            is_pad = f.type is not None and f.type.kind == "pad"
            if not f.name and not is_pad:
                self.problem(at, "empty name" if "name" in entry else 'lacks "name"')
            elif f.name and not _IDENTIFIER.fullmatch(f.name):
                self.problem(_member(at, "name"), "not a field name (a letter or _, then letters, digits or _)")
            elif f.name and f.name in names:
                self.problem(_member(at, "name"), 'a second field named "%s"' % f.name)
            if f.name:
                names.add(f.name)
            if f.optional and not top:
                self.problem(_member(at, "optional"), "only a request's or reply's own fields are optional")
            if top and after_optional and not f.optional:
                self.problem(at, "follows an optional field, so must be optional too")
            after_optional = after_optional or f.optional
            t = f.type
            if t is not None and t.extent == "rest" and t.kind in ("bytes", "string", "array") and \
                    (not top or i + 1 != len(listing)):
                self.problem(at, "runs to the end of the payload, so must be the last field of a request or reply")
            if t is not None and f.has_default:
                try:
                    _Encoder().value(t, f.default, "")
                except EncodeError as e:
                    self.problem(_member(at, "default"), str(e))
            if t is not None and t.extent == "field" and 0 <= t.extent_field < len(out):
                counter = out[t.extent_field]
                if counter.counts is not None:
                    self.problem(at, 'field "%s" already gives the length of "%s"'
                                 % (counter.name, out[counter.counts].name))
                counter.counts = len(out)
            out.append(f)
        return out

    def scalar(self, name: str, path: str, integer_only: bool) -> Optional[Scalar]:
        parsed = parse_scalar(name, self.order)
        if parsed is None or (integer_only and parsed[0].is_float):
            self.problem(path, '%s is not %s' % (_dump(name), "an integer type" if integer_only else "a number type"))
            return None
        if parsed[1]:
            self.problem(path, '%s has no byte order: write %sbe or %sle, or set "byte_order" at the top'
                         % (name, name, name))
            return None
        return parsed[0]

    def named(self, name: str, path: str, depth: int) -> Optional[Type]:
        if name in self.resolved:
            return self.resolved[name]
        if name in self.resolving:
            chain = self.resolving[self.resolving.index(name):] + [name]
            self.problem(path, "type %s contains itself (%s)" % (name, " -> ".join(chain)))
            return None
        if self.types is None or name not in self.types:
            self.problem(path, 'unknown type %s' % _dump(name))
            return None
        self.resolving.append(name)
        t = self.type_of(self.types[name], _member("$.types", name), depth, None)
        self.resolving.pop()
        if t is not None:
            t.name = name
        self.resolved[name] = t
        return t

    def extent(self, entry: Dict[str, JSON], path: str, t: Type, siblings: Optional[_Siblings], count_key: str) -> None:
        is_array = t.kind == "array"
        given = (count_key in entry) + (not is_array and "length" in entry) + ("rest" in entry)
        if given != 1:
            self.problem(path, 'give one of "count" and "rest"' if is_array
                         else 'give one of "size", "length" and "rest"')
            return
        if "rest" in entry:
            if entry["rest"] is not True:
                self.problem(_member(path, "rest"), "expected true")
            t.extent = "rest"
        elif "length" in entry:
            t.extent = "prefix"
            length = entry["length"]
            if not isinstance(length, str):
                self.problem(_member(path, "length"), "expected an integer type's name, got " + json_kind(length))
            else:
                s = self.scalar(length, _member(path, "length"), True)
                if s is not None:
                    t.prefix = s
                    if s.signed:
                        self.problem(_member(path, "length"), "a length is unsigned")
        elif isinstance(entry[count_key], str):
            t.extent = "field"
            name = entry[count_key]
            at = _member(path, count_key)
            found = False
            earlier, listing, index = siblings if siblings else ([], [], 0)
            for i, f in enumerate(earlier):
                if f.name != name:
                    continue
                found = True
                t.extent_field = i
                if f.type is not None and (f.type.kind != "int" or f.type.scalar.signed):
                    self.problem(at, 'field %s is not an unsigned integer' % _dump(name))
            later = any(isinstance(x, dict) and x.get("name") == name for x in listing[index + 1:])
            if not found and later:
                self.problem(at, 'field %s comes after the field it gives the length of' % _dump(name))
            elif not found:
                self.problem(at, 'no field %s before it in the same struct' % _dump(name))
        else:
            n = self.count(entry[count_key], _member(path, count_key), MAX_PAYLOAD)
            if n is not None:
                t.size = n
        m = self.get(entry, "max", path, lambda x: isinstance(x, (int, float)) and not isinstance(x, bool), "a number")
        if m is not None:
            t.max = self.count(m, _member(path, "max"), (1 << 64) - 1)
            if t.max is not None and t.extent == "prefix" and t.prefix.size < 8 and t.max >> (t.prefix.size * 8):
                self.problem(_member(path, "max"), "%d does not fit the %s length before it"
                             % (t.max, t.prefix.label()))
            if t.max is not None and t.extent == "fixed":
                self.problem(_member(path, "max"), "a fixed size needs no maximum")

    def names_map(self, entry: Dict[str, JSON], path: str, t: Type, key: str) -> None:
        m = self.get(entry, key, path, lambda x: isinstance(x, dict), "an object", True)
        if m is None:
            return
        bits = t.kind == "flags"
        if not m:
            self.problem(_member(path, key), "names no bits" if bits else "names no values")
        for name, value in m.items():
            at = _member(_member(path, key), name)
            if not _LABEL.fullmatch(name):
                self.problem(at, "not a name (letters, digits, _ . + -)")
                continue
            if not _is_int(value):
                self.problem(at, "expected a whole number, got " + json_kind(value))
                continue
            if bits and not 0 <= value < t.scalar.size * 8:
                self.problem(at, "bit %d is not in %s" % (value, t.scalar.label()))
                continue
            if not bits and not _fits(t.scalar, value):
                self.problem(at, "%d does not fit %s" % (value, t.scalar.label()))
                continue
            for other, other_value in t.names:
                if other_value == value:
                    self.problem(at, '%d is also "%s"' % (value, other))
            t.names.append((name, value))

    def type_of(self, entry: JSON, path: str, depth: int, siblings: Optional[_Siblings]) -> Optional[Type]:
        if depth > MAX_DEPTH:
            self.too_deep = True
            return None
        is_object = isinstance(entry, dict)
        if not isinstance(entry, str) and not is_object:
            self.problem(path, "expected a type (a name or an object), got " + json_kind(entry))
            return None
        type_path = _member(path, "type") if is_object else path
        name = self.get(entry, "type", path, lambda x: isinstance(x, str), "a string", True) if is_object else entry
        if name is None:
            return None
        keys = list(_FIELD_KEYS)
        t = None
        if name == "bool":
            t = Type("bool")
        elif parse_scalar(name, self.order):
            s = self.scalar(name, type_path, False)
            if s is None:
                return None
            t = Type("float" if s.is_float else "int")
            t.scalar = s
        elif name in ("enum", "flags"):
            t = Type(name)
            keys += ["base", "values" if name == "enum" else "bits"]
            base = self.get(entry, "base", path, lambda x: isinstance(x, str), "a string", True)
            s = self.scalar(base, _member(path, "base"), True) if base is not None else None
            if s is None:
                return None
            if name == "flags" and s.signed:
                self.problem(_member(path, "base"), "flags are unsigned")
            t.scalar = s
            self.names_map(entry, path, t, "values" if name == "enum" else "bits")
        elif name in ("bytes", "string"):
            t = Type(name)
            keys += ["size", "length", "rest", "max"]
            self.extent(entry, path, t, siblings, "size")
        elif name == "cstring":
            t = Type(name)
            keys += ["max"]
            m = self.get(entry, "max", path, lambda x: isinstance(x, (int, float)) and not isinstance(x, bool),
                         "a number")
            if m is not None:
                t.max = self.count(m, _member(path, "max"), MAX_PAYLOAD)
        elif name == "array":
            t = Type(name)
            keys += ["items", "count", "rest", "max"]
            self.extent(entry, path, t, siblings, "count")
            if "items" not in entry:
                self.problem(path, 'lacks "items"')
            else:
                t.items = self.type_of(entry["items"], _member(path, "items"), depth + 1, None)
                if t.items is not None:
                    if min_size(t.items) == 0:
                        self.problem(_member(path, "items"), "items take no bytes")
                    if t.items.extent == "rest" and t.items.kind in ("bytes", "string", "array"):
                        self.problem(_member(path, "items"), "items cannot run to the end of the payload")
                    t.nesting = t.items.nesting + 1
        elif name == "struct":
            t = Type(name)
            keys += ["fields"]
            f = self.get(entry, "fields", path, lambda x: isinstance(x, list), "an array", True)
            if f is not None:
                t.fields = self.fields(f, _member(path, "fields"), depth + 1, False)
            t.nesting = max([x.type.nesting + 1 for x in t.fields if x.type is not None] + [1])
        elif name == "pad":
            t = Type(name)
            keys += ["size"]
            if "size" not in entry:
                self.problem(path, 'lacks "size"')
            else:
                n = self.count(entry["size"], _member(path, "size"), MAX_PAYLOAD)
                if n is not None:
                    t.size = n
        else:
            ref = self.named(name, type_path, depth + 1)
            if is_object:
                self.check_keys(entry, path, _FIELD_KEYS)
            return ref
        if depth == 0 and (self.too_deep or t.nesting > MAX_DEPTH):
            self.too_deep = False
            self.problem(path, "types nest deeper than %d levels" % MAX_DEPTH)
            return None
        if t.kind in ("bytes", "string") and t.extent == "fixed" and t.size > MAX_PAYLOAD:
            self.problem(path, "%d bytes, more than a payload holds" % t.size)
        if is_object:
            for key in entry:
                if key not in keys:
                    self.problem(_member(path, key), "unknown key for a " + name)
        return t


def _finite(text: str) -> float:
    value = float(text)
    if math.isinf(value):
        raise ValueError("number overflow parsing '%s'" % text)
    return value


def _no_constant(text: str) -> NoReturn:
    raise ValueError("%s is not JSON" % text)


def loads(text: str) -> Service:
    """The service a description's text describes; SchemaError lists its problems."""
    try:
        root = json.loads(text, object_pairs_hook=_pairs, parse_float=_finite, parse_constant=_no_constant)
    except (ValueError, RecursionError) as e:
        raise SchemaError([("", "not JSON: %s" % e)]) from None
    duplicates = _duplicate_keys(root)
    loader = _Loader()
    service = loader.load(root)
    if duplicates or service is None:
        raise SchemaError(duplicates + loader.problems)
    return service


def load(path: Union[str, "os.PathLike[str]"]) -> Service:
    """The service the description file at ``path`` describes; SchemaError lists its problems."""
    with open(path, "rb") as f:
        data = f.read(MAX_FILE_SIZE + 1)
    if len(data) > MAX_FILE_SIZE:
        raise SchemaError([("", "larger than %d bytes" % MAX_FILE_SIZE)])
    return loads(data.decode("utf-8", "surrogateescape"))


# ---------------------------------------------------------------- text forms

def _utf8_length(b: bytes, i: int) -> int:
    c = b[i]
    if 0x01 <= c <= 0x7F:
        return 1
    low, high = 0x80, 0xBF
    if 0xC2 <= c <= 0xDF:
        n = 2
    elif 0xE0 <= c <= 0xEF:
        n = 3
        low = 0xA0 if c == 0xE0 else low
        high = 0x9F if c == 0xED else high
    elif 0xF0 <= c <= 0xF4:
        n = 4
        low = 0x90 if c == 0xF0 else low
        high = 0x8F if c == 0xF4 else high
    else:
        return 0
    if len(b) - i < n or not low <= b[i + 1] <= high:
        return 0
    if any(not 0x80 <= x <= 0xBF for x in b[i + 2:i + n]):
        return 0
    return n


def escape_bytes(b: bytes) -> str:
    """UTF-8 as it is, a backslash as two, a NUL or a byte outside valid UTF-8 as \\xNN."""
    out: List[str] = []
    i = 0
    while i < len(b):
        if b[i] == 0x5C:
            out.append("\\\\")
            i += 1
            continue
        n = _utf8_length(b, i)
        if n == 0:
            out.append("\\x%02x" % b[i])
            i += 1
            continue
        out.append(b[i:i + n].decode("utf-8"))
        i += n
    return "".join(out)


def unescape_bytes(text: str) -> bytes:
    raw = text.encode("utf-8", "surrogatepass")
    out, i = bytearray(), 0
    while i < len(raw):
        if raw[i] != 0x5C:
            out.append(raw[i])
            i += 1
            continue
        if raw[i + 1:i + 2] == b"\\":
            out.append(0x5C)
            i += 2
            continue
        digits = raw[i + 2:i + 4]
        if raw[i + 1:i + 2] == b"x" and len(digits) == 2 and all(chr(d) in "0123456789abcdefABCDEF" for d in digits):
            out.append(int(digits, 16))
            i += 4
            continue
        raise EncodeError("a backslash at character %d starts neither \\\\ nor \\xNN" % i)
    return bytes(out)


# ---------------------------------------------------------------- the encoder

def _lowest(s: Scalar) -> int:
    return -(1 << (s.size * 8 - 1)) if s.signed else 0


def _highest(s: Scalar) -> int:
    return (1 << (s.size * 8 - 1)) - 1 if s.signed else (1 << (s.size * 8)) - 1


def _integer_of(j: JSON, allow_string: bool) -> Optional[int]:
    if _is_int(j):
        return int(j)
    if not allow_string or not isinstance(j, str):
        return None
    digits = j[1:] if j.startswith("-") else j
    if not digits or len(digits) > 20 or not all("0" <= c <= "9" for c in digits):
        return None
    return -int(digits) if j.startswith("-") else int(digits)


def _fits(s: Scalar, j: JSON) -> bool:
    v = _integer_of(j, s.size == 8)
    return v is not None and _lowest(s) <= v <= _highest(s)


def _shown(j: JSON) -> str:
    if j is None or isinstance(j, (bool, int, float)) or (isinstance(j, str) and len(j.encode()) <= 40):
        return _dump(j)
    return json_kind(j)


def _put(out: bytearray, s: Scalar, bits: int) -> None:
    out += (bits & ((1 << (8 * s.size)) - 1)).to_bytes(s.size, "little" if s.order == "little" else "big")


def _at(path: str, name: str) -> str:
    return name if not path else path + "." + name


def _plural(n: int, noun: str) -> str:
    s = "%d %s" % (n, noun)
    return s if n == 1 else (s[:-1] + "ies" if s.endswith("y") else s + "s")


def _names_list(t: Type) -> str:
    return ", ".join(name for name, _ in t.names)


class _Encoder:
    def __init__(self) -> None:
        self.out = bytearray()

    def fail(self, path: str, reason: str) -> NoReturn:
        raise EncodeError(reason if not path else "%s: %s" % (path, reason))

    def room(self, path: str) -> None:
        if len(self.out) > MAX_PAYLOAD:
            self.fail(path, "the payload grows past %d bytes, more than a payload holds" % MAX_PAYLOAD)

    def integer(self, s: Scalar, j: JSON, path: str) -> None:
        v = _integer_of(j, s.size == 8)
        if v is None:
            self.fail(path, "expected %s, got %s" % ("an integer or a decimal string" if s.size == 8 else "an integer",
                                                    _shown(j)))
        if not _lowest(s) <= v <= _highest(s):
            self.fail(path, "%s does not fit %s" % (_shown(j), s.label()))
        _put(self.out, s, v)

    def value(self, t: Type, j: JSON, path: str) -> int:
        """Encodes one value; returns its length for runs and arrays."""
        k = t.kind
        if k == "int":
            self.integer(t.scalar, j, path)
        elif k == "float":
            if isinstance(j, (int, float)) and not isinstance(j, bool):
                d = float(j)
            elif isinstance(j, str) and j in ("NaN", "Infinity", "-Infinity"):
                d = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}[j]
            else:
                self.fail(path, "expected a number, got " + _shown(j))
            order = "<" if t.scalar.order == "little" else ">"
            try:
                self.out += struct.pack(order + ("f" if t.scalar.size == 4 else "d"), d)
            except OverflowError:
                self.fail(path, "%s does not fit f32" % _shown(j))
        elif k == "bool":
            if not isinstance(j, bool):
                self.fail(path, "expected true or false, got " + _shown(j))
            self.out.append(1 if j else 0)
        elif k == "enum":
            if not isinstance(j, str):
                self.integer(t.scalar, j, path)
            else:
                for name, v in t.names:
                    if name == j:
                        _put(self.out, t.scalar, v)
                        break
                else:
                    self.fail(path, "%s is not a value of %s (%s)" % (_shown(j), t.label(), _names_list(t)))
        elif k == "flags":
            self.flags(t, j, path)
        elif k == "bytes":
            if not isinstance(j, str) or len(j) % 2 or not all(c in "0123456789abcdefABCDEF" for c in j):
                self.fail(path, "expected hex digits, two a byte, got " + _shown(j))
            return self.run(t, bytes.fromhex(j), path)
        elif k in ("string", "cstring"):
            if not isinstance(j, str):
                self.fail(path, "expected a string, got " + _shown(j))
            try:
                b = unescape_bytes(j)
            except EncodeError as e:
                self.fail(path, str(e))
            if k == "string":
                return self.run(t, b, path)
            if 0 in b:
                self.fail(path, "a NUL inside a NUL-terminated string")
            if t.max is not None and len(b) > t.max:
                self.fail(path, "%d bytes of text, more than its maximum %d" % (len(b), t.max))
            self.out += b + b"\0"
            self.room(path)
        elif k == "array":
            return self.array(t, j, path)
        elif k == "struct":
            self.fields(t.fields, j, path, False)
        elif k == "pad":
            self.out += bytes(t.size)
            self.room(path)
        return 0

    def flags(self, t: Type, j: JSON, path: str) -> None:
        if not isinstance(j, list):
            if isinstance(j, bool) or not isinstance(j, (int, float, str)):
                self.fail(path, "expected a list of flags, got " + json_kind(j))
            self.integer(t.scalar, j, path)
            return
        bits = 0
        for i, e in enumerate(j):
            e_path = "%s[%d]" % (path, i)
            if isinstance(e, str) and _integer_of(e, t.scalar.size == 8) is None:
                found = [bit for name, bit in t.names if name == e]
                if not found:
                    self.fail(e_path, "%s is not a flag of %s (%s)" % (_shown(e), t.label(), _names_list(t)))
                for bit in found:
                    bits |= 1 << bit
                continue
            v = _integer_of(e, t.scalar.size == 8)
            if v is None or v < 0 or v > _highest(t.scalar):
                self.fail(e_path, "%s is neither a flag's name nor a value that fits %s"
                          % (_shown(e), t.scalar.label()))
            bits |= v
        _put(self.out, t.scalar, bits)

    def run(self, t: Type, b: bytes, path: str) -> int:
        unit = " bytes" if t.kind == "bytes" else " bytes of text"
        if t.extent == "fixed":
            if t.kind == "bytes" and len(b) != t.size:
                self.fail(path, "expected %d bytes, got %d" % (t.size, len(b)))
            if len(b) > t.size:
                self.fail(path, "%d%s, more than its size %d" % (len(b), unit, t.size))
            self.out += b + bytes(t.size - len(b))
            self.room(path)
            return 0
        if t.max is not None and len(b) > t.max:
            self.fail(path, "%d%s, more than its maximum %d" % (len(b), unit, t.max))
        if t.extent == "prefix":
            if t.prefix.size < 8 and len(b) >> (t.prefix.size * 8):
                self.fail(path, "%d%s do not fit its %s length" % (len(b), unit, t.prefix.label()))
            _put(self.out, t.prefix, len(b))
        self.out += b
        self.room(path)
        return len(b)

    def array(self, t: Type, j: JSON, path: str) -> int:
        if not isinstance(j, list):
            self.fail(path, "expected an array, got " + json_kind(j))
        if t.extent == "fixed" and len(j) != t.size:
            self.fail(path, "expected %d entries, got %d" % (t.size, len(j)))
        if t.max is not None and len(j) > t.max:
            self.fail(path, "%d entries, more than its maximum %d" % (len(j), t.max))
        for i, item in enumerate(j):
            self.value(t.item_type(), item, "%s[%d]" % (path, i))
            self.room(path)
        return len(j)

    def fields(self, fields: List[Field], j: JSON, path: str, top: bool) -> None:
        if not isinstance(j, dict):
            self.fail(path, "expected an object, got " + json_kind(j))
        for key in j:
            if not any(f.name and f.name == key for f in fields):
                self.fail(_at(path, key), "unknown field")
        end = len(fields)
        if top:
            while end > 0 and fields[end - 1].optional and fields[end - 1].name not in j:
                end -= 1
            for f in fields[:end]:
                if f.optional and f.name not in j and not f.has_default:
                    self.fail(_at(path, f.name), "missing, and an optional field after it is given")
        offsets = [0] * end
        for i, f in enumerate(fields[:end]):
            f_path = _at(path, f.name)
            t = f.typed()
            offsets[i] = len(self.out)
            if f.counts is not None:
                _put(self.out, t.scalar, 0)
                continue
            v = None
            if t.kind != "pad":
                if f.name in j:
                    v = j[f.name]
                elif f.has_default:
                    v = f.default
                else:
                    self.fail(f_path, "missing")
            length = self.value(t, v, f_path)
            if t.extent != "field" or t.kind in ("pad", "struct"):
                continue
            counter = fields[t.extent_field]
            c_path = _at(path, counter.name)
            counted = counter.typed().scalar
            size = counted.size
            if size < 8 and length >> (size * 8):
                self.fail(c_path, "%d (the length of %s) does not fit %s" % (length, f.name, counted.label()))
            if counter.name in j:
                given = _integer_of(j[counter.name], size == 8)
                if given != length:
                    self.fail(c_path, "%s but %s has %d %s" % (_shown(j[counter.name]), f.name, length,
                                                              "entries" if t.kind == "array" else "bytes"))
            at = offsets[t.extent_field]
            patch = bytearray()
            _put(patch, counted, length)
            self.out[at:at + size] = patch


def encode(layout: Layout, value: JSON) -> bytes:
    """The payload for ``value``; EncodeError names the field that does not fit."""
    if layout.form == "none":
        raise EncodeError("there is no reply to encode")
    if layout.form == "ok":
        if value is not None and value != {}:
            raise EncodeError("an OK notice has no payload: expected {} or null")
        return b""
    if layout.form == "json":
        out = _dump(value).encode("utf-8", "surrogatepass")
    elif layout.form == "text":
        if not isinstance(value, str):
            raise EncodeError("expected a string, got " + json_kind(value))
        out = unescape_bytes(value)
    else:
        e = _Encoder()
        e.fields(layout.fields, value, "", True)
        out = bytes(e.out)
    if len(out) > MAX_PAYLOAD:
        raise EncodeError("the payload takes %d bytes, more than a payload holds (%d)" % (len(out), MAX_PAYLOAD))
    return out


# ---------------------------------------------------------------- the decoder

def _integer_json(s: Scalar, bits: int) -> Union[int, str]:
    v = bits
    if s.signed and bits >> (8 * s.size - 1):
        v = bits - (1 << (8 * s.size))
    return str(v) if s.size == 8 else v


def _float_json(d: float) -> Union[float, str]:
    if math.isnan(d):
        return "NaN"
    if math.isinf(d):
        return "Infinity" if d > 0 else "-Infinity"
    return d


class _Stop(Exception):
    pass


class _Decoder:
    def __init__(self, data: bytes):
        self.data = data
        self.pos = 0
        self.stopped = False
        self.problems: List[DecodeProblem] = []

    def problem(self, path: str, offset: int, reason: str) -> None:
        self.problems.append(DecodeProblem(path, offset, reason))

    def left(self) -> int:
        return len(self.data) - self.pos

    def need(self, n: int, path: str) -> bool:
        if n <= self.left():
            return True
        self.problem(path, self.pos, "needs %s, the payload has %s left" % (_plural(n, "byte"),
                                                                             _plural(self.left(), "byte")))
        self.stopped = True
        return False

    def take(self, s: Scalar) -> int:
        v = int.from_bytes(self.data[self.pos:self.pos + s.size], "little" if s.order == "little" else "big")
        self.pos += s.size
        return v

    def flags(self, t: Type, bits: int) -> List[Union[int, str]]:
        out: List[Union[int, str]] = []
        for name, bit in t.names:
            if bits >> bit & 1:
                out.append(name)
                bits &= ~(1 << bit)
        if bits:
            out.append(_integer_json(t.scalar, bits))
        return out

    def run(self, t: Type, path: str, length: int) -> Optional[str]:
        if t.max is not None and length > t.max:
            self.problem(path, self.pos, "%s, more than its maximum %d" % (_plural(length, "byte"), t.max))
        if not self.need(length, path):
            return None
        b = self.data[self.pos:self.pos + length]
        self.pos += length
        if t.kind == "bytes":
            return b.hex()
        if t.extent == "fixed":
            b = b.rstrip(b"\0")
        return escape_bytes(b)

    def array(self, t: Type, path: str, count: int) -> List[JSON]:
        out: List[JSON] = []
        to_end = t.extent == "rest"
        if t.max is not None and not to_end and count > t.max:
            self.problem(path, self.pos, "%s, more than its maximum %d" % (_plural(count, "entry"), t.max))
        i = 0
        while self.left() > 0 if to_end else i < count:
            if not to_end and self.left() == 0:
                self.problem(path, self.pos, "count %d runs past the end of the payload after %s"
                             % (count, _plural(i, "entry")))
                self.stopped = True
                break
            item = self.value(t.item_type(), "%s[%d]" % (path, i), 0)
            if item is not None or not self.stopped:
                out.append(item)
            if self.stopped:
                break
            i += 1
        if t.max is not None and to_end and len(out) > t.max:
            self.problem(path, self.pos, "%s, more than its maximum %d" % (_plural(len(out), "entry"), t.max))
        return out

    def value(self, t: Type, path: str, length: int) -> JSON:
        start, k, s = self.pos, t.kind, t.scalar
        if k == "int":
            return _integer_json(s, self.take(s)) if self.need(s.size, path) else None
        if k == "float":
            if not self.need(s.size, path):
                return None
            raw = self.data[self.pos:self.pos + s.size]
            self.pos += s.size
            order = "<" if s.order == "little" else ">"
            return _float_json(struct.unpack(order + ("f" if s.size == 4 else "d"), raw)[0])
        if k == "bool":
            if not self.need(1, path):
                return None
            b = self.data[self.pos]
            self.pos += 1
            if b <= 1:
                return b == 1
            self.problem(path, start, "%d is neither 0 (false) nor 1 (true)" % b)
            return b
        if k == "enum":
            if not self.need(s.size, path):
                return None
            number = _integer_json(s, self.take(s))
            for name, v in t.names:
                if _integer_json(s, v & ((1 << (8 * s.size)) - 1)) == number:
                    return name
            return number
        if k == "flags":
            return self.flags(t, self.take(s)) if self.need(s.size, path) else None
        if k in ("bytes", "string"):
            if t.extent == "fixed":
                return self.run(t, path, t.size)
            if t.extent == "field":
                return self.run(t, path, length)
            if t.extent == "rest":
                return self.run(t, path, self.left())
            if not self.need(t.prefix.size, path):
                return None
            return self.run(t, path, self.take(t.prefix))
        if k == "cstring":
            nul = self.data.find(b"\0", self.pos)
            n = (nul if nul >= 0 else len(self.data)) - self.pos
            text = escape_bytes(self.data[self.pos:self.pos + n])
            self.pos += n
            if nul < 0:
                self.problem(path, start, "no NUL before the end of the payload")
                self.stopped = True
                return text
            self.pos += 1
            if t.max is not None and n > t.max:
                self.problem(path, start, "%s, more than its maximum %d" % (_plural(n, "byte"), t.max))
            return text
        if k == "array":
            return self.array(t, path, t.size if t.extent == "fixed" else length)
        if k == "struct":
            return self.fields(t.fields, path, False)
        if self.need(t.size, path):
            self.pos += t.size
        return None

    def fields(self, fields: List[Field], path: str, top: bool) -> Dict[str, JSON]:
        out: Dict[str, Any] = {}
        numbers = [0] * len(fields)
        for i, f in enumerate(fields):
            if self.stopped:
                break
            t = f.typed()
            if top and f.optional and self.left() == 0:
                break
            length = numbers[t.extent_field] if t.extent == "field" else 0
            if f.counts is not None and self.left() >= t.scalar.size:
                start = self.pos
                numbers[i] = self.take(t.scalar)
                self.pos = start
            v = self.value(t, _at(path, f.name), length)
            if t.kind == "pad" or (v is None and self.stopped):
                continue
            out[f.name] = v
        return out


def _json_depth_ok(value: JSON) -> bool:
    stack: List[Tuple[JSON, int]] = [(value, 1)]
    while stack:
        j, depth = stack.pop()
        if isinstance(j, (dict, list)):
            if depth > _MAX_JSON_DEPTH + 1:
                return False
            stack.extend((x, depth + 1) for x in (j.values() if isinstance(j, dict) else j))
    return True


def decode(layout: Layout, payload: bytes) -> Decoded:
    """The payload's value; never fails: what does not match is a problem beside what did decode."""
    payload = bytes(payload)
    if layout.form == "json":
        try:
            value = json.loads(payload.decode("utf-8"))
            if _json_depth_ok(value):
                return Decoded(value, [], len(payload))
            reason = "JSON nested deeper than %d levels" % _MAX_JSON_DEPTH
        except (ValueError, RecursionError):
            reason = "not JSON"
        return Decoded(escape_bytes(payload), [DecodeProblem("", 0, reason)], len(payload))
    if layout.form == "text":
        return Decoded(escape_bytes(payload), [], len(payload))
    d = _Decoder(payload)
    value = d.fields(layout.fields, "", True)
    problems = d.problems
    if not d.stopped and d.pos < len(payload):
        what = {"ok": " in an OK notice, which has no payload",
                "none": " in a reply to a command that has none"}.get(layout.form, " past the end of the fields")
        problems.append(DecodeProblem("", d.pos, _plural(len(payload) - d.pos, "byte") + what))
    return Decoded(value, problems, d.pos)
