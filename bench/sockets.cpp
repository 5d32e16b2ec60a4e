/*
 * Supplies the comparison's sockets and frames. Addresses are built first, then raw_pair and
 * quor_pair turn them into a connected client and server end, which the caller owns. Framed
 * traffic is made by make_frame, sent by write_pieces and taken in by read_exact, with wire_len
 * giving the payload size. Setup errors end the run through die(), while a failed read or write is
 * returned as false for the caller to handle.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace bench {

[[noreturn]] void die(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "quor_compare: ");
  vfprintf(stderr, format, args);
  fprintf(stderr, "\n");
  va_end(args);
  exit(2);
}

Scratch::Scratch() {
  const char *base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/quor-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy of the pattern.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) die("mkdtemp: %s", strerror(errno));
  dir_ = buf.data();
}

Scratch::~Scratch() {
  // rmdir removes only an empty directory, so the socket files go first; unlinking a path that was
  // handed out but never bound just fails.
  for (const auto &p : paths_) unlink(p.c_str());
  rmdir(dir_.c_str());
}

std::string Scratch::path(const char *stem) {
  // The counter is shared by all stems and never reset, so repeated calls with one stem differ:
  // "raw" may give raw0 and later raw2.
  std::string p = dir_ + "/" + stem + std::to_string(counter_++);
  paths_.push_back(p);
  return p;
}

Address unix_address(const std::string &path) {
  Address a;
  auto *un = reinterpret_cast<sockaddr_un *>(&a.storage);
  un->sun_family = AF_UNIX;
  snprintf(un->sun_path, sizeof un->sun_path, "%s", path.c_str());
  a.length = sizeof *un;
  return a;
}

Address tcp_address(uint16_t port) {
  Address a;
  auto *in = reinterpret_cast<sockaddr_in *>(&a.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.length = sizeof *in;
  return a;
}

uint16_t bound_port(int fd) {
  sockaddr_in in{};
  socklen_t len = sizeof in;
  getsockname(fd, reinterpret_cast<sockaddr *>(&in), &len);
  return ntohs(in.sin_port);
}

uint16_t free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  Address a = tcp_address(0);
  // Binding to port 0 makes the kernel choose a free port, which bound_port then reads back.
  if (fd < 0 || bind(fd, a.sa(), a.length) != 0) die("free port: %s", strerror(errno));
  uint16_t port = bound_port(fd);
  close(fd);
  return port;
}

void raw_pair(Net net, Scratch &scratch, int *client, int *server) {
  int family = net == Net::kUnix ? AF_UNIX : AF_INET;
  int l = socket(family, SOCK_STREAM, 0);
  Address a = net == Net::kUnix ? unix_address(scratch.path("raw")) : tcp_address(0);
  if (l < 0 || bind(l, a.sa(), a.length) != 0 || listen(l, 4) != 0) die("raw listen: %s", strerror(errno));
  // The listener was bound to port 0, so the client needs the address with the port the kernel
  // really assigned.
  if (net == Net::kTcp) a = tcp_address(bound_port(l));
  *client = socket(family, SOCK_STREAM, 0);
  // The kernel completes this connection through the listen backlog, so connect can return before
  // accept is called and one thread is enough.
  if (*client < 0 || connect(*client, a.sa(), a.length) != 0) die("raw connect: %s", strerror(errno));
  *server = accept(l, nullptr, nullptr);
  if (*server < 0) die("raw accept: %s", strerror(errno));
  close(l);
}

void quor_pair(Net net, Scratch &scratch, int *client, int *server) {
  Address a = net == Net::kUnix ? unix_address(scratch.path("quor")) : tcp_address(0);
  int l = socket_init(a.sa());
  if (l < 0 || socket_listen(l, 8) != 0) die("socket_init/socket_listen failed");
  if (net == Net::kTcp) a = tcp_address(bound_port(l));
  int accepted = -1;
  // The library's connect also waits for the acceptance byte, so accepting has to run beside it;
  // one after the other in a single thread, the connect would wait for an accept not yet reached.
  // Up to 500 polls of 10 ms bound the wait to about 5 s.
  std::thread acceptor([l, &accepted] {
    for (int i = 0; i < 500 && accepted <= 0; ++i) {
      pollfd p = {l, POLLIN, 0};
      poll(&p, 1, 10);
      accepted = socket_accept(l, nullptr, nullptr, 0);
    }
  });
  *client = socket(a.family(), SOCK_STREAM, 0);
  int rc = socket_connect(*client, a.sa());
  // Joining comes before accepted is read, which makes the plain int safe to share without a lock.
  acceptor.join();
  close(l);
  if (rc != 0 || accepted <= 0) die("socket_connect %d, socket_accept %d", rc, accepted);
  *server = accepted;
}

bool read_exact(int fd, void *data, size_t n) {
  auto *p = static_cast<unsigned char *>(data);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    // End of stream counts as failure even when part of the data has arrived; only an interrupted
    // read is tried again.
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

namespace {

bool is_tcp_nodelay_off(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  // On a Unix socket getsockopt fails and the answer is false, so write_pieces leaves such
  // sockets' options alone.
  return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on == 0;
}

void set_nodelay(int fd, int on) { setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); }

}  // namespace

bool write_pieces(int fd, const void *data, size_t n, size_t piece, bool push_last) {
  const auto *p = static_cast<const unsigned char *>(data);
  bool pushed = false;
  while (n > 0) {
    size_t chunk = std::min(n, piece);
    // Only the piece that covers all remaining bytes qualifies: 1200 bytes in pieces of 512 go out
    // as 512, 512 and 176, and the option is switched before the 176. If that write is cut short,
    // pushed keeps the option from being set twice.
    if (push_last && !pushed && chunk == n && is_tcp_nodelay_off(fd)) {
      set_nodelay(fd, 1);
      pushed = true;
    }
    ssize_t w = write(fd, p, chunk);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      if (pushed) set_nodelay(fd, 0);
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  // Nagle's algorithm is put back, so the next message starts from the same socket state.
  if (pushed) set_nodelay(fd, 0);
  return true;
}

uint32_t wire_len(const unsigned char *header) {
  // Big-endian bytes 20 to 23: 00 00 02 00 gives 512. Widening before the shift keeps the top byte
  // out of a signed int's sign bit.
  return uint32_t{header[20]} << 24 | uint32_t{header[21]} << 16 | uint32_t{header[22]} << 8 | header[23];
}

// total must be at least kHeader, or the length below would wrap and the header would not fit. The
// payload is a repeating pattern: index 100 gives 700, stored as 188.
std::vector<unsigned char> make_frame(uint32_t total) {
  std::vector<unsigned char> frame(total);
  for (size_t i = kHeader; i < total; ++i) frame[i] = static_cast<unsigned char>(i * 7);
  quor_message_header_t h{};
  h.cmd = 1;
  h.len = total - kHeader;
  h.id = 1;
  h.magic = QUOR_MESSAGE_MAGIC;
  h.flags = 3;
  // The fields are filled in host order first; this converts them to wire order before they are
  // copied into the frame.
  quor_header_hton(&h);
  memcpy(frame.data(), &h, kHeader);
  return frame;
}

}  // namespace bench
