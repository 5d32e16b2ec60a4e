// The drain and the transaction engine: deadlines, stamping, reply matching, failures.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"
#include "peer.h"
#include "support.h"
#include "transfer.h"

using namespace quor_test;
using quor::detail::deadline_after;
using quor::detail::kDrainLimit;
using quor::detail::send_message_to_server__;
using quor::detail::Time;
using quor::detail::time_remaining;

namespace {

std::atomic<int> watchdog_calls{0};
void count_watchdog() { ++watchdog_calls; }

// One transaction through the engine with the watchdog counted from zero.
struct Outcome {
  int rc = 0;
  int reply_len = -1;
  quor_message_header_t *reply = nullptr;
  int watchdog = 0;
  double ms = 0;
};

Outcome run_engine(int fd, const quor_message_header_t *hdr, const void *payload, int timeout_ms) {
  Outcome o;
  watchdog_calls = 0;
  Clock::time_point start = Clock::now();
  o.rc = send_message_to_server__(fd, hdr, payload, timeout_ms, &o.reply_len, &o.reply, count_watchdog);
  o.ms = ms_since(start);
  o.watchdog = watchdog_calls.load();
  return o;
}

// The 44 wire bytes of a header taken over from `request` with a changed id.
void send_with_id(int fd, const quor_message_header_t &request, uint32_t id, const char *text) {
  quor_message_header_t h = request;
  h.id = id;
  h.len = static_cast<uint32_t>(strlen(text));
  send_message_to_client(fd, &h, text);
}

}  // namespace

TEST(Deadline, MicrosecondsCarryOnceAndNegativeLimitsCountBack) {
  struct Case {
    Time now;
    int timeout_ms;
    Time want;
  } cases[] = {
      {{0, 0}, 1999, {1, 999000}},
      {{10, 600000}, 1500, {12, 100000}},
      {{10, 600000}, 0, {10, 600000}},
      {{5, 999999}, 1, {6, 999}},
      {{0, 999999}, 999, {1, 998999}},
      {{0, 500000}, 500, {1, 0}},
      {{100, 0}, 2500, {102, 500000}},
      {{10, 600000}, -1500, {9, 100000}},
      // A negative limit may leave the microseconds negative: only a carry is made.
      {{10, 200000}, -1500, {9, -300000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.now.sec) + " s " + std::to_string(c.now.usec) + " us + " +
                 std::to_string(c.timeout_ms) + " ms");
    Time got = deadline_after(c.now, c.timeout_ms);
    EXPECT_EQ(got.sec, c.want.sec);
    EXPECT_EQ(got.usec, c.want.usec);
  }
}

TEST(Deadline, RemainingBorrowsOnceAndZeroIsNotPassed) {
  struct Case {
    Time deadline;
    Time now;
    Time want;
  } cases[] = {
      {{12, 100000}, {11, 200000}, {0, 900000}},  {{12, 100000}, {12, 100000}, {0, 0}},
      {{12, 100000}, {12, 100001}, {-1, 999999}}, {{12, 100000}, {13, 0}, {-1, 100000}},
      {{9, -300000}, {8, 0}, {0, 700000}},        {{9, -300000}, {9, 0}, {-1, 700000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.now.sec) + " s " + std::to_string(c.now.usec) + " us");
    Time got = time_remaining(c.deadline, c.now);
    EXPECT_EQ(got.sec, c.want.sec);
    EXPECT_EQ(got.usec, c.want.usec);
  }
}

TEST(Drain, QuietSocketReturnsZeroAfterAShortWait) {
  SocketPair pair;
  Clock::time_point start = Clock::now();
  EXPECT_EQ(quor_socket_clean(pair.a), 0);
  double ms = ms_since(start);
  EXPECT_GE(ms, 0.1);
  EXPECT_LT(ms, 0.1 + timing_slack_ms());
}

