// Reading a capture: which format a path holds, and a raw directory's files into connections.
#include "capture/capture_reader.h"

#include <errno.h>
#include <sys/stat.h>

#include "capture/byte_order.h"
#include "capture/capture_files.h"
#include "capture/pairing.h"
#include "capture/pcapng_format.h"
#include "capture/raw_directory.h"
#include "errors.h"
#include "input.h"

namespace quor_tool {

namespace {

bool read_directory(const std::string &path, Capture &capture, std::string *why) {
  std::vector<RawConnectionFiles> files;
  if (!list_raw_capture(path, &files, why)) return false;
  for (const RawConnectionFiles &f : files) {
    CapturedConnection &c = capture.connections.emplace_back();
    c.number = f.number;
    c.client = "conn-" + std::to_string(f.number) + ".c2s";
    c.server = "conn-" + std::to_string(f.number) + ".s2c";
    c.from_start = true;
    c.client_closed = true;
    for (auto [file, stream] : {std::pair{f.c2s, &c.c2s}, std::pair{f.s2c, &c.s2c}}) {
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
  return read_raw_capture(path, out, why);
}

bool read_raw_capture(const std::string &dir, Capture *out, std::string *why) {
  Capture capture;
  if (!read_directory(dir, capture, why)) return false;
  return capture::finish_capture(capture, dir, out, why);
}

}  // namespace quor_tool
