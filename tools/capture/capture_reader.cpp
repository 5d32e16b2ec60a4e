// Reading captures: pcapng and pcap blocks, link and IPv4/TCP headers, TCP
// reassembly per connection, raw capture directories, and pairing of messages.
#include "capture/capture_reader.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <map>
#include <tuple>

#include "errors.h"
#include "frame.h"
#include "input.h"

namespace quor_tool {

namespace {

constexpr uint32_t kShbType = 0x0A0D0D0A;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint32_t kIdbType = 1;
constexpr uint32_t kOldPacketType = 2;
constexpr uint32_t kSpbType = 3;
constexpr uint32_t kNrbType = 4;
constexpr uint32_t kEpbType = 6;
constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kIfTsresol = 9;
constexpr uint16_t kIfTsoffset = 14;
constexpr uint16_t kNrbIpv4 = 1;
constexpr size_t kMinBlock = 12;

constexpr uint32_t kPcapMicro = 0xA1B2C3D4;
constexpr uint32_t kPcapNano = 0xA1B23C4D;
constexpr size_t kPcapHeader = 24;
constexpr size_t kPcapRecord = 16;

// Link types of the interfaces a TCP capture of this protocol comes from.
constexpr uint32_t kLinkNull = 0;
constexpr uint32_t kLinkEthernet = 1;
constexpr uint32_t kLinkRaw = 101;
constexpr uint32_t kLinkLoop = 108;
constexpr uint32_t kLinkSll = 113;
constexpr uint32_t kLinkIpv4 = 228;
constexpr uint32_t kLinkSll2 = 276;
constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherVlan = 0x8100;
constexpr uint32_t kBsdAfInet = 2;

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpSyn = 0x02;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpAck = 0x10;

// Out-of-order data held back beyond this is given up as lost, so that a
// capture with a hole cannot make us hold the rest of it in memory twice.
constexpr size_t kMaxHeldBack = 16u << 20;
constexpr uint64_t kMaxFilledHole = QUOR_MESSAGE_MAX_LEN;
constexpr uint64_t kMaxZeros = 16u << 20;

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[1]) << 8 | p[0];
}

// Multi-byte fields of a capture file in the byte order its header announced.
struct Order {
  bool big = false;
  uint16_t u16(const uint8_t *p) const { return big ? be16(p) : static_cast<uint16_t>(p[1] << 8 | p[0]); }
  uint32_t u32(const uint8_t *p) const { return big ? be32(p) : le32(p); }
  uint64_t u64(const uint8_t *p) const {
    uint64_t hi = u32(big ? p : p + 4), lo = u32(big ? p + 4 : p);
    return hi << 32 | lo;
  }
};

std::string ipv4_text(uint32_t ip) {
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
  return text;
}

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

void PacketReader::note_once(const std::string &problem) {
  if (std::find(noted_.begin(), noted_.end(), problem) != noted_.end()) return;
  noted_.push_back(problem);
  capture_.problems.push_back(problem);
}

std::string PacketReader::endpoint_text(const HostPort &e) const {
  auto name = names_.find(e.ip);
  std::string text = ipv4_text(e.ip) + ":" + std::to_string(e.port);
  return name == names_.end() ? text : name->second + " (" + text + ")";
}