TEST(Drain, WaitingInputIsDiscardedAndTheConnectionKept) {
  struct Case {
    const char *name;
    int type;
    std::vector<size_t> writes;
  } cases[] = {
      {"stream, 2000 bytes at once", SOCK_STREAM, {2000}},
      // One read per record: each record fits the drain's 512-byte piece.
      {"records of up to 512 bytes", SOCK_SEQPACKET, {512, 512, 512, 464}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair(c.type);
    for (size_t n : c.writes) write_bytes(pair.b, pattern_bytes(n).data(), n);
    EXPECT_EQ(quor_socket_clean(pair.a), 0);
    EXPECT_EQ(pending_bytes(pair.a), 0);
    // Later input is not touched: the drain ended at the quiet socket.
    write_bytes(pair.b, "z", 1);
    EXPECT_EQ(read_bytes(pair.a, 1), std::vector<uint8_t>{'z'});
  }
}

TEST(Drain, EndsOfTheDrainAndTheirResults) {
  struct Case {
    const char *name;
    // Arranges the case and returns the descriptor to drain.
    int (*prepare)(SocketPair &pair);
    int rc;
    bool not_open = false;
  } cases[] = {
      {"peer shut down after 100 bytes",
       [](SocketPair &pair) {
         write_bytes(pair.b, pattern_bytes(100).data(), 100);
         shutdown(pair.b, SHUT_WR);
         return pair.a;
       },
       -1},
      {"peer closed",
       [](SocketPair &pair) {
         close(pair.b);
         pair.b = -1;
         return pair.a;
       },
       -1},
      {"descriptor not open",
       [](SocketPair &pair) {
         int fd = dup(pair.a);
         close(fd);
         return fd;
       },
       0, true},
      {"descriptor -1", [](SocketPair &) { return -1; }, -6},
      {"descriptor INT_MIN", [](SocketPair &) { return INT_MIN; }, -6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    StdoutCapture out;  // opened first: it must not reuse the closed descriptor
    int fd = c.prepare(pair);
    if (c.not_open) { ASSERT_EQ(fcntl(fd, F_GETFD), -1); }
    EXPECT_EQ(quor_socket_clean(fd), c.rc);
    EXPECT_EQ(out.stop(), "");
  }
}

// A regular file reads as input that never pauses, so it shows how far the
// drain goes against a flood and in what pieces it reads.
TEST(Drain, FloodIsCutOffAfterTheLimit) {
  TempDir dir;
  const std::string path = dir.file("flood");
  const size_t size = kDrainLimit + 64 * 1024;
  {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
  }
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(quor_socket_clean(fd), -1);
  // Pieces of exactly 512 bytes until the first one past the limit.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(kDrainLimit + 512));
  close(fd);
}

namespace {

// Sends `n` bytes into `fd`'s peer queue at once; false when the socket cannot
// be made to hold that much (raising the buffer needs CAP_NET_ADMIN).
bool prefill(int fd, size_t n) {
  int size = static_cast<int>(2 * n);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) return false;
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::vector<uint8_t> chunk(64 * 1024, 0x5A);
  size_t sent = 0;
  while (sent < n) {
    ssize_t w = write(fd, chunk.data(), std::min(chunk.size(), n - sent));
    if (w <= 0) break;
    sent += static_cast<size_t>(w);
  }
  fcntl(fd, F_SETFL, flags);
  return sent == n;
}

// A lone out-of-band byte on a Unix stream socket: poll reports input that a
// plain read then refuses with EAGAIN (kernels with MSG_OOB for AF_UNIX).
bool send_lone_oob_byte(const SocketPair &pair) {
  fcntl(pair.a, F_SETFL, fcntl(pair.a, F_GETFL) | O_NONBLOCK);
  return send(pair.b, "!", 1, MSG_OOB) == 1;
}

bool oob_byte_reads_as_eagain() {
  SocketPair probe;
  if (!send_lone_oob_byte(probe)) return false;
  pollfd p = {probe.a, POLLIN, 0};
  if (poll(&p, 1, 100) != 1) return false;
  char c;
  return read(probe.a, &c, 1) < 0 && errno == EAGAIN;
}

}  // namespace

TEST(Drain, WouldBlockReadIsReportedAndEndsTheTransactionUnsent) {
  if (!oob_byte_reads_as_eagain()) GTEST_SKIP() << "no readable-but-EAGAIN socket on this kernel";
  const std::string line = "ERROR: <quor_socket_clean> EAGAIN or EWOULDBLOCK\n";
  {
    SocketPair pair;
    ASSERT_TRUE(send_lone_oob_byte(pair));
    StdoutCapture out;
    EXPECT_EQ(quor_socket_clean(pair.a), -9);
    EXPECT_EQ(out.stop(), line);
  }
  {
    SocketPair pair;
    ASSERT_TRUE(send_lone_oob_byte(pair));
    quor_message_header_t hdr = request_header(1, 0);
    StdoutCapture out;
    Outcome o = run_engine(pair.a, &hdr, nullptr, 1000);
    EXPECT_EQ(out.stop(), line);
    EXPECT_EQ(o.rc, -4);
    EXPECT_EQ(pending_bytes(pair.b), 0);
  }
}

TEST(Engine, DescriptorIsCheckedBeforePointers) {
  SocketPair pair;
  quor_message_header_t hdr = request_header(1, 0);
  int len = -1;
  quor_message_header_t *reply = nullptr;
  const std::string null_line = "ERROR: <send_message_to_server__> incoming ptr is NULL\n";
  struct Case {
    const char *name;
    int fd;
    const quor_message_header_t *hdr;
    int *len;
    quor_message_header_t **reply;
    int rc;
    std::string log;
  } cases[] = {
      {"fd -1", -1, &hdr, &len, &reply, -6, ""},
      {"fd -1, no header", -1, nullptr, &len, &reply, -6, ""},
      {"fd -1, no pointers at all", -1, nullptr, nullptr, nullptr, -6, ""},
      {"no header", pair.a, nullptr, &len, &reply, -8, null_line},
      {"no length", pair.a, &hdr, nullptr, &reply, -8, null_line},
      {"no reply", pair.a, &hdr, &len, nullptr, -8, null_line},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    watchdog_calls = 0;
    StdoutCapture out;
    EXPECT_EQ(send_message_to_server__(c.fd, c.hdr, nullptr, 1000, c.len, c.reply, count_watchdog), c.rc);
    EXPECT_EQ(out.stop(), c.log);
    EXPECT_EQ(watchdog_calls.load(), 0);
  }
  EXPECT_EQ(len, -1);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(pending_bytes(pair.b), 0);
}

TEST(Engine, RequestIsStampedAndTheReplyLiesInTheThreadBuffer) {
  SocketPair pair;
  std::vector<quor_message_header_t> seen;
  std::vector<std::vector<uint8_t>> seen_payload;
  std::jthread peer([&] {
    serve_requests(pair.b, 2, [&](int fd, const quor_message_header_t &req, const std::vector<uint8_t> &p) {
      seen.push_back(req);
      seen_payload.push_back(p);
      quor_message_header_t out = req;
      out.status = 3;  // not looked at by the engine
      out.len = 5;
      send_message_to_client(fd, &out, "reply");
    });
  });
  quor_message_header_t hdr = sendable_header(6);  // carries id 7 and a foreign thread value
  const quor_message_header_t before = hdr;
  Outcome first = run_engine(pair.a, &hdr, "hello!", 2000);
  ASSERT_EQ(first.rc, 0);
  EXPECT_EQ(memcmp(&hdr, &before, sizeof hdr), 0) << "the caller's header was changed";
  EXPECT_EQ(first.reply_len, 5);
  EXPECT_EQ(payload_text(first.reply), "reply");
  EXPECT_EQ(first.reply->status, 3);
  EXPECT_EQ(static_cast<void *>(first.reply), quor::detail::quor_tls_data_current()->data);
  EXPECT_EQ(first.watchdog, 0);
  Outcome second = run_engine(pair.a, &hdr, "hello!", 2000);
  EXPECT_EQ(second.rc, 0);
  peer.join();

  ASSERT_EQ(seen.size(), 2u);
  const quor_message_header_t &req = seen[0];
  EXPECT_NE(req.id, 7u);
  EXPECT_NE(seen[1].id, req.id) << "every request gets a fresh id";
  EXPECT_EQ(req.magic, QUOR_MESSAGE_MAGIC);
  EXPECT_EQ(req.thread, static_cast<uint64_t>(pthread_self()));
  EXPECT_EQ(req.cmd, before.cmd);
  EXPECT_EQ(req.src, before.src);
  EXPECT_EQ(req.dst, before.dst);
  EXPECT_EQ(req.dest, before.dest);
  EXPECT_EQ(req.status, before.status);
  EXPECT_EQ(memcmp(req.app2, before.app2, sizeof req.app2), 0);
  EXPECT_EQ(req.len, 6u);
  EXPECT_EQ(seen_payload[0], (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '!'}));
  EXPECT_EQ(second.reply->id, seen[1].id);
}

