// Messages as raw bytes: reading headers off the wire, writing crafted frames, and
// splitting a captured or forwarded stream into messages.
#include "frame.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "text.h"

namespace quor_tool {

namespace {
constexpr size_t kFirstBuffer = 4096;
constexpr uint8_t kAcceptanceByte = 0x01;
constexpr size_t kLenAt = offsetof(quor_message_header_t, len);
constexpr size_t kMagicAt = offsetof(quor_message_header_t, magic);
static_assert(kLenAt + 4 <= kMagicAt, "len comes before magic on the wire");

// A 32-bit field as the wire carries it, most significant byte first.
uint32_t wire_u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

std::string at(uint64_t offset) { return "at offset " + std::to_string(offset); }
}  // namespace

quor_message_header_t header_from_wire(const uint8_t *bytes) {
  quor_message_header_t hdr;
  memcpy(&hdr, bytes, sizeof hdr);
  quor_header_ntoh(&hdr);
  return hdr;
}

Bytes encode_frame(const quor_message_header_t &hdr, std::span<const uint8_t> payload) {
  quor_message_header_t wire = hdr;
  quor_header_hton(&wire);
  Bytes frame(kHeaderSize + payload.size());
  memcpy(frame.data(), &wire, kHeaderSize);
  if (!payload.empty()) memcpy(frame.data() + kHeaderSize, payload.data(), payload.size());
  return frame;
}

bool StreamDecoder::frame_start_at(size_t pos) const {
  return end_ - pos >= kHeaderSize && may_start_at(pos);
}

// Only the two fields that decide are read: the search for the next frame
// tries every byte of what it skips.
bool StreamDecoder::may_start_at(size_t pos) const {
  const size_t have = end_ - pos;
  const uint8_t *wire = buf_.get() + pos;
  for (size_t i = 0; i < 4 && kMagicAt + i < have; ++i) {
    if (wire[kMagicAt + i] != static_cast<uint8_t>(QUOR_MESSAGE_MAGIC >> (24 - 8 * i))) return false;
  }
  // The len is judged with the whole magic only: a tail without it is kept
  // and looked at again once more bytes have come.
  return have < kMagicAt + 4 || wire_u32(wire + kLenAt) <= kMaxPayload;
}

size_t StreamDecoder::next_frame_start(size_t pos) const {
  constexpr uint8_t kMagicFirst = static_cast<uint8_t>(QUOR_MESSAGE_MAGIC >> 24);
  // Where the magic's place lies in the buffer, only a byte that begins the
  // magic there makes a candidate: memchr finds those.
  while (pos + kMagicAt < end_) {
    const uint8_t *from = buf_.get() + pos + kMagicAt;
    const void *hit = memchr(from, kMagicFirst, end_ - pos - kMagicAt);
    if (hit == nullptr) {
      pos = end_ - kMagicAt;
      break;
    }
    pos += static_cast<size_t>(static_cast<const uint8_t *>(hit) - from);
    if (may_start_at(pos)) return pos;
    ++pos;
  }
  while (pos < end_ && !may_start_at(pos)) ++pos;
  return pos;
}

void StreamDecoder::report(const std::string &problem) {
  if (sink_.problem) sink_.problem(problem);
}

void StreamDecoder::feed(const uint8_t *data, size_t size) {
  if (capacity_ - end_ < size) make_room(size);
  // A byte at a time (a terminal, a slow peer) costs less without memcpy.
  if (size == 1) {
    buf_[end_] = *data;
  } else if (size > 0) {
    memcpy(buf_.get() + end_, data, size);
  }
  end_ += size;
  // A frame's header is read once it is whole; the bytes of its payload that
  // arrive in small pieces are only collected until the frame is complete.
  if (end_ < wanted_) return;
  process(false);
}

// The bytes kept move to the front when that frees at least half the room, so
// that each byte is moved a bounded number of times; otherwise the room doubles.
void StreamDecoder::make_room(size_t size) {
  const size_t kept = end_ - start_;
  if (kept + size > capacity_ / 2) {
    const size_t capacity = std::max({kept + size, 2 * capacity_, kFirstBuffer});
    std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
    if (kept > 0) memcpy(grown.get(), buf_.get() + start_, kept);
    buf_ = std::move(grown);
    capacity_ = capacity;
  } else if (kept > 0) {
    memmove(buf_.get(), buf_.get() + start_, kept);
  }
  base_ += start_;
  end_ = kept;
  wanted_ -= std::min(wanted_, start_);
  start_ = 0;
}

void StreamDecoder::finish() { process(true); }

void StreamDecoder::process(bool at_end) {
  wanted_ = 0;
  for (;;) {
    const size_t avail = end_ - start_;
    const uint8_t *p = buf_.get() + start_;
    const uint64_t offset = base_ + start_;

    if (acceptance_ != Acceptance::kNone) {
      if (avail == 0) {
        if (at_end) acceptance_ = Acceptance::kNone;
        break;
      }
      bool is_acceptance = acceptance_ == Acceptance::kExpect;
      if (acceptance_ == Acceptance::kDetect) {
        // A server's side of a connection starts with 0x01; a frame may start
        // with that byte too, so only a frame found right behind it decides.
        if (p[0] != kAcceptanceByte) {
          is_acceptance = false;
        } else if (avail > kHeaderSize) {
          is_acceptance = !frame_start_at(start_) && frame_start_at(start_ + 1);
        } else if (!at_end) {
          wanted_ = start_ + kHeaderSize + 1;
          break;  // not enough bytes yet to tell
        } else {
          is_acceptance = avail == 1;
        }
      }
      acceptance_ = Acceptance::kNone;
      if (is_acceptance) {
        if (sink_.acceptance) sink_.acceptance(offset, p[0]);
        ++start_;
      }
      continue;
    }

    if (resyncing_) {
      size_t pos = next_frame_start(start_);
      bool found = end_ - pos >= kHeaderSize;
      if (!found && at_end) pos = end_;
      skipped_ += pos - start_;
      start_ = pos;
      if (found) {
        report("next frame found " + at(base_ + start_) + " after skipping " + std::to_string(skipped_) +
               " bytes");
      } else if (at_end) {
        report("no further frame in the last " + std::to_string(skipped_) + " bytes");
      } else {
        // The tail kept begins where the bytes there do not rule a frame out.
        wanted_ = start_ + kHeaderSize;
        break;
      }
      resyncing_ = false;
      continue;
    }

    if (avail < kHeaderSize) {
      if (at_end && avail > 0) {
        ++problems_;
        report("truncated frame " + at(offset) + ": the stream ends after " + std::to_string(avail) + " of " +
               std::to_string(kHeaderSize) + " header bytes");
        start_ = end_;
      }
      wanted_ = start_ + kHeaderSize;
      break;
    }

    quor_message_header_t hdr = header_from_wire(p);
    if (hdr.magic != QUOR_MESSAGE_MAGIC || hdr.len > kMaxPayload) {
      const std::string what =
          hdr.magic != QUOR_MESSAGE_MAGIC
              ? format("bad magic 0x%08X (expected 0x%08X)", static_cast<unsigned>(hdr.magic),
                       QUOR_MESSAGE_MAGIC)
              : format("len %u over the limit of %u", static_cast<unsigned>(hdr.len), kMaxPayload);
      ++problems_;
      report(what + " " + at(offset) + "; looking for the next frame");
      ++start_;
      skipped_ = 1;
      resyncing_ = true;
      continue;
    }

    const size_t total = kHeaderSize + hdr.len;
    if (avail < total) {
      if (at_end) {
        ++problems_;
        report("truncated frame " + at(offset) + ": the stream ends after " + std::to_string(avail) + " of " +
               std::to_string(total) + " bytes (len " + std::to_string(hdr.len) + ")");
        start_ = end_;
      }
      wanted_ = start_ + total;
      break;
    }
    ++messages_;
    if (sink_.message) sink_.message(offset, hdr, std::span<const uint8_t>(p + kHeaderSize, hdr.len));
    start_ += total;
  }

  // Nothing left to keep: the room is reused from its start.
  if (start_ == end_) {
    base_ += start_;
    wanted_ -= std::min(wanted_, start_);
    start_ = end_ = 0;
  }
}

}  // namespace quor_tool
