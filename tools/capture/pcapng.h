// pcapng output: a section header, one Ethernet interface, packets and name records.
#ifndef QUOR_TOOL_CAPTURE_PCAPNG_H
#define QUOR_TOOL_CAPTURE_PCAPNG_H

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
// capture: it says so in one line (naming `label`, then `goes_on`, what the
// program does without it, if anything) and ignores later calls.
// A new file for a capture, or exit 2 naming `command`: a file that exists
// (an earlier capture, as likely as not) is never overwritten.
int create_capture_file(const char *command, const char *path);

// A capture file being written, removed again unless keep() closed it whole: a
// command that fails, or ends with an exception, leaves no partial capture.
// With no path (standard output) there is nothing to remove or close.
class CaptureOutput {
 public:
  CaptureOutput(const char *path, int fd) : path_(path == nullptr ? "" : path), fd_(fd) {}
  CaptureOutput(const CaptureOutput &) = delete;
  CaptureOutput &operator=(const CaptureOutput &) = delete;
  ~CaptureOutput();
  // Closes the file; false (errno set, the file removed) when that fails.
  bool keep();

 private:
  std::string path_;
  int fd_;
  bool kept_ = false;
};

class AsyncWriter;

class PcapngWriter {
 public:
  PcapngWriter(int fd, std::string label, std::string goes_on = "")
      : fd_(fd), label_(std::move(label)), goes_on_(std::move(goes_on)) {}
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
  std::string goes_on_;
  AsyncWriter *async_ = nullptr;
};

}  // namespace quor_tool

#endif  // QUOR_TOOL_CAPTURE_PCAPNG_H
