// Faults from the system and from the peer: allocations refused at every site,
// signals interrupting every kind of call, peers that break the protocol, and
// a full descriptor table. Every call must return one of its documented
// results, the stream and the thread's buffer must stay in a known state, and
// nothing may leak.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "balloc.h"
#include "fault_alloc.h"
#include "internal.h"
#include "listener.h"
#include "peer.h"
#include "support.h"
#include "transfer.h"

using namespace quor_test;
using quor::detail::quor_tls_data_current;
using quor::detail::quor_tls_data_t;

namespace {

constexpr size_t kHeader = sizeof(quor_message_header_t);

// Writes all of `bytes`, or until the reader has gone; never fails a test, so
// it may run in a helper thread whose reader gave up on purpose.
bool send_all(int fd, const std::vector<uint8_t> &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The payload of a reply of `len` bytes to `request`: its bytes reversed,
// repeated as often as it takes.
std::vector<uint8_t> reply_payload(const std::vector<uint8_t> &request, size_t len) {
  std::vector<uint8_t> out(len);
  for (size_t i = 0; i < len; ++i) out[i] = request[request.size() - 1 - i % request.size()];
  return out;
}

// ---------------------------------------------------------------------------
// Allocation failures, site by site
// ---------------------------------------------------------------------------

enum class Op { kSend, kRecv, kRecvCred, kRequest, kRequest2 };

struct AllocCase {
  const char *name;
  Op op;
  bool with_block;  // the thread holds its default block before the call
  uint32_t len;     // the message sent or received; for requests, the reply
  // What the call returns when the n-th malloc (or realloc) of the calling
  // thread fails; one more than listed means the fault is never reached.
  std::vector<int> malloc_results;
  std::vector<int> realloc_results;
  std::vector<int> balloc_results = {};  // when the next balloc fails
};

enum class Fault { kMalloc, kRealloc, kBalloc };

const char *fault_name(Fault f) {
  return f == Fault::kMalloc ? "malloc" : f == Fault::kRealloc ? "realloc" : "balloc";
}

// Makes the n-th allocation of that kind fail (0: none); balloc's switch
// reaches only its next call.
void arm(Fault f, int n) {
  fail_malloc_at(f == Fault::kMalloc ? n : 0);
  fail_realloc_at(f == Fault::kRealloc ? n : 0);
  balloc_fail_next = f == Fault::kBalloc && n == 1 ? 1 : 0;
}

// Where the thread's block stands: what must survive a refused allocation.
struct BlockState {
  void *data = nullptr;
  uint32_t capacity = 0;
};

BlockState block_state() {
  const quor_tls_data_t *record = quor_tls_data_current();
  return record == nullptr ? BlockState{} : BlockState{record->data, record->capacity};
}

// Runs the case's call once on the calling thread against a fresh peer and
// returns its result; the message or reply must arrive intact when it is 0 or
// positive.
int run_op(const AllocCase &c, Fault fault, int n) {
  SocketPair pair;
  const std::vector<uint8_t> request = pattern_bytes(10);
  std::thread peer;
  int rc = 0;
  bool intact = true;
  switch (c.op) {
    case Op::kSend: {
      const std::vector<uint8_t> payload = pattern_bytes(c.len);
      peer = std::thread([&] {
        std::vector<uint8_t> got = read_bytes(pair.b, kHeader + c.len, 5000);
        intact = got.size() == kHeader + c.len &&
                 std::equal(payload.begin(), payload.end(), got.begin() + kHeader);
      });
      quor_message_header_t hdr = sendable_header(c.len);
      arm(fault, n);
      rc = send_message_to_client(pair.a, &hdr, payload.data());
      arm(fault, 0);
      shutdown(pair.a, SHUT_WR);
      peer.join();
      if (rc == 0 && !intact) ADD_FAILURE() << "the message arrived damaged";
      if (rc != 0 && pending_bytes(pair.b) > 0) ADD_FAILURE() << "a refused send wrote something";
      return rc;
    }
    case Op::kRecv:
    case Op::kRecvCred: {
      const std::vector<uint8_t> wire = wire_message(sendable_header(c.len), pattern_bytes(c.len));
      peer = std::thread([&] { send_all(pair.b, wire); });
      quor_message_header_t *msg = nullptr;
      struct ucred cred;
      arm(fault, n);
      rc = c.op == Op::kRecv ? recv_message(pair.a, &msg) : recv_message_cred(pair.a, &msg, &cred);
      arm(fault, 0);
      if (rc > 0) {
        std::vector<uint8_t> got = payload_bytes(msg);
        if (rc != static_cast<int>(kHeader + c.len) || got != pattern_bytes(c.len))
          ADD_FAILURE() << "the message arrived damaged";
      }
      close_fd(pair.a);  // a refused receive leaves the writer waiting
      peer.join();
      return rc;
    }
    case Op::kRequest:
    case Op::kRequest2: {
      peer = std::thread([&] {
        serve_requests(pair.b, 1,
                       [&](int fd, const quor_message_header_t &req, const std::vector<uint8_t> &p) {
                         quor_message_header_t reply = req;
                         reply.len = c.len;
                         send_message_to_client_notruncate(fd, &reply, reply_payload(p, c.len).data());
                       });
      });
      quor_message_header_t hdr = request_header(3, static_cast<uint32_t>(request.size()));
      quor_message_header_t *reply = kUntouched;
      const size_t live_before = balloc_live_blocks();
      arm(fault, n);
      rc = c.op == Op::kRequest ? send_message_to_server(pair.a, &hdr, request.data(), &reply, 5000)
                                : send_message_to_server2(pair.a, &hdr, request.data(), &reply, 5000);
      arm(fault, 0);
      close_fd(pair.a);
      peer.join();
      if (rc == 0) {
        if (reply->len != c.len || payload_bytes(reply) != reply_payload(request, c.len))
          ADD_FAILURE() << "the reply arrived damaged";
        if (c.op == Op::kRequest)
          free(reply);
        else
          bfree(reply);
      } else if (rc == -8) {
        if (reply != nullptr) ADD_FAILURE() << "-8 must store NULL";
      } else if (reply != kUntouched) {
        ADD_FAILURE() << "a failed request wrote the reply pointer";
      }
      if (balloc_live_blocks() != live_before) ADD_FAILURE() << "balloc blocks leaked";
      return rc;
    }
  }
  return rc;
}

const AllocCase kAllocCases[] = {
    {"send, fresh thread: record, first block", Op::kSend, false, 100, {-10}, {-10}},
    {"send beyond the default block, thread with its block: growth", Op::kSend, true, 400000, {}, {-10}},
    {"receive, fresh thread: record, first block", Op::kRecv, false, 100, {-10}, {-10}},
    {"receive beyond the default block, fresh thread: record, first block, growth",
     Op::kRecv,
     false,
     400000,
     {-10},
     {-10, -10}},
    {"receive beyond the default block, thread with its block: growth", Op::kRecv, true, 400000, {}, {-10}},
    {"receive with credentials, fresh thread", Op::kRecvCred, false, 400000, {-10}, {-10, -10}},
    // The request goes out through the send (record, first block); the reply
    // comes in through the receive (growth) and is copied (malloc).
    {"request, fresh thread, large reply", Op::kRequest, false, 400000, {-1, -8}, {-1, -7}},
    {"request, thread with its block, small reply", Op::kRequest, true, 100, {-8}, {}},
    {"balloc request, fresh thread, large reply", Op::kRequest2, false, 400000, {-1}, {-1, -7}, {-8}},
    {"balloc request, thread with its block, small reply", Op::kRequest2, true, 100, {}, {}, {-8}},
};

}  // namespace

// Each allocation of a call fails in turn, on a thread in the case's state:
// the call gives the result documented for that site, the thread's block is
// where it was with its size, the same thread's next call succeeds, and the
// thread's record and block are freed when it ends.
TEST(AllocationFaults, EverySiteInTurnGivesItsResultAndTheThreadRecovers) {
  for (const AllocCase &c : kAllocCases) {
    for (Fault fault : {Fault::kMalloc, Fault::kRealloc, Fault::kBalloc}) {
      const std::vector<int> &results = fault == Fault::kMalloc    ? c.malloc_results
                                        : fault == Fault::kRealloc ? c.realloc_results
                                                                   : c.balloc_results;
      // balloc's calls are not counted per thread: only its failure is tried.
      const int last = static_cast<int>(results.size()) + (fault == Fault::kBalloc ? 0 : 1);
      for (int n = 1; n <= last; ++n) {
        const std::string trace = std::string(c.name) + ": " + fault_name(fault) + " " + std::to_string(n);
        SCOPED_TRACE(trace);
        const bool reached = n <= static_cast<int>(results.size());
        const void *record = nullptr;
        const void *data = nullptr;
        std::thread([&] {
          SCOPED_TRACE(trace);  // traces belong to the thread that sets them
          AllocFaultScope scope;
          std::vector<uint8_t> kept;
          if (c.with_block) {
            auto *block = static_cast<uint8_t *>(quor::detail::quor_tls_data_buffer_get(kHeader));
            ASSERT_NE(block, nullptr);
            kept = pattern_bytes(block_state().capacity);
            std::copy(kept.begin(), kept.end(), block);
          }
          const BlockState before = block_state();
          StdoutCapture out;
          reset_alloc_counts();
          int rc = run_op(c, fault, n);
          const int calls = fault == Fault::kMalloc ? malloc_calls() : realloc_calls();
          std::string log = out.stop();
          if (reached) {
            EXPECT_EQ(rc, results[n - 1]);
            const BlockState after = block_state();
            if (rc == -8) {
              // The transaction took place and its reply lies in the thread's
              // block, which stays where it was if it was large enough already.
              EXPECT_GE(after.capacity, c.len + kHeader);
              if (c.with_block && before.capacity >= c.len + kHeader) {
                EXPECT_EQ(after.data, before.data) << "the thread's block moved";
              }
            } else {
              // A growth refused after the same call got the default block keeps that block.
              const bool earlier_block = !c.with_block && fault == Fault::kRealloc && n >= 2;
              EXPECT_EQ(after.capacity, earlier_block ? quor::detail::kDefaultBlockSize : before.capacity);
              if (!earlier_block) { EXPECT_EQ(after.data, before.data) << "the thread's block moved"; }
            }
            // A refused send touches nothing; a refused receive at most the header it read.
            if (c.with_block && (c.op == Op::kSend || c.op == Op::kRecv || c.op == Op::kRecvCred)) {
              const auto *block = static_cast<const uint8_t *>(after.data);
              EXPECT_TRUE(std::equal(kept.begin() + kHeader, kept.end(), block + kHeader))
                  << "the block's contents changed";
            }
            // Only the reply copy fails without a line of the buffer's.
            if (rc != -8) { EXPECT_NE(log.find(alloc_failure_line()), std::string::npos) << log; }
          } else {
            EXPECT_GE(rc, 0) << "with the fault out of reach the call succeeds";
            EXPECT_EQ(calls, static_cast<int>(results.size())) << "allocations of the call";
          }
          // The same thread goes on as if nothing had happened.
          EXPECT_GE(run_op(c, fault, 0), 0);
          const quor_tls_data_t *r = quor_tls_data_current();
          ASSERT_NE(r, nullptr);
          record = r;
          data = r->data;
          watch_free(record);
          watch_free(data);
        }).join();
        EXPECT_TRUE(was_freed(record)) << "the thread's record leaked";
        EXPECT_TRUE(was_freed(data)) << "the thread's block leaked";
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Signals
// ---------------------------------------------------------------------------

namespace {

std::atomic<long> handled_signals{0};
void count_signal(int) { ++handled_signals; }

// SIGUSR1 with a handler installed without SA_RESTART, for the test's lifetime.
class InterruptingHandler {
 public:
  InterruptingHandler() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ok_ = sigaction(SIGUSR1, &action, &previous_) == 0;
  }
  ~InterruptingHandler() {
    if (ok_) sigaction(SIGUSR1, &previous_, nullptr);
  }
  bool ok() const { return ok_; }

 private:
  struct sigaction previous_;
  bool ok_ = false;
};

// Sends SIGUSR1 to one thread until stopped: bursts a few hundred
// microseconds apart, with quiet spells in between in which calls can finish.
class Signaller {
 public:
  explicit Signaller(pthread_t target)
      : thread_([this, target] {
          for (int i = 0; !stop_ && i < 200000; ++i) {
            pthread_kill(target, SIGUSR1);
            usleep(i % 32 < 24 ? 100 + static_cast<useconds_t>(i % 7) * 50 : 2000);
          }
        }) {}
  ~Signaller() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Results seen per kind of call, and the faults among them.
class Ledger {
 public:
  // Records `rc` for `call`; a result outside `allowed` is a fault.
  void result(const std::string &call, int rc, const std::vector<int> &allowed) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counts_[call][rc];
    }
    if (std::find(allowed.begin(), allowed.end(), rc) == allowed.end())
      fault(call + ": result " + std::to_string(rc));
  }
  // Keeps the first few faults; the rest are only counted.
  void fault(const std::string &what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (faults_.size() < 20) faults_.push_back(what);
    ++fault_count_;
  }
  std::string summary() const {
    std::string s;
    for (const auto &[call, counts] : counts_) {
      s += "  " + call + ":";
      for (const auto &[rc, n] : counts) s += " " + std::to_string(rc) + "x" + std::to_string(n);
      s += "\n";
    }
    return s;
  }
  const std::vector<std::string> &faults() const { return faults_; }
  long fault_count() const { return fault_count_; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<int, long>> counts_;
  std::vector<std::string> faults_;
  long fault_count_ = 0;
};

bool same_mask(const sigset_t &a, const sigset_t &b) {
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(&a, s) != sigismember(&b, s)) return false;
  return true;
}

sigset_t current_mask() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return mask;
}

bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

constexpr uint32_t kSignalledPayload = 200000;  // more than a socket's queue: the writes wait

// The calls of one kind, repeated under a stream of signals. Each runs on a
// fresh connection, since an interrupted call may leave a message half sent
// or half read, and the sound thing is then to drop the connection.
struct SignalPhase {
  const char *name;
  void (*run)(Ledger &ledger);
};

// The interrupted thread sends; an undisturbed one receives.
void send_interrupted(Ledger &ledger) {
  for (bool nonblocking : {false, true}) {
    SocketPair pair;
    if (nonblocking) set_socket_nonblocking(pair.a);
    const std::vector<uint8_t> payload = pattern_bytes(kSignalledPayload);
    int received = 0;
    bool intact = false;
    std::thread reader([&] {
      quor_message_header_t *msg = nullptr;
      received = recv_message(pair.b, &msg);
      intact = received > 0 && payload_bytes(msg) == payload;
    });
    quor_message_header_t hdr = sendable_header(kSignalledPayload);
    int to_write = 0;
    int write_errno = 0;
    const sigset_t before = current_mask();
    int rc = quor::detail::send_message_to_client_int(pair.a, &hdr, payload.data(), &to_write, &write_errno);
    if (!same_mask(before, current_mask())) ledger.fault("send: the signal mask changed");
    if (rc == -8 && write_errno != EINTR) ledger.fault("send: -8 with errno " + std::to_string(write_errno));
    shutdown(pair.a, SHUT_WR);
    reader.join();
    ledger.result(nonblocking ? "send, non-blocking" : "send", rc,
                  nonblocking ? std::vector<int>{0, -8, -9} : std::vector<int>{0, -8});
    // A whole message is exactly the message sent, and only a whole send makes one.
    if (received > 0 && (!intact || rc != 0)) ledger.fault("send: the receiver got a damaged message");
    if (rc == 0 && received <= 0) ledger.fault("send: a whole send was not received whole");
  }
}

// The interrupted thread receives (with or without credentials); an
// undisturbed one sends.
void receive_interrupted(Ledger &ledger, bool with_cred) {
  for (bool nonblocking : {false, true}) {
    SocketPair pair;
    if (nonblocking) set_socket_nonblocking(pair.a);
    if (with_cred) mark_socket_for_cred(pair.a, 1);
    const std::vector<uint8_t> payload = pattern_bytes(kSignalledPayload);
    std::thread writer([&] {
      quor_message_header_t hdr = sendable_header(kSignalledPayload);
      send_message_to_client_notruncate(pair.b, &hdr, payload.data());
    });
    quor_message_header_t *msg = nullptr;
    struct ucred cred;
    int rc = with_cred ? recv_message_cred(pair.a, &msg, &cred) : recv_message(pair.a, &msg);
    const int whole = static_cast<int>(kHeader + kSignalledPayload);
    std::string call =
        std::string(with_cred ? "recv_message_cred" : "recv_message") + (nonblocking ? ", non-blocking" : "");
    std::vector<int> allowed = {whole, 0};
    if (nonblocking) allowed.push_back(-9);
    if (with_cred) allowed.push_back(-3);
    ledger.result(call, rc, allowed);
    if (rc > 0 && payload_bytes(msg) != payload) ledger.fault(call + ": damaged message");
    if (rc > 0 && with_cred && cred.pid != getpid()) ledger.fault(call + ": wrong credentials");
    close_fd(pair.a);  // the writer's send ends with it
    writer.join();
  }
}

void recv_interrupted(Ledger &ledger) { receive_interrupted(ledger, false); }
void recv_cred_interrupted(Ledger &ledger) { receive_interrupted(ledger, true); }

// Transactions against an undisturbed echo server.
void transaction_interrupted(Ledger &ledger) {
  SocketPair pair;
  std::thread server([&] { serve_requests(pair.b, 1, answer_reversed, 2000); });
  const std::vector<uint8_t> payload = pattern_bytes(kSignalledPayload);
  quor_message_header_t hdr = request_header(5, kSignalledPayload);
  quor_message_header_t *reply = kUntouched;
  int rc = send_message_to_server(pair.a, &hdr, payload.data(), &reply, 5000);
  ledger.result("send_message_to_server", rc, {0, -1, -2, -3, -4, -7});
  if (rc == 0) {
    if (payload_bytes(reply) != std::vector<uint8_t>(payload.rbegin(), payload.rend()))
      ledger.fault("transaction: damaged reply");
    free(reply);
  } else if (reply != kUntouched) {
    ledger.fault("transaction: a failed request wrote the reply pointer");
  }
  close_fd(pair.a);
  server.join();
}

// Connecting to a listener that an undisturbed thread accepts on; and
// accepting, with an undisturbed thread connecting.
void connections_interrupted(Ledger &ledger) {
  for (Family family : kBothFamilies) {
    TempDir dir;
    Listener listener(family, dir);
    if (!listener.ok()) return;
    std::atomic<bool> stop{false};
    std::thread acceptor([&] {
      while (!stop) {
        int fd = listener.accept_client(0, 50);
        if (fd > 0) close(fd);
      }
    });
    for (int i = 0; i < 5; ++i) {
      int fd = listener.client_socket();
      int rc = socket_connect(fd, listener.address());
      ledger.result(std::string("socket_connect, ") + family_name(family), rc,
                    {0, -2, -3, -4, -5, -9, -10, -11});
      if (rc == 0 && pending_bytes(fd) != 0)
        ledger.fault("socket_connect: bytes left after the acceptance byte");
      close(fd);
    }
    stop = true;
    acceptor.join();

    // Now this thread accepts.
    std::thread client([&] {
      for (int i = 0; i < 5; ++i) {
        int fd = listener.client_socket();
        socket_connect(fd, listener.address());
        close(fd);
      }
    });
    const sigset_t before = current_mask();
    Clock::time_point start = Clock::now();
    int accepted = 0;
    while (accepted < 5 && ms_since(start) < 5000) {
      pollfd p = {listener.fd(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = socket_accept(listener.fd(), nullptr, nullptr, 0);
      if (!same_mask(before, current_mask())) ledger.fault("socket_accept: the signal mask changed");
      ledger.result(std::string("socket_accept, ") + family_name(family), fd > 0 ? 1 : fd, {1, -1, -3});
      if (fd > 0) {
        ++accepted;
        close(fd);
      }
    }
    client.join();
  }
}

// Writes to a peer that has gone, with SIGPIPE unblocked or blocked by the
// caller: the guard must leave the mask as it was and no SIGPIPE pending.
void sigpipe_interrupted(Ledger &ledger) {
  for (bool caller_blocks : {false, true}) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    if (caller_blocks) pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    const sigset_t before = current_mask();
    for (int i = 0; i < 20; ++i) {
      SocketPair pair;
      close_fd(pair.b);
      quor_message_header_t hdr = sendable_header(kSignalledPayload);
      const std::vector<uint8_t> payload = pattern_bytes(kSignalledPayload);
      int to_write = 0;
      int write_errno = 0;
      int rc =
          quor::detail::send_message_to_client_int(pair.a, &hdr, payload.data(), &to_write, &write_errno);
      ledger.result(caller_blocks ? "send to a gone peer, SIGPIPE blocked" : "send to a gone peer", rc, {-8});
      if (write_errno != EPIPE && write_errno != EINTR)
        ledger.fault("gone peer: errno " + std::to_string(write_errno));
      if (!same_mask(before, current_mask())) ledger.fault("gone peer: the signal mask changed");
      if (sigpipe_pending()) ledger.fault("gone peer: a SIGPIPE is left pending");
    }
    if (caller_blocks) pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
  }
}

const SignalPhase kSignalPhases[] = {
    {"send", send_interrupted},
    {"recv_message", recv_interrupted},
    {"recv_message_cred", recv_cred_interrupted},
    {"transaction", transaction_interrupted},
    {"connect and accept", connections_interrupted},
    {"SIGPIPE guard", sigpipe_interrupted},
};

}  // namespace

// One thread runs every kind of call while another sends it a signal every few
// hundred microseconds: each call returns one of its documented results, every
// message that arrives whole is the message sent, and the signal mask is as the
// calling thread had it.
TEST(Signals, InterruptedCallsGiveDocumentedResultsAndMessagesStayWhole) {
  InterruptingHandler handler;
  ASSERT_TRUE(handler.ok());
  Ledger ledger;
  const long signals_before = handled_signals;
  StdoutCapture out;  // interrupted calls log their failures
  std::thread worker([&] {
    const sigset_t start_mask = current_mask();
    Signaller signaller(pthread_self());
    for (const SignalPhase &phase : kSignalPhases) {
      Clock::time_point start = Clock::now();
      for (int round = 0; round < 30 && ms_since(start) < 1000; ++round) phase.run(ledger);
      if (!same_mask(start_mask, current_mask()))
        ledger.fault(std::string(phase.name) + ": the signal mask changed");
    }
    signaller.stop();
  });
  worker.join();
  out.stop();
  printf("%ld signals handled; results:\n%s", handled_signals - signals_before, ledger.summary().c_str());
  for (const std::string &f : ledger.faults()) ADD_FAILURE() << f;
  EXPECT_EQ(ledger.fault_count(), 0);
  EXPECT_GT(handled_signals - signals_before, 100) << "the calls were hardly interrupted";
}

// ---------------------------------------------------------------------------
// Peers that break the protocol
// ---------------------------------------------------------------------------

namespace {

// The request a well-behaved client sends, read raw by a scripted server.
quor_message_header_t read_request(int fd) {
  quor_message_header_t *msg = nullptr;
  quor_message_header_t h;
  memset(&h, 0, sizeof h);
  if (recv_message(fd, &msg) > 0) h = *msg;
  return h;
}

// A reply to `req` with `len` payload bytes, as wire bytes.
std::vector<uint8_t> reply_wire(const quor_message_header_t &req, uint32_t len) {
  quor_message_header_t h = req;
  h.len = len;
  return wire_message(h, pattern_bytes(len));
}

void pause_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// The server's side of one misbehaving connection.
using Script = void (*)(int fd);

struct ServerCase {
  const char *name;
  Script script;
  bool nonblocking_client;
  std::vector<int> results;  // what the client's transaction may return
};

// Stalls are well over the 50 ms a receive waits inside a message.
constexpr int kStallMs = 150;

const ServerCase kServerCases[] = {
    {"closes inside the reply's header",
     [](int fd) {
       std::vector<uint8_t> w = reply_wire(read_request(fd), 0);
       send_all(fd, std::vector<uint8_t>(w.begin(), w.begin() + 20));
     },
     false,
     {-4}},
    {"closes inside the reply's payload",
     [](int fd) {
       std::vector<uint8_t> w = reply_wire(read_request(fd), 100);
       send_all(fd, std::vector<uint8_t>(w.begin(), w.begin() + kHeader + 40));
     },
     false,
     {-4}},
    {"stalls inside the header, client non-blocking",
     [](int fd) {
       std::vector<uint8_t> w = reply_wire(read_request(fd), 10);
       send_all(fd, std::vector<uint8_t>(w.begin(), w.begin() + 20));
       pause_ms(kStallMs);
       send_all(fd, std::vector<uint8_t>(w.begin() + 20, w.end()));
     },
     true,
     {-7}},
    {"stalls inside the payload, client non-blocking",
     [](int fd) {
       std::vector<uint8_t> w = reply_wire(read_request(fd), 100);
       send_all(fd, std::vector<uint8_t>(w.begin(), w.begin() + kHeader + 40));
       pause_ms(kStallMs);
       send_all(fd, std::vector<uint8_t>(w.begin() + kHeader + 40, w.end()));
     },
     true,
     {-7}},
    // A blocking client's reads simply wait out the stall.
    {"stalls inside the payload, client blocking",
     [](int fd) {
       std::vector<uint8_t> w = reply_wire(read_request(fd), 100);
       send_all(fd, std::vector<uint8_t>(w.begin(), w.begin() + kHeader + 40));
       pause_ms(kStallMs);
       send_all(fd, std::vector<uint8_t>(w.begin() + kHeader + 40, w.end()));
     },
     false,
     {0}},
    {"sends a huge len",
     [](int fd) {
       quor_message_header_t h = read_request(fd);
       h.len = 0xFFFFFFFFu;
       send_all(fd, wire_image(h));
     },
     false,
     {-7}},
    {"sends a wrong magic",
     [](int fd) {
       quor_message_header_t h = read_request(fd);
       h.magic = 0x87654321u;
       send_all(fd, wire_message(h, {}));
     },
     false,
     {-7}},
    {"sends garbage before the reply",
     [](int fd) {
       std::vector<uint8_t> w = reply_wire(read_request(fd), 10);
       w.insert(w.begin(), {'j', 'u', 'n', 'k'});
       send_all(fd, w);
     },
     false,
     {-7}},
    // A writer that never pauses for 100 us makes the drain give up after its
    // limit (-4). On a busy machine the writer may still be descheduled for a
    // moment: the drain then ends, the request goes out, and the flood that
    // follows is read as a broken reply (-7). Either way the call ends.
    {"floods the connection from the start",
     [](int fd) {
       std::vector<uint8_t> chunk(64 * 1024, 0x5A);
       Clock::time_point start = Clock::now();
       while (ms_since(start) < 20000 && send_all(fd, chunk)) {}
     },
     false,
     {-4, -7}},
};

// One transaction on a fresh connection; the reply is checked when it comes.
int client_transaction(const Listener &listener, bool nonblocking, bool check_reply) {
  int fd = listener.client_socket();
  int rc = socket_connect(fd, listener.address());
  if (rc != 0) {
    close(fd);
    return 100 + rc;  // not a transaction result: shows the connect failed
  }
  if (nonblocking) set_socket_nonblocking(fd);
  quor_message_header_t hdr = request_header(6, 5);
  quor_message_header_t *reply = nullptr;
  rc = send_message_to_server(fd, &hdr, "hello", &reply, 3000);
  if (rc == 0) {
    if (check_reply && payload_text(reply) != "olleh") rc = 200;
    free(reply);
  }
  close(fd);
  return rc;
}

// A listener whose first connection `first` handles, and whose second gets a
// well-behaved server for one request; `client` runs meanwhile, and returns
// the result of a transaction on a fresh connection after it.
int with_server(Family family, const std::function<void(int fd)> &first,
                const std::function<void(const Listener &)> &client) {
  TempDir dir;
  Listener listener(family, dir);
  if (!listener.ok()) return 300;
  std::thread server([&] {
    int fd = listener.accept_client();
    if (fd < 0) return;
    first(fd);
    close(fd);
    fd = listener.accept_client();
    if (fd < 0) return;
    serve_requests(fd, 1, answer_reversed);
    close(fd);
  });
  StdoutCapture out;  // the receiver's lines
  client(listener);
  int next = client_transaction(listener, false, true);
  out.stop();
  server.join();
  return next;
}

}  // namespace

// A server that misbehaves on one connection: the client's transaction ends
// with the result documented for it, and a transaction on a fresh connection
// to the same server then works.
TEST(Peers, MisbehavingServerGivesItsResultAndTheNextConnectionWorks) {
  for (Family family : kBothFamilies) {
    for (const ServerCase &c : kServerCases) {
      SCOPED_TRACE(std::string(family_name(family)) + ": " + c.name);
      int rc = 0;
      int next = with_server(family, c.script, [&](const Listener &listener) {
        rc = client_transaction(listener, c.nonblocking_client, false);
      });
      EXPECT_NE(std::find(c.results.begin(), c.results.end(), rc), c.results.end()) << "result " << rc;
      EXPECT_EQ(next, 0) << "the next connection";
    }
  }
}

namespace {

// The client's side of one misbehaving connection.
struct ClientCase {
  const char *name;
  void (*script)(int fd);
  int result;  // what the server's recv_message returns
};

std::vector<uint8_t> client_wire(uint32_t len) {
  return wire_message(sendable_header(len), pattern_bytes(len));
}

const ClientCase kClientCases[] = {
    {"closes inside the header",
     [](int fd) {
       std::vector<uint8_t> w = client_wire(0);
       send_all(fd, std::vector<uint8_t>(w.begin(), w.begin() + 20));
     },
     0},
    {"closes inside the payload",
     [](int fd) {
       std::vector<uint8_t> w = client_wire(100);
       send_all(fd, std::vector<uint8_t>(w.begin(), w.begin() + kHeader + 40));
     },
     0},
    {"stalls inside the header",
     [](int fd) {
       std::vector<uint8_t> w = client_wire(0);
       send_all(fd, std::vector<uint8_t>(w.begin(), w.begin() + 20));
       pause_ms(kStallMs);
     },
     -9},
    {"sends a huge len",
     [](int fd) {
       quor_message_header_t h = sendable_header(0);
       h.len = 0xFFFFFFFFu;
       send_all(fd, wire_image(h));
     },
     -2},
    {"sends a wrong magic",
     [](int fd) {
       quor_message_header_t h = sendable_header(0);
       h.magic = 0;
       send_all(fd, wire_image(h));
     },
     -1},
};

}  // namespace

// A client that misbehaves: the server's receive gives its documented result,
// the server drops that connection and goes on serving the next client.
TEST(Peers, MisbehavingClientLeavesTheServerServingOthers) {
  for (Family family : kBothFamilies) {
    for (const ClientCase &c : kClientCases) {
      SCOPED_TRACE(std::string(family_name(family)) + ": " + c.name);
      int first = 1;
      int next = with_server(
          family,
          [&](int fd) {
            set_socket_nonblocking(fd);  // so that a stalled client cannot hold the server
            pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 5000);
            quor_message_header_t *msg = nullptr;
            first = recv_message(fd, &msg);
          },
          [&](const Listener &listener) {
            int fd = listener.client_socket();
            if (socket_connect(fd, listener.address()) == 0) c.script(fd);
            close(fd);
          });
      EXPECT_EQ(first, c.result);
      EXPECT_EQ(next, 0) << "the next client";
    }
  }
}

// ---------------------------------------------------------------------------
// A full descriptor table
// ---------------------------------------------------------------------------

namespace {

// Open descriptors below `limit`, counted without opening one.
int open_below(int limit) {
  int n = 0;
  for (int fd = 0; fd < limit; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Descriptors that fill every free slot below the soft limit; release() frees chosen ones.
class TableFiller {
 public:
  TableFiller() {
    for (int i = 0; i < 4096; ++i) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  ~TableFiller() {
    for (int fd : fds_) close(fd);
  }
  // Frees the highest filler descriptor and returns its number.
  int release_one() {
    int fd = fds_.back();
    fds_.pop_back();
    close(fd);
    return fd;
  }

 private:
  std::vector<int> fds_;
};

const char *errno_name(int err) {
  switch (err) {
    case EMFILE: return "EMFILE";
    case ENFILE: return "ENFILE";
    case 0: return "0";
    default: return "other";
  }
}

}  // namespace

// With no descriptor free, the calls that need one fail cleanly, leak none and
// leave waiting clients where they were; everything else goes on working, and
// a client is accepted again once a descriptor is free. The limit is lowered
// in a child, which keeps it to itself.
TEST(Descriptors, FullTableGivesCleanResultsAndLeaksNothing) {
  std::string out = run_in_child([] {
    TempDir dir;
    Listener listener(Family::kUnix, dir);
    TempDir other_dir;
    sockaddr_un other = unix_address(other_dir.file("other.sock"));
    sockaddr_in loopback = loopback_address(0);

    // Two clients wait in the listener's queue; a connection is open for transactions.
    int waiting[2];
    for (int &fd : waiting) {
      fd = listener.client_socket();
      if (socket_connect2(fd, listener.address()) != 0) printf("socket_connect2 failed\n");
    }
    SocketPair pair;
    // It waits for a second request that never comes, so that it ends only
    // when the table has room again: a sanitizer's runtime may want a
    // descriptor of its own when a thread ends.
    std::thread server([&] { serve_requests(pair.b, 2, answer_reversed); });

    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    int highest = 0;
    for (int fd = 0; fd < 1024; ++fd)
      if (is_open(fd)) highest = fd;
    limit.rlim_cur = static_cast<rlim_t>(highest + 8);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      printf("SKIP setrlimit\n");
      return;
    }
    const int table = static_cast<int>(limit.rlim_cur);
    {
      TableFiller filler;
      // Runs a call that must fail, with its errno and whether the table changed.
      auto report = [&](const char *what, const std::function<int()> &call) {
        const int before = open_below(table);
        errno = 0;
        int rc = call();
        int err = errno;
        printf("%s: %d %s, %s\n", what, rc, errno_name(err),
               open_below(table) == before ? "none leaked" : "LEAKED");
      };
      auto init_unix = [&] { return socket_init(reinterpret_cast<const sockaddr *>(&other)); };
      auto accept_one = [&] { return socket_accept(listener.fd(), nullptr, nullptr, 0); };
      report("socket_init unix", init_unix);
      report("socket_init tcp", [&] { return socket_init(reinterpret_cast<const sockaddr *>(&loopback)); });
      printf("no socket file: %s\n", access(other.sun_path, F_OK) != 0 ? "yes" : "no");
      report("socket_accept", accept_one);
      printf("first client still waiting: %s\n", pending_bytes(waiting[0]) == 0 ? "yes" : "no");

      quor_message_header_t hdr = request_header(7, 3);
      quor_message_header_t *reply = nullptr;
      int rc = send_message_to_server(pair.a, &hdr, "abc", &reply, 2000);
      printf("transaction: %d %s\n", rc, rc == 0 ? payload_text(reply).c_str() : "");
      if (rc == 0) free(reply);

      // Only descriptor 0 free: a socket there must not be handed out.
      int saved_stdin = filler.release_one();
      dup2(STDIN_FILENO, saved_stdin);
      close(STDIN_FILENO);
      report("socket_init with only 0 free", init_unix);
      printf("0 free after it: %s\n", is_open(0) ? "no" : "yes");
      report("socket_accept with only 0 free", accept_one);
      printf("0 free after it: %s\n", is_open(0) ? "no" : "yes");
      std::vector<uint8_t> seen = read_bytes(waiting[0], 1, 2000);
      printf("first client: %s\n", seen.empty() ? "closed without acceptance" : "got a byte");

      // One more slot free besides 0: the accepted client moves off 0 into it.
      int freed = filler.release_one();
      int fd = socket_accept(listener.fd(), nullptr, nullptr, 0);
      printf("socket_accept with 0 and one more free: %s, 0 free after it: %s\n",
             fd == freed ? "the other one" : "unexpected", is_open(0) ? "no" : "yes");
      seen = read_bytes(waiting[1], 1, 2000);
      printf("second client: %s\n", seen == std::vector<uint8_t>{0x01} ? "accepted" : "not accepted");
      if (fd > 0) close(fd);
      dup2(saved_stdin, STDIN_FILENO);
      close(saved_stdin);
    }
    int fd = socket_init(reinterpret_cast<const sockaddr *>(&other));
    printf("socket_init with room again: %s\n", fd > 0 ? "bound" : "failed");
    if (fd > 0) close(fd);
    for (int w : waiting) close(w);
    close(pair.a);
    pair.a = -1;
    server.join();
  });
  if (out.rfind("SKIP", 0) == 0) GTEST_SKIP() << "RLIMIT_NOFILE cannot be lowered here";
  EXPECT_EQ(out,
            "socket_init unix: -1 EMFILE, none leaked\n"
            "socket_init tcp: -1 EMFILE, none leaked\n"
            "no socket file: yes\n"
            "socket_accept: -1 EMFILE, none leaked\n"
            "first client still waiting: yes\n"
            "transaction: 0 cba\n"
            "socket_init with only 0 free: -1 EMFILE, none leaked\n"
            "0 free after it: yes\n"
            "socket_accept with only 0 free: -2 EMFILE, none leaked\n"
            "0 free after it: yes\n"
            "first client: closed without acceptance\n"
            "socket_accept with 0 and one more free: the other one, 0 free after it: yes\n"
            "second client: accepted\n"
            "socket_init with room again: bound\n");
}
