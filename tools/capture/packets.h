// Packets of a capture: link layers, IPv4 and TCP, and each connection's two
// byte streams put back together from their segments.
#ifndef QUOR_TOOL_CAPTURE_PACKETS_H
#define QUOR_TOOL_CAPTURE_PACKETS_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_reader.h"

namespace quor_tool::capture {

// Out-of-order data held back beyond this is given up as lost, so that a
// capture with a hole cannot make us hold the rest of it in memory twice.
inline constexpr size_t kMaxHeldBack = 16u << 20;
inline constexpr uint64_t kMaxFilledHole = QUOR_MESSAGE_MAX_LEN;
inline constexpr uint64_t kMaxZeros = 16u << 20;

struct HostPort {
  uint32_t ip = 0;
  uint16_t port = 0;
  auto operator<=>(const HostPort &) const = default;
};

// One direction being put back together from segments.
struct Reassembly {
  bool have_start = false;
  uint32_t start_seq = 0;                                  // sequence number of stream offset 0
  uint64_t next = 0;                                       // offset of the next byte we expect
  std::map<uint64_t, std::pair<Bytes, StreamChunk>> held;  // segments beyond a hole
  size_t held_bytes = 0;
  bool ended = false;  // FIN or RST seen
  uint64_t zeros = 0;  // bytes put in for what the capture lacks

  // Whether `n` missing bytes may be put in as zeros: a hole larger than any
  // message, or beyond a budget per stream, is left open, so that a damaged
  // capture cannot make us allocate gigabytes.
  bool may_fill(uint64_t n) {
    if (n > kMaxFilledHole || zeros + n > kMaxZeros) return false;
    zeros += n;
    return true;
  }
};

struct Flow {
  size_t conn = 0;  // index into the connections read so far
  HostPort client, server;
  Reassembly up, down;  // client to server, server to client
  bool done() const { return (up.ended && down.ended) || rst; }
  bool rst = false;
};

// Takes the frames of a capture in their order and adds to `capture` a
// connection for each TCP conversation, its two streams put back together.
class PacketReader {
 public:
  PacketReader(Capture &capture, const std::map<uint32_t, std::string> &names)
      : capture_(capture), names_(names) {}
  // A frame of the given link type; `orig` is its length before the capture cut it.
  void frame(uint32_t link, const uint8_t *data, size_t size, size_t orig, int64_t time_us);
  void finish();
  std::map<uint32_t, std::string> &names() { return names_; }

 private:
  void ipv4(const uint8_t *p, size_t size, size_t orig, int64_t time_us);
  void segment(Flow &flow, bool from_client, uint32_t seq, uint8_t flags, const uint8_t *data, size_t size,
               size_t missing, int64_t time_us);
  void append(Flow &flow, bool from_client, uint64_t offset, const uint8_t *data, size_t size,
              StreamChunk chunk);
  void fill_hole(Flow &flow, bool from_client);
  void note_once(const std::string &problem);
  std::string endpoint_text(const HostPort &e) const;
  CapturedStream &stream(Flow &flow, bool from_client) {
    CapturedConnection &c = capture_.connections[flow.conn];
    return from_client ? c.c2s : c.s2c;
  }

  Capture &capture_;
  std::map<uint32_t, std::string> names_;
  std::map<std::pair<HostPort, HostPort>, Flow> flows_;  // keyed by (lower, higher) endpoint
  std::vector<std::string> noted_;
  uint64_t order_ = 0;
};

}  // namespace quor_tool::capture

#endif  // QUOR_TOOL_CAPTURE_PACKETS_H
