// The pcapng block types, option codes and record types that the capture reader and writer share.
#ifndef QUOR_TOOL_CAPTURE_PCAPNG_FORMAT_H
#define QUOR_TOOL_CAPTURE_PCAPNG_FORMAT_H

#include <stddef.h>
#include <stdint.h>

namespace quor_tool::pcapng {

// Block types.
inline constexpr uint32_t kSectionHeader = 0x0A0D0D0A;
inline constexpr uint32_t kInterfaceDescription = 1;
inline constexpr uint32_t kObsoletePacket = 2;  // read, never written
inline constexpr uint32_t kSimplePacket = 3;    // read, never written
inline constexpr uint32_t kNameResolution = 4;
inline constexpr uint32_t kEnhancedPacket = 6;

// The section header's byte-order magic, as the writer's byte order gives it.
inline constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
// Type, total length and the length repeated at the end.
inline constexpr size_t kBlockOverhead = 12;

// Option codes: those every block has, then per block type.
inline constexpr uint16_t kOptEnd = 0;
inline constexpr uint16_t kOptComment = 1;
inline constexpr uint16_t kOptShbUserAppl = 4;
inline constexpr uint16_t kOptIfName = 2;
inline constexpr uint16_t kOptIfTsResol = 9;
inline constexpr uint16_t kOptIfTsOffset = 14;
// if_tsresol 6: timestamps in microseconds.
inline constexpr uint8_t kTsResolMicroseconds = 6;

// Records of a name resolution block.
inline constexpr uint16_t kNrbRecordEnd = 0;
inline constexpr uint16_t kNrbRecordIpv4 = 1;

// Link types of the interfaces a TCP capture of this protocol comes from
// (pcap files use the same numbers).
inline constexpr uint32_t kLinkNull = 0;
inline constexpr uint32_t kLinkEthernet = 1;
inline constexpr uint32_t kLinkRaw = 101;
inline constexpr uint32_t kLinkLoop = 108;
inline constexpr uint32_t kLinkSll = 113;
inline constexpr uint32_t kLinkIpv4 = 228;
inline constexpr uint32_t kLinkSll2 = 276;

}  // namespace quor_tool::pcapng

#endif  // QUOR_TOOL_CAPTURE_PCAPNG_FORMAT_H