TEST(Engine, NoticesAreRepliesWhateverTheirStatus) {
  struct Case {
    const char *name;
    bool error;
    uint8_t status;
  } cases[] = {{"ok notice", false, 0}, {"error notice", true, 0x42}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    std::jthread peer([&] {
      serve_requests(pair.b, 1, [&](int fd, const quor_message_header_t &req, const std::vector<uint8_t> &) {
        if (c.error)
          send_error_to_client(fd, &req, c.status);
        else
          send_ok_to_client(fd, &req);
      });
    });
    quor_message_header_t hdr = request_header(9, 3);
    Outcome o = run_engine(pair.a, &hdr, "abc", 2000);
    peer.join();
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.reply_len, 0);
    EXPECT_EQ(o.reply->len, 0u);
    EXPECT_EQ(o.reply->status, c.status);
    EXPECT_EQ(o.reply->cmd, 9);
  }
}

TEST(Engine, StaleReplyIsSkippedWithOneWatchdogCall) {
  SocketPair pair;
  std::jthread peer([&] {
    serve_requests(pair.b, 1, [](int fd, const quor_message_header_t &req, const std::vector<uint8_t> &) {
      send_with_id(fd, req, req.id - 1, "too late");
      send_with_id(fd, req, req.id, "the answer");
    });
  });
  quor_message_header_t hdr = request_header(2, 0);
  Outcome o = run_engine(pair.a, &hdr, nullptr, 5000);
  peer.join();
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.watchdog, 1);
  EXPECT_EQ(o.reply_len, 10);
  EXPECT_EQ(payload_text(o.reply), "the answer");
  EXPECT_LT(o.ms, 500 + timing_slack_ms()) << "a stale reply does not wait out a cycle";
}

