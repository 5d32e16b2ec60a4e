// Measures libquor against the raw socket floor and against ZeroMQ and nng in one
// run: every case keeps its connection for the whole run, and the passes visit
// the cases round-robin, so slow drift of a shared machine falls on all of them.
// Absolute times move from run to run; the ratios between cases are the result.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "peers.h"
#include "picture.h"
#include "quor.h"

namespace bench {
namespace {

constexpr uint32_t kHeader = sizeof(quor_message_header_t);
constexpr uint32_t kSmall = kHeader;                 // a bare header
constexpr uint32_t kLarge = QUOR_MESSAGE_MAX_LEN;    // the largest message, header included
constexpr size_t kPiece = 512;                       // the library's write size
constexpr size_t kWhole = ~size_t{0};                // one write() for everything
constexpr struct timespec kDrainQuiet = {0, 100 * 1000};
constexpr struct timespec kReplyWait = {1, 0};
constexpr int kTransactionTimeoutMs = 10000;
constexpr int kRunLimitSeconds = 540;

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Keeps the compiler from dropping a malloc/memcpy/free that has no visible use.
inline void keep(void *p) { asm volatile("" : : "r"(p) : "memory"); }

[[noreturn]] void die(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fprintf(stderr, "quor_compare: ");
  vfprintf(stderr, format, args);
  fprintf(stderr, "\n");
  va_end(args);
  exit(2);
}

// ---- sockets -------------------------------------------------------------

enum class Net { kUnix, kTcp };

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&storage); }
  int family() const { return storage.ss_family; }
};

class Scratch {
 public:
  Scratch() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/quor-bench-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) die("mkdtemp: %s", strerror(errno));
    dir_ = buf.data();
  }
  ~Scratch() {
    for (const auto &p : paths_) unlink(p.c_str());
    rmdir(dir_.c_str());
  }
  std::string path(const char *stem) {
    std::string p = dir_ + "/" + stem + std::to_string(counter_++);
    paths_.push_back(p);
    return p;
  }

 private:
  std::string dir_;
  int counter_ = 0;
  std::vector<std::string> paths_;
};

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

// A port that was free a moment ago, for the peers that bind by name.
uint16_t free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  Address a = tcp_address(0);
  if (fd < 0 || bind(fd, a.sa(), a.length) != 0) die("free port: %s", strerror(errno));
  uint16_t port = bound_port(fd);
  close(fd);
  return port;
}

// A connected pair of plain sockets: the floor's client and server ends.
void raw_pair(Net net, Scratch &scratch, int *client, int *server) {
  int family = net == Net::kUnix ? AF_UNIX : AF_INET;
  int l = socket(family, SOCK_STREAM, 0);
  Address a = net == Net::kUnix ? unix_address(scratch.path("raw")) : tcp_address(0);
  if (l < 0 || bind(l, a.sa(), a.length) != 0 || listen(l, 4) != 0) die("raw listen: %s", strerror(errno));
  if (net == Net::kTcp) a = tcp_address(bound_port(l));
  *client = socket(family, SOCK_STREAM, 0);
  if (*client < 0 || connect(*client, a.sa(), a.length) != 0) die("raw connect: %s", strerror(errno));
  *server = accept(l, nullptr, nullptr);
  if (*server < 0) die("raw accept: %s", strerror(errno));
  close(l);
}

// A connection made the library's way: socket_init, socket_listen and
// socket_accept on the server's side, socket_connect on the client's.
void quor_pair(Net net, Scratch &scratch, int *client, int *server) {
  Address a = net == Net::kUnix ? unix_address(scratch.path("quor")) : tcp_address(0);
  int l = socket_init(a.sa());
  if (l < 0 || socket_listen(l, 8) != 0) die("socket_init/socket_listen failed");
  if (net == Net::kTcp) a = tcp_address(bound_port(l));
  int accepted = -1;
  std::thread acceptor([l, &accepted] {
    for (int i = 0; i < 500 && accepted <= 0; ++i) {
      pollfd p = {l, POLLIN, 0};
      poll(&p, 1, 10);
      accepted = socket_accept(l, nullptr, nullptr, 0);
    }
  });
  *client = socket(a.family(), SOCK_STREAM, 0);
  int rc = socket_connect(*client, a.sa());
  acceptor.join();
  close(l);
  if (rc != 0 || accepted <= 0) die("socket_connect %d, socket_accept %d", rc, accepted);
  *server = accepted;
}

bool read_exact(int fd, void *data, size_t n) {
  auto *p = static_cast<unsigned char *>(data);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool is_tcp_nodelay_off(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on == 0;
}

void set_nodelay(int fd, int on) { setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); }

