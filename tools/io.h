// Writing to descriptors that may be sockets, pipes or files.
#ifndef QUOR_TOOL_IO_H
#define QUOR_TOOL_IO_H

#include <stddef.h>
#include <stdint.h>

namespace quor_tool {

// Writes everything to a descriptor (blocking or not, bounded by `timeout_ms` per stall).
bool write_all(int fd, const uint8_t *data, size_t size, int timeout_ms);

}  // namespace quor_tool

#endif  // QUOR_TOOL_IO_H
