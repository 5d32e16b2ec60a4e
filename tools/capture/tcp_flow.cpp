// Ethernet, IPv4 and TCP headers around the bytes of one connection.
#include "capture/tcp_flow.h"

#include <time.h>

#include <vector>

namespace quor_tool {

namespace {

constexpr uint8_t kFin = 0x01;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kRst = 0x04;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kAck = 0x10;

constexpr size_t kEthernetHeader = 14;
constexpr size_t kIpHeader = 20;
constexpr size_t kTcpHeader = 20;
constexpr uint8_t kWindowShift = 7;  // windows count in units of 128 bytes
// SYNs carry MSS (kMaxSegmentPayload) and a window scale, so that the full
// segments later on fit the advertised window.
constexpr uint8_t kSynOptions[] = {2,
                                   4,
                                   static_cast<uint8_t>(kMaxSegmentPayload >> 8),
                                   static_cast<uint8_t>(kMaxSegmentPayload & 0xFF),
                                   1,
                                   3,
                                   3,
                                   kWindowShift};
constexpr uint16_t kWindow = 0xFFFF;
constexpr uint8_t kTtl = 64;
constexpr uint8_t kProtocolTcp = 6;

// Locally administered MAC addresses: the client's ends in 1, the server's in 2.
constexpr uint8_t kMac[2][6] = {{0x02, 0, 0, 0, 0, 0x01}, {0x02, 0, 0, 0, 0, 0x02}};

void put16(uint8_t *at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t *at, uint32_t v) {
  put16(at, static_cast<uint16_t>(v >> 16));
  put16(at + 2, static_cast<uint16_t>(v));
}

// The ones'-complement sum of 16-bit big-endian words, before folding.
uint32_t sum16(const uint8_t *data, size_t size, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (size % 2 != 0) sum += static_cast<uint32_t>(data[size - 1] << 8);
  return sum;
}
uint16_t fold(uint32_t sum) {
  while (sum >> 16 != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

uint32_t run_tag() {
  // Taken at the first call: every capture of one run shares it.
  static const uint32_t tag = [] {
    uint64_t x = wall_clock_us();
    // splitmix64's finaliser: runs a microsecond apart get unrelated tags.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return static_cast<uint32_t>(x ^ (x >> 31));
  }();
  return tag;
}

Endpoint synthetic_client(int number) {
  const uint32_t n = static_cast<uint32_t>(number);
  return {0x7F010000 | (n & 0xFFFF), static_cast<uint16_t>(49152 + (((n >> 16) + run_tag()) % 16384))};
}

uint64_t wall_clock_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

TcpFlow::TcpFlow(PcapngWriter &out, Endpoint client, Endpoint server, uint32_t seed) : out_(out) {
  state_[kClient].at = client;
  state_[kServer].at = server;
  // Distinct initial sequence numbers per connection and per run, as a real
  // stack picks them: two captures merged never seem to resend each other's bytes.
  const uint32_t mixed = seed ^ run_tag();
  state_[kClient].next_seq = mixed * 2654435761u;
  state_[kServer].next_seq = ~mixed * 2246822519u;
}

void TcpFlow::segment(Side from, uint64_t time_us, uint8_t flags, const uint8_t *payload, size_t size,
                      const std::string &comment) {
  State &me = state_[from];
  const State &peer = state_[1 - from];
  const bool syn = (flags & kSyn) != 0;
  const size_t tcp_header = kTcpHeader + (syn ? sizeof kSynOptions : 0);
  std::vector<uint8_t> frame(kEthernetHeader + kIpHeader + tcp_header + size);

  uint8_t *eth = frame.data();
  for (int i = 0; i < 6; ++i) {
    eth[i] = kMac[1 - from][i];
    eth[6 + i] = kMac[from][i];
  }
  put16(eth + 12, 0x0800);

  uint8_t *ip = eth + kEthernetHeader;
  ip[0] = 0x45;
  put16(ip + 2, static_cast<uint16_t>(kIpHeader + tcp_header + size));
  put16(ip + 4, me.ip_id++);
  put16(ip + 6, 0x4000);  // don't fragment
  ip[8] = kTtl;
  ip[9] = kProtocolTcp;
  put32(ip + 12, me.at.ip);
  put32(ip + 16, peer.at.ip);
  put16(ip + 10, fold(sum16(ip, kIpHeader)));

  uint8_t *tcp = ip + kIpHeader;
  put16(tcp, me.at.port);
  put16(tcp + 2, peer.at.port);
  put32(tcp + 4, me.next_seq);
  // Until the server's SYN/ACK, the client has nothing to acknowledge.
  if ((flags & kAck) != 0) put32(tcp + 8, peer.next_seq);
  tcp[12] = static_cast<uint8_t>((tcp_header / 4) << 4);
  tcp[13] = flags;
  put16(tcp + 14, kWindow);
  if (syn) std::copy(std::begin(kSynOptions), std::end(kSynOptions), tcp + kTcpHeader);
  if (size > 0) std::copy(payload, payload + size, tcp + tcp_header);
  uint8_t pseudo[12] = {};
  put32(pseudo, me.at.ip);
  put32(pseudo + 4, peer.at.ip);
  pseudo[9] = kProtocolTcp;
  put16(pseudo + 10, static_cast<uint16_t>(tcp_header + size));
  put16(tcp + 16, fold(sum16(tcp, tcp_header + size, sum16(pseudo, sizeof pseudo))));

  me.next_seq += static_cast<uint32_t>(size) + (syn ? 1 : 0) + ((flags & kFin) != 0 ? 1 : 0);
  out_.packet(time_us, frame, comment);
}

void TcpFlow::open(uint64_t time_us, const std::string &comment) {
  segment(kClient, time_us, kSyn, nullptr, 0, comment);
  segment(kServer, time_us, kSyn | kAck, nullptr, 0);
  segment(kClient, time_us, kAck, nullptr, 0);
}

void TcpFlow::refused(uint64_t time_us, const std::string &comment) {
  segment(kClient, time_us, kSyn, nullptr, 0, comment);
  segment(kServer, time_us, kRst | kAck, nullptr, 0);
  reset_ = true;
}

void TcpFlow::data(Side from, uint64_t time_us, const uint8_t *bytes, size_t size,
                   const std::string &comment) {
  if (reset_ || state_[from].fin_sent) return;
  for (bool first = true; size > 0; first = false) {
    const size_t n = size < kMaxSegmentPayload ? size : kMaxSegmentPayload;
    segment(from, time_us, kPsh | kAck, bytes, n, first ? comment : std::string());
    bytes += n;
    size -= n;
  }
}

void TcpFlow::fin(Side from, uint64_t time_us) {
  if (reset_ || state_[from].fin_sent) return;
  segment(from, time_us, kFin | kAck, nullptr, 0);
  state_[from].fin_sent = true;
  segment(from == kClient ? kServer : kClient, time_us, kAck, nullptr, 0);
}

void TcpFlow::reset(Side from, uint64_t time_us) {
  if (reset_ || closed()) return;
  segment(from, time_us, kRst | kAck, nullptr, 0);
  reset_ = true;
}

}  // namespace quor_tool
