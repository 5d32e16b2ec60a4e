// `quor pcap`: the raw files of `quor monitor --capture` as one pcapng capture.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "capture/pcapng.h"
#include "capture/tcp_flow.h"
#include "commands/commands.h"
#include "errors.h"
#include "exit_status.h"
#include "frame.h"
#include "input.h"
#include "message.h"
#include "options.h"

namespace quor_tool {

namespace {

constexpr const char *kUsage =
    "Usage: quor pcap [OPTIONS] DIR OUT\n"
    "\n"
    "Turn the raw files that 'quor monitor --capture DIR' wrote (DIR/conn-N.c2s and\n"
    "DIR/conn-N.s2c) into one pcapng capture OUT ('-': standard output), each\n"
    "connection a TCP flow as 'quor monitor --pcap' writes it. The raw files keep\n"
    "neither times nor the order of the two directions: messages alternate, client\n"
    "first, 1 ms apart from the files' modification time. An OUT that exists is\n"
    "refused.\n"
    "\n"
    "  --help\n";

constexpr uint64_t kStepUs = 1000;

// A stream cut where its messages end: the acceptance byte (server side), each
// message, and, from the first header that is not valid, the rest in one piece.
std::vector<std::span<const uint8_t>> pieces(const Bytes &stream, bool server) {
  std::vector<std::span<const uint8_t>> out;
  const std::span<const uint8_t> all(stream);
  size_t at = 0;
  if (server && !stream.empty() && stream[0] == 0x01) {
    out.push_back(all.subspan(0, 1));
    at = 1;
  }
  while (at < stream.size()) {
    size_t size = stream.size() - at;
    if (size >= kHeaderSize) {
      const quor_message_header_t hdr = header_from_wire(stream.data() + at);
      if (hdr.magic == QUOR_MESSAGE_MAGIC && hdr.len <= kMaxPayload)
        size = std::min(size, kHeaderSize + hdr.len);
    }
    out.push_back(all.subspan(at, size));
    at += size;
  }
  return out;
}

Bytes read_or_fail(const std::string &path) {
  Bytes data;
  std::string why;
  if (!read_input(path.c_str(), &data, &why)) usage_error("pcap", "%s", why.c_str());
  return data;
}

uint64_t modified_us(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000 +
         static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000;
}

// The connection numbers N of DIR/conn-N.c2s, in order.
std::vector<int> connections(const char *dir) {
  DIR *d = opendir(dir);
  if (d == nullptr) usage_error("pcap", "cannot read the directory '%s': %s", dir, errno_text(errno).c_str());
  std::vector<int> numbers;
  while (const dirent *entry = readdir(d)) {
    int number = 0;
    int end = 0;
    if (sscanf(entry->d_name, "conn-%d.c2s%n", &number, &end) == 1 && entry->d_name[end] == '\0' &&
        number > 0) {
      numbers.push_back(number);
    }
  }
  closedir(d);
  std::sort(numbers.begin(), numbers.end());
  if (numbers.empty()) usage_error("pcap", "no conn-N.c2s files in '%s'", dir);
  return numbers;
}

}  // namespace

int cmd_pcap(int argc, char **argv) {
  int first = parse_options("pcap", argc, argv, kUsage, {}, [](int, const char *) {});
  if (argc - first != 2) usage_error("pcap", "expected a directory and an output file");
  const char *dir = argv[first];
  const char *out_path = argv[first + 1];
  const std::vector<int> numbers = connections(dir);

  const bool to_stdout = strcmp(out_path, "-") == 0;
  int fd = to_stdout ? STDOUT_FILENO : create_capture_file("pcap", out_path);
  PcapngWriter out(fd, "pcap");
  out.start(std::string("quor ") + QUOR_VERSION, std::string("quor pcap ") + dir);
  for (int number : numbers) {
    const std::string base = std::string(dir) + "/conn-" + std::to_string(number);
    const Bytes up = read_or_fail(base + ".c2s");
    const Bytes down = read_or_fail(base + ".s2c");
    const std::vector<std::span<const uint8_t>> c2s = pieces(up, false);
    std::vector<std::span<const uint8_t>> s2c = pieces(down, true);
    uint64_t t = modified_us(base + ".c2s");
    TcpFlow flow(out, synthetic_client(number), {kSyntheticServerIp, kSyntheticServerPort},
                 static_cast<uint32_t>(number));
    flow.open(t, "quor conn " + std::to_string(number) + ", from " + base +
                     ".c2s and .s2c; the order of the directions and the times are made up");
    size_t next_down = 0;
    if (!s2c.empty() && s2c[0].size() == 1 && !down.empty() && down[0] == 0x01) {
      flow.data(TcpFlow::kServer, t += kStepUs, s2c[0].data(), 1);
      next_down = 1;
    }
    for (size_t i = 0; i < std::max(c2s.size(), s2c.size() - next_down); ++i) {
      if (i < c2s.size()) flow.data(TcpFlow::kClient, t += kStepUs, c2s[i].data(), c2s[i].size());
      if (next_down + i < s2c.size()) {
        const auto piece = s2c[next_down + i];
        flow.data(TcpFlow::kServer, t += kStepUs, piece.data(), piece.size());
      }
    }
    flow.fin(TcpFlow::kClient, t += kStepUs);
    flow.fin(TcpFlow::kServer, t);
  }
  const bool written = out.active();
  if (!to_stdout) close(fd);
  return written ? kExitOk : kExitFailure;
}

}  // namespace quor_tool