// Writes `n` bytes in calls of at most `piece`. With `push_last`, the piece that
// ends the message goes out with Nagle's algorithm off, as the library does.
bool write_pieces(int fd, const void *data, size_t n, size_t piece, bool push_last) {
  const auto *p = static_cast<const unsigned char *>(data);
  bool pushed = false;
  while (n > 0) {
    size_t chunk = std::min(n, piece);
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
  if (pushed) set_nodelay(fd, 0);
  return true;
}

uint32_t wire_len(const unsigned char *header) {
  return uint32_t{header[20]} << 24 | uint32_t{header[21]} << 16 | uint32_t{header[22]} << 8 | header[23];
}

// A whole framed message of `total` bytes, header in wire order.
std::vector<unsigned char> make_frame(uint32_t total) {
  std::vector<unsigned char> frame(total);
  for (size_t i = kHeader; i < total; ++i) frame[i] = static_cast<unsigned char>(i * 7);
  quor_message_header_t h{};
  h.cmd = 1;
  h.len = total - kHeader;
  h.id = 1;
  h.magic = QUOR_MESSAGE_MAGIC;
  h.flags = 3;
  quor_header_hton(&h);
  memcpy(frame.data(), &h, kHeader);
  return frame;
}

// ---- the servers -----------------------------------------------------------

// Answers framed messages by writing each one back whole, in pieces of `piece`.
void raw_echo_server(int fd, size_t piece, bool push_last) {
  std::vector<unsigned char> buf(kLarge);
  for (;;) {
    if (!read_exact(fd, buf.data(), kHeader)) break;
    uint32_t len = wire_len(buf.data());
    if (len > kLarge - kHeader || !read_exact(fd, buf.data() + kHeader, len)) break;
    if (!write_pieces(fd, buf.data(), kHeader + len, piece, push_last)) break;
  }
  close(fd);
}

// The same echo written with the library: recv_message, then the received
// message sent on in place with send_message_to_client.
void quor_echo_server(int fd) {
  for (;;) {
    quor_message_header_t *m = nullptr;
    if (recv_message(fd, &m) <= 0) break;
    if (send_message_to_client(fd, m, reinterpret_cast<unsigned char *>(m) + kHeader) != 0) break;
  }
  close(fd);
}

// ---- what the cases run on ---------------------------------------------------

class Fixture {
 public:
  virtual ~Fixture() = default;
};

// A client socket with a server thread at the other end; the thread ends when
// the client closes.
class Connection : public Fixture {
 public:
  Connection(int client, std::thread server) : client_(client), server_(std::move(server)) {}
  ~Connection() override {
    close(client_);
    if (server_.joinable()) server_.join();
  }
  int fd() const { return client_; }

 private:
  int client_;
  std::thread server_;
};

std::unique_ptr<Connection> raw_connection(Net net, Scratch &scratch, size_t server_piece, bool push_last) {
  int c = -1, s = -1;
  raw_pair(net, scratch, &c, &s);
  return std::make_unique<Connection>(c, std::thread(raw_echo_server, s, server_piece, push_last));
}

std::unique_ptr<Connection> quor_connection(Net net, Scratch &scratch) {
  int c = -1, s = -1;
  quor_pair(net, scratch, &c, &s);
  return std::make_unique<Connection>(c, std::thread(quor_echo_server, s));
}

class PeerFixture : public Fixture {
 public:
  explicit PeerFixture(std::unique_ptr<Peer> peer) : peer_(std::move(peer)) {}
  Peer *peer() { return peer_.get(); }

 private:
  std::unique_ptr<Peer> peer_;
};

// The wait every transaction starts with: 100 us for input that does not come.
// With `low_slack` the thread's timer slack is 1 ns for the wait alone.
void drain_wait(int fd, bool low_slack) {
  int saved = low_slack ? prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) : -1;
  if (saved > 1) prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  pollfd p = {fd, POLLIN, 0};
  ppoll(&p, 1, &kDrainQuiet, nullptr);
  if (saved > 1) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(saved), 0, 0, 0);
}

// Raw round trip: the message out, the echo back, nothing else.
bool raw_round_trip(int fd, const std::vector<unsigned char> &frame, std::vector<unsigned char> &in,
                    size_t piece, bool push_last) {
  if (!write_pieces(fd, frame.data(), frame.size(), piece, push_last)) return false;
  return read_exact(fd, in.data(), kHeader) && read_exact(fd, in.data() + kHeader, wire_len(in.data()));
}

// What a transaction cannot avoid on top of the round trip: the drain's wait,
// the wait for the reply, and the caller's copy of the reply.
bool raw_transaction(int fd, const std::vector<unsigned char> &frame, std::vector<unsigned char> &in,
                     bool low_slack) {
  drain_wait(fd, low_slack);
  if (!write_pieces(fd, frame.data(), frame.size(), kPiece, false)) return false;
  pollfd p = {fd, POLLIN, 0};
  if (ppoll(&p, 1, &kReplyWait, nullptr) != 1) return false;
  if (!read_exact(fd, in.data(), kHeader)) return false;
  uint32_t len = wire_len(in.data());
  if (!read_exact(fd, in.data() + kHeader, len)) return false;
  void *copy = malloc(kHeader + len);
  if (copy == nullptr) return false;
  memcpy(copy, in.data(), kHeader + len);
  keep(copy);
  free(copy);
  return true;
}

bool quor_transaction(int fd, uint32_t total, const std::vector<unsigned char> &payload) {
  quor_message_header_t hdr{};
  hdr.cmd = 1;
  hdr.len = total - kHeader;
  quor_message_header_t *reply = nullptr;
  int rc = send_message_to_server(fd, &hdr, payload.data(), &reply, kTransactionTimeoutMs);
  if (rc != 0) return false;
  bool ok = reply->len == hdr.len;
  free(reply);
  return ok;
}

// ---- cases -------------------------------------------------------------------

enum class Kind { kLatency, kRate };

struct Case {
  std::string id;
  std::string group;
  std::string label;
  std::string family;  // floor, quor, zmq, nng: the colour in the picture
  std::string ref;     // the case this one's ratio is taken against
  Kind kind = Kind::kLatency;
  int per_pass = 0;    // operations (latency) or batches (rate) per pass
  std::function<bool(std::vector<double> *)> once;  // one operation or batch, appends samples
  std::vector<double> samples;                     // ns per operation, or operations per second
  std::string unavailable;
  std::string failed;
};

