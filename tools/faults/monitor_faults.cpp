// Fault points in a direction's forwarding: holds that end by the clock, and ends of the link.
#include "faults/monitor_faults.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "errors.h"
#include "exit_status.h"
#include "numbers.h"
#include "options.h"
#include "print.h"
#include "schema/catalog.h"

namespace quor_tool {

std::span<const faults::Applied> FlowFaults::feed(const uint8_t *data, size_t size, Bytes &pending) {
  applied_.clear();
  stage_->feed(data, size, base_, pending, markers_, applied_);
  return applied_;
}

FaultPoint FlowFaults::reached(size_t sent, size_t *end) {
  waiting_ = false;
  while (!markers_.empty()) {
    faults::Marker &point = markers_.front();
    if (point.at > base_ + sent) {
      *end = std::min(*end, static_cast<size_t>(point.at - base_));
      return FaultPoint::kNone;
    }
    if (point.kind == faults::Marker::kHold) {
      const Clock::time_point now = Clock::now();
      // A stall counts from the moment the bytes before it are forwarded.
      if (point.ms > 0 && !point.started) {
        point.until = now + std::chrono::milliseconds(point.ms);
        point.started = true;
      }
      if (now < point.until) {
        waiting_ = true;
        until_ = point.until;
        return FaultPoint::kWait;
      }
      markers_.pop_front();
      continue;
    }
    const FaultPoint ending = point.kind == faults::Marker::kClose ? FaultPoint::kClose : FaultPoint::kReset;
    markers_.pop_front();
    return ending;
  }
  return FaultPoint::kNone;
}

int FlowFaults::wait_left_ms() const {
  const auto left = until_ - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up: a poll that wakes a little early would only spin once more.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void MonitorFaults::attach(FlowFaults &flow, int conn, bool client_to_server) {
  // The server's side begins with its acceptance byte.
  flow.stage_ = std::make_unique<faults::FaultStage>(rules_, conn, client_to_server, !client_to_server);
}

namespace {

// A rule for a cmd that no loaded description has can never match what a
// client of that service sends: a warning, since the traffic may differ.
void warn_undescribed(const schema::Catalog &catalog, const std::vector<faults::Rule> &rules) {
  for (const faults::Rule &rule : rules) {
    if (rule.cmd_low == 0 && rule.cmd_high == 0xFFFF) continue;
    bool described = false;
    for (const auto &service : catalog.services())
      for (const schema::Command &command : service->commands)
        described = described || (command.cmd >= rule.cmd_low && command.cmd <= rule.cmd_high);
    if (!described)
      status_line(
          "monitor: warning: fault rule '%s' can never match: no command of the description has its cmd",
          rule.text.c_str());
  }
}

}  // namespace

std::unique_ptr<MonitorFaults> FaultOptions::load() {
  const schema::Catalog none;
  const schema::Catalog &catalog = catalog_ != nullptr ? *catalog_ : none;
  const faults::CmdNames names = [&catalog](const std::string &name, uint16_t *cmd, std::string *why) {
    std::string services;
    for (const auto &service : catalog.services()) {
      if (const schema::Command *command = service->find(name)) {
        *cmd = command->cmd;
        return true;
      }
      services += (services.empty() ? "" : ", ") + service->name;
    }
    *why = "no command '" + name + "' in " + services + " (quor describe --schema FILE lists them)";
    return false;
  };
  const faults::CmdNames *known = catalog.empty() ? nullptr : &names;
  std::vector<faults::Rule> rules;
  for (const auto &[is_file, text] : sources_) {
    std::string why;
    faults::Rule rule;
    const bool ok = is_file ? faults::parse_rule_file(text, &rules, &why, known)
                            : faults::parse_rule(text, &rule, &why, known);
    if (!ok) usage_error("monitor", "%s", why.c_str());
    if (!is_file) rules.push_back(std::move(rule));
  }
  if (rules.empty()) {
    if (seed_text_ != nullptr || log_path_ != nullptr)
      usage_error("monitor", "--seed and --fault-log go with fault rules (--fault RULE or --faults FILE)");
    return nullptr;
  }
  uint64_t seed = 0;
  if (seed_text_ != nullptr && !parse_number(seed_text_, UINT64_MAX, &seed))
    usage_error("monitor", "--seed: '%s' is not a number (0 to %llu)", seed_text_,
                static_cast<unsigned long long>(UINT64_MAX));
  if (!catalog.empty()) warn_undescribed(catalog, rules);
  for (const std::string &line : faults::RuleSet(rules, 0).shadowed())
    status_line("monitor: warning: %s", line.c_str());
  if (seed_text_ == nullptr) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    seed = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
    // A run drawn from an unknown seed could not be repeated: say which it was.
    if (faults::RuleSet(rules, 0).uses_chance())
      status_line("fault rules draw with seed %llu (--seed %llu repeats the draws)",
                  static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  }
  if (log_path_ != nullptr) {
    log_fd_ = open(log_path_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd_ < 0)
      fail(kExitOutput, "monitor: cannot create the --fault-log '%s': %s", log_path_,
           errno_text(errno).c_str());
  }
  return std::make_unique<MonitorFaults>(std::move(rules), seed, log_fd_,
                                         log_path_ == nullptr ? "" : log_path_);
}

void FaultOptions::close_log() {
  if (log_fd_ >= 0) close(log_fd_);
  log_fd_ = -1;
}

}  // namespace quor_tool
