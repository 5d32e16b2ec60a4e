// The per-thread message buffer: growth, failures, separation of threads, cleanup.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_alloc.h"
#include "internal.h"
#include "support.h"

namespace {

using quor::detail::kDefaultBlockSize;
using quor::detail::quor_tls_data_buffer_get;
using quor::detail::quor_tls_data_current;
using quor::detail::quor_tls_data_t;
using quor_test::StdoutCapture;

// Per-thread state starts empty only on a new thread, so every test that
// depends on it runs its body on one.
template <class Body>
void on_fresh_thread(Body body) {
  // The join makes by-reference captures in the body valid for its whole run, and it means the
  // thread's exit cleanup has finished when this returns, which the freed-memory checks rely on. A
  // failed ASSERT inside the body leaves only the body; the test goes on after the join.
  std::thread(body).join();
}

// The i >> 8 term keeps the pattern from repeating every 256 bytes, so content shifted by a whole
// 256 is noticed too. With seed 9, byte 0 is 9, byte 1 is 16, and byte 256 is 9 + 1792 + 1, which
// is 10 modulo 256.
void fill(void *block, uint32_t size, uint8_t seed) {
  auto *p = static_cast<uint8_t *>(block);
  for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
}

// Index of the first byte that differs from fill()'s pattern, or -1.
long first_difference(const void *block, uint32_t size, uint8_t seed) {
  const auto *p = static_cast<const uint8_t *>(block);
  for (uint32_t i = 0; i < size; ++i)
    if (p[i] != static_cast<uint8_t>(seed + i * 7 + (i >> 8))) return static_cast<long>(i);
  return -1;
}

std::string error_line(const std::string &text) { return "ERROR: <quor_tls_data_buffer_get> " + text + "\n"; }

// Both allocation steps, the record's malloc and the block's realloc, are expected to log this
// same text.
std::string malloc_failed_line(int err) {
  return error_line("malloc failed, errno = " + std::to_string(err) + "(" + strerror(err) + ")");
}

TEST(Buffer, GrowsToEffectiveSizeAndKeepsContents) {
  struct Step {
    uint32_t request;
    uint32_t capacity;  // afterwards
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
  };
  const uint32_t kDefault = kDefaultBlockSize;
  // Requests below 32768 count as the default size, larger ones as themselves, and capacity never
  // shrinks. In the second case 32768 gives exactly 32768; 44 then counts as the default, which no
  // longer fits, so the block grows; the last 32768 fits and changes nothing.
  const Case cases[] = {
      {"small first request gets the default block",
       {{44, kDefault},
        {40000, kDefault},
        {kDefault, kDefault},
        {kDefault + 1, kDefault + 1},
        {44, kDefault + 1}}},
      {"32768 is taken as it is, 44 later grows it", {{32768, 32768}, {44, kDefault}, {32768, kDefault}}},
      {"32767 is still small", {{32767, kDefault}, {1, kDefault}}},
      {"sizes between threshold and default are exact",
       {{40000, 40000}, {32768, 40000}, {40001, 40001}, {1, kDefault}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    on_fresh_thread([&] {
      quor_test::AllocFaultScope counts;
      ASSERT_EQ(quor_tls_data_current(), nullptr);
      uint8_t seed = 0;
      for (const Step &step : c.steps) {
        SCOPED_TRACE(step.request);
        const quor_tls_data_t *record = quor_tls_data_current();
        const uint32_t old_capacity = record != nullptr ? record->capacity : 0;
        void *const old_block = record != nullptr ? record->data : nullptr;
        // The whole old capacity is rewritten with a new seed at each step, so bytes left from an
        // earlier step cannot pass for contents kept by this one.
        if (old_block != nullptr) fill(old_block, old_capacity, ++seed);
        // Sampled right before the call, so that the differences below belong to this request
        // alone.
        const int mallocs = quor_test::malloc_calls();
        const int reallocs = quor_test::realloc_calls();

        void *block = quor_tls_data_buffer_get(step.request);
        ASSERT_NE(block, nullptr);
        record = quor_tls_data_current();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->data, block);
        EXPECT_EQ(record->capacity, step.capacity);
        // The record is allocated once, by the thread's first request.
        EXPECT_EQ(quor_test::malloc_calls() - mallocs, old_block == nullptr ? 1 : 0);
        if (step.capacity == old_capacity) {
          EXPECT_EQ(block, old_block);
          EXPECT_EQ(quor_test::realloc_calls(), reallocs) << "a request that fits must not reallocate";
        } else {
          // The first block also comes from realloc, which is why a new thread shows one malloc
          // and one realloc. The address is not compared after growth, as realloc may move the
          // block.
          EXPECT_EQ(quor_test::realloc_calls(), reallocs + 1);
          if (old_block != nullptr) { EXPECT_EQ(first_difference(block, old_capacity, seed), -1); }
        }
      }
    });
  }
}

TEST(Buffer, ZeroSizeYieldsNullAndChangesNothing) {
  on_fresh_thread([] {
    // Before the thread has a record, and once it has a block.
    for (bool with_block : {false, true}) {
      SCOPED_TRACE(with_block);
      if (with_block) { ASSERT_NE(quor_tls_data_buffer_get(44), nullptr); }
      const quor_tls_data_t *record = quor_tls_data_current();
      // A copy by value, because the record itself is what a wrong call would change.
      const quor_tls_data_t before = record != nullptr ? *record : quor_tls_data_t{0, nullptr};
      StdoutCapture capture;
      EXPECT_EQ(quor_tls_data_buffer_get(0), nullptr);
      EXPECT_EQ(capture.stop(), error_line("incoming length is 0 !!!"));
      record = quor_tls_data_current();
      // On the first pass the refused request must not create a record either.
      EXPECT_EQ(record != nullptr, with_block);
      if (record != nullptr) {
        EXPECT_EQ(record->data, before.data);
        EXPECT_EQ(record->capacity, before.capacity);
      }
    }
  });
}

TEST(Buffer, FailedGrowthKeepsOldBlockWhereItWas) {
  on_fresh_thread([] {
    quor_test::AllocFaultScope faults;
    void *block = quor_tls_data_buffer_get(44);
    ASSERT_NE(block, nullptr);
    fill(block, kDefaultBlockSize, 9);

    // Counted from here: the realloc that made the first block is past, the next one fails, and
    // the retry further down succeeds.
    quor_test::fail_realloc_at(1);
    StdoutCapture capture;
    // Cleared first, so that ENOMEM can only come from the call, and checked before the capture is
    // stopped, which could change errno itself.
    errno = 0;
    EXPECT_EQ(quor_tls_data_buffer_get(kDefaultBlockSize + 1), nullptr);
    EXPECT_EQ(errno, ENOMEM) << "the caller sees the errno of the failed allocation";
    EXPECT_EQ(capture.stop(), malloc_failed_line(ENOMEM));

    const quor_tls_data_t *record = quor_tls_data_current();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->data, block);
    EXPECT_EQ(record->capacity, kDefaultBlockSize);
    EXPECT_EQ(first_difference(block, kDefaultBlockSize, 9), -1);
    // A request that fits gets the old block back; a larger one tries again.
    EXPECT_EQ(quor_tls_data_buffer_get(40000), block);
    void *grown = quor_tls_data_buffer_get(kDefaultBlockSize + 1);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(quor_tls_data_current()->capacity, kDefaultBlockSize + 1);
    EXPECT_EQ(first_difference(grown, kDefaultBlockSize, 9), -1);
  });
}

TEST(Buffer, FailedRecordAllocationLeavesNoRecord) {
  on_fresh_thread([] {
    quor_test::AllocFaultScope faults;
    quor_test::fail_malloc_at(1);
    StdoutCapture capture;
    EXPECT_EQ(quor_tls_data_buffer_get(44), nullptr);
    EXPECT_EQ(capture.stop(), malloc_failed_line(ENOMEM));
    EXPECT_EQ(quor_tls_data_current(), nullptr);
    // The record is allocated before the block, so when its malloc fails realloc is not reached.
    EXPECT_EQ(quor_test::realloc_calls(), 0) << "no block without a record";

    EXPECT_NE(quor_tls_data_buffer_get(44), nullptr);
    ASSERT_NE(quor_tls_data_current(), nullptr);
    EXPECT_EQ(quor_tls_data_current()->capacity, kDefaultBlockSize);
  });
}

TEST(Buffer, FailedFirstBlockLeavesRecordWithoutBlock) {
  // Kept outside the thread for the check after the join. By then it is only an address to look up
  // and must not be dereferenced.
  const quor_tls_data_t *record = nullptr;
  on_fresh_thread([&] {
    quor_test::AllocFaultScope faults;
    quor_test::fail_realloc_at(1);
    StdoutCapture capture;
    EXPECT_EQ(quor_tls_data_buffer_get(44), nullptr);
    EXPECT_EQ(capture.stop(), malloc_failed_line(ENOMEM));
    record = quor_tls_data_current();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->capacity, 0u);
    EXPECT_EQ(record->data, nullptr);
    quor_test::watch_free(record);
  });
  // The thread ended with a record and no block: the record alone is freed.
  EXPECT_TRUE(quor_test::was_freed(record));

