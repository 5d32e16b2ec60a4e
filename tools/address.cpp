// Addresses on the command line, and the library calls that listen and connect.
#include "address.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

#include "errors.h"
#include "exit_status.h"
#include "numbers.h"
#include "options.h"
#include "quor.h"
#include "results.h"

namespace quor_tool {

namespace {

constexpr int kListenBacklog = 64;
// How long a probe of a Unix path waits for the acceptance byte, as the library does.
constexpr int kProbeWaitMs = 1000;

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

bool unix_path_in_use(const Address &address) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int rc = connect(fd, address.sa(), sizeof(sockaddr_un));
  // A full backlog still means a listener; refused or missing is a stale path.
  bool live = rc == 0 || errno == EAGAIN;
  if (rc == 0) {
    // Leave as a client does: after the acceptance byte (or the server's
    // close), so that the server's write of that byte does not fail.
    pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, kProbeWaitMs) < 0 && errno == EINTR) {}
  }
  close(fd);
  return live;
}

int listen_on(const char *command, const Address &address, Address *bound, bool replace) {
  // socket_init removes whatever socket is at the path, a live server's too.
  if (address.family() == AF_UNIX && !replace && unix_path_in_use(address)) {
    error("%s: %s is in use by a running server (--replace takes its place)", command, address.text.c_str());
    return -1;
  }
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

namespace {

// The path with its directory resolved (the file itself may not exist yet).
std::string resolved_path(const std::string &path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  char real[PATH_MAX];
  if (realpath(dir.c_str(), real) == nullptr) return path;
  return std::string(real) + "/" + name;
}

bool same_file(const std::string &a, const std::string &b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return resolved_path(a) == resolved_path(b);
}

// Whether a connection to `addr` stays on this host: 0.0.0.0, loopback, or the
// address of one of its interfaces.
bool local_ipv4(in_addr addr) {
  const uint32_t host = ntohl(addr.s_addr);
  if (host == INADDR_ANY || (host >> 24) == 127) return true;
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs *i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    found = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == addr.s_addr;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

bool same_endpoint(const Address &a, const Address &b) {
  if (a.family() != b.family()) return false;
  if (a.family() == AF_UNIX) return same_file(a.unix_path(), b.unix_path());
  const auto &ia = *reinterpret_cast<const sockaddr_in *>(&a.storage);
  const auto &ib = *reinterpret_cast<const sockaddr_in *>(&b.storage);
  if (ia.sin_port != ib.sin_port || ia.sin_port == 0) return false;
  if (ia.sin_addr.s_addr == ib.sin_addr.s_addr) return true;
  // A wildcard listener takes every connection to a local address on its port.
  if (ia.sin_addr.s_addr == htonl(INADDR_ANY)) return local_ipv4(ib.sin_addr);
  if (ib.sin_addr.s_addr == htonl(INADDR_ANY)) return local_ipv4(ia.sin_addr);
  return false;
}

int connect_to(const Address &address, int timeout_ms, bool acceptance, int *rc, int *err) {
  int fd = socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *rc = 0;
    *err = errno;
    return -1;
  }
  // Blocking, with connect() bounded by the send timeout: a refused connection
  // then comes back at once with its own errno, which the library's wait for a
  // non-blocking connection would consume.
  const int ms = std::max(timeout_ms, 1);
  timeval limit = {ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  errno = 0;
  *rc = acceptance ? socket_connect_timeo(fd, address.sa(), timeout_ms) : socket_connect2(fd, address.sa());
  *err = errno;
  if (*rc != 0) {
    close(fd);
    return -1;
  }
  timeval none = {0, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  // Non-blocking from here: a peer that stops inside a frame then ends the
  // receive after 50 ms instead of holding the client beyond its deadline.
  set_socket_nonblocking(fd);
  return fd;
}

std::string connect_failure(int rc, int err) {
  if (rc == 0) return "cannot create a socket: " + errno_text(err);
  if (rc == -2) return "cannot connect: " + errno_text(err);
  return result_text(LibraryCall::kConnect, rc);
}

int connect_client(const char *command, const Address &address, int timeout_ms) {
  int rc = 0, err = 0;
  int fd = connect_to(address, timeout_ms, true, &rc, &err);
  if (fd < 0 && rc == 0)
    fail(kExitFailure, "%s: cannot create a socket: %s", command, errno_text(err).c_str());
  if (fd < 0) {
    fail(kExitConnect, "connect: %s: %s (socket_connect_timeo returned %d)", address.text.c_str(),
         connect_failure(rc, err).c_str(), rc);
  }
  return fd;
}

}  // namespace quor_tool
