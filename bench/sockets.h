// Sockets and frames of the comparison: the message sizes it measures, scratch
// paths, connected pairs made plainly or the library's way, and framed writes
// and reads that stand in for an application without the library.
#ifndef QUOR_BENCH_SOCKETS_H
#define QUOR_BENCH_SOCKETS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "quor.h"

namespace bench {

constexpr uint32_t kHeader = sizeof(quor_message_header_t);
constexpr uint32_t kSmall = kHeader;               // a bare header
constexpr uint32_t kLarge = QUOR_MESSAGE_MAX_LEN;  // the largest message, header included
constexpr size_t kPiece = 512;                     // the library's write size
constexpr size_t kWhole = ~size_t{0};              // one write() for everything

// A setup that fails ends the run with exit status 2: a half-built comparison
// would measure something else.
[[noreturn]] void die(const char *format, ...) __attribute__((format(printf, 1, 2)));

enum class Net { kUnix, kTcp };

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&storage); }
  int family() const { return storage.ss_family; }
};

// A directory of its own for the run's socket paths, removed with them at the end.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  std::string path(const char *stem);

 private:
  std::string dir_;
  int counter_ = 0;
  std::vector<std::string> paths_;
};

Address unix_address(const std::string &path);
Address tcp_address(uint16_t port);
uint16_t bound_port(int fd);
// A port that was free a moment ago, for the peers that bind by name.
uint16_t free_tcp_port();

// A connected pair of plain sockets: the floor's client and server ends.
void raw_pair(Net net, Scratch &scratch, int *client, int *server);
// A connection made the library's way: socket_init, socket_listen and
// socket_accept on the server's side, socket_connect on the client's.
void quor_pair(Net net, Scratch &scratch, int *client, int *server);

bool read_exact(int fd, void *data, size_t n);
// Writes `n` bytes in calls of at most `piece`. With `push_last`, the piece that
// ends the message goes out with Nagle's algorithm off, as the library does.
bool write_pieces(int fd, const void *data, size_t n, size_t piece, bool push_last);

// The payload length a header in wire order announces.
uint32_t wire_len(const unsigned char *header);
// A whole framed message of `total` bytes, header in wire order.
std::vector<unsigned char> make_frame(uint32_t total);

}  // namespace bench

#endif  // QUOR_BENCH_SOCKETS_H
