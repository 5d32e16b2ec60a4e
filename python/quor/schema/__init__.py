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

from .model import Command, DecodeProblem, Decoded, EncodeError, FORMAT_VERSION, Field, JSON, Layout, MAX_DEPTH, MAX_FILE_SIZE, Scalar, SchemaError, Service, StatusError, Type, min_size, parse_scalar, problem_text
from .text import escape_bytes, float_json, json_kind, unescape_bytes
from .load import load, loads
from .encode import encode
from .decode import decode

__all__ = [
    "Command",
    "DecodeProblem",
    "Decoded",
    "EncodeError",
    "FORMAT_VERSION",
    "Field",
    "JSON",
    "Layout",
    "MAX_DEPTH",
    "MAX_FILE_SIZE",
    "Scalar",
    "SchemaError",
    "Service",
    "StatusError",
    "Type",
    "min_size",
    "parse_scalar",
    "problem_text",
    "escape_bytes",
    "float_json",
    "json_kind",
    "unescape_bytes",
    "load",
    "loads",
    "encode",
    "decode",
]
