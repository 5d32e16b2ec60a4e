// The one-descriptor wait: its four outcomes, its precision and descriptors beyond FD_SETSIZE.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal.h"
#include "support.h"
#include "transfer.h"

using namespace quor::detail;
using quor_test::Clock;
using quor_test::ms_since;
using quor_test::SocketPair;
using quor_test::timing_slack_ms;

namespace {

// What a child prints when all its steps passed, and ahead of a reason to skip;
// the library's own lines share the child's output.
constexpr const char *kChildDone = "child: all steps passed";
constexpr const char *kChildSkip = "child: skipped: ";

}  // namespace

TEST(Wait, ReportsReadyTimedOutFailedAndNotMarked) {
  const struct timespec k20ms = {0, 20 * 1000 * 1000};
  struct Case {
    const char *name;
    std::function<int(SocketPair &)> prepare;  // the descriptor to wait on
    std::function<int(int)> wait;
    int expected;
    int expected_errno;  // for failures only
    double min_ms;
  };
  auto read_20ms = [&](int fd) { return wait_fd(fd, WaitFor::kRead, &k20ms); };
  auto write_20ms = [&](int fd) { return wait_fd(fd, WaitFor::kWrite, &k20ms); };
  const Case cases[] = {
      {"data to read",
       [](SocketPair &sp) {
         quor_test::write_bytes(sp.b, "x", 1);
         return sp.a;
       },
       read_20ms, kWaitReady, 0, 0},
      {"room to write", [](SocketPair &sp) { return sp.a; }, write_20ms, kWaitReady, 0, 0},
      {"peer closed counts as readable",
       [](SocketPair &sp) {
         close(sp.b);
         sp.b = -1;
         return sp.a;
       },
       read_20ms, kWaitReady, 0, 0},
      {"nothing to read", [](SocketPair &sp) { return sp.a; }, read_20ms, kWaitTimedOut, 0, 19},
      {"send buffer full",
       [](SocketPair &sp) {
         EXPECT_TRUE(quor_test::fill_send_buffer(sp.a));
         return sp.a;
       },
       write_20ms, kWaitTimedOut, 0, 19},
      {"readable wait lasts 50 ms", [](SocketPair &sp) { return sp.a; }, wait_fd_readable, kWaitTimedOut, 0,
       49},
      {"writable wait lasts 50 ms",
       [](SocketPair &sp) {
         EXPECT_TRUE(quor_test::fill_send_buffer(sp.a));
         return sp.a;
       },
       wait_fd_writable, kWaitTimedOut, 0, 49},
      {"descriptor not open", [](SocketPair &) { return quor_test::closed_descriptor(); }, read_20ms,
       kWaitFailed, EBADF, 0},
      {"negative descriptor", [](SocketPair &) { return -1; }, write_20ms, kWaitFailed, EBADF, 0},
      // Hung up, yet the full send buffer still refuses data: woken, not writable.
      {"hung up with a full send buffer",
       [](SocketPair &sp) {
         EXPECT_TRUE(quor_test::fill_send_buffer(sp.a));
         shutdown(sp.a, SHUT_RDWR);
         return sp.a;
       },
       write_20ms, kWaitNotMarked, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    int fd = c.prepare(sp);
    errno = 0;
    auto start = Clock::now();
    int rc = c.wait(fd);
    int err = errno;
    double elapsed = ms_since(start);
    EXPECT_EQ(c.expected, rc);
    if (c.expected == kWaitFailed) { EXPECT_EQ(c.expected_errno, err); }
    EXPECT_GE(elapsed, c.min_ms);
    EXPECT_LT(elapsed, c.min_ms + timing_slack_ms());
  }
}

TEST(Wait, WithoutTimeoutWaitsUntilReady) {
  SocketPair sp;
  std::thread writer([&] {
    usleep(100 * 1000);
    quor_test::write_bytes(sp.b, "x", 1);
  });
  auto start = Clock::now();
  EXPECT_EQ(kWaitReady, wait_fd(sp.a, WaitFor::kRead, nullptr));
  EXPECT_GE(ms_since(start), 90.0);
  writer.join();
}

// A wait of 100 us must not be rounded up to whole milliseconds. The shortest
// of several runs is taken, so a loaded machine does not make it flaky.
TEST(Wait, SubMillisecondTimeoutIsNotRoundedUp) {
  SocketPair sp;
  const struct timespec k100us = {0, 100 * 1000};
  double shortest = 1e9;
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    EXPECT_EQ(kWaitTimedOut, wait_fd(sp.a, WaitFor::kRead, &k100us));
    shortest = std::min(shortest, ms_since(start));
  }
  EXPECT_LT(shortest, 1.0);
}

