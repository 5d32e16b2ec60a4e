"""Access rules by peer credentials, read as libquor_acl reads them (quor-acl(5)).

A rule file names who may send which command; the first rule that names the
peer and the command decides, and what no rule names is denied. A file that
others than root or this process's user could have written, or that does not
parse, is refused: never "allow all".

>>> rules = Rules.load("/etc/quor/daemon.acl", names={"status": 1})  # doctest: +SKIP
>>> rules.check(Peer(pid=812, uid=1001, gid=1001), 1)                  # doctest: +SKIP
Verdict(allowed=True, status=0, line=4, file='/etc/quor/daemon.acl')

The reader does no I/O but :meth:`Rules.load` and :meth:`Rules.reload`;
:func:`peer_of` reads a peer from a connected socket.
"""

import fnmatch
import grp
import ipaddress
import os
import pwd
import re
import socket
import stat
import struct
from dataclasses import dataclass, field
from typing import Dict, List, Mapping, NamedTuple, Optional, Sequence, Tuple

__all__ = ["Rules", "Peer", "Verdict", "RulesError", "peer_of", "DEFAULT_STATUS"]

#: What a denial answers when the file sets no ``default status``.
DEFAULT_STATUS = 13
_MAX_FILE = 1 << 20
_MAX_LINE = 4096
_MAX_CMD = 0xFFFF
_NO_ID = 0xFFFFFFFF
_MAX_WORDS = 8
_SPACES = re.compile("[ \t\r]+")  # what separates words; no other white space does
_SO_PEERGROUPS = getattr(socket, "SO_PEERGROUPS", 59)
_SO_PEERCRED = getattr(socket, "SO_PEERCRED", 17)


class RulesError(ValueError):
    """A rule file refused or not parsed; the text names the file (and the line)."""


@dataclass(frozen=True)
class Peer:
    """Who sent a request. uid -1 (or None) is a peer without credentials, such as a TCP peer."""

    pid: int = 0
    uid: Optional[int] = None
    gid: Optional[int] = None
    groups: Sequence[int] = ()
    addr: Optional[str] = None  # an IPv4 address, for a TCP peer

    @property
    def has_credentials(self) -> bool:
        return self.uid is not None and self.uid != -1 and self.uid != _NO_ID


class Verdict(NamedTuple):
    """The answer of a check; ``line`` 0 when no rule matched (denied by default)."""

    allowed: bool
    status: int
    line: int
    file: str


@dataclass
class _Rule:
    line: int
    allow: bool
    kind: str  # user, group, local, addr
    ids: List[int] = field(default_factory=list)
    networks: List[Tuple[int, int]] = field(default_factory=list)
    ranges: List[Tuple[int, int]] = field(default_factory=list)
    status: Optional[int] = None  # None: the file's default


def _number(text: str, most: int) -> Optional[int]:
    if not text or not all("0" <= c <= "9" for c in text):
        return None
    value = int(text)
    return value if value <= most else None


def _network(text: str) -> Optional[Tuple[int, int]]:
    """A.B.C.D or A.B.C.D/N as (network, mask)."""
    if len(text) >= 32:
        return None
    addr, slash, bits_text = text.partition("/")
    bits = _number(bits_text, 32) if slash else 32
    octets = addr.split(".")
    if bits is None or len(octets) != 4:
        return None
    value = 0
    for octet in octets:
        v = _number(octet, 255)
        if v is None or len(octet) > 3:
            return None
        value = (value << 8) | v
    mask = 0 if bits == 0 else (0xFFFFFFFF << (32 - bits)) & 0xFFFFFFFF
    return value & mask, mask


