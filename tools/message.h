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
// The header bytes the library leaves to the applications, in wire order: the
// named app fields, which the library carries without reading them.
inline constexpr size_t kAppSize = 14;
static_assert(offsetof(quor_message_header_t, app0) == 2 && offsetof(quor_message_header_t, app1) == 4 &&
                  offsetof(quor_message_header_t, app2) == 7 && offsetof(quor_message_header_t, app3) == 15 &&
                  1 + 1 + sizeof(quor_message_header_t::app2) + sizeof(quor_message_header_t::app3) ==
                      kAppSize,
              "the application bytes lie at 2, 4, 7..13 and 15..19");
inline Bytes app_bytes(const quor_message_header_t &h) {
  Bytes app = {h.app0, h.app1};
  app.insert(app.end(), h.app2, h.app2 + sizeof h.app2);
  app.insert(app.end(), h.app3, h.app3 + sizeof h.app3);
  return app;
}
// Which way a message went, where the printer knows: a description decodes a
// request and a reply by different layouts.
enum class Role { kUnknown, kRequest, kReply };
// Deadline of a transaction, and of a stalled write, unless the user gives another.
inline constexpr int kDefaultTimeoutMs = 5000;
// The library's receivers give up on a frame whose next bytes take longer than
// this once it has begun: a protocol error for its clients.
inline constexpr int kLibraryStallMs = 50;

}  // namespace quor_tool

#endif  // QUOR_TOOL_MESSAGE_H
