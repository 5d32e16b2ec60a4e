// Judging a replay: each recorded transaction, acceptance and extra message
// against what the run brought, as a verdict with its details.
#ifndef QUOR_TOOL_REPLAY_FINDINGS_H
#define QUOR_TOOL_REPLAY_FINDINGS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "capture/capture_reader.h"
#include "replay/compare.h"
#include "replay/fields.h"
#include "replay/replayer.h"

namespace quor_tool::replay {

enum Verdict { kMatch, kDiff, kMissing, kUnexpected, kTimeout, kVerdictCount };
inline constexpr const char *kVerdictNames[kVerdictCount] = {"MATCH", "DIFF", "MISSING", "UNEXPECTED",
                                                             "TIMEOUT"};

struct Finding {
  Verdict verdict = kMatch;
  uint64_t order = 0;  // where it falls in the recorded conversation
  int conn = 0;
  int request = 0;   // 1-based; 0 for the acceptance or an extra message
  std::string what;  // "req 2 cmd=0x0010 id=0x..." or "acceptance"
  std::string detail;
  bool pipelined = false;
  double recorded_ms = -1, replayed_ms = -1;
  std::vector<FieldDiff> fields;
  PayloadDiff payload;
  bool has_payload_diff = false;
  DescribedDiff described;  // a described reply: its payload by field
  bool has_described_diff = false;
};

// The findings of a run in the recorded conversation's order.
std::vector<Finding> judge(const Capture &capture, const RunResult &run, const Rules &rules);
// What differs between runs against one server, added to `rules`.
void learn_noise(const Capture &capture, const std::vector<RunResult> &runs, Rules &rules);
// "cmd=0x0010 id=0x00000104 len=5"
std::string message_text(const quor_message_header_t &h);

}  // namespace quor_tool::replay

#endif  // QUOR_TOOL_REPLAY_FINDINGS_H