TEST(Engine, GreaterIdEndsAtOnceAndReadsNothingMore) {
  SocketPair pair;
  std::jthread peer([&] {
    serve_requests(pair.b, 1, [](int fd, const quor_message_header_t &req, const std::vector<uint8_t> &) {
      send_with_id(fd, req, req.id + 1, "from the future");
      send_with_id(fd, req, req.id, "the answer");
    });
  });
  quor_message_header_t hdr = request_header(2, 0);
  Outcome o = run_engine(pair.a, &hdr, nullptr, 5000);
  peer.join();
  EXPECT_EQ(o.rc, -5);
  EXPECT_EQ(o.watchdog, 0);
  EXPECT_EQ(o.reply_len, -1);
  EXPECT_EQ(o.reply, nullptr);
  EXPECT_LT(o.ms, 500 + timing_slack_ms());
  EXPECT_EQ(pending_bytes(pair.a), static_cast<int>(sizeof(quor_message_header_t) + 10));
}

TEST(Engine, SilentPeerTimesOutAtTheEndOfACycle) {
  struct Case {
    int timeout_ms;
    int watchdog;
    double about_ms;
  } cases[] = {{0, 1, 1000}, {2500, 3, 3000}};
  for (const Case &c : cases) {
    SCOPED_TRACE("timeout_ms " + std::to_string(c.timeout_ms));
    SocketPair pair;  // the request lies unread in the peer's queue
    quor_message_header_t hdr = request_header(3, 0);
    Outcome o = run_engine(pair.a, &hdr, nullptr, c.timeout_ms);
    EXPECT_EQ(o.rc, -3);
    EXPECT_EQ(o.watchdog, c.watchdog);
    EXPECT_GE(o.ms, c.about_ms - 50);
    EXPECT_LT(o.ms, c.about_ms + timing_slack_ms());
    EXPECT_EQ(o.reply_len, -1);
    EXPECT_EQ(pending_bytes(pair.b), static_cast<int>(sizeof(quor_message_header_t)));
  }
}