void PacketReader::frame(uint32_t link, const uint8_t *p, size_t size, size_t orig, int64_t time_us) {
  ++order_;
  size_t skip = 0;
  switch (link) {
    case kLinkEthernet: {
      if (size < 14) return;
      uint16_t type = be16(p + 12);
      skip = 14;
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
  if ((be16(p + 6) & 0x3FFF) != 0) {
    note_once("fragmented IPv4 packets are not reassembled; their data is missing");
    return;
  }
  // Bytes beyond the IP length are link padding; bytes the capture cut off are lost.
  const size_t have = std::min(size, total);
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

  auto key = std::minmax(src, dst);
  auto it = flows_.find(key);
  const bool opening = (flags & kTcpSyn) && !(flags & kTcpAck);
  // A SYN again on the same ports: a new connection, unless it repeats the first.
  if (it != flows_.end() && opening && (it->second.done() || seq + 1 != it->second.up.start_seq)) {
    // The same ports again after the old connection ended: a new connection.
    fill_hole(it->second, true);
    fill_hole(it->second, false);
    flows_.erase(it);
    it = flows_.end();
  }
  if (it == flows_.end()) {
    Flow flow;
    flow.conn = capture_.connections.size();
    // Without the handshake, the side on the higher port is taken for the client.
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
  CapturedConnection &c = capture_.connections[flow.conn];
  if (flags & kTcpSyn) {
    r.have_start = true;
    r.start_seq = seq + 1;
    r.next = 0;
  }
  if (!r.have_start && size + missing > 0) {
    r.have_start = true;
    r.start_seq = seq;
  }
  if ((flags & (kTcpFin | kTcpRst)) && from_client && !c.client_closed) {
    c.client_closed = true;
    c.close_order = order_;
    c.close_us = time_us;
  }
  if (flags & kTcpRst) flow.rst = true;
  if (size + missing > 0) {
    // Offsets relative to where the stream started, across sequence number wrap.
    const uint32_t expected_seq = r.start_seq + static_cast<uint32_t>(r.next);
    const int64_t delta = static_cast<int32_t>((flags & kTcpSyn ? seq + 1 : seq) - expected_seq);
    const int64_t at = static_cast<int64_t>(r.next) + delta;
    if (at >= 0) {
      StreamChunk chunk{0, order_, time_us};
      Bytes bytes(data, data + size);
      if (missing > 0) {
        note_once("packets cut short by the capture's snapshot length; their missing bytes read as zeros");
        stream(flow, from_client).lost += missing;
        if (r.may_fill(missing)) bytes.resize(size + missing, 0);
      }
      append(flow, from_client, static_cast<uint64_t>(at), bytes.data(), bytes.size(), chunk);
    }
  }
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
    auto &slot = r.held[offset];
    if (slot.first.size() < size) {
      r.held_bytes += size - slot.first.size();
      slot = {Bytes(data, data + size), chunk};
    }
    if (r.held_bytes > kMaxHeldBack) fill_hole(flow, from_client);
    return;
  }
  const size_t skip = static_cast<size_t>(r.next - offset);
  chunk.offset = s.bytes.size();
  s.chunks.push_back(chunk);
  s.bytes.insert(s.bytes.end(), data + skip, data + size);
  r.next += size - skip;
  // What was held back behind a hole that is now filled.
  while (!r.held.empty() && r.held.begin()->first <= r.next) {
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
    const uint64_t gap = at - r.next;
    // Zeros keep the messages around a small hole in their places.
    const bool filled = r.may_fill(gap);
    char text[200];
    snprintf(text, sizeof text, "conn %zu %s: %llu bytes at offset %llu are missing from the capture%s",
             flow.conn + 1, from_client ? "c->s" : "s->c", static_cast<unsigned long long>(gap),
             static_cast<unsigned long long>(s.bytes.size()),
             filled ? "" : "; the stream goes on after them");
    capture_.problems.push_back(text);
    s.lost += gap;
    if (filled) {
      const StreamChunk chunk = r.held.begin()->second.second;
      s.chunks.push_back({s.bytes.size(), chunk.order, chunk.time_us});
      s.bytes.resize(s.bytes.size() + gap, 0);
    }
    r.next = at;
    auto node = r.held.extract(r.held.begin());
    r.held_bytes -= node.mapped().first.size();
    append(flow, from_client, at, node.mapped().first.data(), node.mapped().first.size(),
           node.mapped().second);
  }
}

void PacketReader::finish() {
  for (auto &[key, flow] : flows_) {
    fill_hole(flow, true);
    fill_hole(flow, false);
  }
}

// The options of an interface description block that the timestamps depend on.
struct Interface {
  uint32_t link = 0;
  uint64_t units_per_second = 1000000;
  int64_t offset_s = 0;
};

bool read_pcapng(const Bytes &file, Capture &capture, std::string *why) {
  std::vector<Interface> interfaces;
  std::map<uint32_t, std::string> names;
  // Packets are decoded after the whole file was read, so that names given
  // at the end still label every connection.
  struct Packet {
    uint32_t interface;
    size_t at, size, orig;
    uint64_t ts;
  };
  std::vector<Packet> packets;
  std::vector<std::vector<Interface>> sections;
  std::vector<size_t> packet_section;
  Order order;
  size_t pos = 0;
  bool have_section = false;
  while (pos + kMinBlock <= file.size()) {
    const uint8_t *b = file.data() + pos;
    const uint32_t raw_type = le32(b);
    if (raw_type == kShbType) {
      if (pos + 16 > file.size()) break;
      const uint32_t magic = le32(b + 8);
      if (magic != kByteOrderMagic && be32(b + 8) != kByteOrderMagic) {
        *why = "bad byte-order magic in the section header at offset " + std::to_string(pos);
        return false;
      }
      order.big = magic != kByteOrderMagic;
      if (have_section) sections.push_back(interfaces);
      interfaces.clear();
      have_section = true;
    } else if (!have_section) {
      *why = "not a pcapng file: it does not start with a section header";
      return false;
    }
    const uint32_t type = order.u32(b);
    const uint32_t length = order.u32(b + 4);
    if (length < kMinBlock || length % 4 != 0 || length > file.size() - pos) {
      capture.problems.push_back("the capture ends inside a block, or a block length is wrong, at offset " +
                                 std::to_string(pos));
      break;
    }
    const uint8_t *body = b + 8;
    const size_t body_size = length - kMinBlock;
    auto options = [&](size_t from, auto &&each) {
      for (size_t o = from; o + 4 <= body_size;) {
        const uint16_t code = order.u16(body + o), len = order.u16(body + o + 2);
        if (code == kOptEnd || o + 4 + len > body_size) break;
        each(code, body + o + 4, len);
        o += 4 + ((len + 3u) & ~3u);
      }
    };
    if (type == kIdbType && body_size >= 8) {
      Interface i;
      i.link = order.u16(body);
      options(8, [&](uint16_t code, const uint8_t *v, uint16_t len) {
        if (code == kIfTsresol && len >= 1) {
          const uint8_t r = v[0];
          const unsigned exponent = r & 0x7Fu;
          if (exponent < 64) {
            uint64_t units = 1;
            for (unsigned k = 0; k < exponent && units < (1ull << 60); ++k) units *= (r & 0x80) ? 2 : 10;
            i.units_per_second = units;
          }
        } else if (code == kIfTsoffset && len >= 8) {
          i.offset_s = static_cast<int64_t>(order.u64(v));
        }
      });
      interfaces.push_back(i);
    } else if ((type == kEpbType && body_size >= 20) || (type == kOldPacketType && body_size >= 20)) {
      const bool old = type == kOldPacketType;
      const uint32_t interface = old ? order.u16(body) : order.u32(body);
      const uint64_t ts = static_cast<uint64_t>(order.u32(body + 4)) << 32 | order.u32(body + 8);
      const size_t caplen = std::min<size_t>(order.u32(body + 12), body_size - 20);
      packets.push_back({interface, pos + 28, caplen, order.u32(body + 16), ts});
      packet_section.push_back(sections.size());
    } else if (type == kSpbType && body_size >= 4) {
      const size_t orig = order.u32(body);
      packets.push_back({0, pos + 12, std::min(orig, body_size - 4), orig, 0});
      packet_section.push_back(sections.size());
    } else if (type == kNrbType) {
      for (size_t o = 0; o + 4 <= body_size;) {
        const uint16_t rtype = order.u16(body + o), len = order.u16(body + o + 2);
        if (rtype == 0 || o + 4 + len > body_size) break;
        if (rtype == kNrbIpv4 && len > 4) {
          const uint8_t *v = body + o + 4;
          const std::string name(reinterpret_cast<const char *>(v + 4),
                                 strnlen(reinterpret_cast<const char *>(v + 4), len - 4));
          if (!name.empty()) names[be32(v)] = name;
        }
        o += 4 + ((len + 3u) & ~3u);
      }
    }
    // Every other block (statistics, custom, decryption secrets...) is skipped.
    pos += length;
  }
  if (!have_section) {
    *why = "not a pcapng file: it is too short";
    return false;
  }
  sections.push_back(interfaces);
  PacketReader reader(capture, names);
  for (size_t k = 0; k < packets.size(); ++k) {
    const Packet &p = packets[k];
    const std::vector<Interface> &in = sections[packet_section[k]];
    if (p.interface >= in.size()) {
      capture.problems.push_back("a packet names interface " + std::to_string(p.interface) +
                                 ", which the section does not describe");
      continue;
    }
    const Interface &i = in[p.interface];
    // Unsigned, so that a damaged time wraps instead of overflowing.
    const uint64_t us = p.ts / i.units_per_second * 1000000 +
                        (p.ts % i.units_per_second) * 1000000 / i.units_per_second +
                        static_cast<uint64_t>(i.offset_s) * 1000000;
    reader.frame(i.link, file.data() + p.at, p.size, p.orig, static_cast<int64_t>(us));
  }
  reader.finish();
  capture.format = "pcapng";
  return true;
}

bool read_pcap(const Bytes &file, Capture &capture, std::string *why) {
  Order order;
  const uint32_t magic = le32(file.data());
  order.big = magic != kPcapMicro && magic != kPcapNano;
  const bool nano = order.u32(file.data()) == kPcapNano;
  if (file.size() < kPcapHeader) {
    *why = "the pcap file header is cut short";
    return false;
  }
  const uint32_t link = order.u32(file.data() + 20) & 0x0FFFFFFF;
  PacketReader reader(capture, {});
  size_t pos = kPcapHeader;
  while (pos + kPcapRecord <= file.size()) {
    const uint8_t *r = file.data() + pos;
    const size_t caplen = order.u32(r + 8);
    if (caplen > file.size() - pos - kPcapRecord) {
      capture.problems.push_back("the capture ends inside a packet at offset " + std::to_string(pos));
      break;
    }
    const int64_t us = static_cast<int64_t>(order.u32(r)) * 1000000 + order.u32(r + 4) / (nano ? 1000 : 1);
    reader.frame(link, r + kPcapRecord, caplen, order.u32(r + 12), us);
    pos += kPcapRecord + caplen;
  }
  reader.finish();
  capture.format = "pcap";
  return true;
}

bool read_directory(const std::string &path, Capture &capture, std::string *why) {
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) {
    *why = "cannot open '" + path + "': " + errno_text(errno);
    return false;
  }
  std::map<int, std::pair<std::string, std::string>> files;  // number: c2s, s2c
  for (;;) {
    errno = 0;
    const dirent *e = readdir(dir);
    if (e == nullptr) break;
    int number = 0, used = 0;
    char suffix[4] = {};
    if (sscanf(e->d_name, "conn-%d.%3s%n", &number, suffix, &used) != 2 || e->d_name[used] != '\0' ||
        number <= 0)
      continue;
    const std::string file = path + "/" + e->d_name;
    if (strcmp(suffix, "c2s") == 0) files[number].first = file;
    if (strcmp(suffix, "s2c") == 0) files[number].second = file;
  }
  const int err = errno;
  closedir(dir);
  if (err != 0) {
    *why = "cannot read the directory '" + path + "': " + errno_text(err);
    return false;
  }
  if (files.empty()) {
    *why = "no conn-N.c2s or conn-N.s2c files in '" + path + "'";
    return false;
  }
  for (const auto &[number, names] : files) {
    CapturedConnection &c = capture.connections.emplace_back();
    c.client = "conn-" + std::to_string(number) + ".c2s";
    c.server = "conn-" + std::to_string(number) + ".s2c";
    c.from_start = true;
    c.client_closed = true;
    for (auto [file, stream] : {std::pair{names.first, &c.c2s}, std::pair{names.second, &c.s2c}}) {
      if (file.empty()) continue;
      if (!read_input(file.c_str(), &stream->bytes, why)) {
        *why = "cannot read '" + file + "': " + *why;
        return false;
      }
      if (!stream->bytes.empty()) stream->chunks.push_back({});
    }
  }
  capture.format = kRawCaptureFormat;
  return true;
}

void decode_stream(CapturedConnection &c, CapturedStream &s, bool server_side,
                   std::vector<CapturedMessage> &out) {
  const char *dir = server_side ? "s->c" : "c->s";
  StreamDecoder::Sink sink;
  sink.acceptance = [&](uint64_t offset, uint8_t byte) {
    const StreamChunk &chunk = s.chunk_at(offset);
    c.accepted = true;
    c.acceptance = byte;
    c.acceptance_order = chunk.order;
    c.acceptance_us = chunk.time_us;
  };
  sink.message = [&](uint64_t offset, const quor_message_header_t &hdr, std::span<const uint8_t> payload) {
    CapturedMessage m;
    m.offset = offset;
    m.hdr = hdr;
    m.frame.assign(s.bytes.begin() + static_cast<ptrdiff_t>(offset),
                   s.bytes.begin() + static_cast<ptrdiff_t>(offset + kHeaderSize + payload.size()));
    const StreamChunk &first = s.chunk_at(offset), &last = s.chunk_at(offset + m.frame.size() - 1);
    m.first_order = first.order;
    m.first_us = first.time_us;
    m.last_order = last.order;
    m.last_us = last.time_us;
    out.push_back(std::move(m));
  };
  sink.problem = [&](const std::string &problem) {
    c.problems.push_back("conn " + std::to_string(c.number) + " " + dir + ": " + problem);
  };
  // A stream seen from its first byte starts with the acceptance; otherwise only
  // the bytes themselves can tell.
  using A = StreamDecoder::Acceptance;
  StreamDecoder decoder(!server_side ? A::kNone : (c.from_start ? A::kExpect : A::kDetect), std::move(sink));
  decoder.feed(s.bytes.data(), s.bytes.size());
  decoder.finish();
}

void decode_connection(CapturedConnection &c) {
  decode_stream(c, c.c2s, false, c.requests);
  decode_stream(c, c.s2c, true, c.answers);
  c.reply_of.assign(c.requests.size(), -1);
  // The reply is the first answer with the request's id that came after it.
  std::map<uint32_t, std::deque<size_t>> unanswered;
  for (size_t r = 0; r < c.requests.size(); ++r) unanswered[c.requests[r].hdr.id].push_back(r);
  for (size_t a = 0; a < c.answers.size(); ++a) {
    auto it = unanswered.find(c.answers[a].hdr.id);
    if (it != unanswered.end() && !it->second.empty() &&
        c.requests[it->second.front()].first_order <= c.answers[a].last_order) {
      c.reply_of[it->second.front()] = static_cast<int>(a);
      it->second.pop_front();
    } else {
      c.extras.push_back(a);
    }
  }
}

// A raw directory has neither times nor an order between its files: the
// connections are taken one after the other, and each request as answered
// before the next one went out.
void order_untimed(Capture &capture) {
  uint64_t order = 0;
  for (CapturedConnection &c : capture.connections) {
    c.open_order = ++order;
    c.acceptance_order = ++order;
    for (size_t r = 0; r < c.requests.size(); ++r) {
      c.requests[r].first_order = c.requests[r].last_order = ++order;
      if (c.reply_of[r] >= 0) {
        CapturedMessage &reply = c.answers[static_cast<size_t>(c.reply_of[r])];
        reply.first_order = reply.last_order = ++order;
      }
    }
    for (size_t a : c.extras) c.answers[a].first_order = c.answers[a].last_order = ++order;
    c.close_order = ++order;
  }
}

}  // namespace

