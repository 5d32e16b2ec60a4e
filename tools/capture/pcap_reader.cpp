// pcap files: the file header and its byte order, and one record per packet.
#include "capture/byte_order.h"
#include "capture/capture_files.h"
#include "capture/packets.h"

namespace quor_tool::capture {

namespace {

// Walks a pcap file record by record and passes each packet to a PacketReader with its time in
// microseconds. A cut-off record marks the capture damaged, but what came before it is kept.
constexpr size_t kPcapHeader = 24;
constexpr size_t kPcapRecord = 16;

}  // namespace

bool read_pcap(const Bytes &file, Capture &capture, std::string *why) {
  Order order;
  const uint32_t magic = le32(file.data());
  // Anything but the two little-endian magics counts as big-endian, so the caller must already
  // know this is pcap.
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
    // Subtracting from the file size can't wrap here, since the loop has checked that the record
    // header fits.
    if (caplen > file.size() - pos - kPcapRecord) {
      capture.problems.push_back("the capture ends inside a packet at offset " + std::to_string(pos));
      capture.damaged = true;
      break;
    }
    // In a nanosecond file 5 s and 250000000 ns give 5250000.
    const int64_t us = static_cast<int64_t>(order.u32(r)) * 1000000 + order.u32(r + 4) / (nano ? 1000 : 1);
    reader.frame(link, r + kPcapRecord, caplen, order.u32(r + 12), us);
    pos += kPcapRecord + caplen;
  }
  if (!capture.damaged && pos != file.size()) {
    capture.problems.push_back("the capture ends inside a packet record at offset " + std::to_string(pos));
    capture.damaged = true;
  }
  reader.finish();
  capture.format = "pcap";
  return true;
}

}  // namespace quor_tool::capture
