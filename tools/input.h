// Reading a file, or standard input, into memory, never more than a limit.
#ifndef QUOR_TOOL_INPUT_H
#define QUOR_TOOL_INPUT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "message.h"

namespace quor_tool {

struct Input {
  Bytes data;
  bool over_limit = false;  // the input is longer than the limit; `data` is not all of it
  uint64_t size = 0;        // the whole length when over the limit and known (a regular file), else 0
};

// A file, or standard input for "-", of at most `limit` bytes. A longer input is
// read no further than one byte past the limit. On failure `why` says what went wrong.
bool read_input(const char *path, size_t limit, Input *in, std::string *why);
// The same from an open descriptor, from where it stands.
bool read_input(int fd, size_t limit, Input *in, std::string *why);
// A whole file, or standard input for "-", however long.
bool read_input(const char *path, Bytes *out, std::string *why);

}  // namespace quor_tool

#endif  // QUOR_TOOL_INPUT_H
