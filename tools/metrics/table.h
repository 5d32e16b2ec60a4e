// The figures as tables for people and as one JSON object: per command sorted by
// a column, and the busiest connections (quor stats and quor top).
#ifndef QUOR_TOOL_METRICS_TABLE_H
#define QUOR_TOOL_METRICS_TABLE_H

#include <string>
#include <vector>

#include "metrics/model.h"

namespace quor_tool::metrics {

// One command's line: its figures over `seconds` (rate -1 when there is no time).
struct CommandRow {
  std::string cmd;
  uint64_t requests = 0;
  double rate = -1;
  double p50_s = -1, p99_s = -1, max_s = -1;  // -1: nothing answered, or no times
  uint64_t answers[kAnswerKinds] = {};
  std::vector<std::pair<unsigned, uint64_t>> error_status;
  uint64_t late = 0, in_flight = 0;
  uint64_t errors() const { return answers[kErrorNotice] + answers[kTimeout] + answers[kClosed]; }
};

// The columns a table can be sorted by, as the keys of quor top name them.
enum class SortBy { kCount, kRate, kP50, kP99, kErrors };

// `timed`: the feed has real times (a raw directory has none).
std::vector<CommandRow> command_rows(const Snapshot &s, double seconds, bool timed, SortBy by);
// Sorts rows by a column, the greatest first (stable).
void sort_rows(std::vector<CommandRow> &rows, SortBy by);
// The busiest connections first (by requests), at most `limit`.
std::vector<ConnectionFigures> busiest(const Snapshot &s, size_t limit);

std::string command_table(const std::vector<CommandRow> &rows);
std::string connection_table(const std::vector<ConnectionFigures> &conns, double now_s);
std::string problems_line(const Snapshot &s);
// A time in a column: 136us, 1.25ms, "-" when unknown.
std::string short_time(double s);

std::string command_json(const CommandRow &row);
std::string connection_json(const ConnectionFigures &c);
std::string problems_json(const Snapshot &s);

}  // namespace quor_tool::metrics

#endif  // QUOR_TOOL_METRICS_TABLE_H
