// Error lines on standard error.
#include "errors.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <type_traits>

#include "text.h"

namespace quor_tool {

void write_stderr_line(const char *format, va_list args) {
  // One write, so that the line stays whole next to other writers of stderr.
  std::string line = "quor: " + vformat(format, args) + "\n";
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

void error(const char *format, ...) {
  va_list args;
  va_start(args, format);
  write_stderr_line(format, args);
  va_end(args);
}

void fail(int status, const char *format, ...) {
  va_list args;
  va_start(args, format);
  write_stderr_line(format, args);
  va_end(args);
  fflush(stdout);
  exit(status);
}

std::string errno_text(int err) {
  char buf[128];
  // The GNU and the POSIX strerror_r differ in their result; both fill `buf`
  // or return a static text.
  auto pick = [&](auto result) -> const char * {
    if constexpr (std::is_same_v<decltype(result), int>) {
      return result == 0 ? buf : "unknown error";
    } else {
      return result;
    }
  };
  return pick(strerror_r(err, buf, sizeof buf));
}

}  // namespace quor_tool
