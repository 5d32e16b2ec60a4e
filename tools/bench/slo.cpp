// The --slo grammar of quor bench and its judge.
#include "bench/slo.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "text.h"

namespace quor_tool::bench {

namespace {

// The figures a condition may name, as the error for an unknown one lists them.
constexpr const char *kFigureList =
    "p50 p90 p99 p999 p9999 min mean max, errors, timeout, closed, protocol, error_status, mismatch, "
    "connect, other, answered, requests, rate";

const Percentile *latency_metric(const std::string &name) {
  for (const Percentile &p : kShown) {
    if (name == p.name || name == p.label) return &p;
  }
  return nullptr;
}

bool count_metric(const std::string &name) {
  if (name == "errors" || name == "answered" || name == "requests" || name == "rate") return true;
  return std::any_of(std::begin(kKindNames), std::end(kKindNames), [&](const char *k) { return name == k; });
}

// One condition of the list; false with `why` when it cannot be read.
bool parse_condition(const std::string &text, Condition *c, std::string *why) {
  c->text = text;
  size_t op_at = text.find_first_of("<>=");
  if (op_at == std::string::npos || op_at == 0) {
    *why = "invalid --slo condition '" + text + "' (e.g. p99<5ms or errors=0)";
    return false;
  }
  c->metric = text.substr(0, op_at);
  size_t op_len = (op_at + 1 < text.size() && text[op_at + 1] == '=') ? 2 : 1;
  c->op = text.substr(op_at, op_len);
  if (c->op == "==") c->op = "=";
  std::string value = text.substr(op_at + op_len);
  char *end = nullptr;
  errno = 0;
  double v = strtod(value.c_str(), &end);
  if (value.empty() || end == value.c_str() || errno != 0 || !std::isfinite(v) || v < 0) {
    *why = "invalid value in --slo condition '" + text + "'";
    return false;
  }
  const std::string unit = end;
  if (latency_metric(c->metric) != nullptr) {
    c->latency = true;
    static const std::pair<const char *, double> kUnits[] = {{"ns", 1}, {"us", 1e3}, {"ms", 1e6}, {"s", 1e9}};
    const auto *u =
        std::find_if(std::begin(kUnits), std::end(kUnits), [&](auto &p) { return unit == p.first; });
    if (u == std::end(kUnits)) {
      *why = "--slo condition '" + text + "' needs a unit: ns, us, ms or s";
      return false;
    }
    v *= u->second;
  } else if (count_metric(c->metric)) {
    if (!unit.empty()) {
      *why = "--slo condition '" + text + "': " + c->metric + " takes a plain number";
      return false;
    }
  } else {
    *why = "unknown figure '" + c->metric + "' in --slo (" + kFigureList + ")";
    return false;
  }
  c->limit = v;
  return true;
}

}  // namespace

bool parse_slo(const std::string &list, std::vector<Condition> *out, std::string *why) {
  std::vector<Condition> conditions;
  for (const std::string &text : split_list(list)) {
    Condition c;
    if (!parse_condition(text, &c, why)) return false;
    conditions.push_back(c);
  }
  *out = std::move(conditions);
  return true;
}

Verdict judge(const Condition &c, const Figures &f, const Outcome &o) {
  Verdict v;
  if (c.latency) {
    v.measured = f.latency.count() > 0;
    v.value = latency_figure(f.latency, *latency_metric(c.metric));
  } else if (c.metric == "errors") {
    v.value = static_cast<double>(f.error_total());
  } else if (c.metric == "answered") {
    v.value = static_cast<double>(f.answered.load());
  } else if (c.metric == "requests") {
    v.value = static_cast<double>(f.requests.load());
  } else if (c.metric == "rate") {
    v.value = o.rate;
  } else {
    for (int k = 0; k < kKinds; ++k) {
      if (c.metric == kKindNames[k]) v.value = static_cast<double>(f.errors[k].load());
    }
  }
  if (c.op == "<") v.ok = v.value < c.limit;
  if (c.op == "<=") v.ok = v.value <= c.limit;
  if (c.op == ">") v.ok = v.value > c.limit;
  if (c.op == ">=") v.ok = v.value >= c.limit;
  if (c.op == "=") v.ok = v.value == c.limit;
  // No reply at all is no evidence that the latency is good.
  if (!v.measured) v.ok = false;
  return v;
}

}  // namespace quor_tool::bench
