// One connection written to a capture as an Ethernet/IPv4/TCP conversation.
#ifndef QUOR_TOOL_CAPTURE_TCP_FLOW_H
#define QUOR_TOOL_CAPTURE_TCP_FLOW_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "capture/pcapng.h"

namespace quor_tool {

// Where a Unix-domain server appears in a capture: 127.0.0.1, port 0x5155.
inline constexpr uint32_t kSyntheticServerIp = 0x7F000001;
inline constexpr uint16_t kSyntheticServerPort = 0x5155;  // 20821
// The most one IPv4 packet carries after the IP and TCP headers.
inline constexpr size_t kMaxSegmentPayload = 65535 - 20 - 20;

struct Endpoint {
  uint32_t ip = 0;  // host order
  uint16_t port = 0;
};
// A number of this run, from the clock when it is first asked for: it sets
// the synthetic client ports and the initial sequence numbers apart from
// those of another run, so that captures of two runs can be merged.
uint32_t run_tag();
// Connection `number` from a Unix-domain client: 127.1.H.L with H.L = number
// modulo 65536, from a port of 49152 to 65535 that run_tag() picks (moved on
// by number / 65536).
Endpoint synthetic_client(int number);

// Microseconds since the epoch, as a capture's timestamps count.
uint64_t wall_clock_us();

// The packets of one TCP conversation between `client` and `server`, with
// sequence and acknowledgement numbers that follow every byte and valid IPv4
// and TCP checksums. Each call writes its packets at once.
class TcpFlow {
 public:
  enum Side { kClient = 0, kServer = 1 };
  // `seed` (the connection's number) and run_tag() pick the initial sequence numbers.
  TcpFlow(PcapngWriter &out, Endpoint client, Endpoint server, uint32_t seed);

  // The three-way handshake; `comment` goes on the first packet.
  void open(uint64_t time_us, const std::string &comment);
  // The client's SYN answered by the server's RST: a refused connection.
  void refused(uint64_t time_us, const std::string &comment);
  // Bytes from one side, in segments of at most kMaxSegmentPayload bytes;
  // `comment` goes on the first.
  void data(Side from, uint64_t time_us, const uint8_t *bytes, size_t size, const std::string &comment = "");
  // FIN from one side and the other side's ACK of it. Once per side.
  void fin(Side from, uint64_t time_us);
  // RST from one side: the connection is gone, nothing more is written.
  void reset(Side from, uint64_t time_us);

  bool closed() const { return reset_ || (state_[0].fin_sent && state_[1].fin_sent); }

 private:
  struct State {
    Endpoint at;
    uint32_t next_seq = 0;  // the sequence number of the next byte this side sends
    uint16_t ip_id = 0;
    bool fin_sent = false;
  };
  void segment(Side from, uint64_t time_us, uint8_t flags, const uint8_t *payload, size_t size,
               const std::string &comment = "");

  PcapngWriter &out_;
  State state_[2];
  bool reset_ = false;
};

}  // namespace quor_tool

#endif  // QUOR_TOOL_CAPTURE_TCP_FLOW_H
