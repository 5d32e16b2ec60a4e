// `quor pcap`: the raw files of `quor monitor --capture` as one pcapng capture.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "capture/capture_reader.h"
#include "capture/pcapng.h"
#include "capture/raw_directory.h"
#include "capture/tcp_flow.h"
#include "commands/commands.h"
#include "errors.h"
#include "exit_status.h"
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
    "first, 1 ms apart from the files' modification time. Every connection needs\n"
    "both its files. An OUT that exists is refused, and one that cannot be written\n"
    "whole is removed.\n"
    "\n"
    "  --help\n";

constexpr uint64_t kStepUs = 1000;

// A stream cut where the reader found its parts: the acceptance byte, each
// message, and the bytes between that are no message, each a piece of its own.
std::vector<std::span<const uint8_t>> pieces(const CapturedStream &stream,
                                             const std::vector<CapturedMessage> &messages, bool acceptance) {
  std::vector<uint64_t> cuts = {0};
  if (acceptance) cuts.push_back(1);
  for (const CapturedMessage &m : messages) {
    cuts.push_back(m.offset);
    cuts.push_back(m.offset + m.frame.size());
  }
  cuts.push_back(stream.bytes.size());
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::span<const uint8_t>> out;
  const std::span<const uint8_t> all(stream.bytes);
  for (size_t i = 1; i < cuts.size(); ++i) {
    if (cuts[i] > cuts[i - 1] && cuts[i] <= all.size())
      out.push_back(all.subspan(cuts[i - 1], cuts[i] - cuts[i - 1]));
  }
  return out;
}

uint64_t modified_us(const std::string &path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000 +
         static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000;
}

// One connection as a TCP flow: the acceptance first, then client and server
// pieces in turn, 1 ms apart.
void write_connection(PcapngWriter &out, const std::string &dir, const CapturedConnection &c) {
  const std::string c2s_path = raw_capture_path(dir, c.number, RawDirection::kClientToServer);
  const std::vector<std::span<const uint8_t>> c2s = pieces(c.c2s, c.requests, false);
  const std::vector<std::span<const uint8_t>> s2c = pieces(c.s2c, c.answers, c.accepted);
  uint64_t t = modified_us(c2s_path);
  TcpFlow flow(out, synthetic_client(c.number), {kSyntheticServerIp, kSyntheticServerPort},
               static_cast<uint32_t>(c.number));
  flow.open(t, "quor conn " + std::to_string(c.number) + ", from " + dir + "/conn-" +
                   std::to_string(c.number) +
                   ".c2s and .s2c; the order of the directions and the times are made up");
  size_t next_down = 0;
  if (c.accepted && !s2c.empty()) {
    flow.data(TcpFlow::kServer, t += kStepUs, s2c[0].data(), s2c[0].size());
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

}  // namespace

int cmd_pcap(int argc, char **argv) {
  int first = parse_options("pcap", argc, argv, kUsage, {}, [](int, const char *) {});
  if (argc - first != 2) usage_error("pcap", "expected a directory and an output file");
  const std::string dir = argv[first];
  const char *out_path = argv[first + 1];
  Capture capture;
  std::string why;
  if (!read_raw_capture(dir, &capture, &why)) usage_error("pcap", "%s", why.c_str());

  const bool to_stdout = strcmp(out_path, "-") == 0;
  // A reader that goes away (quor pcap DIR - | head) is a failed write, not a signal.
  signal(SIGPIPE, SIG_IGN);
  int fd = to_stdout ? STDOUT_FILENO : create_capture_file("pcap", out_path);
  // What was begun is removed unless it was written whole, also when the run
  // ends with an exception.
  CaptureOutput output(to_stdout ? nullptr : out_path, fd);
  PcapngWriter out(fd, "pcap", "");
  out.start(std::string("quor ") + QUOR_VERSION, "quor pcap " + dir);
  for (const CapturedConnection &c : capture.connections) {
    if (!out.active()) break;
    write_connection(out, dir, c);
  }
  // A reader of standard output that goes away is a failed write like any other
  // there; a file of the user's that cannot be written is the output's status.
  const int failed = to_stdout ? kExitFailure : kExitOutput;
  if (!out.active()) return failed;
  if (!output.keep()) {
    error("pcap: writing '%s' failed: %s", out_path, errno_text(errno).c_str());
    return failed;
  }
  return kExitOk;
}

}  // namespace quor_tool
