// The public request calls: argument checks, reply copies and their allocators.
#include <errno.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "balloc.h"
#include "balloc_report.h"
#include "fault_alloc.h"
#include "internal.h"
#include "peer.h"
#include "support.h"
#include "transfer.h"

using namespace quor_test;

namespace {

// Runs four ways of sending a request over a socket pair and checks the return code, the log line
// and the reply block handed out. A table puts the calls behind one function type, so a test can
// loop over them, and a flag in it tells which allocator must take the block back. Where a request
// is to be answered, a second thread plays the server on end b while the caller uses end a;
// joining that thread makes what it recorded readable. The failure tests add allocation faults or
// broken answers and check what is left in the caller's reply pointer.
constexpr size_t kHeader = sizeof(quor_message_header_t);

// Shared by both watchdog variants, so a test must zero it before a call whose count it checks.
std::atomic<int> watchdog_calls{0};
void count_watchdog() { ++watchdog_calls; }

using Call = int (*)(int fd, const quor_message_header_t *hdr, const void *payload,
                     quor_message_header_t **reply, int timeout_ms);

// One row per call under test. The two _wd calls take an extra callback, so they are wrapped to
// fit the common Call signature.
struct Variant {
  const char *name;
  Call call;
  // True when the reply block must go back through bfree, false when it must go to free.
  bool from_balloc;
};

const Variant kServer = {"send_message_to_server", send_message_to_server, false};
const Variant kServerWd = {
    "send_message_to_server_wd",
    [](int fd, const quor_message_header_t *h, const void *p, quor_message_header_t **r, int t) {
      // The lambda captures nothing, which is what lets it convert to a plain Call pointer; the
      // counter therefore has to be a global.
      return send_message_to_server_wd(fd, h, p, r, t, count_watchdog);
    },
    false};
const Variant kServer2 = {"send_message_to_server2", send_message_to_server2, true};
const Variant kServer2Wd = {
    "send_message_to_server2_wd",
    [](int fd, const quor_message_header_t *h, const void *p, quor_message_header_t **r, int t) {
      return send_message_to_server2_wd(fd, h, p, r, t, count_watchdog);
    },
    true};
const Variant kVariants[] = {kServer, kServerWd, kServer2, kServer2Wd};

// Every reply has to go back to the allocator it came from, or the live block counts the tests
// compare would no longer balance.
void release(const Variant &v, void *block) {
  if (v.from_balloc)
    bfree(block);
  else
    free(block);
}

// Looks up the buffer record of the calling thread, so it has to run on the thread that made the
// request. A thread without a record or without a buffer gives false.
bool inside_thread_buffer(const void *p) {
  const quor::detail::quor_tls_data_t *record = quor::detail::quor_tls_data_current();
  if (record == nullptr || record->data == nullptr) return false;
  auto *base = static_cast<const uint8_t *>(record->data);
  auto *q = static_cast<const uint8_t *>(p);
  // The range is half open: base + capacity is one past the buffer and counts as outside.
  return q >= base && q < base + record->capacity;
}

}  // namespace

TEST(Request, EveryVariantHandsOutItsOwnCopyOfTheReply) {
  for (const Variant &v : kVariants) {
    SCOPED_TRACE(v.name);
    SocketPair pair;
    quor_message_header_t seen;
    memset(&seen, 0, sizeof seen);
    // Declared after pair and seen, so when an ASSERT returns early its destructor joins the
    // thread before either of them goes away.
    std::jthread peer([&] {
      serve_requests(pair.b, 1, [&](int fd, const quor_message_header_t &req, const std::vector<uint8_t> &p) {
        seen = req;
        answer_reversed(fd, req, p);
      });
    });
    quor_message_header_t hdr = sendable_header(5);  // id 7
    // A byte copy taken before the call, to show later that the id and thread seen by the peer
    // were not written into the caller's own header.
    const quor_message_header_t before = hdr;
    // Taken anew for each variant, so the later checks measure one call: up by one for a balloc
    // reply, unchanged for a malloc one.
    const size_t live_before = balloc_live_blocks();
    quor_message_header_t *reply = nullptr;
    watchdog_calls = 0;
    int rc = v.call(pair.a, &hdr, "hello", &reply, 2000);
    // The peer writes seen from its own thread; the join must come before the checks that read it.
    peer.join();
    ASSERT_EQ(rc, 0);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(memcmp(&hdr, &before, sizeof hdr), 0) << "the caller's header was changed";
    // The peer must see an id other than the caller's 7, and the reply must carry the id that went
    // over the wire.
    EXPECT_NE(seen.id, 7u);
    EXPECT_EQ(seen.thread, static_cast<uint64_t>(pthread_self()));
    EXPECT_EQ(reply->id, seen.id);
    EXPECT_EQ(reply->magic, QUOR_MESSAGE_MAGIC);
    EXPECT_EQ(reply->cmd, before.cmd);
    EXPECT_EQ(payload_text(reply), "olleh");
    // A reply that pointed into the thread's buffer would not be the caller's to free and could be
    // overwritten by a later request.
    EXPECT_FALSE(inside_thread_buffer(reply));
    EXPECT_EQ(watchdog_calls.load(), 0);
    EXPECT_EQ(balloc_live_blocks(), live_before + (v.from_balloc ? 1 : 0));
    release(v, reply);
    EXPECT_EQ(balloc_live_blocks(), live_before);
  }
}

