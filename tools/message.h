// What a message is to the tool: raw bytes, the header's size and the largest payload.
#ifndef QUOR_TOOL_MESSAGE_H
#define QUOR_TOOL_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <vector>

#include "quor.h"

namespace quor_tool {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

inline constexpr size_t kHeaderSize = sizeof(quor_message_header_t);
inline constexpr uint32_t kMaxPayload = QUOR_MESSAGE_MAX_LEN - kHeaderSize;
// Flags: a sender that leaves bit 0x2 clear gets the defaults 0x3 set by the library.
inline constexpr uint32_t kFlagDefaulted = 0x2;
inline constexpr uint32_t kFlagDefaults = 0x3;
// The flags a sender of the library writes when it is given `flags`.
inline constexpr uint32_t sender_flags(uint32_t flags) {
  return (flags & kFlagDefaulted) == 0 ? flags | kFlagDefaults : flags;
}
// Deadline of a transaction, and of a stalled write, unless the user gives another.
inline constexpr int kDefaultTimeoutMs = 5000;

}  // namespace quor_tool

#endif  // QUOR_TOOL_MESSAGE_H
