// The capture of the library's log lines during a quor bench run.
#include "bench/library_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "errors.h"

namespace quor_tool::bench {

LibraryLog::LibraryLog() {
  int p[2];
  fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  if (saved_ < 0 || pipe2(p, O_CLOEXEC) != 0) return;
  dup2(p[1], STDOUT_FILENO);
  close(p[1]);
  reader_ = std::thread([this, fd = p[0]] { forward(fd); });
}

void LibraryLog::finish() {
  if (saved_ < 0) return;
  fflush(stdout);
  dup2(saved_, STDOUT_FILENO);  // the pipe's last write end closes: the reader ends
  close(saved_);
  saved_ = -1;
  if (reader_.joinable()) reader_.join();
  if (lines_ > kLogLinesShown) {
    error("bench: %llu more lines of the library's log not shown",
          static_cast<unsigned long long>(lines_ - kLogLinesShown));
  }
}

void LibraryLog::forward(int fd) {
  char buf[4096];
  std::string line;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      line += buf[i];
      if (buf[i] != '\n') continue;
      if (++lines_ <= kLogLinesShown) {
        ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
        (void)ignored;
      }
      line.clear();
    }
  }
  close(fd);
}

}  // namespace quor_tool::bench
