// The figures in the Prometheus text exposition format.
#ifndef QUOR_TOOL_METRICS_EXPOSITION_H
#define QUOR_TOOL_METRICS_EXPOSITION_H

#include <string>

#include "metrics/model.h"

namespace quor_tool::metrics {

// Every family with its HELP and TYPE lines: counters cumulative and named
// _total, times in seconds, the request-duration histogram with its +Inf bucket,
// _sum and _count always and the buckets of `settings`.
std::string exposition(const Snapshot &s, const Settings &settings);

// A label value with backslash, double quote and newline escaped.
std::string label_value(const std::string &text);

}  // namespace quor_tool::metrics

#endif  // QUOR_TOOL_METRICS_EXPOSITION_H
