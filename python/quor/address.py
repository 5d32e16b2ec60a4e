"""Addresses in the quor tool's syntax: unix:PATH, a path with '/', tcp:HOST:PORT, HOST:PORT."""

import os
import socket
from typing import Optional, Tuple, Union

_UNIX_PATH_MAX = 107


class Address:
    """A parsed address: ``family`` (AF_UNIX or AF_INET) and ``sockaddr`` for socket calls."""

    def __init__(self, family: int, sockaddr: Union[str, Tuple[str, int]]) -> None:
        self.family = family
        self.sockaddr = sockaddr

    @property
    def is_unix(self) -> bool:
        return self.family == socket.AF_UNIX

    @property
    def path(self) -> Optional[str]:
        """The socket file's path of a Unix address (what a daemon's option wants), else None."""
        return str(self.sockaddr) if self.is_unix else None

    def __str__(self) -> str:
        if self.is_unix:
            return "unix:" + str(self.sockaddr)
        assert isinstance(self.sockaddr, tuple)
        host, port = self.sockaddr
        return "tcp:%s:%d" % (host, port)

    def __repr__(self) -> str:
        return "Address(%r)" % str(self)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Address) and (self.family, self.sockaddr) == (other.family, other.sockaddr)

    def __hash__(self) -> int:
        return hash((self.family, self.sockaddr))


AddressLike = Union[str, "os.PathLike[str]", Address, Tuple[str, int]]


def _unix(path: str) -> Address:
    if not path:
        raise ValueError("the Unix socket path is empty")
    if len(path.encode()) > _UNIX_PATH_MAX:
        raise ValueError("the Unix socket path is longer than %d bytes" % _UNIX_PATH_MAX)
    if "\0" in path:
        raise ValueError("the Unix socket path contains a NUL byte")
    return Address(socket.AF_UNIX, path)


def _inet(host_port: str) -> Address:
    host, sep, port_text = host_port.rpartition(":")
    if not sep:
        raise ValueError("expected HOST:PORT")
    if not port_text.isdigit() or int(port_text) > 65535:
        raise ValueError("invalid port '%s' (0 to 65535)" % port_text)
    if not host:
        raise ValueError("the host is empty")
    try:
        socket.inet_aton(host)
        ip = host
    except OSError:
        # The protocol runs over IPv4 only: resolve names to an IPv4 address.
        try:
            ip = socket.getaddrinfo(host, None, socket.AF_INET, socket.SOCK_STREAM)[0][4][0]
        except socket.gaierror as e:
            raise ValueError("cannot resolve host '%s' to an IPv4 address: %s" % (host, e)) from None
    return Address(socket.AF_INET, (ip, int(port_text)))


def parse(address: AddressLike) -> Address:
    """An :class:`Address` from the tool's syntax, a path object, a (host, port) tuple or an Address.

    A path object (``pathlib.Path``, anything ``os.PathLike``) is a Unix
    socket path, with or without a '/'.

    Raises ValueError, saying why, for text that is none of the four forms.
    """
    if isinstance(address, Address):
        return address
    if isinstance(address, tuple):
        host, port = address
        return _inet("%s:%d" % (host, port))
    if isinstance(address, os.PathLike):
        return _unix(os.fsdecode(address))
    text = str(address)
    if text.startswith("unix:"):
        return _unix(text[5:])
    if text.startswith("tcp:"):
        return _inet(text[4:])
    if "/" in text:
        return _unix(text)
    if ":" in text:
        return _inet(text)
    raise ValueError("cannot use address '%s': use unix:PATH, a path containing '/', tcp:HOST:PORT "
                     "or HOST:PORT" % text)
