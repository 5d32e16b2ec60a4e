// Bounded file input.
#include "input.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "errors.h"

namespace quor_tool {

// Reads a descriptor to its end or to one byte past a limit. An input that is too long still
// returns true, with over_limit set; false means that opening or reading failed. The path version
// opens the file, or borrows standard input, and passes the descriptor on; the unlimited version
// passes the largest usable limit and keeps only the bytes.
bool read_input(int fd, size_t limit, Input *in, std::string *why) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) {
    in->over_limit = true;
    in->size = static_cast<uint64_t>(st.st_size);
    return true;
  }
  Bytes data;
  uint8_t chunk[65536];
  // One byte past the limit tells a longer input from one that fits exactly.
  while (data.size() <= limit) {
    const size_t want = std::min(sizeof chunk, limit + 1 - data.size());
    ssize_t n = read(fd, chunk, want);
    if (n > 0) {
      data.insert(data.end(), chunk, chunk + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = errno_text(errno);
      return false;
    }
    break;
  }
  in->over_limit = data.size() > limit;
  in->data = std::move(data);
  return true;
}

bool read_input(const char *path, size_t limit, Input *in, std::string *why) {
  const bool is_stdin = strcmp(path, "-") == 0;
  int fd = is_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = errno_text(errno);
    return false;
  }
  bool ok = read_input(fd, limit, in, why);
  // Standard input belongs to the process, so only a descriptor opened here is closed.
  if (!is_stdin) close(fd);
  return ok;
}

bool read_input(const char *path, Bytes *out, std::string *why) {
  Input in;
  // The reader computes limit + 1, which SIZE_MAX itself would wrap to 0.
  if (!read_input(path, SIZE_MAX - 1, &in, why)) return false;
  *out = std::move(in.data);
  return true;
}

}  // namespace quor_tool
