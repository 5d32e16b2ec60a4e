"""Reading a description file into the model, with every problem found in it and its JSON path."""

import json
import math
import os
from typing import Callable, Dict, List, NoReturn, Optional, Tuple, Union

from ..wire import MAX_PAYLOAD
from .encode import _Encoder, _fits
from .model import Command, EncodeError, FORMAT_VERSION, Field, JSON, Layout, MAX_DEPTH, MAX_FILE_SIZE, Scalar, SchemaError, Service, Type, _DOTTED, _IDENTIFIER, _LABEL, _NUMBER_KEY, _PLAIN_KEY, _SERVICE, min_size, parse_scalar
from .text import _dump, _is_int, _is_number, _is_obj, _is_str, json_kind


def _member(path: str, key: str) -> str:
    if _PLAIN_KEY.fullmatch(key):
        return path + "." + key
    return path + "[" + json.dumps(key, ensure_ascii=False) + "]"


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