TEST(Request, CopyHoldsTheHeaderAndExactlyLenPayloadBytes) {
  // The two ends of the range: no payload at all, and the largest one, where header and payload
  // together come to exactly QUOR_MESSAGE_MAX_LEN.
  for (uint32_t len : {0u, QUOR_MESSAGE_MAX_LEN - static_cast<uint32_t>(kHeader)}) {
    const std::vector<uint8_t> payload = pattern_bytes(len);
    for (const Variant &v : {kServer, kServer2}) {
      SCOPED_TRACE(std::string(v.name) + ", reply len " + std::to_string(len));
      SocketPair pair;
      std::jthread peer([&] {
        serve_requests(pair.b, 1,
                       [&](int fd, const quor_message_header_t &req, const std::vector<uint8_t> &) {
                         quor_message_header_t out = req;
                         // The reply's length is set apart from the request's 4 bytes, so a copy
                         // sized by the request would fail here.
                         out.len = len;
                         send_message_to_client(fd, &out, payload.data());
                       });
      });
      quor_message_header_t hdr = request_header(1, 4);
      const size_t bytes_before = balloc_live_bytes();
      quor_message_header_t *reply = nullptr;
      int rc = v.call(pair.a, &hdr, "ping", &reply, 5000);
      peer.join();
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(reply->len, len);
      EXPECT_EQ(payload_of(reply), payload);
      if (v.from_balloc) {
        // balloc reports exact sizes, so the difference must be header plus payload: 44 bytes for
        // an empty reply, given a 44-byte header.
        EXPECT_EQ(balloc_live_bytes(), bytes_before + len + kHeader);
      } else {
        // malloc may round a block up, so the usable size gives only a lower bound.
        EXPECT_GE(malloc_usable_size(reply), len + kHeader);
      }
      release(v, reply);
    }
  }
}

TEST(Request, NullPointersAreRefusedBeforeTheDescriptor) {
  SocketPair pair;
  quor_message_header_t hdr = request_header(1, 0);
  quor_message_header_t *reply = nullptr;
  // Formats with the same %p as printf, so the expected text follows the platform's own way of
  // writing a null pointer.
  auto pointer_text = [](const void *p) {
    char buf[64];
    snprintf(buf, sizeof buf, "%p", p);
    return std::string(buf);
  };
  // Both pointers appear in the line, header first and then reply. The plain call is expected to
  // log under the _wd name too.
  auto line_wd = [&](const void *h, const void *r) {
    return "ERROR: <send_message_to_server_wd> incoming ptr is NULL, " + pointer_text(h) + " " +
           pointer_text(r) + "\n";
  };
  // The balloc pair logs a fixed line without pointer values, again under the _wd name for both
  // calls.
  const std::string line_2wd = "ERROR: <send_message_to_server2_wd> incoming ptr is NULL\n";
  // Rows with both a null pointer and descriptor -1 must give -9, which fixes the order of the
  // checks; with the pointers valid, the same descriptor gives -6 and logs nothing.
  struct Case {
    const Variant &v;
    int fd;
    const quor_message_header_t *hdr;
    quor_message_header_t **reply;
    int rc;
    std::string log;
  } cases[] = {
      {kServer, -1, nullptr, &reply, -9, line_wd(nullptr, &reply)},
      {kServer, pair.a, &hdr, nullptr, -9, line_wd(&hdr, nullptr)},
      {kServerWd, pair.a, nullptr, nullptr, -9, line_wd(nullptr, nullptr)},
      {kServer2, -1, nullptr, &reply, -9, line_2wd},
      {kServer2Wd, pair.a, &hdr, nullptr, -9, line_2wd},
      {kServer, -1, &hdr, &reply, -6, ""},
      {kServer2, -1, &hdr, &reply, -6, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.v.name) + " fd " + std::to_string(c.fd) + (c.hdr ? "" : ", no header") +
                 (c.reply ? "" : ", no reply"));
    StdoutCapture out;
    EXPECT_EQ(c.v.call(c.fd, c.hdr, "", c.reply, 1000), c.rc);
    EXPECT_EQ(out.stop(), c.log);
  }
  EXPECT_EQ(reply, nullptr);
  // Looks at the peer's end of the socket: a refused call must not have written even part of a
  // header.
  EXPECT_EQ(pending_bytes(pair.b), 0) << "something was sent";
}

