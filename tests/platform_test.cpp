// The stand-ins for the device's clock and allocator libraries.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "balloc.h"
#include "balloc_report.h"
#include "clockgettime.h"
#include "support.h"

using namespace quor_test;

namespace {

// Checks the clock and the allocator through what a caller can see: return values, the report
// text, the live counters and balloc_fail_next. Each clock reading is bracketed by two
// clock_gettime readings, and both micros overloads bring the times to whole microseconds so that
// they compare directly. The allocator's counters and its fail switch outlast a single test, so
// the counting tests take a baseline first and compare against that instead of zero. This works
// only while tests release what they allocate.
int64_t micros(const timespec &ts) { return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000; }
int64_t micros(const int32_t now[2]) { return int64_t{now[0]} * 1000000 + now[1]; }

// The report, checked against the count balloc_report returns.
std::vector<std::string> report_lines() {
  size_t counted = 0;
  std::vector<std::string> lines = balloc_report_lines(&counted);
  // Non-fatal on purpose: the caller still gets the lines, and an ASSERT_ would not compile in a
  // function that returns a value.
  EXPECT_EQ(counted, lines.size()) << "the result counts the lines written";
  return lines;
}

}  // namespace

TEST(Clock, ReadsTheMonotonicClockInWholeMicroseconds) {
  int64_t previous = 0;
  for (int i = 0; i < 1000; ++i) {
    timespec before, after;
    // -1 is a value the range check below refuses, so a call that returned 0 without writing would
    // be noticed.
    int32_t now[2] = {-1, -1};
    clock_gettime(CLOCK_MONOTONIC, &before);
    ASSERT_EQ(clockgettime(now), 0);
    clock_gettime(CLOCK_MONOTONIC, &after);
    ASSERT_GE(now[1], 0);
    ASSERT_LE(now[1], 999999);
    // Both sides are cut to microseconds, which keeps the bracket true: a `before` of 5.0000019 s
    // and a `now` of 5.000001 s both give 5000001, while in nanoseconds `now` would seem earlier.
    ASSERT_GE(micros(now), micros(before));
    ASSERT_LE(micros(now), micros(after));
    // Equal readings pass, as two rounds can fall within the same microsecond.
    ASSERT_GE(micros(now), previous) << "went back in time";
    previous = micros(now);
  }
}

TEST(Clock, AdvancesWithElapsedTime) {
  int32_t start[2], end[2];
  ASSERT_EQ(clockgettime(start), 0);
  usleep(20 * 1000);
  ASSERT_EQ(clockgettime(end), 0);
  int64_t elapsed_us = micros(end) - micros(start);
  // Cutting to microseconds cannot push this below 20000: a start at 0.9 us and an end at 20000.9
  // us become 0 and 20000.
  EXPECT_GE(elapsed_us, 20000);
  EXPECT_LT(elapsed_us, 20000 + static_cast<int64_t>(timing_slack_ms() * 1000));
}

TEST(Balloc, ReportNamesFileAndLineOfEveryLiveBlockNewestFirst) {
  void *a = balloc("alpha.c", 10, 16);
  // A request for zero bytes must still give a block of its own, with its own line in the report.
  void *b = balloc("beta.c", 20, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignof(std::max_align_t), 0u);
  memset(a, 0xAB, 16);

  std::vector<std::string> lines = report_lines();
  // At least two, not exactly two: blocks from elsewhere may be live, but newest first puts these
  // two in front.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "beta.c:20 0 bytes");
  EXPECT_EQ(lines[1], "alpha.c:10 16 bytes");

  bfree(b);
  lines = report_lines();
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], "alpha.c:10 16 bytes");
  bfree(a);
  for (const std::string &line : report_lines()) EXPECT_EQ(line.find("alpha.c:10"), std::string::npos);
}

