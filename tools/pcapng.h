// pcapng output: a section header, one Ethernet interface, packets and name records.
#ifndef QUOR_TOOL_PCAPNG_H
#define QUOR_TOOL_PCAPNG_H

#include <stdint.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quor_tool {

// Writes one block at a time straight to a descriptor, with no buffering of its
// own, so a reader at the other end of a pipe sees each packet as it happens
// (or hands each block to an AsyncWriter, which writes it as soon as it can).
// Blocks are written little-endian, whatever the host's byte order; readers
// learn the order from the section header. The first failed write stops the
// capture: it says so in one line (naming `label`) and ignores later calls, so
// whatever else the program does goes on.
// A new file for a capture, or exit 2 naming `command`: a file that exists
// (an earlier capture, as likely as not) is never overwritten.
int create_capture_file(const char *command, const char *path);

class AsyncWriter;

class PcapngWriter {
 public:
  PcapngWriter(int fd, std::string label) : fd_(fd), label_(std::move(label)) {}
  // Blocks handed to `out` instead, which never keeps the caller waiting.
  explicit PcapngWriter(AsyncWriter &out) : fd_(-1), async_(&out) {}
  PcapngWriter(const PcapngWriter &) = delete;
  PcapngWriter &operator=(const PcapngWriter &) = delete;

  // The section header naming `application`, and interface 0: Ethernet,
  // microsecond timestamps.
  void start(const std::string &application, const std::string &interface_name);
  // A name resolution block: each IPv4 address (host order) with its name.
  void names(const std::vector<std::pair<uint32_t, std::string>> &entries);
  // An enhanced packet block on interface 0, with an optional comment.
  void packet(uint64_t time_us, std::span<const uint8_t> frame, const std::string &comment = "");

  bool active() const { return fd_ >= 0 || async_ != nullptr; }

 private:
  static std::vector<uint8_t> body(size_t reserve);
  void block(uint32_t type, std::vector<uint8_t> &out);

  int fd_;
  std::string label_;
  AsyncWriter *async_ = nullptr;
};

}  // namespace quor_tool

#endif  // QUOR_TOOL_PCAPNG_H