TEST(Request, NullPayloadWithLengthZeroIsABareHeaderExceptForTheBallocPair) {
  for (const Variant &v : kVariants) {
    SCOPED_TRACE(v.name);
    SocketPair pair;
    int requests = 0;
    // For the balloc pair no request ever arrives, so the server has to give up by itself before
    // the join can return.
    std::jthread peer([&] { requests = serve_requests(pair.b, 1, answer_reversed, 300); });
    quor_message_header_t hdr = request_header(1, 0);
    quor_message_header_t *reply = nullptr;
    StdoutCapture out;
    int rc = v.call(pair.a, &hdr, nullptr, &reply, 2000);
    std::string log = out.stop();
    peer.join();
    // The balloc calls count a null payload among their null pointers even when the length is 0,
    // while the other two send the 44-byte header alone.
    if (v.from_balloc) {
      EXPECT_EQ(rc, -9);
      EXPECT_EQ(log, "ERROR: <send_message_to_server2_wd> incoming ptr is NULL\n");
      EXPECT_EQ(requests, 0);
      EXPECT_EQ(reply, nullptr);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(log, "");
      EXPECT_EQ(requests, 1);
      EXPECT_EQ(reply->len, 0u);
      free(reply);
    }
  }
}

TEST(Request, EngineFailuresPassThroughAndLeaveTheReplyPointerAlone) {
  // Each row breaks the exchange at a different point. A null before means nothing to prepare, and
  // a null answer means no server thread is started.
  struct Case {
    const char *name;
    int timeout_ms;
    int rc;
    // Prepares the peer before the call; answers each request while it runs.
    void (*before)(int peer_fd);
    void (*answer)(int fd, const quor_message_header_t &req);
  } cases[] = {
      {"silent peer", 0, -3, nullptr, [](int, const quor_message_header_t &) {}},
      {"peer gone before the request", 1000, -4, [](int fd) { shutdown(fd, SHUT_WR); }, nullptr},
      {"greater id", 1000, -5, nullptr,
       [](int fd, const quor_message_header_t &req) {
         quor_message_header_t h = req;
         h.id = req.id + 1;
         send_ok_to_client(fd, &h);
       }},
      {"wrong magic", 1000, -7, nullptr,
       [](int fd, const quor_message_header_t &req) {
         quor_message_header_t h = req;
         // The header is written as raw bytes, so the zero magic reaches the caller exactly as set
         // here.
         h.magic = 0;
         write_bytes(fd, wire_image(h).data(), kHeader);
       }},
  };
  for (const Variant &v : {kServer, kServer2}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(v.name) + ": " + c.name);
      SocketPair pair;
      if (c.before != nullptr) c.before(pair.b);
      // Left empty when the row has no answer; an empty jthread has nothing to join in its
      // destructor.
      std::jthread peer;
      if (c.answer != nullptr) {
        peer = std::jthread([&] {
          serve_requests(pair.b, 1,
                         [&](int fd, const quor_message_header_t &req, const std::vector<uint8_t> &) {
                           c.answer(fd, req);
                         });
        });
      }
      quor_message_header_t hdr = request_header(2, 1);
      // Only its address is used. A reply pointer that still equals it afterwards shows that the
      // call stored nothing, not even null.
      quor_message_header_t untouched;
      quor_message_header_t *reply = &untouched;
      const size_t live_before = balloc_live_blocks();
      StdoutCapture out;
      EXPECT_EQ(v.call(pair.a, &hdr, "x", &reply, c.timeout_ms), c.rc);
      out.stop();
      EXPECT_EQ(reply, &untouched);
      EXPECT_EQ(balloc_live_blocks(), live_before);
    }
  }
  // Needs no peer, since descriptor -1 fails before any exchange; the reply pointer must be left
  // alone here as well.
  for (const Variant &v : {kServer, kServer2}) {
    SCOPED_TRACE(std::string(v.name) + ": descriptor -1");
    quor_message_header_t hdr = request_header(2, 1);
    quor_message_header_t untouched;
    quor_message_header_t *reply = &untouched;
    EXPECT_EQ(v.call(-1, &hdr, "x", &reply, 1000), -6);
    EXPECT_EQ(reply, &untouched);
  }
}

