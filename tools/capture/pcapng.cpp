// pcapng blocks, each written whole with one call.
#include "capture/pcapng.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "async_writer.h"
#include "capture/pcapng_format.h"
#include "errors.h"
#include "exit_status.h"
#include "io.h"
#include "message.h"
#include "options.h"

namespace quor_tool {

namespace {

using namespace pcapng;

constexpr uint32_t kSnapLength = 262144;  // what Wireshark accepts; our frames stay below 65550

// Shifting, not copying memory, gives the low byte first on any host: put32 of 0x1A2B3C4D appends
// 4D 3C 2B 1A.
void put16(std::vector<uint8_t> &out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t> &out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v));
  put16(out, static_cast<uint16_t>(v >> 16));
}
// Pads by the size of the whole vector. That aligns fields within the block because body() starts
// it with 8 bytes, itself a multiple of 4.
void pad4(std::vector<uint8_t> &out) {
  while (out.size() % 4 != 0) out.push_back(0);
}
void option(std::vector<uint8_t> &out, uint16_t code, std::span<const uint8_t> value) {
  put16(out, code);
  // The length leaves out the padding, which a reader works out for itself: a 5-byte text is
  // stored with length 5, then 3 zero bytes.
  put16(out, static_cast<uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  pad4(out);
}
void option(std::vector<uint8_t> &out, uint16_t code, const std::string &text) {
  option(out, code, std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
}
void end_options(std::vector<uint8_t> &out) {
  put16(out, kOptEnd);
  put16(out, 0);
}

}  // namespace

int create_capture_file(const char *command, const char *path) {
  // O_EXCL makes the check for an existing file and the creation one step, so a file appearing in
  // between is not overwritten either.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST)
    fail(kExitOutput, "%s: '%s' exists; a capture is never overwritten", command, path);
  if (fd < 0) fail(kExitOutput, "%s: cannot create '%s': %s", command, path, errno_text(errno).c_str());
  return fd;
}

CaptureOutput::~CaptureOutput() {
  if (kept_ || path_.empty()) return;
  close(fd_);
  unlink(path_.c_str());
}

bool CaptureOutput::keep() {
  if (path_.empty()) return true;
  // Set before close(), so that the destructor neither closes the descriptor a second time nor
  // unlinks the path again, even when close() fails.
  kept_ = true;
  if (close(fd_) == 0) return true;
  // unlink() may change errno, and the caller is to see the reason close() failed.
  const int err = errno;
  unlink(path_.c_str());
  errno = err;
  return false;
}

// A block's body is built after 8 bytes left free for its type and length.
std::vector<uint8_t> PcapngWriter::body(size_t reserve) {
  std::vector<uint8_t> out;
  out.reserve(reserve + 16);
  out.resize(8);
  return out;
}

void PcapngWriter::block(uint32_t type, std::vector<uint8_t> &out) {
  if (!active()) return;
  // `out` already counts the 8 bytes in front, so only the trailing copy of the length is added. A
  // name block without entries has 8 + 4 bytes here and a total of 16.
  const uint32_t total = static_cast<uint32_t>(out.size() + 4);
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(type >> (8 * i));
    out[4 + i] = static_cast<uint8_t>(total >> (8 * i));
  }
  put32(out, total);
  if (async_ != nullptr) {
    // A writer built on an AsyncWriter has fd_ -1, so clearing async_ makes active() false and
    // later blocks are dropped.
    if (!async_->write(std::move(out))) async_ = nullptr;
    return;
  }
  if (!write_all(fd_, out.data(), out.size(), kDefaultTimeoutMs)) {
    const std::string after = goes_on_.empty() ? "" : "; capture stopped, " + goes_on_;
    if (errno == EPIPE) {
      error("%s: the reader of the capture has gone%s", label_.c_str(), after.c_str());
    } else {
      error("%s: writing the capture failed: %s%s", label_.c_str(), errno_text(errno).c_str(), after.c_str());
    }
    // Only forgets the descriptor, which turns active() false. Closing it is left to its owner,
    // such as CaptureOutput.
    fd_ = -1;
  }
}

void PcapngWriter::start(const std::string &application, const std::string &interface_name) {
  std::vector<uint8_t> shb = body(64);
  put32(shb, kByteOrderMagic);
  put16(shb, 1);  // version 1.0
  put16(shb, 0);
  put32(shb, 0xFFFFFFFF);  // section length not known: written as it goes
  put32(shb, 0xFFFFFFFF);
  option(shb, kOptShbUserAppl, application);
  end_options(shb);
  block(kSectionHeader, shb);

  std::vector<uint8_t> idb = body(64);
  put16(idb, kLinkEthernet);
  put16(idb, 0);
  put32(idb, kSnapLength);
  option(idb, kOptIfName, interface_name);
  const uint8_t resolution = kTsResolMicroseconds;
  option(idb, kOptIfTsResol, std::span(&resolution, 1));
  end_options(idb);
  block(kInterfaceDescription, idb);
}

void PcapngWriter::names(const std::vector<std::pair<uint32_t, std::string>> &entries) {
  std::vector<uint8_t> nrb = body(256);
  for (const auto &[address, name] : entries) {
    // The address goes in network order, unlike the little-endian fields around it: 0x7F000001
    // becomes 7F 00 00 01. With the name "ab" and its final zero the record's length is 7, padded
    // to 8.
    std::vector<uint8_t> value = {static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                                  static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    value.insert(value.end(), name.begin(), name.end());
    value.push_back(0);
    option(nrb, kNrbRecordIpv4, value);
  }
  put16(nrb, kNrbRecordEnd);
  put16(nrb, 0);
  block(kNameResolution, nrb);
}

void PcapngWriter::packet(uint64_t time_us, std::span<const uint8_t> frame, const std::string &comment) {
  std::vector<uint8_t> epb = body(frame.size() + comment.size() + 32);
  put32(epb, 0);  // interface 0
  // The timestamp is two 32-bit halves, the high one first, though each half is little-endian.
  put32(epb, static_cast<uint32_t>(time_us >> 32));
  put32(epb, static_cast<uint32_t>(time_us));
  // Captured and original length are the same, as frames are stored whole.
  put32(epb, static_cast<uint32_t>(frame.size()));
  put32(epb, static_cast<uint32_t>(frame.size()));
  epb.insert(epb.end(), frame.begin(), frame.end());
  pad4(epb);
  // Options may be left out entirely, so without a comment the block ends after the padded frame
  // and needs no end marker.
  if (!comment.empty()) {
    option(epb, kOptComment, comment);
    end_options(epb);
  }
  block(kEnhancedPacket, epb);
}

}  // namespace quor_tool
