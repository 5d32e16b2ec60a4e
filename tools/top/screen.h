// What quor top shows: a screen of the busiest commands and connections, or one
// summary line per interval when standard output is not a terminal.
#ifndef QUOR_TOOL_TOP_SCREEN_H
#define QUOR_TOOL_TOP_SCREEN_H

#include <map>
#include <string>

#include "metrics/model.h"
#include "metrics/table.h"

namespace quor_tool::top {

// The figures of one refresh, with the rates over the interval since the last.
class View {
 public:
  // `source` says where the figures come from, for the title line.
  explicit View(std::string source) : source_(std::move(source)) {}
  // Takes a new snapshot; `seconds` since the last one.
  void update(const metrics::Snapshot &s, double seconds);
  void set_sort(metrics::SortBy by) { sort_ = by; }
  metrics::SortBy sort() const { return sort_; }
  void set_note(std::string note) { note_ = std::move(note); }
  // The whole screen for a terminal of `rows` lines, from its top left corner.
  std::string screen(int rows, int columns) const;
  // One line: the totals and the busiest command of the interval.
  std::string summary() const;

 private:
  std::string source_, note_;
  metrics::SortBy sort_ = metrics::SortBy::kRate;
  metrics::Snapshot now_;
  std::vector<metrics::CommandRow> rows_;
  std::map<std::string, uint64_t> last_requests_;
  uint64_t total_ = 0, last_total_ = 0;
  double interval_s_ = 0;
};

}  // namespace quor_tool::top

#endif  // QUOR_TOOL_TOP_SCREEN_H
