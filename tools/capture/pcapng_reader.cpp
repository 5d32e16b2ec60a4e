// pcapng files: sections, interfaces and their timestamps, packet and name resolution blocks.
#include <string.h>

#include <map>
#include <vector>

#include "capture/byte_order.h"
#include "capture/capture_files.h"
#include "capture/packets.h"
#include "capture/pcapng_format.h"

namespace quor_tool::capture {

namespace {

using namespace pcapng;

// The options of an interface description block that the timestamps depend on.
struct Interface {
  uint32_t link = 0;
  // Holds when the interface block has no if_tsresol option.
  uint64_t units_per_second = 1000000;
  int64_t offset_s = 0;
};

}  // namespace

// Works in two passes: the blocks are walked to collect interfaces, names and packet positions,
// then the packets are decoded. A missing section header or a bad magic returns false; a wrong
// block length only ends the walk, and the packets before it are still decoded.
bool read_pcapng(const Bytes &file, Capture &capture, std::string *why) {
  std::vector<Interface> interfaces;
  std::map<uint32_t, std::string> names;
  // Packets are decoded after the whole file was read, so that names given
  // at the end still label every connection.
  struct Packet {
    uint32_t interface;
    // `at` is an offset into `file`, `size` the bytes present there and `orig` the packet's length
    // before any cutting.
    size_t at, size, orig;
    uint64_t ts;
  };
  std::vector<Packet> packets;
  std::vector<std::vector<Interface>> sections;
  // Runs parallel to `packets`: the index in `sections` of each packet's interface list, needed
  // because interface numbers start again at 0 in every section.
  std::vector<size_t> packet_section;
  Order order;
  size_t pos = 0;
  bool have_section = false;
  while (pos + kBlockOverhead <= file.size()) {
    const uint8_t *b = file.data() + pos;
    // The section header's type reads the same in both byte orders, so it is recognised before the
    // order is known.
    const uint32_t raw_type = le32(b);
    if (raw_type == kSectionHeader) {
      if (pos + 16 > file.size()) break;
      const uint32_t magic = le32(b + 8);
      if (magic != kByteOrderMagic && be32(b + 8) != kByteOrderMagic) {
        *why = "bad byte-order magic in the section header at offset " + std::to_string(pos);
        return false;
      }
      order.big = magic != kByteOrderMagic;
      // The finished section's list is stored before it is cleared. While a section is being read,
      // sections.size() is thus the index its own list will get.
      if (have_section) sections.push_back(interfaces);
      interfaces.clear();
      have_section = true;
    } else if (!have_section) {
      *why = "not a pcapng file: it does not start with a section header";
      return false;
    }
    const uint32_t type = order.u32(b);
    const uint32_t length = order.u32(b + 4);
    // The minimum length also guarantees that `pos` advances. Comparing with what is left of the
    // file avoids a sum that could overflow.
    if (length < kBlockOverhead || length % 4 != 0 || length > file.size() - pos) {
      capture.problems.push_back("the capture ends inside a block, or a block length is wrong, at offset " +
                                 std::to_string(pos));
      break;
    }
    const uint8_t *body = b + 8;
    const size_t body_size = length - kBlockOverhead;
    auto options = [&](size_t from, auto &&each) {
      for (size_t o = from; o + 4 <= body_size;) {
        const uint16_t code = order.u16(body + o), len = order.u16(body + o + 2);
        if (code == kOptEnd || o + 4 + len > body_size) break;
        each(code, body + o + 4, len);
        // Steps over the 4-byte option header and the value rounded up to a multiple of 4: a
        // length of 5 moves on by 12.
        o += 4 + ((len + 3u) & ~3u);
      }
    };
    if (type == kInterfaceDescription && body_size >= 8) {
      Interface i;
      i.link = order.u16(body);
      options(8, [&](uint16_t code, const uint8_t *v, uint16_t len) {
        if (code == kOptIfTsResol && len >= 1) {
          const uint8_t r = v[0];
          // The top bit selects powers of 2 instead of 10: 6 means 10^6 units per second, 0x8A
          // means 2^10 = 1024.
          const unsigned exponent = r & 0x7Fu;
          if (exponent < 64) {
            uint64_t units = 1;
            // Stopping at 2^60 keeps the product within 64 bits: 10^18 is still below it, and one
            // more step gives 10^19, which fits. The result is at least 1, so the divisions below
            // never divide by zero.
            for (unsigned k = 0; k < exponent && units < (1ull << 60); ++k) units *= (r & 0x80) ? 2 : 10;
            i.units_per_second = units;
          }
        } else if (code == kOptIfTsOffset && len >= 8) {
          i.offset_s = static_cast<int64_t>(order.u64(v));
        }
      });
      interfaces.push_back(i);
    } else if ((type == kEnhancedPacket && body_size >= 20) || (type == kObsoletePacket && body_size >= 20)) {
      const bool old = type == kObsoletePacket;
      // The obsolete block has a 16-bit interface number; the fields from offset 4 on are read
      // alike for both types.
      const uint32_t interface = old ? order.u16(body) : order.u32(body);
      const uint64_t ts = static_cast<uint64_t>(order.u32(body + 4)) << 32 | order.u32(body + 8);
      // A captured length beyond the block is cut to what the block holds after its 20 bytes of
      // fixed fields. The data starts at pos + 28, after those and the 8-byte block header.
      const size_t caplen = std::min<size_t>(order.u32(body + 12), body_size - 20);
      packets.push_back({interface, pos + 28, caplen, order.u32(body + 16), ts});
      packet_section.push_back(sections.size());
    } else if (type == kSimplePacket && body_size >= 4) {
      const size_t orig = order.u32(body);
      // A simple packet has neither interface number, timestamp nor captured length, so it gets
      // interface 0, time 0 and the original length limited to the body.
      packets.push_back({0, pos + 12, std::min(orig, body_size - 4), orig, 0});
      packet_section.push_back(sections.size());
    } else if (type == kNameResolution) {
      for (size_t o = 0; o + 4 <= body_size;) {
        const uint16_t rtype = order.u16(body + o), len = order.u16(body + o + 2);
        if (rtype == kNrbRecordEnd || o + 4 + len > body_size) break;
        if (rtype == kNrbRecordIpv4 && len > 4) {
          const uint8_t *v = body + o + 4;
          // The name ends at its first zero byte or, lacking one, at the end of the record. A
          // later record for the same address replaces the name.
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
  // No further section header follows the last section, so its list is stored here.
  sections.push_back(interfaces);
  PacketReader reader(capture, names);
  for (size_t k = 0; k < packets.size(); ++k) {
    const Packet &p = packets[k];
    const std::vector<Interface> &in = sections[packet_section[k]];
    // The list is complete by now, so an interface described after its packet in the same section
    // still counts.
    if (p.interface >= in.size()) {
      capture.problems.push_back("a packet names interface " + std::to_string(p.interface) +
                                 ", which the section does not describe");
      continue;
    }
    // Whole seconds and the remainder are converted apart, so that a large timestamp is not
    // multiplied as a whole. With 10^9 units per second, 1500000000 gives 1000000 + 500000 =
    // 1500000 microseconds.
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

}  // namespace quor_tool::capture