TEST(Request, FailingHeapAllocationGivesMinus8AndStoresNull) {
  SocketPair pair;
  int requests = 0;
  std::jthread peer([&] { requests = serve_requests(pair.b, 3, answer_reversed); });
  quor_message_header_t hdr = request_header(3, 4);
  quor_message_header_t *reply = nullptr;

  // The first request sets up the thread's buffer; later ones reuse it.
  ASSERT_EQ(send_message_to_server(pair.a, &hdr, "warm", &reply, 2000), 0);
  free(reply);

  AllocFaultScope scope;
  int rc = send_message_to_server(pair.a, &hdr, "warm", &reply, 2000);
  // Both counts are saved before the free and the EXPECT macros, so nothing those do can get into
  // the figures.
  const int mallocs = malloc_calls();
  const int reallocs = realloc_calls();
  ASSERT_EQ(rc, 0);
  free(reply);
  EXPECT_EQ(mallocs, 1) << "a warm thread allocates only the reply copy";
  EXPECT_EQ(reallocs, 0);

  reset_alloc_counts();
  // The measured count picks the allocation to fail. With a count of 1 that is the reply copy, the
  // last step of the call; the counts are reset first so that the earlier call is not included.
  fail_malloc_at(mallocs);
  quor_message_header_t placeholder;
  // Starts as a non-null pointer, so finding null afterwards proves that the call stored it.
  reply = &placeholder;
  EXPECT_EQ(send_message_to_server(pair.a, &hdr, "lost", &reply, 2000), -8);
  EXPECT_EQ(reply, nullptr);
  peer.join();
  EXPECT_EQ(requests, 3) << "the failed copy came after a whole transaction";
}

TEST(Request, FailingBallocGivesMinus8AndStoresNull) {
  SocketPair pair;
  int requests = 0;
  std::jthread peer([&] { requests = serve_requests(pair.b, 1, answer_reversed); });
  quor_message_header_t hdr = request_header(3, 4);
  quor_message_header_t placeholder;
  quor_message_header_t *reply = &placeholder;
  const size_t live_before = balloc_live_blocks();
  // Makes the next balloc fail. It must be back at 0 afterwards, otherwise the -8 came from
  // somewhere else.
  balloc_fail_next = 1;
  EXPECT_EQ(send_message_to_server2(pair.a, &hdr, "lost", &reply, 2000), -8);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(balloc_fail_next, 0) << "the switch was not used";
  EXPECT_EQ(balloc_live_blocks(), live_before);
  peer.join();
  EXPECT_EQ(requests, 1);
}

TEST(Request, BallocBlocksNameTheLibrarySourceFileAlone) {
  SocketPair pair;
  std::jthread peer([&] { serve_requests(pair.b, 1, answer_reversed); });
  quor_message_header_t hdr = request_header(4, 5);
  quor_message_header_t *reply = nullptr;
  ASSERT_EQ(send_message_to_server2(pair.a, &hdr, "hello", &reply, 2000), 0);
  // The report has to be read while the reply is still live; after bfree the block would no longer
  // be listed.
  std::vector<std::string> lines = balloc_report_lines();
  bfree(reply);
  // 49 is the 5 payload bytes of "hello" plus the 44-byte header. regex_match needs the whole line
  // to fit, so a directory in front of the file name would not pass.
  const std::regex ours("transaction\\.cpp:[0-9]+ 49 bytes");
  bool found = false;
  for (const std::string &line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find('/'), std::string::npos) << "a build path reached the allocator";
    found = found || std::regex_match(line, ours);
  }
  EXPECT_TRUE(found) << "no live block from transaction.cpp of 5 + 44 bytes";
}

