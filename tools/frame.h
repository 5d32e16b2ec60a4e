// Messages as raw bytes: reading headers off the wire, writing crafted frames, and
// splitting a captured or forwarded stream into messages.
#ifndef QUOR_TOOL_FRAME_H
#define QUOR_TOOL_FRAME_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "message.h"

namespace quor_tool {

// A header read from 44 wire bytes, in host order.
quor_message_header_t header_from_wire(const uint8_t *bytes);
// Header (host order, written as is: no sender rules) followed by the payload.
Bytes encode_frame(const quor_message_header_t &hdr, std::span<const uint8_t> payload);

// Splits a byte stream into messages as bytes arrive. A bad magic or a `len`
// over the limit is reported and the decoder looks for the next frame start;
// finish() reports a frame cut off by the end of the stream.
class StreamDecoder {
 public:
  enum class Acceptance { kNone, kExpect, kDetect };
  struct Sink {
    std::function<void(uint64_t offset, uint8_t byte)> acceptance;
    std::function<void(uint64_t offset, const quor_message_header_t &hdr, std::span<const uint8_t> payload)>
        message;
    std::function<void(const std::string &problem)> problem;
  };
  StreamDecoder(Acceptance acceptance, Sink sink) : acceptance_(acceptance), sink_(std::move(sink)) {}
  void feed(const uint8_t *data, size_t size);
  void finish();
  uint64_t messages() const { return messages_; }
  uint64_t problems() const { return problems_; }

 private:
  void process(bool at_end);
  // A whole header at `pos` with the magic and a len within the limit.
  bool frame_start_at(size_t pos) const;
  // Whether the bytes from `pos` on (all of a header, or fewer) may begin a frame.
  bool may_start_at(size_t pos) const;
  // The first position from `pos` on that may begin a frame; end_ if none.
  size_t next_frame_start(size_t pos) const;
  void report(const std::string &problem);

  Acceptance acceptance_;
  Sink sink_;
  void make_room(size_t size);

  std::unique_ptr<uint8_t[]> buf_;  // bytes kept are buf_[start_, end_), of capacity_
  size_t capacity_ = 0;
  size_t end_ = 0;
  size_t start_ = 0;   // first unconsumed byte in buf_
  size_t wanted_ = 0;  // buf_ size before which process() cannot move on
  uint64_t base_ = 0;  // stream offset of buf_[0]
  bool resyncing_ = false;
  uint64_t skipped_ = 0;
  uint64_t messages_ = 0;
  uint64_t problems_ = 0;
};

}  // namespace quor_tool

#endif  // QUOR_TOOL_FRAME_H
