// The library's log lines while quor bench runs: sent to standard error, the
// first few of them, instead of into the summary on standard output.
#ifndef QUOR_TOOL_BENCH_LIBRARY_LOG_H
#define QUOR_TOOL_BENCH_LIBRARY_LOG_H

#include <stdint.h>

#include <thread>

namespace quor_tool::bench {

// While the load runs, a failing server makes the library log a line for every
// request. From construction to finish(), standard output goes to a pipe whose
// reader passes the first kLogLinesShown lines on to standard error and then
// says how many more there were.
class LibraryLog {
 public:
  static constexpr int kLogLinesShown = 20;
  LibraryLog();
  ~LibraryLog() { finish(); }
  LibraryLog(const LibraryLog &) = delete;
  LibraryLog &operator=(const LibraryLog &) = delete;
  // Gives standard output back; the count of lines not shown goes to standard error.
  void finish();

 private:
  void forward(int fd);

  int saved_ = -1;
  std::thread reader_;
  uint64_t lines_ = 0;
};

}  // namespace quor_tool::bench

#endif  // QUOR_TOOL_BENCH_LIBRARY_LOG_H