const StreamChunk &CapturedStream::chunk_at(uint64_t offset) const {
  auto it = std::upper_bound(chunks.begin(), chunks.end(), offset,
                             [](uint64_t o, const StreamChunk &c) { return o < c.offset; });
  return it == chunks.begin() ? chunks.front() : *std::prev(it);
}

bool CapturedConnection::waited(size_t i) const {
  if (reply_of[i] < 0) return false;
  const uint64_t replied = answers[static_cast<size_t>(reply_of[i])].last_order;
  return i + 1 == requests.size() || requests[i + 1].first_order > replied;
}

double CapturedConnection::latency_ms(size_t i) const {
  if (reply_of[i] < 0) return -1;
  return std::max(0.0, ms_between(requests[i].last_us, answers[static_cast<size_t>(reply_of[i])].last_us));
}

namespace {

// Numbers the connections, splits their streams into messages and pairs them.
bool finish_capture(Capture &capture, const std::string &name, Capture *out, std::string *why) {
  // Connections in the order they opened; in a capture file that is the order
  // of their first packets already.
  auto decode_all = [&capture] {
    for (size_t i = 0; i < capture.connections.size(); ++i) {
      CapturedConnection &c = capture.connections[i];
      c.number = static_cast<int>(i + 1);
      c.requests.clear();
      c.answers.clear();
      c.extras.clear();
      c.problems.clear();
      decode_connection(c);
    }
  };
  decode_all();
  // A TCP capture may hold other conversations than ours: a connection with
  // bytes but not one message is left out, not replayed. An idle or turned
  // away client of ours (nothing sent, at most the acceptance byte back) stays.
  bool dropped = false;
  if (capture.timed) {
    const size_t before = capture.connections.size();
    std::erase_if(capture.connections, [&capture](const CapturedConnection &c) {
      const bool foreign =
          c.requests.empty() && c.answers.empty() && (!c.c2s.bytes.empty() || c.s2c.bytes.size() > 1);
      if (foreign) capture.problems.push_back(c.client + " -> " + c.server + " holds no message: left out");
      return foreign;
    });
    dropped = capture.connections.size() != before;
    if (dropped) decode_all();
  }
  if (!capture.timed) order_untimed(capture);
  if (capture.connections.empty()) {
    *why = "'" + name + "' holds no " + (dropped ? "connection that carries messages" : "TCP connection");
    return false;
  }
  *out = std::move(capture);
  return true;
}

}  // namespace