TEST(Engine, NonPositiveLimitStillWaitsOneCycleForTheReply) {
  for (int timeout_ms : {0, -1500}) {
    SCOPED_TRACE("timeout_ms " + std::to_string(timeout_ms));
    SocketPair pair;
    std::jthread peer([&] {
      serve_requests(pair.b, 1, [](int fd, const quor_message_header_t &req, const std::vector<uint8_t> &p) {
        usleep(200 * 1000);
        answer_reversed(fd, req, p);
      });
    });
    quor_message_header_t hdr = request_header(4, 2);
    Outcome o = run_engine(pair.a, &hdr, "ab", timeout_ms);
    peer.join();
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.watchdog, 0);
    EXPECT_EQ(payload_text(o.reply), "ba");
  }
}

TEST(Engine, InputWaitingBeforeTheRequestIsDiscarded) {
  SocketPair pair;
  // An acceptance byte, a late reply whose id would end the wait with -5, and
  // the start of a message that never got finished.
  quor_message_header_t late = sendable_header(3);
  late.id = 0xFFFFFFFFu;
  std::vector<uint8_t> stale = {0x01};
  std::vector<uint8_t> msg = wire_message(late, {1, 2, 3});
  stale.insert(stale.end(), msg.begin(), msg.end());
  stale.insert(stale.end(), msg.begin(), msg.begin() + 10);
  write_bytes(pair.b, stale.data(), stale.size());

  std::jthread peer([&] { serve_requests(pair.b, 1, answer_reversed); });
  quor_message_header_t hdr = request_header(5, 3);
  Outcome o = run_engine(pair.a, &hdr, "xyz", 2000);
  peer.join();
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(payload_text(o.reply), "zyx");
}

TEST(Engine, ClosedPeerEndsWithMinus4BeforeAnythingIsSent) {
  for (bool full_close : {false, true}) {
    SCOPED_TRACE(full_close ? "peer closed" : "peer shut down its sending side");
    SocketPair pair;
    if (full_close) {
      close(pair.b);
      pair.b = -1;
    } else {
      shutdown(pair.b, SHUT_WR);
    }
    quor_message_header_t hdr = request_header(6, 0);
    Outcome o = run_engine(pair.a, &hdr, nullptr, 2000);
    EXPECT_EQ(o.rc, -4);
    EXPECT_EQ(o.watchdog, 0);
    if (!full_close) { EXPECT_EQ(pending_bytes(pair.b), 0) << "the request went out"; }
  }
}

