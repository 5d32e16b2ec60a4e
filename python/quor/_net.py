"""Socket details that the blocking and asyncio layers share."""

import os
import socket
import stat
import struct
from typing import List, Optional, Tuple

from .address import Address
from .wire import Credentials

RECV_SIZE = 256 * 1024
BACKLOG = 64
_UCRED = struct.Struct("iII")  # pid, uid, gid
CRED_SPACE = socket.CMSG_SPACE(_UCRED.size)
# Linux's SO_PASSCRED and SCM_CREDENTIALS, where the socket module lacks the names.
SO_PASSCRED = getattr(socket, "SO_PASSCRED", 16)
SCM_CREDENTIALS = getattr(socket, "SCM_CREDENTIALS", 2)


def client_socket(address: Address) -> socket.socket:
    sock = socket.socket(address.family, socket.SOCK_STREAM)
    if not address.is_unix:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def listen(address: Address, cred: bool, backlog: int = BACKLOG) -> Tuple[socket.socket, Address]:
    """A listening socket at ``address`` and the address as bound (the real port for port 0).

    A socket file left at a Unix path by an earlier run is replaced, as the C
    servers do; any other kind of file there is refused.
    """
    if address.is_unix:
        path = str(address.sockaddr)
        try:
            if stat.S_ISSOCK(os.stat(path).st_mode):
                os.unlink(path)
        except FileNotFoundError:
            pass
    sock = socket.socket(address.family, socket.SOCK_STREAM)
    try:
        if not address.is_unix:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address.sockaddr)
        # Set on the listener, so that accepted sockets have it from their first
        # byte on: a request sent before the option reached its socket would
        # come without credentials.
        if cred and address.is_unix:
            sock.setsockopt(socket.SOL_SOCKET, SO_PASSCRED, 1)
        sock.listen(backlog)
    except OSError:
        sock.close()
        raise
    bound = address if address.is_unix else Address(socket.AF_INET, sock.getsockname()[:2])
    return sock, bound


def parse_cred(ancdata: List[Tuple[int, int, bytes]]) -> Optional[Credentials]:
    """The sender's credentials from recvmsg's ancillary data, or None when none came.

    A message sent before credential passing was on comes with pid 0 and
    invalid ids, which is no credential either.
    """
    for level, kind, data in ancdata:
        if level == socket.SOL_SOCKET and kind == SCM_CREDENTIALS and len(data) >= _UCRED.size:
            pid, uid, gid = _UCRED.unpack_from(data)
            return Credentials(pid, uid, gid) if pid != 0 else None
    return None


def recv_cred(sock: socket.socket) -> Tuple[bytes, Optional[Credentials]]:
    data, ancdata, _flags, _addr = sock.recvmsg(RECV_SIZE, CRED_SPACE)
    return data, parse_cred(ancdata)
