// The wire format as the tests, the fuzz targets and the tool's tests read it:
// a 44-byte header whose wide fields are big-endian, then the payload. Written
// by explicit shifts and from nothing but the public header, so that the
// library's byte-order conversion is never checked against itself.
#ifndef QUOR_TEST_WIRE_H
#define QUOR_TEST_WIRE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "quor.h"

namespace quor_wire {

inline constexpr size_t kHeaderSize = sizeof(quor_message_header_t);
inline constexpr uint32_t kMaxPayload = QUOR_MESSAGE_MAX_LEN - kHeaderSize;

inline void put_big_endian(uint8_t *p, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

inline uint64_t get_big_endian(const uint8_t *p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = v << 8 | p[i];
  return v;
}

// The 44 wire bytes of a header given in host order; single bytes and the
// application's own bytes travel as they are.
inline void header_to_wire(const quor_message_header_t &h, uint8_t *p) {
  memcpy(p, &h, kHeaderSize);
  put_big_endian(p + 0, h.cmd, 2);
  put_big_endian(p + 20, h.len, 4);
  put_big_endian(p + 24, h.id, 4);
  put_big_endian(p + 28, h.thread, 8);
  put_big_endian(p + 36, h.magic, 4);
  put_big_endian(p + 40, h.flags, 4);
}

// The header in host order that 44 wire bytes carry.
inline quor_message_header_t header_from_wire(const uint8_t *p) {
  quor_message_header_t h;
  memcpy(&h, p, kHeaderSize);
  h.cmd = static_cast<uint16_t>(get_big_endian(p + 0, 2));
  h.len = static_cast<uint32_t>(get_big_endian(p + 20, 4));
  h.id = static_cast<uint32_t>(get_big_endian(p + 24, 4));
  h.thread = get_big_endian(p + 28, 8);
  h.magic = static_cast<uint32_t>(get_big_endian(p + 36, 4));
  h.flags = static_cast<uint32_t>(get_big_endian(p + 40, 4));
  return h;
}

inline std::vector<uint8_t> wire_image(const quor_message_header_t &h) {
  std::vector<uint8_t> out(kHeaderSize);
  header_to_wire(h, out.data());
  return out;
}

// A whole message: the header's wire image, then `payload` as it is (the
// header's `len` is taken as given, so a test can make it lie).
inline std::vector<uint8_t> wire_message(const quor_message_header_t &h,
                                         const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> out = wire_image(h);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace quor_wire

#endif  // QUOR_TEST_WIRE_H
