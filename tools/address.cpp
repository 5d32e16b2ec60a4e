// Addresses on the command line, and the library calls that listen and connect.
#include "address.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "errors.h"
#include "exit_status.h"
#include "numbers.h"
#include "options.h"
#include "quor.h"
#include "results.h"

namespace quor_tool {

namespace {

constexpr int kListenBacklog = 64;

bool starts_with(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

bool unix_address(const std::string &path, Address *out, std::string *why) {
  sockaddr_un un;
  if (path.empty()) {
    *why = "the Unix socket path is empty";
    return false;
  }
  if (path.size() >= sizeof un.sun_path) {
    *why = "the Unix socket path is longer than " + std::to_string(sizeof un.sun_path - 1) + " bytes";
    return false;
  }
  if (path.find('\0') != std::string::npos) {
    *why = "the Unix socket path contains a NUL byte";
    return false;
  }
  memset(&un, 0, sizeof un);
  un.sun_family = AF_UNIX;
  memcpy(un.sun_path, path.data(), path.size());
  memset(&out->storage, 0, sizeof out->storage);
  memcpy(&out->storage, &un, sizeof un);
  out->text = "unix:" + path;
  return true;
}

std::string inet_text(const sockaddr_in &in) {
  char host[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
  return std::string("tcp:") + host + ":" + std::to_string(ntohs(in.sin_port));
}

bool inet_address(const std::string &host_port, Address *out, std::string *why) {
  size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) {
    *why = "expected HOST:PORT";
    return false;
  }
  std::string host = host_port.substr(0, colon);
  std::string port_text = host_port.substr(colon + 1);
  uint64_t port = 0;
  if (!parse_number(port_text.c_str(), 65535, &port)) {
    *why = "invalid port '" + port_text + "' (0 to 65535)";
    return false;
  }
  if (host.empty()) {
    *why = "the host is empty";
    return false;
  }
  sockaddr_in in;
  memset(&in, 0, sizeof in);
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &in.sin_addr) != 1) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;  // the library speaks IPv4 only
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
      *why = "cannot resolve host '" + host + "' to an IPv4 address: " + gai_strerror(rc);
      return false;
    }
    memcpy(&in.sin_addr, &reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr, sizeof in.sin_addr);
    freeaddrinfo(found);
  }
  memset(&out->storage, 0, sizeof out->storage);
  memcpy(&out->storage, &in, sizeof in);
  out->text = inet_text(in);
  return true;
}

}  // namespace

std::string Address::unix_path() const {
  if (family() != AF_UNIX) return {};
  const auto *un = reinterpret_cast<const sockaddr_un *>(&storage);
  return std::string(un->sun_path, strnlen(un->sun_path, sizeof un->sun_path));
}

bool parse_address(const char *text, Address *out, std::string *why) {
  if (starts_with(text, "unix:")) return unix_address(text + 5, out, why);
  if (starts_with(text, "tcp:")) return inet_address(text + 4, out, why);
  if (strchr(text, '/') != nullptr) return unix_address(text, out, why);
  if (strchr(text, ':') != nullptr) return inet_address(text, out, why);
  *why = "use unix:PATH, a path containing '/', tcp:HOST:PORT or HOST:PORT";
  return false;
}

Address address_argument(const char *command, const char *text) {
  Address address;
  std::string why;
  if (!parse_address(text, &address, &why))
    usage_error(command, "cannot use address '%s': %s", text, why.c_str());
  return address;
}

int listen_on(const char *command, const Address &address, Address *bound) {
  int fd = socket_init(address.sa());
  if (fd < 0) {
    int err = errno;
    if (fd == -2) {
      error("%s: cannot bind to %s: %s (socket_init returned %d)", command, address.text.c_str(),
            errno_text(err).c_str(), fd);
    } else {
      error("%s: cannot create a socket for %s: %s (socket_init returned %d)", command, address.text.c_str(),
            errno_text(err).c_str(), fd);
    }
    return -1;
  }
  int rc = socket_listen(fd, kListenBacklog);
  if (rc != 0) {
    int err = errno;
    error("%s: cannot listen on %s: %s (socket_listen returned %d)", command, address.text.c_str(),
          errno_text(err).c_str(), rc);
    close(fd);
    return -1;
  }
  *bound = address;
  if (address.family() == AF_INET) {
    sockaddr_in in;
    socklen_t size = sizeof in;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&in), &size) == 0) {
      memcpy(&bound->storage, &in, sizeof in);
      bound->text = inet_text(in);
    }
  }
  return fd;
}

int connect_client(const char *command, const Address &address, int timeout_ms) {
  int fd = socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(kExitFailure, "%s: cannot create a socket: %s", command, errno_text(errno).c_str());
  // Non-blocking: a server that stops inside a frame then ends the receive after
  // 50 ms instead of holding the client beyond its deadline.
  set_socket_nonblocking(fd);
  errno = 0;
  int rc = socket_connect_timeo(fd, address.sa(), timeout_ms);
  if (rc != 0) {
    int err = errno;
    close(fd);
    if (rc == -2) {
      fail(kExitConnect, "connect: %s: cannot connect: %s (socket_connect_timeo returned %d)",
           address.text.c_str(), errno_text(err).c_str(), rc);
    }
    fail(kExitConnect, "connect: %s: %s (socket_connect_timeo returned %d)", address.text.c_str(),
         result_text(LibraryCall::kConnect, rc), rc);
  }
  return fd;
}

}  // namespace quor_tool
