// Reports of applied faults: the output line, the --fault-log object and the capture comment.
#include "faults/report.h"

#include <errno.h>

#include <algorithm>

#include "errors.h"
#include "io.h"
#include "print.h"
#include "text.h"

namespace quor_tool::faults {

namespace {

JsonObject fault_object(JsonObject j, const Applied &fault) {
  j.text("event", "fault").number("cmd", fault.cmd).number("id", fault.id).text("rule", fault.what);
  return j;
}

}  // namespace

std::string capture_comment(const Applied &fault) {
  return format("quor fault: %s (cmd=0x%04X id=0x%08X)", fault.what.c_str(), fault.cmd,
                static_cast<unsigned>(fault.id));
}

void capture_with_comments(PcapCapture &pcap, int conn, TcpFlow::Side from, const uint8_t *bytes, size_t size,
                           std::span<const Applied> faults) {
  size_t done = 0;
  for (size_t i = 0; i < faults.size(); ++i) {
    const size_t start = std::max(done, faults[i].chunk_offset);
    if (start > done) pcap.data(conn, from, bytes + done, start - done);
    const size_t end = i + 1 < faults.size() ? std::max(start, faults[i + 1].chunk_offset) : size;
    pcap.data(conn, from, bytes + start, end - start, capture_comment(faults[i]));
    done = end;
  }
  if (done < size) pcap.data(conn, from, bytes + done, size - done);
}

void FaultReporter::report(int conn, const char *dir, const Applied &fault) {
  LineContext ctx;
  ctx.with_time = true;
  ctx.conn = conn;
  ctx.dir = dir;
  if (!g_output.quiet) {
    if (g_output.json) {
      write_stdout((fault_object(json_line(ctx), fault).str() + "\n").c_str());
    } else {
      print_event(ctx, "fault",
                  format("fault: cmd=0x%04X id=0x%08X: rule '%s'", fault.cmd, static_cast<unsigned>(fault.id),
                         fault.what.c_str()));
    }
  }
  if (log_fd_ < 0) return;
  const std::string line = fault_object(json_line(ctx), fault).str() + "\n";
  if (!write_all(log_fd_, reinterpret_cast<const uint8_t *>(line.data()), line.size(), kDefaultTimeoutMs)) {
    log_failure_ = "writing the --fault-log '" + log_path_ + "' failed: " + errno_text(errno);
    error("monitor: %s; the log stops, the faults go on", log_failure_.c_str());
    log_fd_ = -1;
  }
}

}  // namespace quor_tool::faults
