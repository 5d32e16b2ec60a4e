// Multi-byte fields of capture files and of the packets in them, in either byte order.
#ifndef QUOR_TOOL_CAPTURE_BYTE_ORDER_H
#define QUOR_TOOL_CAPTURE_BYTE_ORDER_H

#include <stdint.h>

namespace quor_tool::capture {

inline uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[1]) << 8 | p[0];
}

// Multi-byte fields of a capture file in the byte order its header announced.
struct Order {
  bool big = false;
  uint16_t u16(const uint8_t *p) const { return big ? be16(p) : static_cast<uint16_t>(p[1] << 8 | p[0]); }
  uint32_t u32(const uint8_t *p) const { return big ? be32(p) : le32(p); }
  uint64_t u64(const uint8_t *p) const {
    uint64_t hi = u32(big ? p : p + 4), lo = u32(big ? p + 4 : p);
    return hi << 32 | lo;
  }
};

}  // namespace quor_tool::capture

#endif  // QUOR_TOOL_CAPTURE_BYTE_ORDER_H
