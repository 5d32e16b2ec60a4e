"""The wire format without any I/O: headers, the sender's rules, a stream decoder.

Every message is a 44-byte big-endian header followed by ``len`` payload
bytes; a whole message is at most 0x100000 bytes. A server sends the
acceptance byte 0x01 first on every connection it keeps. Bytes go in, whole
messages come out; the blocking and asyncio layers only move the bytes.
"""

import itertools
import os
import struct
import threading
from dataclasses import dataclass, field, replace
from typing import List, NamedTuple, Optional, Union

from .errors import BadMagic, LengthOverLimit, ProtocolError

HEADER_SIZE = 44
MAX_MESSAGE = 0x100000
MAX_PAYLOAD = MAX_MESSAGE - HEADER_SIZE  # 0xFFFD4
MAGIC = 0x12345678
ACCEPT = b"\x01"
# Bit 0x2 is set in every message on the wire; while it is clear the sender
# sets it together with 0x1.
FLAG_SET = 0x2
FLAGS_DEFAULT = 0x3

_U64 = 0xFFFFFFFFFFFFFFFF
_U32 = 0xFFFFFFFF
# cmd, app0, src, app1, dst, dest, app2, status, app3, len, id, thread, magic, flags
_LAYOUT = struct.Struct(">HBBBBB7sB5sIIQII")
assert _LAYOUT.size == HEADER_SIZE
_MAGIC_AT = 36
_LEN_AT = 20

Bytes = Union[bytes, bytearray, memoryview]


@dataclass(repr=False)
class Header:
    """One message header, fields in natural (host) form.

    ``app0`` (offset 2), ``app1`` (offset 4), ``app2`` (7 bytes at offset 7)
    and ``app3`` (5 bytes at offset 15) are the applications' own bytes,
    which every peer carries along unchanged.
    """

    cmd: int = 0
    src: int = 0
    dst: int = 0
    dest: int = 0
    status: int = 0
    len: int = 0
    id: int = 0
    thread: int = 0
    magic: int = MAGIC
    flags: int = 0
    app0: int = 0
    app1: int = 0
    app2: bytes = field(default=bytes(7))
    app3: bytes = field(default=bytes(5))

    def __repr__(self) -> str:
        # Ids, magics and flags read as a capture shows them: in hex.
        return ("Header(cmd=0x%04X, src=%d, dst=%d, dest=%d, status=%d, len=%d, id=0x%08X, thread=0x%X, "
                "magic=0x%08X, flags=0x%X, app0=%d, app1=%d, app2=%r, app3=%r)"
                % (self.cmd, self.src, self.dst, self.dest, self.status, self.len, self.id, self.thread,
                   self.magic, self.flags, self.app0, self.app1, self.app2, self.app3))

    def pack(self) -> bytes:
        """The 44 bytes of this header exactly as it stands, no rule applied."""
        return _pack(self, self.len, self.id, self.magic, self.flags)

    @classmethod
    def unpack(cls, data: Bytes, offset: int = 0) -> "Header":
        """The header in the 44 bytes at ``offset`` of ``data``, unchecked."""
        (cmd, app0, src, app1, dst, dest, app2, status, app3, length, id_, thread, magic,
         flags) = _LAYOUT.unpack_from(data, offset)
        return cls(cmd, src, dst, dest, status, length, id_, thread, magic, flags, app0, app1, app2, app3)

    def replace(self, **changes: object) -> "Header":
        """A copy with the given fields changed."""
        return replace(self, **changes)

    def swapped(self) -> "Header":
        """A copy with ``src`` and ``dst`` exchanged, as a reply by convention has."""
        return replace(self, src=self.dst, dst=self.src)


class Credentials(NamedTuple):
    """The sending process as the kernel reported it on a Unix-domain socket."""

    pid: int
    uid: int
    gid: int


@dataclass
class Message:
    """A header and its payload; ``cred`` is set by a server that reads credentials."""

    header: Header
    payload: bytes = b""
    cred: Optional[Credentials] = None

    @property
    def ok(self) -> bool:
        """True for status 0: a reply or OK notice, not an error notice."""
        return self.header.status == 0

    @property
    def status(self) -> int:
        return self.header.status

    @property
    def id(self) -> int:
        return self.header.id

    @property
    def cmd(self) -> int:
        return self.header.cmd


class _Ids:
    """Fresh message ids: the low 24 bits of the pid over a counter.

    The first id of a process is pid * 256 + 1, as with the C library, so the
    ids read alike in a capture. Unlike the library's 8-bit counter this one
    runs over all 32 bits (skipping 0): ids on a connection keep rising, so a
    late reply always has a smaller id than the request now waiting.
    """

    def __init__(self) -> None:
        self._reset()
        if hasattr(os, "register_at_fork"):
            os.register_at_fork(after_in_child=self._reset)

    def _reset(self) -> None:
        self._lock = threading.Lock()
        self._counter = itertools.count(((os.getpid() & 0xFFFFFF) << 8) | 1)

    def next(self) -> int:
        with self._lock:
            while True:
                value = next(self._counter) & _U32
                if value != 0:
                    return value