struct Stats {
  size_t n = 0;
  double p1 = 0, p25 = 0, p50 = 0, p75 = 0, p99 = 0, min = 0, max = 0, mean = 0;
};

double percentile(const std::vector<double> &sorted, double q) {
  if (sorted.empty()) return 0;
  double rank = std::ceil(q * static_cast<double>(sorted.size()));
  size_t i = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return sorted[std::min(i, sorted.size() - 1)];
}

Stats stats_of(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.n = v.size();
  s.p1 = percentile(v, 0.01);
  s.p25 = percentile(v, 0.25);
  s.p50 = percentile(v, 0.50);
  s.p75 = percentile(v, 0.75);
  s.p99 = percentile(v, 0.99);
  s.min = v.front();
  s.max = v.back();
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / static_cast<double>(v.size());
  return s;
}

std::string format_time(double ns) {
  char buf[32];
  if (ns < 1e3) snprintf(buf, sizeof buf, "%.0f ns", ns);
  else if (ns < 1e6) snprintf(buf, sizeof buf, "%.1f us", ns / 1e3);
  else snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
  return buf;
}

std::string format_rate(double per_second) {
  char buf[32];
  if (per_second >= 1e6) snprintf(buf, sizeof buf, "%.2f M/s", per_second / 1e6);
  else snprintf(buf, sizeof buf, "%.1f k/s", per_second / 1e3);
  return buf;
}

struct Options {
  int passes = 8;
  double scale = 1.0;  // operations per pass
  std::string out_dir = "bench/results";
  std::string micro_json;
};

class Bench {
 public:
  explicit Bench(const Options &options) : options_(options) {}

  void build();
  void run();
  void count_allocations();
  void report();

 private:
  int per_pass(int n) const { return std::max(1, static_cast<int>(std::lround(n * options_.scale))); }
  Case &add(std::string id, std::string group, std::string label, std::string family, std::string ref, int n);
  void add_latency(std::string id, std::string group, std::string label, std::string family, std::string ref,
                   int n, std::function<bool()> op);
  void add_peer(const char *library, Net net, uint32_t total, const std::string &group, const std::string &ref,
                int n);
  void add_server_rate();
  void add_thread_scaling();
  const Case *find(const std::string &id) const;
  double p50_of(const std::string &id) const;
  double p99_of(const std::string &id) const;

  Options options_;
  Scratch scratch_;
  std::vector<std::unique_ptr<Fixture>> fixtures_;
  std::vector<Case> cases_;
  std::map<std::string, Stats> stats_;
  struct AllocRow {
    std::string what;
    double per_message;
    double frees_per_message;
    double expected;
  };
  std::vector<AllocRow> allocations_;
  std::vector<unsigned char> small_frame_ = make_frame(kSmall);
  std::vector<unsigned char> large_frame_ = make_frame(kLarge);
  std::vector<unsigned char> payload_ = std::vector<unsigned char>(kLarge - kHeader, 0xA5);
  std::vector<unsigned char> in_ = std::vector<unsigned char>(kLarge);
  double elapsed_s_ = 0;
};

Case &Bench::add(std::string id, std::string group, std::string label, std::string family, std::string ref,
                 int n) {
  Case c;
  c.id = std::move(id);
  c.group = std::move(group);
  c.label = std::move(label);
  c.family = std::move(family);
  c.ref = std::move(ref);
  c.per_pass = per_pass(n);
  cases_.push_back(std::move(c));
  return cases_.back();
}

void Bench::add_latency(std::string id, std::string group, std::string label, std::string family,
                        std::string ref, int n, std::function<bool()> op) {
  Case &c = add(std::move(id), std::move(group), std::move(label), std::move(family), std::move(ref), n);
  c.once = [op = std::move(op)](std::vector<double> *out) {
    int64_t start = now_ns();
    if (!op()) return false;
    out->push_back(static_cast<double>(now_ns() - start));
    return true;
  };
}

void Bench::add_peer(const char *library, Net net, uint32_t total, const std::string &group,
                     const std::string &ref, int n) {
  bool zmq = strcmp(library, "zmq") == 0;
  std::string endpoint = net == Net::kUnix ? "ipc://" + scratch_.path(library)
                                           : "tcp://127.0.0.1:" + std::to_string(free_tcp_port());
  std::string why;
  std::unique_ptr<Peer> peer = zmq ? make_zmq_peer(endpoint, &why) : make_nng_peer(endpoint, &why);
  std::string id = std::string(library) + (net == Net::kUnix ? "_ipc_" : "_tcp_") + (total == kSmall ? "44" : "1m");
  std::string label = std::string(zmq ? "ZeroMQ REQ/REP" : "nng req/rep") + (net == Net::kUnix ? " ipc" : " tcp");
  if (!peer) {
    Case &c = add(id, group, label, library, ref, n);
    c.unavailable = why;
    return;
  }
  auto fixture = std::make_unique<PeerFixture>(std::move(peer));
  Peer *p = fixture->peer();
  fixtures_.push_back(std::move(fixture));
  const std::vector<unsigned char> &frame = total == kSmall ? small_frame_ : large_frame_;
  add_latency(id, group, label, library, ref, n, [p, &frame] { return p->round_trip(frame.data(), frame.size()); });
}

// One server thread answering several pipelined raw clients, written with
// plain read/write, with read/write plus the signal-mask calls of the library's
// SIGPIPE guard around each write, and with recv_message/send_message_to_client.
enum class ServerKind { kRaw, kRawGuarded, kQuor };

class ServerRate : public Fixture {
 public:
  static constexpr int kClients = 2;
  static constexpr int kWindow = 8;

