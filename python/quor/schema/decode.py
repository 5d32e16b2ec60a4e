"""Decoding: payload bytes to JSON values by a layout; never fails, reports what does not match."""

import json
import struct
from typing import Any, Dict, List, Optional, Union

from .model import DecodeProblem, Decoded, Field, JSON, Layout, Scalar, Type, _MAX_JSON_DEPTH
from .text import _json_depth_ok, escape_bytes, float_json
from .encode import _at, _plural


def _integer_json(s: Scalar, bits: int) -> Union[int, str]:
    v = bits
    if s.signed and bits >> (8 * s.size - 1):
        v = bits - (1 << (8 * s.size))
    return str(v) if s.size == 8 else v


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
            return float_json(struct.unpack(order + ("f" if s.size == 4 else "d"), raw)[0])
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
