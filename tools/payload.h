// A request's payload as the command line gives it: the size limit, and files
// read no further than one byte past it.
#ifndef QUOR_TOOL_PAYLOAD_H
#define QUOR_TOOL_PAYLOAD_H

#include <string>

#include "message.h"

namespace quor_tool {

// "COMMAND: a payload of SIZE bytes is over the limit ..." and exit 2.
[[noreturn]] void payload_too_large(const char *command, const std::string &size);
// The payload in the file at `path` (standard input for "-"), or exit 2 naming
// `command` when it cannot be read or is over the limit.
Bytes payload_file(const char *command, const char *path);

}  // namespace quor_tool

#endif  // QUOR_TOOL_PAYLOAD_H