  ServerRate(Net net, Scratch &scratch, ServerKind kind) : kind_(kind) {
    int servers[kClients];
    for (int i = 0; i < kClients; ++i) raw_pair(net, scratch, &clients_[i], &servers[i]);
    std::vector<int> fds(servers, servers + kClients);
    server_ = std::thread([this, fds] { serve(fds); });
  }
  ~ServerRate() override {
    for (int fd : clients_) close(fd);
    server_.join();
  }

  // Messages answered per second while every client keeps kWindow in flight.
  bool batch(int per_client, std::vector<double> *out) {
    std::atomic<bool> ok{true};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([this, i, per_client, &ok, &ready] {
        ready.fetch_add(1);
        while (ready.load() <= kClients) {
        }
        if (!pipeline(clients_[i], per_client)) ok = false;
      });
    }
    while (ready.load() < kClients) {
    }
    int64_t start = now_ns();
    ready.fetch_add(1);
    for (auto &t : threads) t.join();
    double seconds = static_cast<double>(now_ns() - start) / 1e9;
    if (!ok) return false;
    out->push_back(kClients * per_client / seconds);
    return true;
  }

 private:
  static bool pipeline(int fd, int count) {
    std::vector<unsigned char> frame = make_frame(kSmall);
    unsigned char reply[kHeader];
    int sent = 0;
    for (; sent < std::min(kWindow, count); ++sent)
      if (write(fd, frame.data(), kHeader) != kHeader) return false;
    for (int received = 0; received < count; ++received) {
      if (!read_exact(fd, reply, kHeader)) return false;
      if (sent < count) {
        if (write(fd, frame.data(), kHeader) != kHeader) return false;
        ++sent;
      }
    }
    return true;
  }

  void serve(std::vector<int> fds) {
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
    std::vector<unsigned char> buf(kLarge);
    size_t open = polled.size();
    while (open > 0) {
      if (poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) break;
      for (auto &p : polled) {
        if (p.fd < 0 || p.revents == 0) continue;
        bool ok = kind_ == ServerKind::kQuor ? serve_quor(p.fd) : serve_raw(p.fd, buf.data());
        if (!ok) {
          close(p.fd);
          p.fd = -1;
          --open;
        }
      }
    }
  }

  bool serve_raw(int fd, unsigned char *buf) const {
    if (!read_exact(fd, buf, kHeader)) return false;
    uint32_t len = wire_len(buf);
    if (len > kLarge - kHeader || !read_exact(fd, buf + kHeader, len)) return false;
    if (kind_ != ServerKind::kRawGuarded) return write(fd, buf, kHeader + len) == static_cast<ssize_t>(kHeader + len);
    // What the guard asks of the kernel around every message it writes.
    sigset_t pipe_set, pending, previous;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigpending(&pending);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);
    bool ok = write(fd, buf, kHeader + len) == static_cast<ssize_t>(kHeader + len);
    sigpending(&pending);
    pthread_sigmask(SIG_UNBLOCK, &pipe_set, nullptr);
    return ok;
  }

  static bool serve_quor(int fd) {
    quor_message_header_t *m = nullptr;
    if (recv_message(fd, &m) <= 0) return false;
    return send_message_to_client(fd, m, reinterpret_cast<unsigned char *>(m) + kHeader) == 0;
  }

  ServerKind kind_;
  int clients_[kClients] = {-1, -1};
  std::thread server_;
};

void Bench::add_server_rate() {
  const std::string group = "server throughput: one thread, 2 raw clients x 8 in flight, 44 B, AF_UNIX";
  struct Variant {
    ServerKind kind;
    const char *id;
    const char *label;
    const char *family;
    const char *ref;
  };
  const Variant variants[] = {
      {ServerKind::kRaw, "server_raw", "raw read/write echo", "floor", ""},
      {ServerKind::kRawGuarded, "server_raw_guarded", "raw echo + SIGPIPE guard's 4 signal calls", "floor",
       "server_raw"},
      {ServerKind::kQuor, "server_quor", "libquor recv_message + send_message_to_client", "quor", "server_raw"},
  };
  for (const Variant &v : variants) {
    auto fixture = std::make_unique<ServerRate>(Net::kUnix, scratch_, v.kind);
    ServerRate *s = fixture.get();
    fixtures_.push_back(std::move(fixture));
    int per_client = per_pass(4000);
    Case &c = add(v.id, group, v.label, v.family, v.ref, 3);
    c.kind = Kind::kRate;
    c.once = [s, per_client](std::vector<double> *out) { return s->batch(per_client, out); };
  }
}

// Client threads, each running transactions on a connection of its own to a
// server thread of its own, for a fixed time; the sample is round trips per second.
void Bench::add_thread_scaling() {
  constexpr int kMaxThreads = 8;
  std::vector<int> fds;
  for (int i = 0; i < kMaxThreads; ++i) {
    auto conn = quor_connection(Net::kUnix, scratch_);
    fds.push_back(conn->fd());
    fixtures_.push_back(std::move(conn));
  }
  const std::string group = "client threads: 44 B transactions, AF_UNIX, one server thread each";
  const int64_t window_ns = static_cast<int64_t>(150e6 * std::min(1.0, options_.scale * 2));
  for (int threads : {1, 2, 4, 8}) {
    Case &c = add("threads_" + std::to_string(threads), group,
                  std::to_string(threads) + (threads == 1 ? " client thread" : " client threads"), "quor",
                  threads == 1 ? "" : "threads_1", 1);
    c.kind = Kind::kRate;
    c.once = [this, fds, threads, window_ns](std::vector<double> *out) {
      std::atomic<long> total{0};
      std::atomic<bool> ok{true};
      std::vector<std::thread> pool;
      int64_t start = now_ns();
      for (int t = 0; t < threads; ++t) {
        pool.emplace_back([this, fd = fds[t], start, window_ns, &total, &ok] {
          long done = 0;
          while (now_ns() - start < window_ns) {
            if (!quor_transaction(fd, kSmall, payload_)) {
              ok = false;
              break;
            }
            ++done;
          }
          total += done;
        });
      }
      for (auto &t : pool) t.join();
      double seconds = static_cast<double>(now_ns() - start) / 1e9;
      if (!ok) return false;
      out->push_back(static_cast<double>(total.load()) / seconds);
      return true;
    };
  }
}