_ids = _Ids()


def _pack(h: Header, length: int, id_: int, magic: int, flags: int) -> bytes:
    if len(h.app2) != 7 or len(h.app3) != 5:
        raise ValueError("app2 takes 7 bytes and app3 5")
    try:
        return _LAYOUT.pack(h.cmd, h.app0, h.src, h.app1, h.dst, h.dest, bytes(h.app2), h.status, bytes(h.app3),
                            length, id_, h.thread, magic, flags)
    except struct.error as e:
        raise ValueError("header field out of range: %s" % e) from None


def next_id() -> int:
    """A fresh non-zero message id from this process's counter."""
    return _ids.next()


def apply_sender_rules(header: Header, payload_len: int) -> Header:
    """A copy of ``header`` as a sender puts it on the wire.

    ``len`` becomes the payload's length, an ``id`` of 0 becomes a fresh one,
    ``magic`` becomes 0x12345678, and when bit 0x2 of ``flags`` is clear the
    bits 0x2 and 0x1 are set.
    """
    if payload_len > MAX_PAYLOAD:
        raise ValueError("payload of %d bytes is over the limit of %d" % (payload_len, MAX_PAYLOAD))
    flags = header.flags
    if not flags & FLAG_SET:
        flags |= FLAGS_DEFAULT
    return replace(header, len=payload_len, id=header.id or next_id(), magic=MAGIC, flags=flags)


def encode(header: Header, payload: Bytes = b"") -> bytes:
    """The bytes of one message with the sender's rules applied (see apply_sender_rules)."""
    # The rules applied while packing: a copy of the header would cost more
    # than the rest of a small transaction.
    length = len(payload)
    if length > MAX_PAYLOAD:
        raise ValueError("payload of %d bytes is over the limit of %d" % (length, MAX_PAYLOAD))
    flags = header.flags
    if not flags & FLAG_SET:
        flags |= FLAGS_DEFAULT
    packed = _pack(header, length, header.id or next_id(), MAGIC, flags)
    return packed + bytes(payload) if length else packed


def encode_raw(header: Header, payload: Bytes = b"") -> bytes:
    """The header exactly as given, then the payload: for crafting faulty messages."""
    return header.pack() + bytes(payload)


class Decoder:
    """Cuts a byte stream into messages, checking each header as a receiver does.

    ``feed`` returns the messages completed so far and keeps the rest. A
    header whose magic is wrong raises :class:`~quor.errors.BadMagic`, one
    whose ``len`` is over the limit :class:`~quor.errors.LengthOverLimit`,
    the magic tested first; both carry the stream offset of the header. The
    stream is out of step after either, so the decoder refuses further input
    with the same error. With ``expect_accept`` the first byte of the stream
    is the acceptance byte, which the decoder consumes (``accepted`` tells
    whether it came) and counts in the offsets.
    """

    def __init__(self, expect_accept: bool = False) -> None:
        self._buf = bytearray()
        self._base = 0  # stream offset of _buf[0]
        self._need_accept = expect_accept
        self._error: Optional[ProtocolError] = None
        self.accepted = False

    @property
    def offset(self) -> int:
        """Stream offset of the first byte not yet part of a returned message."""
        return self._base

    @property
    def pending(self) -> int:
        """Bytes held back: the start of a message not yet complete."""
        return len(self._buf)

    @property
    def failed(self) -> bool:
        return self._error is not None

    def feed(self, data: Bytes) -> List[Message]:
        if self._error is not None:
            raise self._error
        buf = self._buf
        buf += data
        if self._need_accept and buf:
            del buf[:1]
            self._base += 1
            self._need_accept = False
            self.accepted = True
        out: List[Message] = []
        pos = 0
        size = len(buf)
        while size - pos >= HEADER_SIZE:
            magic, = struct.unpack_from(">I", buf, pos + _MAGIC_AT)
            length, = struct.unpack_from(">I", buf, pos + _LEN_AT)
            at = self._base + pos
            if magic != MAGIC:
                self._fail(BadMagic("bad magic 0x%08X (expected 0x%08X) in the header at byte %d"
                                    % (magic, MAGIC, at), at), out, pos)
            if length > MAX_PAYLOAD:
                self._fail(LengthOverLimit("len %d over the limit of %d in the header at byte %d"
                                           % (length, MAX_PAYLOAD, at), at), out, pos)
            end = pos + HEADER_SIZE + length
            if end > size:
                break
            out.append(Message(Header.unpack(buf, pos), bytes(buf[pos + HEADER_SIZE:end])))
            pos = end
        if pos:
            del buf[:pos]
            self._base += pos
        return out

    def _fail(self, error: ProtocolError, done: List[Message], pos: int) -> None:
        # The faulty header counts as consumed, as with the C receiver.
        del self._buf[:pos + HEADER_SIZE]
        self._base += pos + HEADER_SIZE
        error.messages = done
        self._error = error
        raise error

    def clear(self) -> int:
        """Drops the bytes held back and returns how many there were."""
        n = len(self._buf)
        self._buf.clear()
        self._base += n
        return n