bool read_capture_file(const Bytes &file, const std::string &name, Capture *out, std::string *why) {
  Capture capture;
  const uint32_t magic = file.size() >= 4 ? le32(file.data()) : 0;
  const uint32_t big_magic = file.size() >= 4 ? be32(file.data()) : 0;
  bool ok;
  if (magic == kShbType) {
    ok = read_pcapng(file, capture, why);
  } else if (magic == kPcapMicro || magic == kPcapNano || big_magic == kPcapMicro || big_magic == kPcapNano) {
    ok = read_pcap(file, capture, why);
  } else {
    *why = "'" + name + "' is neither a pcapng nor a pcap file nor a capture directory";
    return false;
  }
  if (!ok) {
    *why = "'" + name + "': " + *why;
    return false;
  }
  capture.timed = true;
  return finish_capture(capture, name, out, why);
}

bool read_capture(const std::string &path, Capture *out, std::string *why) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *why = "cannot open '" + path + "': " + errno_text(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    Bytes file;
    if (!read_input(path.c_str(), &file, why)) {
      *why = "cannot read '" + path + "': " + *why;
      return false;
    }
    return read_capture_file(file, path, out, why);
  }
  Capture capture;
  if (!read_directory(path, capture, why)) return false;
  return finish_capture(capture, path, out, why);
}

}  // namespace quor_tool