void Bench::build() {
  // ---- the drain's wait alone
  {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) die("socketpair: %s", strerror(errno));
    int fd = pair[0];
    const std::string g = "the drain's 100 us wait on a quiet socket";
    add_latency("drain_default", g, "ppoll 100 us, thread's own timer slack", "floor", "", 300,
                [fd] { drain_wait(fd, false); return true; });
    add_latency("drain_low", g, "ppoll 100 us, timer slack 1 ns for the wait", "floor", "drain_default", 300,
                [fd] { drain_wait(fd, true); return true; });
  }

  // ---- 44 B and 1 MiB round trips, AF_UNIX and TCP
  for (Net net : {Net::kUnix, Net::kTcp}) {
    const bool ux = net == Net::kUnix;
    const std::string sfx = ux ? "_unix" : "_tcp";
    const std::string g44 = std::string("44 B round trip, ") + (ux ? "AF_UNIX" : "TCP loopback");
    const std::string g1m = std::string("1 MiB echo (0x100000 B each way), ") + (ux ? "AF_UNIX" : "TCP loopback");

    auto raw = raw_connection(net, scratch_, kWhole, false);
    int rfd = raw->fd();
    fixtures_.push_back(std::move(raw));
    add_latency("floor" + sfx + "_44", g44, "floor: raw framed ping-pong", "floor", "", 300,
                [this, rfd] { return raw_round_trip(rfd, small_frame_, in_, kPiece, false); });
    add_latency("floor_drain_default" + sfx + "_44", g44, "floor + drain (own slack) + reply wait + copy",
                "floor", "floor" + sfx + "_44", 300,
                [this, rfd] { return raw_transaction(rfd, small_frame_, in_, false); });
    add_latency("floor_drain" + sfx + "_44", g44, "floor + drain (slack 1 ns) + reply wait + copy", "floor",
                "floor" + sfx + "_44", 300, [this, rfd] { return raw_transaction(rfd, small_frame_, in_, true); });

    auto quor = quor_connection(net, scratch_);
    int qfd = quor->fd();
    fixtures_.push_back(std::move(quor));
    add_latency("quor" + sfx + "_44", g44, "libquor send_message_to_server", "quor", "floor_drain" + sfx + "_44",
                300, [this, qfd] { return quor_transaction(qfd, kSmall, payload_); });
    add_peer("zmq", net, kSmall, g44, "quor" + sfx + "_44", 300);
    add_peer("nng", net, kSmall, g44, "quor" + sfx + "_44", 300);

    auto whole = raw_connection(net, scratch_, kWhole, false);
    int wfd = whole->fd();
    fixtures_.push_back(std::move(whole));
    add_latency("floor" + sfx + "_1m_whole", g1m, "raw echo, one write() per message", "floor", "", 10,
                [this, wfd] { return raw_round_trip(wfd, large_frame_, in_, kWhole, false); });
    auto pieces = raw_connection(net, scratch_, kPiece, false);
    int pfd = pieces->fd();
    fixtures_.push_back(std::move(pieces));
    add_latency("floor" + sfx + "_1m", g1m, ux ? "floor: raw echo in 512 B writes" : "raw echo in 512 B writes (Nagle)",
                "floor", "floor" + sfx + "_1m_whole", 10,
                [this, pfd] { return raw_round_trip(pfd, large_frame_, in_, kPiece, false); });
    if (!ux) {
      auto pushed = raw_connection(net, scratch_, kPiece, true);
      int xfd = pushed->fd();
      fixtures_.push_back(std::move(pushed));
      add_latency("floor_tcp_1m_push", g1m, "floor: raw echo in 512 B writes, last one pushed", "floor",
                  "floor_tcp_1m_whole", 10,
                  [this, xfd] { return raw_round_trip(xfd, large_frame_, in_, kPiece, true); });
    }
    auto quor_large = quor_connection(net, scratch_);
    int lfd = quor_large->fd();
    fixtures_.push_back(std::move(quor_large));
    add_latency("quor" + sfx + "_1m", g1m, "libquor send_message_to_server", "quor",
                ux ? "floor_unix_1m" : "quor_unix_1m", 10,
                [this, lfd] { return quor_transaction(lfd, kLarge, payload_); });
    add_peer("zmq", net, kLarge, g1m, "quor" + sfx + "_1m", 10);
    add_peer("nng", net, kLarge, g1m, "quor" + sfx + "_1m", 10);
  }

  add_server_rate();
  add_thread_scaling();
}