  // A second thread is needed because the first one's record went away with it; here the retry
  // happens while the record is still alive.
  on_fresh_thread([] {
    quor_test::AllocFaultScope faults;
    quor_test::fail_realloc_at(1);
    StdoutCapture capture;
    EXPECT_EQ(quor_tls_data_buffer_get(44), nullptr);
    capture.stop();
    // The next request retries the block and keeps the record.
    const quor_tls_data_t *first = quor_tls_data_current();
    void *block = quor_tls_data_buffer_get(44);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(quor_tls_data_current(), first);
    EXPECT_EQ(first->data, block);
    EXPECT_EQ(first->capacity, kDefaultBlockSize);
  });
}

TEST(Buffer, ThreadsGetTheirOwnBlocks) {
  constexpr int kThreads = 2;
  void *blocks[kThreads] = {};
  // Used twice. The first wait holds both threads until both blocks are filled, so an overlap
  // would show in the pattern check. The second keeps either thread from exiting, and its block
  // from being freed and handed out again, before the other has finished checking.
  std::barrier both_hold(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      void *block = quor_tls_data_buffer_get(44);
      blocks[t] = block;
      if (block != nullptr) fill(block, kDefaultBlockSize, static_cast<uint8_t>(t));
      // Both blocks are alive at once, and each thread's writes stay its own.
      both_hold.arrive_and_wait();
      for (uint32_t size : {1u, 44u, 40000u, kDefaultBlockSize})
        EXPECT_EQ(quor_tls_data_buffer_get(size), block);
      EXPECT_EQ(first_difference(block, kDefaultBlockSize, static_cast<uint8_t>(t)), -1);
      both_hold.arrive_and_wait();
    });
  }
  for (std::thread &th : threads) th.join();
  ASSERT_NE(blocks[0], nullptr);
  ASSERT_NE(blocks[1], nullptr);
  EXPECT_NE(blocks[0], blocks[1]);
}

