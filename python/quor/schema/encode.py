"""Encoding: JSON values to payload bytes by a layout, strictly, naming the field that does not fit."""

import math
import struct
from typing import List, NoReturn, Optional

from ..wire import MAX_PAYLOAD
from .model import EncodeError, Field, JSON, Layout, Scalar, Type, _MAX_JSON_DEPTH
from .text import _dump, _is_int, _json_depth_ok, json_kind, unescape_bytes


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
        if not _json_depth_ok(value):
            raise EncodeError("JSON nested deeper than %d levels" % _MAX_JSON_DEPTH)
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