void Bench::run() {
  int64_t start = now_ns();
  // One untimed visit each: connections warm, buffers grown, peers connected.
  for (Case &c : cases_) {
    if (!c.unavailable.empty()) continue;
    std::vector<double> discard;
    if (!c.once(&discard)) c.failed = "failed during warm-up";
  }
  for (int pass = 0; pass < options_.passes; ++pass) {
    if (isatty(STDERR_FILENO)) fprintf(stderr, "\rpass %d/%d", pass + 1, options_.passes);
    // Each pass starts at another case, so no case always follows the same one.
    for (size_t k = 0; k < cases_.size(); ++k) {
      Case &c = cases_[(k + static_cast<size_t>(pass) * 5) % cases_.size()];
      if (!c.unavailable.empty() || !c.failed.empty()) continue;
      for (int i = 0; i < c.per_pass; ++i) {
        if (!c.once(&c.samples)) {
          c.failed = "failed in pass " + std::to_string(pass + 1);
          break;
        }
      }
    }
  }
  if (isatty(STDERR_FILENO)) fprintf(stderr, "\r%*s\r", 20, "");
  elapsed_s_ = static_cast<double>(now_ns() - start) / 1e9;
  for (const Case &c : cases_) stats_[c.id] = stats_of(c.samples);
}

// Allocations per message once the thread's buffer has grown to size: the
// server's receive and send, and the client's whole transaction.
void Bench::count_allocations() {
  constexpr int kWarm = 3;
  for (uint32_t total : {kSmall, kLarge}) {
    const int messages = total == kSmall ? 2000 : 20;
    const std::string size = total == kSmall ? "44 B" : "1 MiB";
    int client = -1, server = -1;
    raw_pair(Net::kUnix, scratch_, &client, &server);
    const std::vector<unsigned char> &frame = total == kSmall ? small_frame_ : large_frame_;
    std::thread raw_client([client, &frame, messages] {
      std::vector<unsigned char> in(kLarge);
      for (int i = 0; i < messages + kWarm; ++i)
        if (!raw_round_trip(client, frame, in, kWhole, false)) break;
    });
    AllocCounts recv_counts, send_counts;
    int done = 0;
    for (int i = 0; i < messages + kWarm; ++i) {
      quor_message_header_t *m = nullptr;
      bool counted = i >= kWarm;
      if (counted) alloc_count_start();
      int got = recv_message(server, &m);
      if (counted) {
        AllocCounts c = alloc_count_stop();
        recv_counts.allocations += c.allocations;
        recv_counts.frees += c.frees;
      }
      if (got <= 0) break;
      if (counted) alloc_count_start();
      int rc = send_message_to_client(server, m, reinterpret_cast<unsigned char *>(m) + kHeader);
      if (counted) {
        AllocCounts c = alloc_count_stop();
        send_counts.allocations += c.allocations;
        send_counts.frees += c.frees;
        ++done;
      }
      if (rc != 0) break;
    }
    raw_client.join();
    close(client);
    close(server);
    double n = std::max(done, 1);
    allocations_.push_back({"server recv_message, " + size, recv_counts.allocations / n, recv_counts.frees / n, 0});
    allocations_.push_back(
        {"server send_message_to_client, " + size, send_counts.allocations / n, send_counts.frees / n, 0});

    auto conn = quor_connection(Net::kUnix, scratch_);
    for (int i = 0; i < kWarm; ++i) quor_transaction(conn->fd(), total, payload_);
    AllocCounts txn;
    quor_message_header_t hdr{};
    hdr.cmd = 1;
    hdr.len = total - kHeader;
    int ok = 0;
    for (int i = 0; i < messages / 4 + 1; ++i) {
      quor_message_header_t *reply = nullptr;
      alloc_count_start();
      int rc = send_message_to_server(conn->fd(), &hdr, payload_.data(), &reply, kTransactionTimeoutMs);
      AllocCounts c = alloc_count_stop();
      txn.allocations += c.allocations;
      txn.frees += c.frees;
      if (rc != 0) break;
      free(reply);
      ++ok;
    }
    double t = std::max(ok, 1);
    allocations_.push_back({"client send_message_to_server, " + size, txn.allocations / t, txn.frees / t, 1});
  }
}

const Case *Bench::find(const std::string &id) const {
  for (const Case &c : cases_)
    if (c.id == id) return &c;
  return nullptr;
}

double Bench::p50_of(const std::string &id) const {
  auto it = stats_.find(id);
  return it == stats_.end() ? 0 : it->second.p50;
}

double Bench::p99_of(const std::string &id) const {
  auto it = stats_.find(id);
  return it == stats_.end() ? 0 : it->second.p99;
}

std::string json_escape(const std::string &s) {
  std::string out;
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    if (static_cast<unsigned char>(ch) < 0x20) continue;
    out += ch;
  }
  return out;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int online_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown";
}

struct Goal {
  std::string text;
  double value;
  double limit;
  bool at_most;  // value <= limit passes; otherwise value >= limit
  bool measured;
  bool met() const { return measured && (at_most ? value <= limit : value >= limit); }
};