// The handler (installed without SA_RESTART) changes the process's disposition,
// so this runs in a child.
TEST(Wait, SignalDuringWaitFailsWithoutRetry) {
  std::string out = quor_test::run_in_child([] {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    int fds[2];
    if (sigaction(SIGUSR1, &sa, nullptr) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    pthread_t waiter = pthread_self();
    std::thread interrupter([waiter] {
      usleep(50 * 1000);
      pthread_kill(waiter, SIGUSR1);
    });
    const struct timespec k5s = {5, 0};
    int rc = wait_fd(fds[0], WaitFor::kRead, &k5s);
    int err = errno;
    interrupter.join();
    if (rc == kWaitFailed && err == EINTR)
      printf("%s\n", kChildDone);
    else
      printf("wait_fd gave %d, errno %d\n", rc, err);
  });
  EXPECT_NE(std::string::npos, out.find(kChildDone)) << out;
}

// An fd_set holds descriptors below 1024 only; under the address sanitizer a
// wait that used one for descriptor 1500 would be reported here. The limit is
// raised in a child, so the test binary keeps its own.
TEST(Wait, DescriptorsAboveFdSetsizeSendAndReceive) {
  constexpr int kHighFd = 1500;
  struct rlimit limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kHighFd + 2)
    GTEST_SKIP() << "the hard RLIMIT_NOFILE (" << limit.rlim_max << ") does not allow descriptor "
                 << kHighFd + 1;
  std::string out = quor_test::run_in_child([] {
    auto step_failed = [](int step) { printf("child: step %d failed\n", step); };
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < kHighFd + 2) {
      limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kHighFd + 2 : limit.rlim_max;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        printf("%sraising the soft RLIMIT_NOFILE: %s\n", kChildSkip, strerror(errno));
        return;
      }
    }
    int fds[2];
    const int tx = kHighFd, rx = kHighFd + 1;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0 || dup2(fds[0], tx) != tx || dup2(fds[1], rx) != rx)
      return step_failed(1);
    close(fds[0]);
    close(fds[1]);
    fcntl(tx, F_SETFL, O_NONBLOCK);
    fcntl(rx, F_SETFL, O_NONBLOCK);
    const struct timespec k10ms = {0, 10 * 1000 * 1000};
    if (wait_fd(tx, WaitFor::kWrite, &k10ms) != kWaitReady) return step_failed(2);
    if (wait_fd(rx, WaitFor::kRead, &k10ms) != kWaitTimedOut) return step_failed(3);
    quor_message_header_t *msg = nullptr;
    if (recv_message(rx, &msg) != -9) return step_failed(4);  // through the 50 ms read wait

    quor_message_header_t h = quor_test::sendable_header(100);
    const std::vector<uint8_t> payload = quor_test::pattern_bytes(100);
    if (send_message_to_client(tx, &h, payload.data()) != 0) return step_failed(5);
    if (wait_fd(rx, WaitFor::kRead, &k10ms) != kWaitReady) return step_failed(6);
    if (recv_message(rx, &msg) != 144 || quor_test::payload_bytes(msg) != payload) return step_failed(7);

    // Nobody reads: the send stalls in the 50 ms write wait.
    quor_message_header_t big = quor_test::sendable_header(kMaxPayload);
    const std::vector<uint8_t> big_payload(kMaxPayload);
    if (send_message_to_client(tx, &big, big_payload.data()) != -9) return step_failed(8);
    printf("%s\n", kChildDone);
  });
  const size_t skip = out.find(kChildSkip);
  if (skip != std::string::npos) GTEST_SKIP() << out.substr(skip);
  EXPECT_NE(std::string::npos, out.find(kChildDone)) << out;
}
