// Link layers, IPv4 and TCP: frames taken apart and each direction reassembled.
#include "capture/packets.h"

#include <stdio.h>

#include <algorithm>

#include "capture/byte_order.h"
#include "capture/pairing.h"
#include "capture/pcapng_format.h"
#include "text.h"

namespace quor_tool::capture {

namespace {

using namespace pcapng;

// Takes captured frames down through link layer, IPv4 and TCP and puts each direction's payload
// back into one byte stream. frame() strips the link header, ipv4() finds or opens the flow for
// the two endpoints, and segment() turns sequence numbers into stream offsets for append(), which
// holds back what lies beyond a hole. A flow keeps the reassembly state, while the bytes go into
// its connection in capture_. Frames must come in capture order, with finish() after the last,
// since settle() closes remaining holes and fixes which side is the client.
constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint32_t kBsdAfInet = 2;

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpAck = 0x10;

std::string ipv4_text(uint32_t ip) {
  return format("%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

}  // namespace

void PacketReader::note_once(const std::string &problem) {
  if (std::find(noted_.begin(), noted_.end(), problem) != noted_.end()) return;
  noted_.push_back(problem);
  capture_.problems.push_back(problem);
}

// Called when a flow opens, so a name added to names_ after a connection's first packet does not
// reach its text.
std::string PacketReader::endpoint_text(const HostPort &e) const {
  auto name = names_.find(e.ip);
  std::string text = ipv4_text(e.ip) + ":" + std::to_string(e.port);
  return name == names_.end() ? text : name->second + " (" + text + ")";
}

void PacketReader::frame(uint32_t link, const uint8_t *p, size_t size, size_t orig, int64_t time_us) {
  // Counted before any check, so frames that are skipped take a place in the order too.
  ++order_;
  size_t skip = 0;
  switch (link) {
    case kLinkEthernet: {
      if (size < 14) return;
      uint16_t type = be16(p + 12);
      skip = 14;
      // One VLAN tag is stepped over; a second leaves the type at 0x8100, and the frame is
      // ignored.
      if (type == kEtherVlan && size >= 18) {
        type = be16(p + 16);
        skip = 18;
      }
      if (type != kEtherIpv4) return;
      break;
    }
    case kLinkNull:
    case kLinkLoop:
      // The address family in the byte order of the machine that captured.
      if (size < 4 || (be32(p) != kBsdAfInet && le32(p) != kBsdAfInet)) return;
      skip = 4;
      break;
    case kLinkRaw:
    case kLinkIpv4: break;
    case kLinkSll:
      if (size < 16 || be16(p + 14) != kEtherIpv4) return;
      skip = 16;
      break;
    case kLinkSll2:
      if (size < 20 || be16(p) != kEtherIpv4) return;
      skip = 20;
      break;
    default: note_once("packets of link type " + std::to_string(link) + " are not read"); return;
  }
  ipv4(p + skip, size - skip, orig > skip ? orig - skip : 0, time_us);
}

void PacketReader::ipv4(const uint8_t *p, size_t size, size_t orig, int64_t time_us) {
  if (size < 20 || (p[0] >> 4) != 4) return;
  const size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
  const size_t total = be16(p + 2);
  if (ihl < 20 || total < ihl || p[9] != kProtoTcp) return;
  // The mask covers the more-fragments bit and the fragment offset, so a first fragment is dropped
  // as well, while don't-fragment (0x4000) passes.
  if ((be16(p + 6) & 0x3FFF) != 0) {
    note_once("fragmented IPv4 packets are not reassembled; their data is missing");
    return;
  }
  // Bytes beyond the IP length are link padding; bytes the capture cut off are lost.
  const size_t have = std::min(size, total);
  // With an IP length of 1500, 82 bytes captured and 1500 on the wire, have is 82 and full 1500,
  // so 1418 are missing. A 40-byte packet padded to 46 gives 40 for both.
  const size_t full = std::min(std::max(orig, size), total);
  if (have < ihl + 20) return;
  const uint8_t *t = p + ihl;
  const size_t tcp_size = have - ihl;
  const size_t header = static_cast<size_t>(t[12] >> 4) * 4;
  if (header < 20 || header > tcp_size) return;
  HostPort src{be32(p + 12), be16(t)}, dst{be32(p + 16), be16(t + 2)};
  const uint32_t seq = be32(t + 4);
  const uint8_t flags = t[13];
  const size_t data_size = tcp_size - header;
  const size_t missing = full - have;

  // Both directions get the same key. It holds references to src and dst, which must stay
  // unchanged until emplace() copies them.
  auto key = std::minmax(src, dst);
  auto it = flows_.find(key);
  // A repeated SYN is known by its number: after a SYN with seq 5000 start_seq is 5001, so another
  // 5000 keeps the flow.
  const bool opening = (flags & kTcpSyn) && !(flags & kTcpAck);
  // A SYN again on the same ports: a new connection, unless it repeats the first.
  if (it != flows_.end() && opening && (it->second.done() || seq + 1 != it->second.up.start_seq)) {
    // The same ports again after the old connection ended: a new connection.
    settle(it->second);
    // Only the reassembly state goes; the finished connection stays in capture_ under its index.
    flows_.erase(it);
    it = flows_.end();
  }
  if (it == flows_.end()) {
    Flow flow;
    // An index, since a pointer would dangle when the vector of connections grows.
    flow.conn = capture_.connections.size();
    // Without the handshake, for now the side on the higher port; settle()
    // decides by what the two streams hold.
    const bool src_is_client = (flags & kTcpSyn) ? !(flags & kTcpAck) : src.port > dst.port;
    flow.client = src_is_client ? src : dst;
    flow.server = src_is_client ? dst : src;
    CapturedConnection &c = capture_.connections.emplace_back();
    c.from_start = (flags & kTcpSyn) != 0;
    c.open_order = order_;
    c.open_us = time_us;
    c.client = endpoint_text(flow.client);
    c.server = endpoint_text(flow.server);
    it = flows_.emplace(key, std::move(flow)).first;
  }
  Flow &flow = it->second;
  const bool from_client = src == flow.client;
  segment(flow, from_client, seq, flags, t + header, data_size, missing, time_us);
}

void PacketReader::segment(Flow &flow, bool from_client, uint32_t seq, uint8_t flags, const uint8_t *data,
                           size_t size, size_t missing, int64_t time_us) {
  Reassembly &r = from_client ? flow.up : flow.down;
  if (flags & kTcpSyn) {
    r.have_start = true;
    // The SYN itself takes one sequence number, so the first data byte is seq + 1.
    r.start_seq = seq + 1;
    r.next = 0;
  }
  // Without a SYN the first segment that carries data sets offset 0; a bare ACK does not.
  if (!r.have_start && size + missing > 0) {
    r.have_start = true;
    r.start_seq = seq;
  }
  // The first FIN or RST gives the closing time; repeats leave it alone.
  if ((flags & (kTcpFin | kTcpRst)) && !r.ended) {
    r.end_order = order_;
    r.end_us = time_us;
  }
  if (flags & kTcpRst) flow.rst = true;
  if (size + missing > 0) {
    // Offsets relative to where the stream started, across sequence number wrap.
    const uint32_t expected_seq = r.start_seq + static_cast<uint32_t>(r.next);
    // The signed 32-bit difference survives the wrap: with start_seq 0xFFFFFFF0 and next 32, 0x10
    // is expected, so seq 0x08 gives -8 and offset 24. A negative offset lies before the stream's
    // start and is ignored.
    const int64_t delta = static_cast<int32_t>((flags & kTcpSyn ? seq + 1 : seq) - expected_seq);
    const int64_t at = static_cast<int64_t>(r.next) + delta;
    if (at >= 0) {
      append(flow, from_client, static_cast<uint64_t>(at), data, size, {0, order_, time_us});
      // What the snapshot length cut off is a hole, not zeros: a capture cut
      // short everywhere would otherwise read as far more bytes than it holds.
      if (missing > 0) {
        note_once(
            "packets cut short by the capture's snapshot length: the bytes cut off are holes in "
            "their streams, and the messages in them are lost");
        stream(flow, from_client).lost += missing;
        // Only a segment that now ends the stream moves next over its cut tail; one held behind a
        // hole must not.
        if (r.next == static_cast<uint64_t>(at) + size) r.next += missing;
      }
    }
  }
  // Comes after the segment's own data is taken, so that the final bytes are in place before holes
  // are given up.
  if (flags & (kTcpFin | kTcpRst)) {
    r.ended = true;
    fill_hole(flow, from_client);
  }
}

void PacketReader::append(Flow &flow, bool from_client, uint64_t offset, const uint8_t *data, size_t size,
                          StreamChunk chunk) {
  Reassembly &r = from_client ? flow.up : flow.down;
  CapturedStream &s = stream(flow, from_client);
  if (offset + size <= r.next) return;  // a retransmission of what we have
  if (offset > r.next) {
    // Of two segments held at one offset the longer is kept, and held_bytes grows by the
    // difference: 800 bytes over 500 add 300.
    auto &slot = r.held[offset];
    if (slot.first.size() < size) {
      r.held_bytes += size - slot.first.size();
      slot = {Bytes(data, data + size), chunk};
    }
    if (r.held_bytes > kMaxHeldBack) fill_hole(flow, from_client);
    return;
  }
  // A partial overlap keeps the bytes already taken: with next at 1000, 300 bytes at offset 900
  // lose their first 100 and move next to 1200.
  const size_t skip = static_cast<size_t>(r.next - offset);
  // Not the sequence offset: holes left open take no room in bytes, so next may run ahead of its
  // size.
  chunk.offset = s.bytes.size();
  s.chunks.push_back(chunk);
  s.bytes.insert(s.bytes.end(), data + skip, data + size);
  r.next += size - skip;
  // What was held back behind a hole that is now filled.
  while (!r.held.empty() && r.held.begin()->first <= r.next) {
    // Taken out of the map before the call, because append() runs this same loop on what remains.
    auto node = r.held.extract(r.held.begin());
    r.held_bytes -= node.mapped().first.size();
    append(flow, from_client, node.key(), node.mapped().first.data(), node.mapped().first.size(),
           node.mapped().second);
  }
}

// Gives up on a hole: its bytes become zeros, and what followed it is taken.
void PacketReader::fill_hole(Flow &flow, bool from_client) {
  Reassembly &r = from_client ? flow.up : flow.down;
  while (!r.held.empty()) {
    const uint64_t at = r.held.begin()->first;
    CapturedStream &s = stream(flow, from_client);
    // Never zero, since append() leaves nothing held at or before next.
    const uint64_t gap = at - r.next;
    const bool filled = may_fill(gap);
    capture_.problems.push_back(format(
        "conn %zu %s: %llu bytes at offset %llu are missing from the capture%s", flow.conn + 1,
        from_client ? "c->s" : "s->c", static_cast<unsigned long long>(gap),
        static_cast<unsigned long long>(s.bytes.size()), filled ? "" : "; the stream goes on after them"));
    s.lost += gap;
    if (filled) {
      // The zeros borrow the order and time of the segment after the hole, so chunk_at() has a
      // place for them too.
      const StreamChunk chunk = r.held.begin()->second.second;
      s.chunks.push_back({s.bytes.size(), chunk.order, chunk.time_us});
      s.bytes.resize(s.bytes.size() + gap, 0);
    }
    // Must move before append(), which would otherwise hold the segment back again.
    r.next = at;
    auto node = r.held.extract(r.held.begin());
    r.held_bytes -= node.mapped().first.size();
    append(flow, from_client, at, node.mapped().first.data(), node.mapped().first.size(),
           node.mapped().second);
  }
}

bool PacketReader::may_fill(uint64_t n) {
  // A refusal charges nothing, so a smaller hole may still be filled later.
  if (n > kMaxFilledHole || zeros_ + n > kMaxZerosPerFile) return false;
  zeros_ += n;
  return true;
}

void PacketReader::settle(Flow &flow) {
  // Both streams are completed first, because sides_reversed() judges by their contents.
  fill_hole(flow, true);
  fill_hole(flow, false);
  CapturedConnection &c = capture_.connections[flow.conn];
  if (!c.from_start && sides_reversed(c)) {
    std::swap(flow.client, flow.server);
    // Flow and connection swap together, so that the closing details below come from the real
    // client's direction.
    std::swap(flow.up, flow.down);
    std::swap(c.c2s, c.s2c);
    std::swap(c.client, c.server);
  }
  c.client_closed = flow.up.ended;
  c.close_order = flow.up.end_order;
  c.close_us = flow.up.end_us;
}

void PacketReader::finish() {
  for (auto &[key, flow] : flows_) settle(flow);
}

}  // namespace quor_tool::capture