class _Parser:
    def __init__(self, path: str, names: Mapping[str, int], lenient: bool) -> None:
        self.path = path
        self.names = names
        self.lenient = lenient
        self.line = 0
        self.findings: List[Tuple[int, str]] = []

    def fail(self, text: str) -> RulesError:
        return RulesError("%s:%d: %s" % (self.path, self.line, text))

    def unknown(self, what: str, name: str) -> None:
        if not self.lenient:
            raise self.fail("unknown %s '%s'" % (what, name))
        self.findings.append((self.line, "unknown %s '%s'" % (what, name)))

    def subject_id(self, kind: str, name: str) -> Optional[int]:
        value = _number(name, _NO_ID - 1)
        if value is not None:
            return value
        try:
            return pwd.getpwnam(name).pw_uid if kind == "user" else grp.getgrnam(name).gr_gid
        except KeyError:
            return None

    def subjects(self, rule: _Rule, items: str) -> None:
        for item in items.split(","):
            if not item:
                raise self.fail("empty entry in a list")
            if rule.kind == "addr":
                net = _network(item)
                if net is None:
                    raise self.fail("'%s' is not an IPv4 address or network" % item)
                rule.networks.append(net)
                continue
            ident = self.subject_id(rule.kind, item)
            if ident is None:
                self.unknown(rule.kind, item)
            else:
                rule.ids.append(ident)

    def command(self, rule: _Rule, item: str) -> None:
        if item == "*":
            rule.ranges.append((0, _MAX_CMD))
            return
        if "0" <= item[0] <= "9":
            first, dash, rest = item.partition("-")
            lo = _number(first, _MAX_CMD)
            if lo is None:
                raise self.fail("'%s' is not a command number (0..65535)" % first)
            hi = _number(rest, _MAX_CMD) if dash else lo
            if hi is None:
                raise self.fail("'%s' is not a command number (0..65535)" % rest)
            if hi < lo:
                raise self.fail("command range %d-%d runs backwards" % (lo, hi))
            rule.ranges.append((lo, hi))
            return
        pattern = any(c in item for c in "*?[")
        found = [cmd for name, cmd in self.names.items()
                 if (fnmatch.fnmatchcase(name, item) if pattern else name == item)]
        rule.ranges.extend((cmd, cmd) for cmd in found)
        if found:
            return
        if pattern:
            self.unknown("command pattern (matches no name)", item)
        else:
            self.unknown("command name" if self.names else "command name (no names were given)", item)

    def status(self, text: Optional[str]) -> int:
        value = None if text is None else _number(text, 255)
        if value is None:
            raise self.fail("status takes a number 0..255")
        return value

    def rule(self, words: List[str]) -> _Rule:
        if words[0] not in ("allow", "deny"):
            raise self.fail("a rule starts with allow, deny or default, not '%s'" % words[0])
        if len(words) < 2:
            raise self.fail("expected user, group, local or addr after '%s'" % words[0])
        kind = words[1]
        if kind not in ("user", "group", "local", "addr"):
            raise self.fail("expected user, group, local or addr, not '%s'" % kind)
        rule = _Rule(self.line, words[0] == "allow", kind)
        w = 2
        if kind != "local":
            if w >= len(words):
                raise self.fail("'%s' needs a list" % kind)
            self.subjects(rule, words[w])
            w += 1
        if w >= len(words) or words[w] != "cmd":
            raise self.fail("expected 'cmd LIST'")
        if w + 1 >= len(words):
            raise self.fail("'cmd' needs a list (a number, a range A-B, a name, a pattern or *)")
        for item in words[w + 1].split(","):
            if not item:
                raise self.fail("empty entry in a list")
            self.command(rule, item)
        w += 2
        if w < len(words):
            if words[w] != "status":
                raise self.fail("unexpected '%s'" % words[w])
            if rule.allow:
                raise self.fail("an allow rule answers nothing: 'status' belongs to deny rules")
            rule.status = self.status(words[w + 1] if w + 1 < len(words) else None)
            w += 2
        if w < len(words):
            raise self.fail("unexpected '%s'" % words[w])
        return rule

    def parse(self, data: bytes) -> Tuple[List[_Rule], int]:
        rules: List[_Rule] = []
        default: Optional[int] = None
        for raw in data.split(b"\n") if data else []:
            self.line += 1
            if len(raw) > _MAX_LINE:
                raise self.fail("line longer than %d bytes" % _MAX_LINE)
            if b"\0" in raw:
                raise self.fail("a NUL byte")
            text = raw.split(b"#", 1)[0].decode("utf-8", "surrogateescape")
            words = [w for w in _SPACES.split(text) if w]
            if len(words) > _MAX_WORDS:
                raise self.fail("too many words")
            if not words:
                continue
            if words[0] == "default":
                if len(words) != 3 or words[1] != "status":
                    raise self.fail("expected 'default status N'")
                if default is not None:
                    raise self.fail("a second 'default status' line")
                default = self.status(words[2])
                continue
            rules.append(self.rule(words))
        return rules, DEFAULT_STATUS if default is None else default


def _read(path: str) -> Tuple[bytes, os.stat_result]:
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError as e:
        raise RulesError("%s: cannot open: %s" % (path, e.strerror)) from None
    with os.fdopen(fd, "rb") as f:
        st = os.fstat(f.fileno())
        if not stat.S_ISREG(st.st_mode):
            raise RulesError("%s: refused: not a regular file" % path)
        if st.st_uid not in (0, os.geteuid()):
            raise RulesError("%s: refused: owned by uid %d, not by root or uid %d" % (path, st.st_uid, os.geteuid()))
        if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
            raise RulesError("%s: refused: writable by %s (mode %03o)" % (
                path, "others" if st.st_mode & stat.S_IWOTH else "its group", st.st_mode & 0o777))
        if st.st_size > _MAX_FILE:
            raise RulesError("%s: refused: larger than %d bytes" % (path, _MAX_FILE))
        data = f.read(_MAX_FILE + 1)
    if len(data) != st.st_size:
        raise RulesError("%s: changed while being read" % path)
    return data, st


