"""Text forms of the mapping: what a JSON value is, for messages, and bytes as escaped strings."""

import json
import math
from typing import List, Tuple, Union

from .model import EncodeError, JSON, _MAX_JSON_DEPTH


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


def float_json(d: float) -> Union[float, str]:
    """A float as JSON holds it: NaN and the infinities, which JSON has no numbers for, as strings."""
    if math.isnan(d):
        return "NaN"
    if math.isinf(d):
        return "Infinity" if d > 0 else "-Infinity"
    return d


def _json_depth_ok(value: JSON) -> bool:
    """Whether ``value`` nests at most _MAX_JSON_DEPTH levels of arrays and objects ("[]" is one)."""
    stack: List[Tuple[JSON, int]] = [(value, 1)]
    while stack:
        j, depth = stack.pop()
        if isinstance(j, (dict, list)):
            if depth > _MAX_JSON_DEPTH:
                return False
            stack.extend((x, depth + 1) for x in (j.values() if isinstance(j, dict) else j))
    return True


def _dump(j: JSON) -> str:
    return json.dumps(j, ensure_ascii=False, separators=(",", ":"))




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
