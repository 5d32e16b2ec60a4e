// Reading a capture: which format a path holds, and a raw directory's files into connections.
#include "capture/capture_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture/byte_order.h"
#include "capture/capture_files.h"
#include "capture/pairing.h"
#include "capture/pcapng_format.h"
#include "capture/raw_directory.h"
#include "errors.h"
#include "input.h"

namespace quor_tool {

namespace {

constexpr size_t kMagicSize = 4;

std::string too_large(const std::string &path) {
  return "'" + path + "' is larger than " + std::to_string(kMaxCaptureBytes >> 20) +
         " MiB, the most a capture may hold (split it, e.g. with editcap -c)";
}

bool is_capture_magic(const uint8_t *p) {
  using namespace capture;
  const uint32_t magic = le32(p), big_magic = be32(p);
  return magic == pcapng::kSectionHeader || magic == kPcapMicro || magic == kPcapNano ||
         big_magic == kPcapMicro || big_magic == kPcapNano;
}

// A capture file, read whole up to the bound: what does not start like one is
// refused after its first bytes (replay /dev/zero ends at once), what is larger
// than the bound is refused before it is read.
bool read_capture_bytes(const std::string &path, Bytes *file, std::string *why) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot read '" + path + "': " + errno_text(errno);
    return false;
  }
  // The first bytes by hand: a regular file's are not read by a bounded read
  // that finds the file over its bound.
  Bytes head(kMagicSize);
  size_t have = 0;
  int err = 0;
  while (have < kMagicSize) {
    const ssize_t n = read(fd, head.data() + have, kMagicSize - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  Input rest;
  bool ok = err == 0;
  if (!ok) *why = errno_text(err);
  const bool capture = have == kMagicSize && is_capture_magic(head.data());
  // The bound against the whole file: a regular file's size counts from its start.
  if (ok && capture) ok = read_input(fd, kMaxCaptureBytes, &rest, why);
  close(fd);
  if (!ok) {
    *why = "cannot read '" + path + "': " + *why;
    return false;
  }
  if (!capture) {
    *why = "'" + path + "' is neither a pcapng nor a pcap file nor a capture directory";
    return false;
  }
  if (rest.over_limit || kMagicSize + rest.data.size() > kMaxCaptureBytes) {
    *why = too_large(path);
    return false;
  }
  *file = std::move(head);
  file->insert(file->end(), rest.data.begin(), rest.data.end());
  return true;
}

bool read_directory(const std::string &path, Capture &capture, std::string *why) {
  std::vector<RawConnectionFiles> files;
  if (!list_raw_capture(path, &files, why)) return false;
  // The bound holds for the directory as a whole.
  size_t left = kMaxCaptureBytes;
  for (const RawConnectionFiles &f : files) {
    CapturedConnection &c = capture.connections.emplace_back();
    c.number = f.number;
    c.client = "conn-" + std::to_string(f.number) + ".c2s";
    c.server = "conn-" + std::to_string(f.number) + ".s2c";
    c.from_start = true;
    c.client_closed = true;
    for (auto [file, stream] : {std::pair{f.c2s, &c.c2s}, std::pair{f.s2c, &c.s2c}}) {
      Input in;
      if (!read_input(file.c_str(), left, &in, why)) {
        *why = "cannot read '" + file + "': " + *why;
        return false;
      }
      if (in.over_limit) {
        *why = too_large(path);
        return false;
      }
      left -= in.data.size();
      stream->bytes = std::move(in.data);
      if (!stream->bytes.empty()) stream->chunks.push_back({});
    }
  }
  capture.format = kRawCaptureFormat;
  return true;
}

}  // namespace

bool read_capture_file(const Bytes &file, const std::string &name, Capture *out, std::string *why) {
  using namespace capture;
  Capture capture;
  const uint32_t magic = file.size() >= 4 ? le32(file.data()) : 0;
  const uint32_t big_magic = file.size() >= 4 ? be32(file.data()) : 0;
  bool ok;
  if (magic == pcapng::kSectionHeader) {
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

bool read_capture(const std::string &path, Capture *out, std::string *why, Bytes *file) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *why = "cannot open '" + path + "': " + errno_text(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    Bytes own;
    Bytes &contents = file != nullptr ? *file : own;
    if (!read_capture_bytes(path, &contents, why)) return false;
    return read_capture_file(contents, path, out, why);
  }
  return read_raw_capture(path, out, why);
}

bool read_raw_capture(const std::string &dir, Capture *out, std::string *why) {
  Capture capture;
  if (!read_directory(dir, capture, why)) return false;
  return capture::finish_capture(capture, dir, out, why);
}

}  // namespace quor_tool
