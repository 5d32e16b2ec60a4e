// The monitor's side of the fault rules: each direction's stage and the points where its forwarding waits or
// ends.
#ifndef QUOR_TOOL_FAULTS_MONITOR_FAULTS_H
#define QUOR_TOOL_FAULTS_MONITOR_FAULTS_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "faults/apply.h"
#include "faults/report.h"
#include "faults/rule.h"
#include "schema/catalog.h"

namespace quor_tool {

enum class FaultPoint { kNone, kWait, kClose, kReset };

// One direction of a link under fault rules. Its positions count the bytes
// the monitor forwards, from the direction's start; `pending` is the
// monitor's queue of bytes to forward, whose first byte is at base_.
class FlowFaults {
 public:
  bool active() const { return stage_ != nullptr; }
  // Bytes read from the sender: what is to be forwarded is appended to `pending`.
  // The faults applied to messages that began in them.
  std::span<const faults::Applied> feed(const uint8_t *data, size_t size, Bytes &pending);
  void finish(Bytes &pending) {
    if (stage_ != nullptr) stage_->finish(pending);
  }
  // With `sent` bytes of `pending` forwarded: kWait while a hold there lasts,
  // kClose or kReset where the link is to end, else kNone, with `*end`
  // lowered to the next point ahead (forwarding stops there first).
  FaultPoint reached(size_t sent, size_t *end);
  // `pending` was forwarded whole, `size` bytes, and is emptied.
  void forwarded(size_t size) { base_ += size; }
  // Whether forwarding waits at a hold; how long that lasts still (0: over).
  bool waiting() const { return waiting_; }
  int wait_left_ms() const;

 private:
  friend class MonitorFaults;
  std::unique_ptr<faults::FaultStage> stage_;
  std::deque<faults::Marker> markers_;
  std::vector<faults::Applied> applied_;
  uint64_t base_ = 0;
  bool waiting_ = false;
  Clock::time_point until_{};
};

// The rules of a run and where their faults are told.
class MonitorFaults {
 public:
  MonitorFaults(std::vector<faults::Rule> rules, uint64_t seed, int log_fd, std::string log_path)
      : rules_(std::move(rules), seed), reporter_(log_fd, std::move(log_path)) {}
  void attach(FlowFaults &flow, int conn, bool client_to_server);
  void report(int conn, const char *dir, const faults::Applied &fault) { reporter_.report(conn, dir, fault); }
  const std::string &log_failure() const { return reporter_.log_failure(); }

 private:
  faults::RuleSet rules_;
  faults::FaultReporter reporter_;
};

// The fault options of the command line, in their order.
class FaultOptions {
 public:
  void rule(const char *text) { sources_.push_back({false, text}); }
  void file(const char *path) { sources_.push_back({true, path}); }
  void seed(const char *text) { seed_text_ = text; }
  void log(const char *path) { log_path_ = path; }
  // The monitor's --schema descriptions, whose command names rules may use.
  void use_catalog(std::shared_ptr<const schema::Catalog> catalog) { catalog_ = std::move(catalog); }
  // The rules, or nullptr when there are none; a bad rule, seed or log file
  // ends the run in one line with exit status 2.
  std::unique_ptr<MonitorFaults> load();
  void close_log();

 private:
  std::vector<std::pair<bool, std::string>> sources_;  // (a file?, the rule or the path)
  std::shared_ptr<const schema::Catalog> catalog_;     // null without --schema
  const char *seed_text_ = nullptr;
  const char *log_path_ = nullptr;
  int log_fd_ = -1;
};

}  // namespace quor_tool

#endif  // QUOR_TOOL_FAULTS_MONITOR_FAULTS_H
