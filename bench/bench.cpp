/*
 * Collects the cases, visits them in interleaved passes and turns their samples into statistics.
 * The add functions fill cases_; run() groups them, warms each one up, samples them pass by pass
 * and fills stats_, which the lookups read by id. So all cases must be added before run(), and
 * figures exist only after it.
 */
#include "bench.h"

#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace bench {

// At scale 0.1, 300 becomes 30, while 1 rounds to 0 and is raised to 1, so that a short run still
// visits each case.
int Bench::per_pass(int n) const { return std::max(1, static_cast<int>(std::lround(n * options_.scale))); }

// The reference points into cases_: the next add may reallocate the vector and leave it dangling,
// so finish with it first.
Case &Bench::add(std::string id, std::string group, std::string label, std::string family, std::string ref,
                 int n) {
  if (find(id) != nullptr) die("two cases are named %s", id.c_str());
  Case c;
  c.id = std::move(id);
  c.group = std::move(group);
  c.label = std::move(label);
  c.family = std::move(family);
  c.ref = std::move(ref);
  c.per_pass = per_pass(n);
  cases_.push_back(std::move(c));
  return cases_.back();
}

void Bench::add_latency(std::string id, std::string group, std::string label, std::string family,
                        std::string ref, int n, std::function<bool()> op) {
  Case &c = add(std::move(id), std::move(group), std::move(label), std::move(family), std::move(ref), n);
  c.once = [op = std::move(op)](std::vector<double> *out) {
    int64_t start = now_ns();
    if (!op()) return false;
    out->push_back(static_cast<double>(now_ns() - start));
    return true;
  };
}

void Bench::add_rate(std::string id, std::string group, std::string label, std::string family,
                     std::string ref, int n, std::function<bool(std::vector<double> *)> batch) {
  Case &c = add(std::move(id), std::move(group), std::move(label), std::move(family), std::move(ref), n);
  c.kind = Kind::kRate;
  c.once = std::move(batch);
}

// The rows of a group stay together in the table, the JSON and the picture,
// whichever file added them and when.
void Bench::group_cases() {
  std::vector<std::string> groups;
  for (const Case &c : cases_)
    if (std::find(groups.begin(), groups.end(), c.group) == groups.end()) groups.push_back(c.group);
  auto rank = [&groups](const Case &c) {
    return std::find(groups.begin(), groups.end(), c.group) - groups.begin();
  };
  // Ranks follow first appearance, and stability keeps the order of addition within a group:
  // groups A, B, A rank 0, 1, 0 and come out as A, A, B.
  std::stable_sort(cases_.begin(), cases_.end(),
                   [&rank](const Case &a, const Case &b) { return rank(a) < rank(b); });
}

void Bench::run() {
  group_cases();
  int64_t start = now_ns();
  // One untimed visit each: connections warm, buffers grown, peers connected.
  for (Case &c : cases_) {
    // An unavailable case may have no `once`, and calling an empty std::function throws.
    if (!c.unavailable.empty()) continue;
    std::vector<double> discard;
    if (!c.once(&discard)) c.failed = "failed during warm-up";
  }
  for (int pass = 0; pass < options_.passes; ++pass) {
    if (isatty(STDERR_FILENO)) fprintf(stderr, "\rpass %d/%d", pass + 1, options_.passes);
    // Each pass starts at another case, so no case always follows the same one.
    for (size_t k = 0; k < cases_.size(); ++k) {
      // With 12 cases, pass 1 starts at index 5 and pass 3 at 15 % 12 = 3.
      Case &c = cases_[(k + static_cast<size_t>(pass) * 5) % cases_.size()];
      if (!c.unavailable.empty() || !c.failed.empty()) continue;
      for (int i = 0; i < c.per_pass; ++i) {
        if (!c.once(&c.samples)) {
          c.failed = "failed in pass " + std::to_string(pass + 1);
          break;
        }
      }
    }
  }
  // Twenty blanks between two carriage returns wipe the progress text.
  if (isatty(STDERR_FILENO)) fprintf(stderr, "\r%*s\r", 20, "");
  elapsed_s_ = static_cast<double>(now_ns() - start) / 1e9;
  for (const Case &c : cases_) stats_[c.id] = stats_of(c.samples);
}

const Case *Bench::find(const std::string &id) const {
  for (const Case &c : cases_)
    if (c.id == id) return &c;
  return nullptr;
}

double Bench::p50_of(const std::string &id) const {
  auto it = stats_.find(id);
  return it == stats_.end() ? 0 : it->second.p50;
}

double Bench::p99_of(const std::string &id) const {
  auto it = stats_.find(id);
  return it == stats_.end() ? 0 : it->second.p99;
}

const Stats &Bench::stats(const std::string &id) const {
  // Static, so the reference returned for an unknown id stays valid.
  static const Stats kNone;
  auto it = stats_.find(id);
  return it == stats_.end() ? kNone : it->second;
}

}  // namespace bench