def _stamp(st: os.stat_result) -> Tuple[int, ...]:
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)


class Rules:
    """A loaded rule file. :meth:`load` reads one; :meth:`check` judges a request."""

    def __init__(self, path: str, names: Mapping[str, int], rules: List[_Rule], default: int,
                 stamp: Tuple[int, ...], findings: List[Tuple[int, str]]) -> None:
        self.path = path
        self.names: Dict[str, int] = dict(names)
        self._rules = rules
        self.default_status = default
        self._stamp = stamp
        #: What a lenient load could not resolve: (line, text).
        self.findings = findings

    @classmethod
    def load(cls, path: str, names: Optional[Mapping[str, int]] = None, lenient: bool = False) -> "Rules":
        """The rules of the file at ``path``; :class:`RulesError` when refused or broken.

        ``names`` maps the daemon's command names to numbers, for rules that
        name commands. ``lenient`` (for linters) makes unknown names match
        nothing and records them in :attr:`findings`.
        """
        data, st = _read(path)
        parser = _Parser(path, names or {}, lenient)
        rules, default = parser.parse(data)
        return cls(path, names or {}, rules, default, _stamp(st), parser.findings)

    def reload(self) -> Optional[str]:
        """Reads the file again if it changed; the reason when the new version is refused.

        The rules loaded before stay in place then; None otherwise.
        """
        try:
            if _stamp(os.stat(self.path)) == self._stamp:
                return None
        except OSError:
            pass
        try:
            fresh = Rules.load(self.path, self.names)
        except RulesError as e:
            return "%s; keeping the rules loaded before" % e
        self._rules, self.default_status, self._stamp = fresh._rules, fresh.default_status, fresh._stamp
        return None

    def check(self, peer: Peer, cmd: int) -> Verdict:
        """First match wins; no match denies with the default status."""
        for rule in self._rules:
            if any(lo <= cmd <= hi for lo, hi in rule.ranges) and _names(rule, peer):
                status = 0 if rule.allow else (self.default_status if rule.status is None else rule.status)
                return Verdict(rule.allow, status, rule.line, self.path)
        return Verdict(False, self.default_status, 0, self.path)

    def denial_text(self, peer: Peer, cmd: int, verdict: Verdict) -> str:
        """The one line a daemon logs for a denied request, as libquor_acl writes it."""
        uid = peer.uid if peer.uid is not None and peer.has_credentials else -1
        gid = peer.gid if peer.gid is not None and peer.has_credentials else -1
        addr = ""
        if peer.addr:
            addr = " addr=%s" % peer.addr
        where = "%s:%d" % (verdict.file, verdict.line) if verdict.line else "%s (no rule matched)" % verdict.file
        return "denied pid=%d uid=%d gid=%d%s cmd=%d status=%d rule=%s" % (peer.pid, uid, gid, addr, cmd,
                                                                          verdict.status, where)


def _names(rule: _Rule, peer: Peer) -> bool:
    if rule.kind == "addr":
        if not peer.addr:
            return False
        host = peer.addr.rsplit(":", 1)[0] if peer.addr.count(":") == 1 else peer.addr
        try:
            value = int(ipaddress.IPv4Address(host))
        except ValueError:
            return False
        return any(value & mask == net for net, mask in rule.networks)
    if not peer.has_credentials:
        return False
    if rule.kind == "local":
        return True
    if rule.kind == "user":
        return peer.uid in rule.ids
    return peer.gid in rule.ids or any(g in rule.ids for g in peer.groups)


def peer_of(sock: socket.socket, pid: int = 0, uid: int = -1, gid: int = -1) -> Peer:
    """The peer of a connected socket for a message with these credentials (uid -1: none).

    A TCP peer is its address; a Unix-domain one its credentials, with the
    supplementary groups of the process that opened the connection when the
    message is that process's own.
    """
    if sock.family == socket.AF_INET:
        host, port = sock.getpeername()[:2]
        return Peer(addr="%s:%d" % (host, port))
    if uid == -1:
        return Peer()
    groups: Tuple[int, ...] = ()
    try:
        owner = struct.unpack("3i", sock.getsockopt(socket.SOL_SOCKET, _SO_PEERCRED, struct.calcsize("3i")))
        if owner[0] == pid and owner[1] == uid:
            raw = sock.getsockopt(socket.SOL_SOCKET, _SO_PEERGROUPS, 4 * 64)
            groups = struct.unpack("%dI" % (len(raw) // 4), raw)
    except OSError:
        pass
    return Peer(pid=pid, uid=uid, gid=gid, groups=groups)
