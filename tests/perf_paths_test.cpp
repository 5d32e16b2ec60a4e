// The two fast paths keep behaviour: the drain's lowered timer slack, and the
// pushed last piece of a longer message on TCP.
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"
#include "support.h"

namespace {

using namespace quor_test;
using quor::detail::kHeaderSize;
using quor::detail::kMaxPayload;
using quor::detail::TimerSlackGuard;

// ---- write, getsockopt and setsockopt, watched on one descriptor -----------
//
// Defined in the test executable, these take the calls of the library's objects
// linked into it. Only the thread that set `watch` is watched.

struct Watch {
  int fd = -1;
  std::vector<size_t> writes;  // the size asked for in each write() call
  std::vector<int> nodelay;    // TCP_NODELAY at each write() call, -1 where it has none
  int getsockopt_calls = 0;
  int setsockopt_calls = 0;
  // Called before the n-th write (1-based); returning true makes that call
  // return `*result` without writing.
  std::function<bool(size_t n, ssize_t *result)> fault;
};
thread_local Watch *watch = nullptr;

template <class F>
F next_symbol(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t write(int fd, const void *data, size_t n) {
  static auto real = next_symbol<ssize_t (*)(int, const void *, size_t)>("write");
  static auto real_getsockopt = next_symbol<int (*)(int, int, int, void *, socklen_t *)>("getsockopt");
  Watch *w = watch;
  if (w != nullptr && fd == w->fd) {
    w->writes.push_back(n);
    int saved_errno = errno;
    int on = -1;
    socklen_t size = sizeof on;
    if (real_getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) != 0) on = -1;
    w->nodelay.push_back(on);
    errno = saved_errno;
    ssize_t result = 0;
    if (w->fault && w->fault(w->writes.size(), &result)) return result;
  }
  return real(fd, data, n);
}

extern "C" int getsockopt(int fd, int level, int name, void *value, socklen_t *size) noexcept {
  static auto real = next_symbol<int (*)(int, int, int, void *, socklen_t *)>("getsockopt");
  if (watch != nullptr && fd == watch->fd) ++watch->getsockopt_calls;
  return real(fd, level, name, value, size);
}

extern "C" int setsockopt(int fd, int level, int name, const void *value, socklen_t size) noexcept {
  static auto real = next_symbol<int (*)(int, int, int, const void *, socklen_t)>("setsockopt");
  if (watch != nullptr && fd == watch->fd) ++watch->setsockopt_calls;
  return real(fd, level, name, value, size);
}

namespace {

// ---- timer slack -------------------------------------------------------------

long thread_slack() { return syscall(SYS_prctl, PR_GET_TIMERSLACK, 0L, 0L, 0L, 0L); }
void set_thread_slack(unsigned long ns) { ASSERT_EQ(0, prctl(PR_SET_TIMERSLACK, ns, 0L, 0L, 0L)); }

// Slack changes stay in a thread of their own.
void in_own_thread(const std::function<void()> &body) { std::thread(body).join(); }

TEST(TimerSlack, GuardLowersForItsLifetimeOnlyAndNeverRaises) {
  struct Case {
    unsigned long own;
    unsigned long wanted;
    long inside;
  } cases[] = {
      {50000, 1, 1},     // the usual default
      {250000, 1, 1},    // a thread that asked for more
      {200, 1000, 200},  // already lower than wanted: left alone
      {1, 1, 1},         // already as low as it goes
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.own);
    in_own_thread([c] {
      set_thread_slack(c.own);
      errno = EXDEV;
      {
        TimerSlackGuard guard(c.wanted);
        EXPECT_EQ(c.inside, thread_slack());
        EXPECT_EQ(EXDEV, errno);
        errno = ENOTTY;
      }
      EXPECT_EQ(static_cast<long>(c.own), thread_slack());
      EXPECT_EQ(ENOTTY, errno);
    });
  }
}

TEST(TimerSlack, OnlyTheGuardingThreadIsLowered) {
  in_own_thread([] {
    set_thread_slack(70000);
    std::atomic<int> step{0};
    std::thread other([&step] {
      set_thread_slack(90000);
      {
        TimerSlackGuard guard(quor::detail::kDrainTimerSlackNs);
        step = 1;
        for (int i = 0; i < 100000 && step == 1; ++i) usleep(10);
      }
      EXPECT_EQ(90000, thread_slack());
    });
    for (int i = 0; i < 100000 && step == 0; ++i) usleep(10);
    EXPECT_EQ(70000, thread_slack());  // while the other thread holds its guard
    step = 2;
    other.join();
  });
}

// A peer that writes without pause, so the drain never sees a quiet socket.
class Streamer {
 public:
  explicit Streamer(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Streamer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }

 private:
  void run() {
    std::vector<unsigned char> chunk(64 * 1024, 0x33);
    // MSG_NOSIGNAL: the shutdown that stops it must not raise SIGPIPE.
    for (int i = 0; i < 4096 && !stop_; ++i)
      if (send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(TimerSlack, DrainGivesTheThreadItsSlackBackOnEveryPath) {
  struct Path {
    const char *name;
    int expected;
    std::function<int()> run;  // sets the scene and drains
  };
  const std::vector<Path> paths = {
      {"quiet socket", 0,
       [] {
         SocketPair p;
         return quor_socket_clean(p.a);
       }},
      {"bytes waiting, then quiet", 0,
       [] {
         SocketPair p;
         std::vector<unsigned char> stale(2000, 0x55);
         write_bytes(p.b, stale.data(), stale.size());
         return quor_socket_clean(p.a);
       }},
      {"peer closed", -1,
       [] {
         SocketPair p;
         close(p.b);
         p.b = -1;
         return quor_socket_clean(p.a);
       }},
      {"descriptor not open", 0,
       [] {
         int fd = dup(0);
         close(fd);
         return quor_socket_clean(fd);
       }},
      {"negative descriptor", -6, [] { return quor_socket_clean(-1); }},
      {"peer that never pauses", -1,
       [] {
         SocketPair p;
         Streamer streamer(p.b);
         return quor_socket_clean(p.a);
       }},
  };
  for (const Path &path : paths) {
    for (unsigned long own : {50000UL, 123457UL, 1UL}) {
      SCOPED_TRACE(std::string(path.name) + ", own slack " + std::to_string(own));
      in_own_thread([&] {
        set_thread_slack(own);
        int rc = path.run();
        // A peer that does pause, under a loaded machine, makes the drain end quietly instead.
        if (std::string(path.name) != "peer that never pauses" || rc != 0) { EXPECT_EQ(path.expected, rc); }
        EXPECT_EQ(static_cast<long>(own), thread_slack());
      });
    }
  }
}

TEST(TimerSlack, TransactionGivesTheThreadItsSlackBack) {
  SocketPair p;
  std::thread server([fd = p.b] {
    quor_message_header_t *m = nullptr;
    if (recv_message(fd, &m) > 0) send_ok_to_client(fd, m);
  });
  in_own_thread([fd = p.a] {
    set_thread_slack(80000);
    quor_message_header_t hdr;
    memset(&hdr, 0, sizeof hdr);
    quor_message_header_t *reply = nullptr;
    EXPECT_EQ(0, send_message_to_server(fd, &hdr, nullptr, &reply, 2000));
    free(reply);
    EXPECT_EQ(80000, thread_slack());
  });
  server.join();
}

// Watches the draining thread's slack from outside while the drain runs
// against a peer that never pauses: lowered to 1 ns, never above its own.
TEST(TimerSlack, DrainWaitsWithOneNanosecondAndNeverMore) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> in_drain{false};
  std::atomic<bool> done{false};
  std::atomic<bool> observed{false};
  std::thread drainer([&] {
    set_thread_slack(50000);
    SocketPair p;
    Streamer streamer(p.b);
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    for (int i = 0; i < 100000 && !observed; ++i) usleep(10);  // the observer is reading
    in_drain = true;
    quor_socket_clean(p.a);
    in_drain = false;
    done = true;
  });
  while (tid == 0) usleep(100);
  // A thread's own entry; /proc/<tid> works for any thread of the process.
  const std::string file = "/proc/" + std::to_string(tid) + "/timerslack_ns";
  std::set<long> seen;
  std::vector<long> inside;  // read wholly within the drain call
  bool readable = true;
  for (int i = 0; i < 200000 && !done; ++i) {  // bounded: a few seconds at most
    bool before = in_drain;
    std::ifstream in(file);
    long value = -1;
    if (!(in >> value)) {
      // Once the drain is done the thread may already be gone with its entry.
      if (!done) readable = false;
      break;
    }
    if (before && in_drain) inside.push_back(value);
    seen.insert(value);
    observed = true;
  }
  observed = true;
  drainer.join();
  if (!readable) GTEST_SKIP() << "cannot read " << file << " (needs CAP_SYS_NICE)";
  for (long v : seen) EXPECT_TRUE(v == 50000 || v == 1) << v;
  // A reading may straddle the call's first or last instructions, where the
  // thread's own slack is still in force; the rest fall inside the wait.
  if (inside.size() >= 3) {
    EXPECT_NE(0, std::count(inside.begin(), inside.end(), 1L)) << inside.size() << " readings";
  }
}

// ---- the pushed last piece ------------------------------------------------------

struct TcpPair {
  TcpPair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback_address(0);
    EXPECT_EQ(0, bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    EXPECT_EQ(0, listen(l, 1));
    addr = loopback_address(bound_port(l));
    sender = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(0, connect(sender, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    receiver = accept(l, nullptr, nullptr);
    close(l);
  }
  ~TcpPair() {
    close(sender);
    close(receiver);
  }
  int sender = -1;
  int receiver = -1;
};

int tcp_option(int fd, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(0, getsockopt(fd, IPPROTO_TCP, name, &value, &size));
  return value;
}

void set_tcp_option(int fd, int name, int value) {
  ASSERT_EQ(0, setsockopt(fd, IPPROTO_TCP, name, &value, sizeof value));
}

// The message as it must appear on the wire: the header with the sender's
// rules already satisfied (non-zero id, magic, flags), in wire order, then the payload.
std::vector<uint8_t> expected_wire(const quor_message_header_t &hdr, const std::vector<uint8_t> &payload) {
  quor_message_header_t wire = hdr;
  quor_header_hton(&wire);
  std::vector<uint8_t> out(reinterpret_cast<uint8_t *>(&wire),
                           reinterpret_cast<uint8_t *>(&wire) + kHeaderSize);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

quor_message_header_t header_for(uint32_t len) {
  quor_message_header_t hdr;
  memset(&hdr, 0, sizeof hdr);
  hdr.cmd = 0x1234;
  hdr.len = len;
  hdr.id = 0x4D201;
  hdr.magic = QUOR_MESSAGE_MAGIC;
  hdr.flags = 3;
  return hdr;
}

std::vector<uint8_t> payload_of(uint32_t len) {
  std::vector<uint8_t> payload(len);
  for (uint32_t i = 0; i < len; ++i) payload[i] = static_cast<uint8_t>(i * 31 + 7);
  return payload;
}

TEST(LastPiecePush, PiecesBytesAndSocketOptionsAsBefore) {
  enum class Kind { kUnix, kTcpNagle, kTcpNodelay, kTcpCorked };
  struct Transport {
    const char *name;
    Kind kind;
  } transports[] = {{"AF_UNIX", Kind::kUnix},
                    {"TCP, Nagle on", Kind::kTcpNagle},
                    {"TCP, TCP_NODELAY on", Kind::kTcpNodelay},
                    {"TCP, corked", Kind::kTcpCorked}};
  const uint32_t totals[] = {kHeaderSize, 512, 513, 1300, 4096 + 7, kMaxPayload + kHeaderSize};
  for (auto t : transports) {
    for (uint32_t total : totals) {
      SCOPED_TRACE(std::string(t.name) + ", " + std::to_string(total) + " bytes");
      SocketPair unix_pair;
      TcpPair tcp;
      const bool is_tcp = t.kind != Kind::kUnix;
      const int out = is_tcp ? tcp.sender : unix_pair.a;
      const int in = is_tcp ? tcp.receiver : unix_pair.b;
      if (t.kind == Kind::kTcpNodelay) set_tcp_option(out, TCP_NODELAY, 1);
      if (t.kind == Kind::kTcpCorked) set_tcp_option(out, TCP_CORK, 1);

      const quor_message_header_t hdr = header_for(total - kHeaderSize);
      const std::vector<uint8_t> payload = payload_of(total - kHeaderSize);
      std::vector<uint8_t> received;
      std::thread reader([&] { received = read_bytes(in, total, 10000); });

      Watch w;
      w.fd = out;
      watch = &w;
      errno = EXDEV;
      int to_write = -1, write_errno = -1;
      int rc = quor::detail::send_message_to_client_int(out, &hdr, payload.data(), &to_write, &write_errno);
      int errno_after = errno;
      watch = nullptr;
      if (t.kind == Kind::kTcpCorked) set_tcp_option(out, TCP_CORK, 0);
      reader.join();

      EXPECT_EQ(0, rc);
      EXPECT_EQ(0, errno_after);  // set to 0 before each write, as always
      EXPECT_EQ(-1, to_write);
      EXPECT_TRUE(received == expected_wire(hdr, payload));
      std::vector<size_t> pieces;
      for (uint32_t left = total; left > 0; left -= std::min<uint32_t>(left, 512))
        pieces.push_back(std::min<uint32_t>(left, 512));
      EXPECT_EQ(pieces, w.writes);
      // TCP_NODELAY at each piece: switched on for the last piece alone, and
      // only where the socket runs Nagle's algorithm unhindered.
      std::vector<int> nodelay(pieces.size(), is_tcp ? (t.kind == Kind::kTcpNodelay ? 1 : 0) : -1);
      if (t.kind == Kind::kTcpNagle && pieces.size() > 1) nodelay.back() = 1;
      EXPECT_EQ(nodelay, w.nodelay);

      const bool multi = total > 512;
      // TCP_NODELAY asked once (it fails on AF_UNIX), TCP_CORK only when Nagle is on.
      const bool asks_cork = t.kind == Kind::kTcpNagle || t.kind == Kind::kTcpCorked;
      EXPECT_EQ(multi ? (asks_cork ? 2 : 1) : 0, w.getsockopt_calls);
      EXPECT_EQ(multi && t.kind == Kind::kTcpNagle ? 2 : 0, w.setsockopt_calls);
      if (is_tcp) {
        EXPECT_EQ(t.kind == Kind::kTcpNodelay ? 1 : 0, tcp_option(out, TCP_NODELAY));
        EXPECT_EQ(0, tcp_option(out, TCP_CORK));
      }
    }
  }
}

// Fills the socket until the peer, which does not read, takes nothing more
// for 50 ms, and then to the last byte: the next write fails with EAGAIN and
// the socket stays unwritable.
void fill_until_refused(int fd) {
  static auto real = next_symbol<ssize_t (*)(int, const void *, size_t)>("write");
  std::vector<unsigned char> junk(64 * 1024, 0xEE);
  bool settled = false;
  for (int i = 0; i < 4096 && !settled; ++i) {
    if (real(fd, junk.data(), junk.size()) > 0) continue;
    pollfd p = {fd, POLLOUT, 0};
    settled = poll(&p, 1, 60) == 0;
  }
  ASSERT_TRUE(settled) << "the socket kept taking data";
  for (size_t size : {4096, 256, 16, 1})
    for (int i = 0; i < 100000 && real(fd, junk.data(), size) > 0; ++i) {}
}

TEST(LastPiecePush, SocketSettingComesBackWhenTheLastPieceFails) {
  enum class Fault { kError, kZero, kRefused };
  struct Case {
    const char *name;
    Fault fault;
    int nodelay;
    int rc;
    int write_errno;
    int errno_after;
  } cases[] = {
      {"EPIPE, Nagle on", Fault::kError, 0, -8, EPIPE, EPIPE},
      {"EPIPE, TCP_NODELAY on", Fault::kError, 1, -8, EPIPE, EPIPE},
      {"write returns 0, Nagle on", Fault::kZero, 0, -8, 0, 0},
      {"socket stays full, Nagle on", Fault::kRefused, 0, -9, -1, EAGAIN},
      {"socket stays full, TCP_NODELAY on", Fault::kRefused, 1, -9, -1, EAGAIN},
  };
  constexpr uint32_t kTotal = 1300;  // pieces of 512, 512 and 276
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair tcp;
    set_tcp_option(tcp.sender, TCP_NODELAY, c.nodelay);
    if (c.fault == Fault::kRefused) { ASSERT_EQ(0, set_socket_nonblocking(tcp.sender)); }
    const quor_message_header_t hdr = header_for(kTotal - kHeaderSize);
    const std::vector<uint8_t> payload = payload_of(kTotal - kHeaderSize);

    Watch w;
    w.fd = tcp.sender;
    w.fault = [&](size_t n, ssize_t *result) {
      if (n != 3) return false;
      if (c.fault == Fault::kZero) {
        *result = 0;
        return true;
      }
      if (c.fault == Fault::kRefused) {
        fill_until_refused(tcp.sender);
        return false;  // the real write is refused
      }
      errno = EPIPE;
      *result = -1;
      return true;
    };
    watch = &w;
    int to_write = -1, write_errno = -1;
    StdoutCapture log;
    int rc =
        quor::detail::send_message_to_client_int(tcp.sender, &hdr, payload.data(), &to_write, &write_errno);
    int errno_after = errno;
    watch = nullptr;
    log.stop();

    EXPECT_EQ(c.rc, rc);
    EXPECT_EQ(c.errno_after, errno_after);
    EXPECT_EQ(c.write_errno, write_errno);
    EXPECT_EQ(c.rc == -8 ? 276 : -1, to_write);
    EXPECT_EQ(c.nodelay, tcp_option(tcp.sender, TCP_NODELAY));
    EXPECT_EQ(c.nodelay == 0 ? 2 : 0, w.setsockopt_calls);
  }
}

}  // namespace
