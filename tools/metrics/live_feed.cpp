// Blocks of a growing pcapng stream, its TCP segments, and the messages in them.
#include "metrics/live_feed.h"

#include <string.h>

#include "capture/byte_order.h"
#include "capture/pcapng_format.h"

namespace quor_tool::metrics {

namespace {

using capture::be16;
using capture::be32;
using capture::Order;

// The most one block may hold: a packet of the monitor is at most a read of
// 64 KiB with its headers.
constexpr uint32_t kMaxBlock = 1u << 20;
constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

// "client pid P uid U" in the monitor's comment on a connection's first packet.
Credentials credentials_of(const std::string &comment) {
  Credentials c;
  unsigned long pid = 0, uid = 0;
  // The phrase may stand anywhere in the comment, but both numbers must convert; otherwise
  // `present` stays false and the connection counts as having no credentials.
  const size_t at = comment.find("client pid ");
  if (at != std::string::npos && sscanf(comment.c_str() + at, "client pid %lu uid %lu", &pid, &uid) == 2) {
    c.present = true;
    c.pid = static_cast<pid_t>(pid);
    c.uid = static_cast<uid_t>(uid);
  }
  return c;
}

}  // namespace

// Bytes collect in `pending_` and only complete blocks are consumed, so the caller may cut the
// stream anywhere. A 32-byte block arriving as 20 and then 12 bytes stays pending after the first
// call and is handled in the second.
bool LiveFeed::feed(const uint8_t *data, size_t size, std::string *why) {
  pending_.insert(pending_.end(), data, data + size);
  size_t pos = 0;
  while (pending_.size() - pos >= pcapng::kBlockOverhead) {
    const uint8_t *b = pending_.data() + pos;
    // The section header's type reads the same in either byte order, so it can be recognised
    // before the order is known. The magic behind it then settles `big_` for the blocks up to the
    // next section header.
    if (capture::le32(b) == pcapng::kSectionHeader) {
      if (pending_.size() - pos < 12) break;
      const uint32_t magic = capture::le32(b + 8);
      if (magic != pcapng::kByteOrderMagic && be32(b + 8) != pcapng::kByteOrderMagic) {
        *why = "not a pcapng stream: bad byte-order magic";
        return false;
      }
      big_ = magic != pcapng::kByteOrderMagic;
      have_section_ = true;
    } else if (!have_section_) {
      *why = "not a pcapng stream: it does not start with a section header";
      return false;
    }
    const Order order{big_};
    const uint32_t type = order.u32(b), length = order.u32(b + 4);
    // The length is checked before the wait for the rest of the block, so a corrupt one ends the
    // feed at once instead of letting `pending_` grow towards it.
    if (length < pcapng::kBlockOverhead || length % 4 != 0 || length > kMaxBlock) {
      *why = "a pcapng block of " + std::to_string(length) + " bytes is not one the monitor writes";
      return false;
    }
    if (pending_.size() - pos < length) break;
    if (!block(type, b + 8, length - pcapng::kBlockOverhead, why)) return false;
    pos += length;
  }
  // One erase after the loop, because `b` points into `pending_` while blocks are handled. A false
  // return skips it and leaves handled blocks in the buffer, so a caller must not feed again after
  // a failure.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(pos));
  return true;
}

bool LiveFeed::block(uint32_t type, const uint8_t *body, size_t size, std::string *why) {
  const Order order{big_};
  if (type == pcapng::kInterfaceDescription && size >= 2 && order.u16(body) != pcapng::kLinkEthernet) {
    *why = "the pcapng stream is not the monitor's: its link type is " + std::to_string(order.u16(body));
    return false;
  }
  // An enhanced packet has 20 fixed bytes before its data: interface, two timestamp halves,
  // captured and original length. Blocks of other types are passed over without error.
  if (type != pcapng::kEnhancedPacket || size < 20) return true;
  // The monitor writes microseconds, the default resolution.
  const uint64_t ts = static_cast<uint64_t>(order.u32(body + 4)) << 32 | order.u32(body + 8);
  // Clamped to what the block really holds, so `packet` cannot read past the body.
  const size_t caplen = std::min<size_t>(order.u32(body + 12), size - 20);
  std::string comment;
  // Options follow the packet data padded to four bytes: with a `caplen` of 61 the first one
  // starts at 20 + 64 = 84. Each option is padded likewise, so a `len` of 5 advances `o` by 4 + 8.
  for (size_t o = 20 + ((caplen + 3) & ~size_t{3}); o + 4 <= size;) {
    const uint16_t code = order.u16(body + o), len = order.u16(body + o + 2);
    if (code == pcapng::kOptEnd || o + 4 + len > size) break;
    if (code == pcapng::kOptComment) comment.assign(reinterpret_cast<const char *>(body + o + 4), len);
    o += 4 + ((len + 3u) & ~3u);
  }
  packet(body + 20, caplen, static_cast<int64_t>(ts) * 1000, comment);
  return true;
}

// The sinks capture `this` and the number by value, so the feed must stay at its address while
// flows are open. They stamp events with `now_ns_`, which `packet` sets before it feeds a decoder.
void LiveFeed::open_flow(const Key &key, int64_t ns, const std::string &comment) {
  Flow &flow = flows_[key];
  flow.number = next_number_++;
  const int number = flow.number;
  for (int side = 0; side < kSides; ++side) {
    StreamDecoder::Sink sink;
    const Side s = static_cast<Side>(side);
    sink.message = [this, number, s](uint64_t, const quor_message_header_t &hdr, std::span<const uint8_t>) {
      model_.message(number, s, hdr, now_ns_);
    };
    sink.acceptance = [this, number](uint64_t, uint8_t) { model_.accepted(number, now_ns_); };
    sink.problem = [this, number, s](const std::string &report) {
      ProblemKind kind;
      // Reports that `problem_kind` does not recognise are dropped here, so one fault is not
      // counted twice.
      if (problem_kind(report, &kind)) model_.problem(number, s, kind, now_ns_);
    };
    using A = StreamDecoder::Acceptance;
    flow.decoder[side] =
        std::make_unique<StreamDecoder>(s == kServerToClient ? A::kExpect : A::kNone, std::move(sink));
  }
  const Credentials cred = credentials_of(comment);
  // The model ignores messages of a connection it does not know, so this has to come before any
  // payload is fed.
  model_.opened(number, ns, "", cred.present ? &cred : nullptr);
}

// The decoders finish first: whatever they still report then reaches a connection the model has
// open. `it` is invalid afterwards.
void LiveFeed::end_flow(std::map<Key, Flow>::iterator it) {
  for (auto &decoder : it->second.decoder) decoder->finish();
  model_.closed(it->second.number, now_ns_);
  flows_.erase(it);
}

void LiveFeed::packet(const uint8_t *f, size_t size, int64_t ns, const std::string &comment) {
  if (size < 14 + 20 || be16(f + 12) != kEtherIpv4) return;
  const uint8_t *ip = f + 14;
  // The header length counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
  const size_t ihl = (ip[0] & 0x0Fu) * 4u;
  if (ip[9] != kTcp || ihl < 20 || size < 14 + ihl + 20) return;
  // The IP total length leaves out Ethernet padding: a 60-byte frame with a total length of 40
  // carries no payload, although 46 bytes follow the Ethernet header.
  const size_t ip_total = std::min<size_t>(be16(ip + 2), size - 14);
  const uint8_t *tcp = ip + ihl;
  const size_t tcp_len = (tcp[12] >> 4) * 4u;
  // Both headers must fit in `ip_total`, or the subtraction that gives `payload` would wrap
  // around.
  if (tcp_len < 20 || ihl + tcp_len > ip_total) return;
  const uint8_t flags = tcp[13];
  const Key forward{be32(ip + 12), be16(tcp), be32(ip + 16), be16(tcp + 2)};
  const Key backward{std::get<2>(forward), std::get<3>(forward), std::get<0>(forward), std::get<1>(forward)};
  now_ns_ = ns;
  last_ns_ = std::max(last_ns_, ns);
  // Expiring before the packet is decoded makes an answer that comes after the timeout count as
  // late, not as a reply.
  model_.expire(ns);
  // A SYN without ACK comes from the client and fixes the direction of the key. If the same
  // addresses and ports are still in the map, that older connection is ended first.
  if ((flags & kSyn) && !(flags & kAck)) {
    auto old = flows_.find(forward);
    if (old != flows_.end()) end_flow(old);
    open_flow(forward, ns, comment);
    return;
  }
  auto it = flows_.find(forward);
  Side side = kClientToServer;
  if (it == flows_.end()) {
    it = flows_.find(backward);
    side = kServerToClient;
  }
  if (it == flows_.end()) return;  // begun before the stream: nothing to pair it with
  const size_t payload = ip_total - ihl - tcp_len;
  if (payload > 0) {
    model_.bytes(it->second.number, side, payload);
    it->second.decoder[side]->feed(tcp + tcp_len, payload);
  }
  // Checked after the payload, so data carried by a closing packet still counts. One FIN leaves
  // the other direction running; an RST ends both.
  if (flags & kFin) it->second.fin[side] = true;
  if ((flags & kRst) || (it->second.fin[0] && it->second.fin[1])) end_flow(it);
}

void LiveFeed::finish() {
  while (!flows_.empty()) end_flow(flows_.begin());
}

// Replays the capture into a model of its own. `keep_closed` is needed because `finish` closes
// every connection, and `full` would otherwise list none. A stream that fails to parse gives an
// empty map, even if connections were read before the failure.
std::map<int, Credentials> monitor_credentials(const Bytes &pcapng) {
  Settings settings;
  settings.keep_closed = true;
  Model model(settings);
  LiveFeed feed(model);
  std::string why;
  std::map<int, Credentials> out;
  if (!feed.feed(pcapng.data(), pcapng.size(), &why)) return out;
  feed.finish();
  for (const ConnectionFigures &c : model.full().connections)
    if (c.client.present) out[c.number] = c.client;
  return out;
}

}  // namespace quor_tool::metrics
