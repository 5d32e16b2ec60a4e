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
// socket_init + socket_listen; the bound address (real port) in `bound`. -1 after
// an error line naming `command`.
int listen_on(const char *command, const Address &address, Address *bound);
// A connected, accepted, non-blocking client socket, or exit 3 with the reason.
int connect_client(const char *command, const Address &address, int timeout_ms);

}  // namespace quor_tool

#endif  // QUOR_TOOL_ADDRESS_H
