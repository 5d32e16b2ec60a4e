// The --slo conditions of quor bench: their grammar, and the judge that checks
// one against the figures of a run.
#ifndef QUOR_TOOL_BENCH_SLO_H
#define QUOR_TOOL_BENCH_SLO_H

#include <string>
#include <vector>

#include "bench/figures.h"

namespace quor_tool::bench {

// One condition, such as "p99<5ms" or "errors=0".
struct Condition {
  std::string text;    // as given
  std::string metric;  // the figure's name
  std::string op;      // < <= > >= =
  double limit = 0;    // ns for latency, a count or a rate otherwise
  bool latency = false;
};

// The conditions of a comma-separated list. False with `why` saying, in one
// line, which condition cannot be read and what it takes.
bool parse_slo(const std::string &list, std::vector<Condition> *out, std::string *why);

struct Verdict {
  double value = 0;  // the figure: ns for latency, else a count or a rate
  bool ok = false;
  bool measured = true;  // false: a latency condition with no reply to measure
};

Verdict judge(const Condition &c, const Figures &f, const Outcome &o);

}  // namespace quor_tool::bench

#endif  // QUOR_TOOL_BENCH_SLO_H