TEST(Buffer, ThreadExitFreesRecordAndBlock) {
  const void *record = nullptr;
  const void *block = nullptr;
  on_fresh_thread([&] {
    block = quor_tls_data_buffer_get(kDefaultBlockSize + 1);
    record = quor_tls_data_current();
    quor_test::watch_free(record);
    quor_test::watch_free(block);
  });
  // Checked out here because an ASSERT in the thread's body would not end the test.
  ASSERT_NE(record, nullptr);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(quor_test::was_freed(record));
  EXPECT_TRUE(quor_test::was_freed(block));
}

TEST(Buffer, DestructorReportsNullWithLoadTimePid) {
  // The line names the pid taken at load, not the caller's current one.
  const int saved = quor::detail::cached_pid;
  quor::detail::cached_pid = 4242;
  StdoutCapture capture;
  quor::detail::quor_tls_data_destructor(nullptr);
  std::string text = capture.stop();
  // Restored before the check, since the variable is shared by the whole process.
  quor::detail::cached_pid = saved;
  EXPECT_EQ(text, "ERROR: <quor_tls_data_destructor> incoming ptr is NULL, pid = 4242\n");
}

TEST(Buffer, WithoutThreadKeyEveryRequestFails) {
  // A copy of the library loaded when no thread key is left logs the failure
  // and never hands out a block: the key it would use was never created and
  // may name another component's data.
  std::string out = quor_test::run_in_child([] {
    pthread_key_t key;
    int created = 0;
    // Runs in the child, so this process keeps its own keys. Every key gets a non-null value, so a
    // library that used a key it never created could find a foreign pointer instead of null. The
    // bound ends the loop if creation never fails.
    while (created < 100000 && pthread_key_create(&key, nullptr) == 0) {
      pthread_setspecific(key, &key);
      ++created;
    }
    // Loaded only now, so that its own key creation meets the exhausted limit.
    quor_test::SendFunction send = quor_test::fresh_library_send();
    int fds[2];
    // Leaving early prints no send line, so the checks on the output fail instead of passing by
    // default.
    if (send == nullptr || socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    quor_message_header_t hdr;
    memset(&hdr, 0, sizeof hdr);
    int rc = send(fds[0], &hdr, nullptr);
    printf("send %d, %d bytes sent\n", rc, quor_test::pending_bytes(fds[1]));
  });
  // The prefix stops before the errno value, because pthread_key_create reports its error by
  // return value and need not set errno.
  const std::string key_line =
      "ERROR: <_init> pthread_key_create failed, rc = " + std::to_string(EAGAIN) + ", errno = ";
  EXPECT_EQ(out.compare(0, key_line.size(), key_line), 0) << out;
  // Starting at the closing bracket skips the errno text and requires the send failure to be the
  // very next line.
  EXPECT_NE(out.find(")\nERROR: <send_message_to_client_int> quor_tls_data_buffer_get failed\n"
                     "send -10, 0 bytes sent\n"),
            std::string::npos)
      << out;
}

}  // namespace