void Bench::report() {
  std::ostringstream t;
  struct utsname un;
  uname(&un);
  char date[64];
  time_t now = time(nullptr);
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", localtime(&now));
  const int cores = online_cores();
  const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  t << "libquor comparison  " << date << "  " << un.machine << " " << un.release << ", " << cores
    << " cores, " << cpu_model() << "\n";
  t << options_.passes << " passes round-robin in one process, " << static_cast<int>(elapsed_s_)
    << " s; thread's timer slack " << slack << " ns; ratio = p50 / p50 of the named case\n";

  char line[256];
  std::string group;
  for (const Case &c : cases_) {
    if (c.group != group) {
      group = c.group;
      t << "\n" << group << "\n";
      snprintf(line, sizeof line, "  %-54s %6s %11s %11s  %s\n", "", "n", "p50", "p99", "ratio");
      t << line;
    }
    if (!c.unavailable.empty()) {
      snprintf(line, sizeof line, "  %-54s unavailable: %s\n", c.label.c_str(), c.unavailable.c_str());
      t << line;
      continue;
    }
    if (!c.failed.empty()) {
      snprintf(line, sizeof line, "  %-54s FAILED: %s\n", c.label.c_str(), c.failed.c_str());
      t << line;
      continue;
    }
    const Stats &s = stats_[c.id];
    std::string p50 = c.kind == Kind::kRate ? format_rate(s.p50) : format_time(s.p50);
    std::string p99 = c.kind == Kind::kRate ? format_rate(s.p1) : format_time(s.p99);
    std::string ratio;
    if (!c.ref.empty() && p50_of(c.ref) > 0) {
      const Case *r = find(c.ref);
      char buf[128];
      snprintf(buf, sizeof buf, "%.2fx %s", s.p50 / p50_of(c.ref), r != nullptr ? r->id.c_str() : "");
      ratio = buf;
    }
    snprintf(line, sizeof line, "  %-54s %6zu %11s %11s  %s\n", c.label.c_str(), s.n, p50.c_str(), p99.c_str(),
             ratio.c_str());
    t << line;
  }
  t << "  (rate rows: p50 and, under p99, the 1st percentile of the per-batch rates)\n";

  t << "\nallocations per message in the steady state (interposed malloc/calloc/realloc)\n";
  bool allocs_ok = !allocations_.empty();
  for (const auto &a : allocations_) {
    snprintf(line, sizeof line, "  %-54s %6.2f  (expected %.0f; frees %.2f)\n", a.what.c_str(), a.per_message,
             a.expected, a.frees_per_message);
    t << line;
    if (a.per_message != a.expected) allocs_ok = false;
  }

  auto measured = [this](std::initializer_list<const char *> ids) {
    for (const char *id : ids)
      if (p50_of(id) <= 0) return false;
    return true;
  };
  auto ratio = [this](const char *a, const char *b) { return p50_of(b) > 0 ? p50_of(a) / p50_of(b) : 0; };
  std::vector<Goal> goals = {
      {"44 B AF_UNIX transaction p50 / floor + drain (slack 1 ns)", ratio("quor_unix_44", "floor_drain_unix_44"),
       1.1, true, measured({"quor_unix_44", "floor_drain_unix_44"})},
      {"44 B AF_UNIX transaction p50 / nng req/rep ipc p50 (below 1)", ratio("quor_unix_44", "nng_ipc_44"), 1.0,
       true, measured({"quor_unix_44", "nng_ipc_44"})},
      {"server rate, libquor / raw echo", ratio("server_quor", "server_raw"), 0.9, false,
       measured({"server_quor", "server_raw"})},
      {"1 MiB AF_UNIX transaction p50 / raw 512 B floor", ratio("quor_unix_1m", "floor_unix_1m"), 1.1, true,
       measured({"quor_unix_1m", "floor_unix_1m"})},
      {"1 MiB TCP p50 / 1 MiB AF_UNIX p50", ratio("quor_tcp_1m", "quor_unix_1m"), 1.5, true,
       measured({"quor_tcp_1m", "quor_unix_1m"})},
      {"1 MiB TCP p99 / 1 MiB AF_UNIX p99", p99_of("quor_unix_1m") > 0 ? p99_of("quor_tcp_1m") / p99_of("quor_unix_1m") : 0,
       1.5, true, measured({"quor_tcp_1m", "quor_unix_1m"})},
      {"8 client threads / 1 client thread, round trips (" + std::to_string(cores) + " cores)",
       ratio("threads_8", "threads_1"), 6.5, false, measured({"threads_8", "threads_1"})},
      {"allocations: server receive 0, server send 0, client transaction 1", allocs_ok ? 1.0 : 0.0, 1.0, false,
       true},
  };
  t << "\ngoals (ratios within this run)\n";
  for (const Goal &g : goals) {
    if (!g.measured) {
      snprintf(line, sizeof line, "  %-66s %8s  n/a\n", g.text.c_str(), "-");
    } else if (&g == &goals.back()) {
      snprintf(line, sizeof line, "  %-66s %8s  %s\n", g.text.c_str(), allocs_ok ? "yes" : "no",
               g.met() ? "met" : "MISSED");
    } else {
      snprintf(line, sizeof line, "  %-66s %7.2fx  %s (%s %.2f)\n", g.text.c_str(), g.value,
               g.met() ? "met" : "MISSED", g.at_most ? "<=" : ">=", g.limit);
    }
    t << line;
  }

  const std::string table = t.str();
  fputs(table.c_str(), stdout);
  fflush(stdout);

  mkdir(options_.out_dir.c_str(), 0755);
  {
    std::ofstream txt(options_.out_dir + "/latest.txt");
    txt << table;
  }

  // JSON: summary figures per case, the goals, the allocations, and the micro
  // benchmarks' own JSON as it came.
  std::ostringstream j;
  j << "{\n  \"date\": \"" << date << "\",\n";
  j << "  \"machine\": {\"arch\": \"" << un.machine << "\", \"kernel\": \"" << json_escape(un.release)
    << "\", \"cores\": " << cores << ", \"cpu\": \"" << json_escape(cpu_model()) << "\", \"timer_slack_ns\": " << slack
    << "},\n";
  j << "  \"passes\": " << options_.passes << ",\n  \"elapsed_s\": " << elapsed_s_ << ",\n  \"cases\": [\n";
  for (size_t i = 0; i < cases_.size(); ++i) {
    const Case &c = cases_[i];
    const Stats &s = stats_[c.id];
    j << "    {\"id\": \"" << c.id << "\", \"group\": \"" << json_escape(c.group) << "\", \"label\": \""
      << json_escape(c.label) << "\", \"unit\": \"" << (c.kind == Kind::kRate ? "per_second" : "ns") << "\"";
    if (!c.unavailable.empty()) {
      j << ", \"unavailable\": \"" << json_escape(c.unavailable) << "\"";
    } else if (!c.failed.empty()) {
      j << ", \"failed\": \"" << json_escape(c.failed) << "\"";
    } else {
      j << ", \"n\": " << s.n << ", \"p1\": " << s.p1 << ", \"p25\": " << s.p25 << ", \"p50\": " << s.p50
        << ", \"p75\": " << s.p75 << ", \"p99\": " << s.p99 << ", \"min\": " << s.min << ", \"max\": " << s.max
        << ", \"mean\": " << s.mean;
      if (!c.ref.empty() && p50_of(c.ref) > 0) j << ", \"ref\": \"" << c.ref << "\", \"ratio_p50\": " << s.p50 / p50_of(c.ref);
    }
    j << "}" << (i + 1 < cases_.size() ? "," : "") << "\n";
  }
  j << "  ],\n  \"allocations_per_message\": [\n";
  for (size_t i = 0; i < allocations_.size(); ++i) {
    const auto &a = allocations_[i];
    j << "    {\"what\": \"" << json_escape(a.what) << "\", \"allocations\": " << a.per_message
      << ", \"frees\": " << a.frees_per_message << ", \"expected\": " << a.expected << "}"
      << (i + 1 < allocations_.size() ? "," : "") << "\n";
  }
  j << "  ],\n  \"goals\": [\n";
  for (size_t i = 0; i < goals.size(); ++i) {
    const Goal &g = goals[i];
    j << "    {\"goal\": \"" << json_escape(g.text) << "\", \"value\": " << g.value << ", \"limit\": " << g.limit
      << ", \"at_most\": " << (g.at_most ? "true" : "false") << ", \"measured\": " << (g.measured ? "true" : "false")
      << ", \"met\": " << (g.met() ? "true" : "false") << "}" << (i + 1 < goals.size() ? "," : "") << "\n";
  }
  j << "  ]";
  std::string micro = options_.micro_json.empty() ? "" : read_file(options_.micro_json);
  if (!micro.empty()) j << ",\n  \"micro\": " << micro;
  j << "\n}\n";
  {
    std::ofstream json(options_.out_dir + "/latest.json");
    json << j.str();
  }

  // The picture: latency distributions of the round-trip groups, and the rates.
  std::vector<Panel> panels;
  for (const char *prefix : {"44 B round trip", "1 MiB echo"}) {
    Panel p;
    p.title = std::string(prefix) + (strcmp(prefix, "44 B round trip") == 0 ? ": latency per round trip"
                                                                            : " (0x100000 B each way): latency per round trip");
    for (const Case &c : cases_) {
      if (c.group.rfind(prefix, 0) != 0 || c.kind != Kind::kLatency) continue;
      Series s;
      s.section = c.group.find("TCP") != std::string::npos ? "TCP LOOPBACK" : "AF_UNIX";
      s.label = c.label;
      s.family = c.family;
      s.samples = c.samples;
      s.note = !c.unavailable.empty() ? "unavailable" : !c.failed.empty() ? "failed" : "";
      p.rows.push_back(std::move(s));
    }
    panels.push_back(std::move(p));
  }
  std::vector<Bar> bars;
  for (const Case &c : cases_) {
    if (c.kind != Kind::kRate) continue;
    Bar b;
    b.label = c.label;
    b.family = c.family;
    b.value = stats_[c.id].p50;
    b.group = c.group.rfind("server", 0) == 0 ? "server: messages answered per second"
                                              : "client threads: transactions per second (" + std::to_string(cores) + " cores)";
    bars.push_back(std::move(b));
  }
  std::string title = std::string("libquor against the floor, ZeroMQ and nng  (") + un.machine + ", " +
                      std::to_string(cores) + " cores, " + date + ")";
  std::ofstream svg(options_.out_dir + "/latest.svg");
  svg << render_svg(title, panels, bars);
}

