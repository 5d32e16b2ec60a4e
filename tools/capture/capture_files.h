// The two capture file formats, each read into the connections it holds.
#ifndef QUOR_TOOL_CAPTURE_CAPTURE_FILES_H
#define QUOR_TOOL_CAPTURE_CAPTURE_FILES_H

#include <stdint.h>

#include <string>

#include "capture/capture_reader.h"

namespace quor_tool::capture {

// The magic numbers of a pcap file: microsecond or nanosecond timestamps.
inline constexpr uint32_t kPcapMicro = 0xA1B2C3D4;
inline constexpr uint32_t kPcapNano = 0xA1B23C4D;

// The connections of a pcapng or pcap file, put back together but not yet
// decoded; what cannot be read goes to capture.problems. False with `why` when
// the file is not of that format at all.
bool read_pcapng(const Bytes &file, Capture &capture, std::string *why);
bool read_pcap(const Bytes &file, Capture &capture, std::string *why);

}  // namespace quor_tool::capture

#endif  // QUOR_TOOL_CAPTURE_CAPTURE_FILES_H
