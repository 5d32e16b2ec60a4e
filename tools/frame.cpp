// Messages as raw bytes: reading headers off the wire, writing crafted frames, and
// splitting a captured or forwarded stream into messages.
#include "frame.h"

#include <string.h>

#include "text.h"

namespace quor_tool {

namespace {
// Keep consumed bytes until this many have piled up, then move the rest down.
constexpr size_t kCompactAfter = 64 * 1024;
constexpr uint8_t kAcceptanceByte = 0x01;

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
  if (buf_.size() - pos < kHeaderSize) return false;
  quor_message_header_t hdr = header_from_wire(buf_.data() + pos);
  return hdr.magic == QUOR_MESSAGE_MAGIC && hdr.len <= kMaxPayload;
}

void StreamDecoder::report(const std::string &problem) {
  if (sink_.problem) sink_.problem(problem);
}

void StreamDecoder::feed(const uint8_t *data, size_t size) {
  buf_.insert(buf_.end(), data, data + size);
  process(false);
}

void StreamDecoder::finish() { process(true); }

void StreamDecoder::process(bool at_end) {
  for (;;) {
    const size_t avail = buf_.size() - start_;
    const uint8_t *p = buf_.data() + start_;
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
      size_t pos = start_;
      while (buf_.size() - pos >= kHeaderSize && !frame_start_at(pos)) ++pos;
      bool found = buf_.size() - pos >= kHeaderSize;
      if (!found && at_end) pos = buf_.size();
      skipped_ += pos - start_;
      start_ = pos;
      if (found) {
        report("next frame found " + at(base_ + start_) + " after skipping " + std::to_string(skipped_) +
               " bytes");
      } else if (at_end) {
        report("no further frame in the last " + std::to_string(skipped_) + " bytes");
      } else {
        // Keep the tail that might still hold the start of a frame.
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
        start_ = buf_.size();
      }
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
        start_ = buf_.size();
      }
      break;
    }
    ++messages_;
    if (sink_.message) sink_.message(offset, hdr, std::span<const uint8_t>(p + kHeaderSize, hdr.len));
    start_ += total;
  }

  if (start_ == buf_.size() || start_ > kCompactAfter) {
    base_ += start_;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(start_));
    start_ = 0;
  }
}

}  // namespace quor_tool
