// Reading a whole file, or standard input, into memory.
#ifndef QUOR_TOOL_INPUT_H
#define QUOR_TOOL_INPUT_H

#include <string>

#include "message.h"

namespace quor_tool {

// A whole file, or standard input for "-". On failure `why` says what went wrong.
bool read_input(const char *path, Bytes *out, std::string *why);

}  // namespace quor_tool

#endif  // QUOR_TOOL_INPUT_H
