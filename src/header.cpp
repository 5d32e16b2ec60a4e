// The wire header: byte order, message ids and the rules every sender applies.
#include <stddef.h>
#include <string.h>

#include "internal.h"

namespace quor::detail {
namespace {

static_assert(sizeof(quor_message_header_t) == 44);
static_assert(alignof(quor_message_header_t) == 1);
static_assert(offsetof(quor_message_header_t, cmd) == 0);
static_assert(offsetof(quor_message_header_t, src) == 3);
static_assert(offsetof(quor_message_header_t, dst) == 5);
static_assert(offsetof(quor_message_header_t, dest) == 6);
static_assert(offsetof(quor_message_header_t, status) == 14);
static_assert(offsetof(quor_message_header_t, len) == 20);
static_assert(offsetof(quor_message_header_t, id) == 24);
static_assert(offsetof(quor_message_header_t, thread) == 28);
static_assert(offsetof(quor_message_header_t, magic) == 36);
static_assert(offsetof(quor_message_header_t, flags) == 40);

struct Field {
  size_t offset;
  size_t width;
};
// Every multi-byte field the library converts; the application's own bytes stay as they are.
constexpr Field kWideFields[] = {
    {offsetof(quor_message_header_t, cmd), 2},   {offsetof(quor_message_header_t, len), 4},
    {offsetof(quor_message_header_t, id), 4},    {offsetof(quor_message_header_t, thread), 8},
    {offsetof(quor_message_header_t, magic), 4}, {offsetof(quor_message_header_t, flags), 4},
};

// Reads a host-order integer of `width` bytes at any alignment.
uint64_t load_host(const unsigned char *p, size_t width) {
  switch (width) {
    case 2: {
      uint16_t v;
      memcpy(&v, p, 2);
      return v;
    }
    case 4: {
      uint32_t v;
      memcpy(&v, p, 4);
      return v;
    }
    default: {
      uint64_t v;
      memcpy(&v, p, 8);
      return v;
    }
  }
}

void store_host(unsigned char *p, size_t width, uint64_t value) {
  switch (width) {
    case 2: {
      uint16_t v = static_cast<uint16_t>(value);
      memcpy(p, &v, 2);
      break;
    }
    case 4: {
      uint32_t v = static_cast<uint32_t>(value);
      memcpy(p, &v, 4);
      break;
    }
    default: memcpy(p, &value, 8); break;
  }
}

uint64_t load_big_endian(const unsigned char *p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

void store_big_endian(unsigned char *p, size_t width, uint64_t value) {
  for (size_t i = width; i-- > 0;) {
    p[i] = static_cast<unsigned char>(value);
    value >>= 8;
  }
}

// Ids start at pid * 256 + 1 and wrap in the low byte. The compiler's builtins
// rather than <atomic> keep the library on C headers alone; a one-byte add is
// lock-free, and inlined, on every target the library is built for.
uint8_t message_counter = 1;
static_assert(__atomic_always_lock_free(sizeof message_counter, 0));

constexpr uint32_t kFlagDefaulted = 0x2;
constexpr uint32_t kFlagDefaults = 0x3;

}  // namespace

uint32_t next_message_id() {
  uint8_t c = __atomic_fetch_add(&message_counter, 1, __ATOMIC_RELAXED);
  return (static_cast<uint32_t>(cached_pid) & 0xFFFFFFu) << 8 | c;
}

void apply_sender_rules(quor_message_header_t *hdr) {
  if (hdr->id == 0) hdr->id = next_message_id();
  hdr->magic = QUOR_MESSAGE_MAGIC;
  if ((hdr->flags & kFlagDefaulted) == 0) hdr->flags |= kFlagDefaults;
}

}  // namespace quor::detail

using namespace quor::detail;

// The helpers ignore a null header rather than crash the caller.
QUOR_EXPORT void quor_header_hton(quor_message_header_t *hdr) {
  if (hdr == nullptr) return;
  auto *bytes = reinterpret_cast<unsigned char *>(hdr);
  for (const Field &f : kWideFields)
    store_big_endian(bytes + f.offset, f.width, load_host(bytes + f.offset, f.width));
}

QUOR_EXPORT void quor_header_ntoh(quor_message_header_t *hdr) {
  if (hdr == nullptr) return;
  auto *bytes = reinterpret_cast<unsigned char *>(hdr);
  for (const Field &f : kWideFields)
    store_host(bytes + f.offset, f.width, load_big_endian(bytes + f.offset, f.width));
}

QUOR_EXPORT void quor_swap_src_dst(quor_message_header_t *hdr) {
  if (hdr == nullptr) return;
  uint8_t src = hdr->src;
  hdr->src = hdr->dst;
  hdr->dst = src;
}
