// Log lines on standard output and the two library-wide settings.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"
#include "support.h"

namespace {

using quor_test::StdoutCapture;

TEST(Log, LevelChoosesPrefixAndLineEndsInNewline) {
  struct Case {
    int level;
    const char *prefix;
  };
  const Case cases[] = {
      {3, "ERROR: "},   {4, "WARNING: "}, {6, "INFO: "},    {7, "DEBUG: "},   {0, "DEFAULT: "},
      {1, "DEFAULT: "}, {2, "DEFAULT: "}, {5, "DEFAULT: "}, {8, "DEFAULT: "}, {-1, "DEFAULT: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.level);
    StdoutCapture capture;
    int rc = log_add(c.level, "<%s> fd = %d, %s", "socket_connect", 17, "EALREADY");
    EXPECT_EQ(capture.stop(), std::string(c.prefix) + "<socket_connect> fd = 17, EALREADY\n");
    EXPECT_EQ(rc, 1);
  }
}

TEST(Log, FormatTextIsWrittenAsItStands) {
  // The prefix itself is never taken as a format, and a format without
  // conversions passes through unchanged, whatever it ends with. The formats
  // stay literals, as the library's own are.
  struct Case {
    int (*log)();
    const char *line;
  };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
  const Case cases[] = {
      {[] { return log_add(7, ""); }, "DEBUG: \n"},
      {[] { return log_add(7, "<x> done\n"); }, "DEBUG: <x> done\n\n"},
      {[] { return log_add(7, "<x> 100%% sure"); }, "DEBUG: <x> 100% sure\n"},
  };
#pragma GCC diagnostic pop
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    StdoutCapture capture;
    int rc = c.log();
    EXPECT_EQ(capture.stop(), c.line);
    EXPECT_EQ(rc, 1);
  }
}

TEST(Log, FailedWriteReturnsNegativeAndKeepsErrno) {
  // Standard output on a full device, unbuffered so every piece fails at once;
  // done in a child, which owns its stdout.
  std::string out = quor_test::run_in_child([] {
    int full = open("/dev/full", O_WRONLY);
    if (full < 0) {
      printf("no /dev/full\n");
      return;
    }
    int saved = dup(STDOUT_FILENO);
    dup2(full, STDOUT_FILENO);
    setvbuf(stdout, nullptr, _IONBF, 0);
    errno = EINTR;
    int rc = log_add(quor::detail::kLogError, "<%s> lost", "test");
    int err = errno;
    dup2(saved, STDOUT_FILENO);
    clearerr(stdout);
    printf("rc %d errno %d\n", rc, err);
  });
  if (out == "no /dev/full\n") GTEST_SKIP() << "/dev/full is not available";
  EXPECT_EQ(out, "rc -1 errno " + std::to_string(EINTR) + "\n");
}

TEST(Log, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  // Long enough that the text takes its own write, apart from the prefix.
  const std::string padding(120, '.');
  std::barrier start(kThreads);
  StdoutCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kLines; ++i)
        log_add(t % 2 == 0 ? 3 : 7, "<%s> thread %d line %d %s", "worker", t, i, padding.c_str());
    });
  }
  for (std::thread &th : threads) th.join();
  std::string text = capture.stop();

  std::vector<int> next(kThreads, 0);
  size_t pos = 0;
  int lines = 0;
  while (pos < text.size() && lines < kThreads * kLines + 1) {
    size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "output does not end in a newline";
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lines;
    int t = -1;
    int i = -1;
    ASSERT_EQ(sscanf(line.c_str(), "%*s <worker> thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // Each thread's lines come whole and in the order it wrote them.
    std::string expected = std::string(t % 2 == 0 ? "ERROR: " : "DEBUG: ") + "<worker> thread " +
                           std::to_string(t) + " line " + std::to_string(next[t]) + " " + padding;
    ASSERT_EQ(line, expected);
    ++next[t];
  }
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_EQ(pos, text.size());
}

TEST(Settings, SyslogUseIsOneAndStaysOne) {
  EXPECT_EQ(quor_syslog_use_get(), 1);
  StdoutCapture capture;
  log_add(quor::detail::kLogError, "<%s> x", "test");
  quor::detail::quor_tls_data_buffer_get(0);
  capture.stop();
  EXPECT_EQ(quor_syslog_use_get(), 1);
}

TEST(Settings, BoardStateStartsAtZeroAndKeepsWhatIsStored) {
  EXPECT_EQ(quor_board_state, 0);
  for (int value : {42, -1, 0x7FFFFFFF}) {
    SCOPED_TRACE(value);
    quor_board_state = value;
    StdoutCapture capture;
    log_add(quor::detail::kLogError, "<%s> x", "test");
    quor_message_header_t hdr = {};
    quor_header_hton(&hdr);
    quor_swap_src_dst(&hdr);
    capture.stop();
    EXPECT_EQ(quor_board_state, value);
  }
  quor_board_state = 0;
}

}  // namespace
