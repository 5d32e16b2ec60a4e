// What the tool prints: messages and events on standard output (text or JSON
// lines), the demo's narrative, latency summaries, and status lines on standard error.
#ifndef QUOR_TOOL_PRINT_H
#define QUOR_TOOL_PRINT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <span>
#include <string>
#include <vector>

#include "quor.h"
#include "text.h"

namespace quor_tool {

struct OutputOptions {
  bool json = false;
  bool quiet = false;
  bool hexdump = false;
};
extern OutputOptions g_output;

// What goes in front of a message or event line.
struct LineContext {
  const char *actor = nullptr;  // "client"/"server" in the demo
  bool with_time = false;       // wall clock, as a bus monitor shows it
  int conn = -1;
  int64_t offset = -1;        // position in a decoded stream
  const char *dir = nullptr;  // "->", "<-", "c->s", "s->c"
};
struct Credentials {
  bool present = false;
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

void print_message(const LineContext &ctx, const quor_message_header_t &hdr, std::span<const uint8_t> payload,
                   const char *note = nullptr, const Credentials *cred = nullptr);
void print_event(const LineContext &ctx, const char *event, const std::string &detail);
// The members a JSON line of this context starts with, for a line with members of its own.
JsonObject json_line(const LineContext &ctx);
// Narrative text of the demo; plain lines, skipped in JSON mode.
void print_text(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A line about the tool's own state ("listening on ADDR") on standard error,
// where it stays apart from the messages on standard output.
void status_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Text on standard output as it is, through the same stream and lock as every
// line; a failed write is remembered for finish_output.
void write_stdout(const char *text);
// Whether a write to standard output has failed.
bool output_failed();
// Flushes and closes standard output; after a failed write, one error line and
// exit status 1 (or `status` when that already says a failure).
int finish_output(int status);

struct LatencySummary {
  size_t count = 0;
  double p50 = 0, p99 = 0, min = 0, max = 0;
};
LatencySummary summarize(std::vector<double> ms);
void print_summary(const char *label, const LatencySummary &s);

}  // namespace quor_tool

#endif  // QUOR_TOOL_PRINT_H