TEST(Balloc, LiveCountsFollowAllocationAndRelease) {
  const size_t blocks = balloc_live_blocks();
  const size_t bytes = balloc_live_bytes();
  void *a = balloc(__FILE__, __LINE__, 100);
  void *b = balloc(__FILE__, __LINE__, 28);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(balloc_live_blocks(), blocks + 2);
  EXPECT_EQ(balloc_live_bytes(), bytes + 128);
  bfree(a);
  EXPECT_EQ(balloc_live_blocks(), blocks + 1);
  EXPECT_EQ(balloc_live_bytes(), bytes + 28);
  bfree(nullptr);
  EXPECT_EQ(balloc_live_blocks(), blocks + 1);
  bfree(b);
  EXPECT_EQ(balloc_live_blocks(), blocks);
  EXPECT_EQ(balloc_live_bytes(), bytes);
}

TEST(Balloc, FailSwitchFailsOnlyTheNextRequest) {
  const size_t blocks = balloc_live_blocks();
  // 7 tells a switch from a countdown: a countdown would leave 6 and fail the second request as
  // well.
  for (int value : {1, 7, -1}) {
    SCOPED_TRACE("balloc_fail_next = " + std::to_string(value));
    balloc_fail_next = value;
    EXPECT_EQ(balloc(__FILE__, __LINE__, 8), nullptr);
    EXPECT_EQ(balloc_fail_next, 0);
    EXPECT_EQ(balloc_live_blocks(), blocks);
    void *p = balloc(__FILE__, __LINE__, 8);
    EXPECT_NE(p, nullptr);
    bfree(p);
  }
}

TEST(BallocDeathTest, ReleasingABlockThatIsNotLiveAborts) {
  // gtest's default "fast" style forks without exec: the "threadsafe" style
  // re-executes the binary, which an emulated target binary cannot do.
  // Room in front of the fake block for the allocator's bookkeeping, all zero.
  alignas(std::max_align_t) static unsigned char foreign[256];
  // The statement runs in a child process, so the abort does not end the test run; the text must
  // appear on the child's stderr.
  EXPECT_DEATH(bfree(foreign + 128), "bfree: not a live block from balloc");
  // Caught by the allocator itself, or first by a sanitizer watching the heap.
  EXPECT_DEATH(
      {
        void *p = balloc(__FILE__, __LINE__, 32);
        bfree(p);
        bfree(p);
      },
      "");
}

TEST(Balloc, ManyThreadsAllocateAndReleaseConcurrently) {
  constexpr int kThreads = 8;
  constexpr int kOps = 4000;
  constexpr int kHeld = 16;
  const size_t blocks = balloc_live_blocks();
  const size_t bytes = balloc_live_bytes();
  std::atomic<bool> stop{false};
  std::atomic<int> damaged{0};
  // Walks the list while it changes under the other threads.
  std::jthread reporter([&] {
    int null_fd = open("/dev/null", O_WRONLY);
    for (int i = 0; i < 10000 && !stop; ++i) {
      balloc_report(null_fd);
      balloc_live_blocks();
    }
    close(null_fd);
  });
  {
    // Leaving this scope destroys the vector, and each jthread joins in its destructor, so the
    // workers are finished before `stop` is set.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        void *held[kHeld] = {};
        size_t sizes[kHeld] = {};
        for (int i = 0; i < kOps; ++i) {
          // A block lives for 16 rounds: the one allocated at i = 3 is checked and released at i =
          // 19.
          int slot = i % kHeld;
          if (held[slot] != nullptr) {
            // A block shared with another thread would show a foreign byte.
            auto *p = static_cast<unsigned char *>(held[slot]);
            for (size_t k = 0; k < sizes[slot]; ++k)
              if (p[k] != static_cast<unsigned char>(t)) ++damaged;
            bfree(held[slot]);
          }
          // Sizes run from 0 to 199; i = 15 in thread 5 gives 200 % 200 = 0, so empty blocks occur
          // too.
          sizes[slot] = static_cast<size_t>((i * 13 + t) % 200);
          held[slot] = balloc("worker.c", t, sizes[slot]);
          if (held[slot] != nullptr) memset(held[slot], t, sizes[slot]);
        }
        // Releases the blocks still held after the last round; without this the final counts could
        // not return to the baseline.
        for (void *p : held) bfree(p);
      });
    }
  }
  stop = true;
  reporter.join();
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_EQ(balloc_live_blocks(), blocks);
  EXPECT_EQ(balloc_live_bytes(), bytes);
}
