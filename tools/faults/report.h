// How the monitor tells of an applied fault: a line of its output, the --fault-log and a capture comment.
#ifndef QUOR_TOOL_FAULTS_REPORT_H
#define QUOR_TOOL_FAULTS_REPORT_H

#include <span>
#include <string>

#include "capture/pcap_capture.h"

#include "faults/apply.h"

namespace quor_tool::faults {

// The comment a capture's packet carries for a fault.
std::string capture_comment(const Applied &fault);
// `size` bytes read from one side into the capture, cut where each of
// `faults` (in order) has its message begin, so that the packet there carries
// its comment.
void capture_with_comments(PcapCapture &pcap, int conn, TcpFlow::Side from, const uint8_t *bytes, size_t size,
                           std::span<const Applied> faults);

// Writes each fault as a line (text or JSON, as the output is) and, with a
// --fault-log, as one JSON object a line there. A log that cannot be written
// stops in one line; the faults go on.
class FaultReporter {
 public:
  explicit FaultReporter(int log_fd, std::string log_path)
      : log_fd_(log_fd), log_path_(std::move(log_path)) {}
  void report(int conn, const char *dir, const Applied &fault);
  // Why the log stopped early; empty when it did not.
  const std::string &log_failure() const { return log_failure_; }

 private:
  int log_fd_;
  std::string log_path_;
  std::string log_failure_;
};

}  // namespace quor_tool::faults

#endif  // QUOR_TOOL_FAULTS_REPORT_H