void usage() {
  fprintf(stderr,
          "usage: quor_compare [--passes N] [--quick] [--out DIR] [--micro FILE]\n"
          "  --passes N   round-robin passes (default 8)\n"
          "  --quick      2 passes with a tenth of the operations: a smoke run\n"
          "  --out DIR    where latest.txt, latest.json and latest.svg go (bench/results)\n"
          "  --micro FILE Google Benchmark JSON to embed in latest.json\n");
}

}  // namespace
}  // namespace bench

int main(int argc, char **argv) {
  using namespace bench;
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--passes" && i + 1 < argc) {
      options.passes = std::max(1, atoi(argv[++i]));
    } else if (a == "--quick") {
      options.passes = 2;
      options.scale = 0.1;
    } else if (a == "--out" && i + 1 < argc) {
      options.out_dir = argv[++i];
    } else if (a == "--micro" && i + 1 < argc) {
      options.micro_json = argv[++i];
    } else {
      usage();
      return a == "--help" ? 0 : 2;
    }
  }
  // Peers that close during teardown must not end the run; libquor guards its
  // own writes, the raw floor's writes are guarded here.
  signal(SIGPIPE, SIG_IGN);
  // Whatever hangs, the run ends.
  alarm(kRunLimitSeconds);

  Bench bench(options);
  bench.build();
  bench.run();
  bench.count_allocations();
  bench.report();
  return 0;
}