TEST(Request, ReplyCopySurvivesTheThreadsNextRequests) {
  SocketPair pair;
  // 0x80000 is 524288 bytes, so the second reply cannot fit where the first one was received.
  const std::vector<uint8_t> big = pattern_bytes(0x80000);  // larger than the thread's first block
  std::jthread peer([&] {
    serve_requests(pair.b, 2, [&](int fd, const quor_message_header_t &req, const std::vector<uint8_t> &p) {
      if (req.cmd == 1) {
        answer_reversed(fd, req, p);
      } else {
        quor_message_header_t out = req;
        out.len = static_cast<uint32_t>(big.size());
        send_message_to_client(fd, &out, big.data());
      }
    });
  });
  quor_message_header_t first_hdr = request_header(1, 11);
  quor_message_header_t *first = nullptr;
  ASSERT_EQ(send_message_to_server2(pair.a, &first_hdr, "first reply", &first, 2000), 0);
  // Keeps the header as it was before the second request, to compare with the block afterwards.
  const quor_message_header_t first_copy = *first;

  quor_message_header_t second_hdr = request_header(2, 0);
  quor_message_header_t *second = nullptr;
  ASSERT_EQ(send_message_to_server(pair.a, &second_hdr, nullptr, &second, 5000), 0);
  EXPECT_EQ(payload_of(second), big);
  EXPECT_EQ(memcmp(first, &first_copy, kHeader), 0);
  EXPECT_EQ(payload_text(first), "ylper tsrif");
  // The two replies come from different calls, so second goes to free and first to bfree.
  free(second);
  bfree(first);
}

// One server thread answers eight clients, each on its own connection and in
// its own thread; every reply must belong to the request it answers.
TEST(Request, ParallelClientsEachGetTheirOwnReplies) {
  constexpr int kClients = 8;
  constexpr int kRounds = 200;
  std::vector<std::unique_ptr<SocketPair>> pairs;
  for (int i = 0; i < kClients; ++i) pairs.push_back(std::make_unique<SocketPair>());

  std::jthread server([&] {
    int answered = 0;
    Clock::time_point last = Clock::now();
    // Ends after 8 * 200 = 1600 answers, or after ten seconds without one, so a lost request fails
    // the test instead of hanging it.
    while (answered < kClients * kRounds && ms_since(last) < 10000) {
      pollfd fds[kClients];
      for (int i = 0; i < kClients; ++i) fds[i] = {pairs[i]->b, POLLIN, 0};
      // The short wait brings the loop back to its time limit even when no client sends.
      if (poll(fds, kClients, 200) <= 0) continue;
      for (int i = 0; i < kClients; ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        quor_message_header_t *msg = nullptr;
        if (recv_message(fds[i].fd, &msg) <= 0) continue;
        const quor_message_header_t req = *msg;
        answer_reversed(fds[i].fd, req, payload_of(msg));
        ++answered;
        last = Clock::now();
      }
    }
  });

  std::atomic<int> good{0};
  std::atomic<int> bad{0};
  const size_t live_before = balloc_live_blocks();
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        // Even clients use malloc replies and odd ones balloc replies, so both kinds run side by
        // side.
        const Variant &v = c % 2 == 0 ? kServer : kServer2;
        for (int r = 0; r < kRounds; ++r) {
          // Lengths run from 4 to 703 and change each round: r = 0 gives 4, and r = 19 gives 4 +
          // 703 % 700 = 7.
          std::vector<uint8_t> payload(4 + static_cast<size_t>(r * 37 % 700));
          // In the same round two clients differ at every position, since their starting values
          // are 31 apart per client: in round 2 client 1 starts at 33 and client 2 at 64.
          for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(c * 31 + r + i);
          quor_message_header_t hdr =
              request_header(static_cast<uint16_t>(c), static_cast<uint32_t>(payload.size()));
          quor_message_header_t *reply = nullptr;
          int rc = v.call(pairs[c]->a, &hdr, payload.data(), &reply, 5000);
          if (rc != 0) {
            ++bad;
            continue;
          }
          std::vector<uint8_t> want(payload.rbegin(), payload.rend());
          bool match = reply->cmd == c && reply->thread == static_cast<uint64_t>(pthread_self()) &&
                       payload_of(reply) == want;
          // Results are counted in atomics and checked on the test thread once the clients have
          // ended.
          ++(match ? good : bad);
          release(v, reply);
        }
      });
    }
  }
  // The clients were joined when their vector left its scope, so the server has no more requests
  // to come.
  server.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(good.load(), kClients * kRounds);
  EXPECT_EQ(balloc_live_blocks(), live_before);
}