TEST(Engine, SendFailureEndsWithMinus1) {
  SocketPair pair;
  quor_message_header_t hdr = request_header(7, QUOR_MESSAGE_MAX_LEN);  // over the payload limit
  std::vector<uint8_t> payload(QUOR_MESSAGE_MAX_LEN);
  Outcome o = run_engine(pair.a, &hdr, payload.data(), 2000);
  EXPECT_EQ(o.rc, -1);
  EXPECT_EQ(pending_bytes(pair.b), 0);
}

TEST(Engine, BrokenAnswersWhileWaiting) {
  const size_t kHeader = sizeof(quor_message_header_t);
  struct Case {
    const char *name;
    void (*answer)(int fd, const quor_message_header_t &req);
    int rc;
  } cases[] = {
      {"peer hangs up", [](int fd, const quor_message_header_t &) { shutdown(fd, SHUT_WR); }, -4},
      {"peer hangs up inside a message",
       [](int fd, const quor_message_header_t &req) {
         quor_message_header_t h = req;
         h.len = 100;
         std::vector<uint8_t> w = wire_message(h, pattern_bytes(40));
         write_bytes(fd, w.data(), w.size());
         shutdown(fd, SHUT_WR);
       },
       -4},
      {"wrong magic",
       [](int fd, const quor_message_header_t &req) {
         quor_message_header_t h = req;
         h.len = 0;
         h.magic = QUOR_MESSAGE_MAGIC + 1;
         write_bytes(fd, wire_image(h).data(), kHeader);
       },
       -7},
      {"length over the limit",
       [](int fd, const quor_message_header_t &req) {
         quor_message_header_t h = req;
         h.len = QUOR_MESSAGE_MAX_LEN - kHeader + 1;
         write_bytes(fd, wire_image(h).data(), kHeader);
       },
       -7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    std::jthread peer([&] {
      serve_requests(pair.b, 1, [&](int fd, const quor_message_header_t &req, const std::vector<uint8_t> &) {
        c.answer(fd, req);
      });
    });
    quor_message_header_t hdr = request_header(8, 0);
    StdoutCapture out;  // the receiver's own lines
    Outcome o = run_engine(pair.a, &hdr, nullptr, 2000);
    out.stop();
    peer.join();
    EXPECT_EQ(o.rc, c.rc);
    EXPECT_EQ(o.reply_len, -1);
    EXPECT_EQ(o.reply, nullptr);
    EXPECT_EQ(o.watchdog, 0);
  }
}

TEST(Engine, InterruptedWaitEndsWithMinus2) {
  // The handler without SA_RESTART is process-wide, so it lives in a child.
  std::string text = run_in_child([] {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    SocketPair pair;
    quor_message_header_t hdr = request_header(9, 0);
    std::atomic<bool> done{false};
    pthread_t waiter = pthread_self();
    // Signals until the engine has returned, in case one lands before its wait.
    std::thread signaller([&] {
      for (int i = 0; i < 100 && !done; ++i) {
        usleep(50 * 1000);
        if (!done) pthread_kill(waiter, SIGUSR1);
      }
    });
    Outcome o = run_engine(pair.a, &hdr, nullptr, 5000);
    done = true;
    signaller.join();
    printf("rc %d watchdog %d\n", o.rc, o.watchdog);
  });
  EXPECT_EQ(text, "rc -2 watchdog 0\n");
}

TEST(Engine, FloodingPeerEndsWithMinus4InsteadOfHanging) {
  SocketPair pair;
  const size_t flood = kDrainLimit + 64 * 1024;
  if (!prefill(pair.b, flood)) GTEST_SKIP() << "cannot queue " << flood << " bytes without CAP_NET_ADMIN";
  quor_message_header_t hdr = request_header(10, 0);
  Outcome o = run_engine(pair.a, &hdr, nullptr, 1000);
  EXPECT_EQ(o.rc, -4);
  EXPECT_EQ(pending_bytes(pair.b), 0) << "the request went out";
  EXPECT_EQ(pending_bytes(pair.a), static_cast<int>(flood - kDrainLimit - 512));
}
