// Whole-file input.
#include "input.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "errors.h"

namespace quor_tool {

bool read_input(const char *path, Bytes *out, std::string *why) {
  bool is_stdin = strcmp(path, "-") == 0;
  int fd = is_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = errno_text(errno);
    return false;
  }
  Bytes data;
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      data.insert(data.end(), chunk, chunk + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = errno_text(errno);
      if (!is_stdin) close(fd);
      return false;
    }
    break;
  }
  if (!is_stdin) close(fd);
  *out = std::move(data);
  return true;
}

}  // namespace quor_tool
