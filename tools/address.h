// Addresses on the command line, and the library calls that listen and connect.
#ifndef QUOR_TOOL_ADDRESS_H
#define QUOR_TOOL_ADDRESS_H

#include <sys/socket.h>

#include <string>

namespace quor_tool {

struct Address {
  sockaddr_storage storage{};
  std::string text;  // canonical: "unix:PATH" or "tcp:A.B.C.D:PORT"
  const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&storage); }
  int family() const { return storage.ss_family; }
  std::string unix_path() const;  // empty for tcp
};

// unix:PATH, a path containing '/', tcp:HOST:PORT or HOST:PORT.
bool parse_address(const char *text, Address *out, std::string *why);
// The parsed address, or exit 2.
Address address_argument(const char *command, const char *text);
// Whether a server accepts connections on the Unix socket at `address`.
bool unix_path_in_use(const Address &address);
// socket_init + socket_listen; the bound address (real port) in `bound`. A Unix
// path a running server listens on is refused unless `replace`. -1 after an
// error line naming `command`.
int listen_on(const char *command, const Address &address, Address *bound, bool replace);
// Whether a connection to `b` would reach a listener on `a`: the same socket
// file, or for TCP the same port on the same (or a wildcard and a local) address.
bool same_endpoint(const Address &a, const Address &b);

// A connected, non-blocking socket (socket_connect_timeo when `acceptance`, else
// socket_connect2, which leaves the acceptance byte unread), or -1 with the
// library's result in `rc` (0: no socket) and errno in `err`.
int connect_to(const Address &address, int timeout_ms, bool acceptance, int *rc, int *err);
// The cause of a failed connect_to, in words.
std::string connect_failure(int rc, int err);
// A connected, accepted, non-blocking client socket, or exit 3 with the reason.
int connect_client(const char *command, const Address &address, int timeout_ms);

}  // namespace quor_tool

#endif  // QUOR_TOOL_ADDRESS_H
