// Rows of figures, their text columns and their JSON.
#include "metrics/table.h"

#include <algorithm>

#include "text.h"

namespace quor_tool::metrics {

namespace {

// The histogram holds nanoseconds, while rows carry seconds.
double percentile_s(const Histogram &h, double p) {
  return static_cast<double>(h.value_at_percentile(p)) / 1e9;
}

// The value a row is sorted by, as a double so that counts and times share one comparison.
double key(const CommandRow &r, SortBy by) {
  switch (by) {
    case SortBy::kCount: return static_cast<double>(r.requests);
    case SortBy::kRate: return r.rate;
    case SortBy::kP50: return r.p50_s;
    case SortBy::kP99: return r.p99_s;
    case SortBy::kErrors: return static_cast<double>(r.errors());
  }
  return 0;
}

// A negative value stands for "no figure", which JSON shows as null and the tables as a dash.
std::string figure_or_null(double v) { return v < 0 ? "null" : figure_text(v, 9); }

}  // namespace

// The unit follows the size: 0.00025 gives "250.0us", 0.0125 gives "12.50ms" and 1.5 gives
// "1.50s". Each limit belongs to the larger unit, so 0.001 is already "1.00ms".
std::string short_time(double s) {
  if (s < 0) return "-";
  if (s < 1e-6) return format("%.0fns", s * 1e9);
  if (s < 1e-3) return format("%.1fus", s * 1e6);
  if (s < 1) return format("%.2fms", s * 1e3);
  return format("%.2fs", s);
}

// Turns each command's figures into a row. `seconds` is the span the rate is taken over: 120
// requests in 60 seconds give 2.0. Without `timed`, the rate and the latencies keep the defaults
// of CommandRow.
std::vector<CommandRow> command_rows(const Snapshot &s, double seconds, bool timed, SortBy by) {
  std::vector<CommandRow> rows;
  for (const CommandFigures &f : s.commands) {
    CommandRow r;
    r.cmd = f.name;
    r.requests = f.requests;
    if (timed && seconds > 0) r.rate = static_cast<double>(f.requests) / seconds;
    // `latency` is null in a snapshot from `counters()`, and a histogram without answers has no
    // percentiles to show; in both cases the times are left unset.
    if (timed && f.latency != nullptr && f.latency->count() > 0) {
      r.p50_s = percentile_s(*f.latency, 50);
      r.p99_s = percentile_s(*f.latency, 99);
      r.max_s = static_cast<double>(f.latency->max()) / 1e9;
    }
    std::copy(std::begin(f.answers), std::end(f.answers), r.answers);
    r.error_status.assign(f.error_status.begin(), f.error_status.end());
    r.late = f.late;
    r.in_flight = f.in_flight;
    rows.push_back(std::move(r));
  }
  sort_rows(rows, by);
  return rows;
}

// Largest first. The sort is stable, so rows with equal keys keep the order they had, which for
// fresh rows is that of the snapshot. The "other" row is sorted like the rest and need not stay
// last.
void sort_rows(std::vector<CommandRow> &rows, SortBy by) {
  std::stable_sort(rows.begin(), rows.end(),
                   [by](const CommandRow &a, const CommandRow &b) { return key(a, by) > key(b, by); });
}

// Works on a copy, so the snapshot keeps its order. It needs a snapshot from `full()`, since one
// from `counters()` lists no connections.
std::vector<ConnectionFigures> busiest(const Snapshot &s, size_t limit) {
  std::vector<ConnectionFigures> conns = s.connections;
  std::stable_sort(conns.begin(), conns.end(), [](const ConnectionFigures &a, const ConnectionFigures &b) {
    // Equal request counts fall back to the lower connection number, which keeps the output the
    // same from one call to the next.
    return a.requests != b.requests ? a.requests > b.requests : a.number < b.number;
  });
  if (conns.size() > limit) conns.resize(limit);
  return conns;
}

std::string command_table(const std::vector<CommandRow> &rows) {
  // The column widths here and in the row format below must change together, or the headings no
  // longer stand over their figures.
  std::string out = format("%-8s %10s %10s %9s %9s %9s %8s %8s %8s %6s  %s\n", "cmd", "count", "rate/s",
                           "p50", "p99", "max", "error", "timeout", "closed", "late", "error statuses");
  for (const CommandRow &r : rows) {
    // Pairs of status and count, joined by commas: three notices of status 5 and one of status 9
    // read "5:3,9:1". With none, the column shows a dash.
    std::string statuses;
    for (const auto &[status, n] : r.error_status)
      append_format(statuses, "%s%u:%llu", statuses.empty() ? "" : ",", status,
                    static_cast<unsigned long long>(n));
    append_format(out, "%-8s %10llu %10s %9s %9s %9s %8llu %8llu %8llu %6llu  %s\n", r.cmd.c_str(),
                  static_cast<unsigned long long>(r.requests),
                  r.rate < 0 ? "-" : format("%.1f", r.rate).c_str(), short_time(r.p50_s).c_str(),
                  short_time(r.p99_s).c_str(), short_time(r.max_s).c_str(),
                  static_cast<unsigned long long>(r.answers[kErrorNotice]),
                  static_cast<unsigned long long>(r.answers[kTimeout]),
                  static_cast<unsigned long long>(r.answers[kClosed]),
                  static_cast<unsigned long long>(r.late), statuses.empty() ? "-" : statuses.c_str());
  }
  return out;
}

// `now_s` must be in seconds on the clock that stamped `opened_ns`, because open connections are
// measured up to it.
std::string connection_table(const std::vector<ConnectionFigures> &conns, double now_s) {
  std::string out = format("%-6s %8s %10s %8s %8s %12s %12s %9s  %s\n", "conn", "pid", "requests", "errors",
                           "problems", "bytes c->s", "bytes s->c", "open", "client");
  for (const ConnectionFigures &c : conns) {
    const double end = c.open ? now_s : static_cast<double>(c.closed_ns) / 1e9;
    // Opened at 2,000,000,000 ns with `now_s` at 5.5, a connection shows "3.5s". A `now_s` before
    // the opening gives 0.0 instead of a negative time.
    const double open_s = std::max(0.0, end - static_cast<double>(c.opened_ns) / 1e9);
    append_format(out, "%-6d %8s %10llu %8llu %8llu %12llu %12llu %9s  %s\n", c.number,
                  c.client.present ? std::to_string(c.client.pid).c_str() : "-",
                  static_cast<unsigned long long>(c.requests), static_cast<unsigned long long>(c.errors),
                  static_cast<unsigned long long>(c.problems), static_cast<unsigned long long>(c.bytes[0]),
                  static_cast<unsigned long long>(c.bytes[1]), (format("%.1f", open_s) + "s").c_str(),
                  c.client_address.empty() ? "-" : c.client_address.c_str());
  }
  return out;
}

std::string problems_line(const Snapshot &s) {
  std::string out;
  for (int side = 0; side < kSides; ++side) {
    for (int k = 0; k < kProblemKinds; ++k) {
      // Zero counts are skipped, so the line names only what occurred, such as "c2s bad_magic 2,
      // s2c truncated 1", or says "none".
      if (s.problems[side][k] == 0) continue;
      append_format(out, "%s%s %s %llu", out.empty() ? "" : ", ", kSideNames[side], kProblemNames[k],
                    static_cast<unsigned long long>(s.problems[side][k]));
    }
  }
  return "protocol errors: " + (out.empty() ? std::string("none") : out);
}

std::string command_json(const CommandRow &r) {
  JsonObject answers;
  // Every kind is written, zero or not, so a reader finds the same keys in each object.
  for (int k = 0; k < kAnswerKinds; ++k) answers.number(kAnswerNames[k], r.answers[k]);
  JsonObject statuses;
  // Object keys in JSON are strings, so the numeric status is converted; only statuses that
  // occurred appear.
  for (const auto &[status, n] : r.error_status) statuses.number(std::to_string(status).c_str(), n);
  return JsonObject()
      .text("cmd", r.cmd)
      .number("requests", r.requests)
      .raw("rate", figure_or_null(r.rate))
      .raw("p50_s", figure_or_null(r.p50_s))
      .raw("p99_s", figure_or_null(r.p99_s))
      .raw("max_s", figure_or_null(r.max_s))
      .raw("answers", answers.str())
      .raw("error_status", statuses.str())
      .number("late", r.late)
      .number("in_flight", r.in_flight)
      .str();
}

std::string connection_json(const ConnectionFigures &c) {
  JsonObject o;
  o.number("conn", static_cast<uint64_t>(c.number)).text("client", c.client_address);
  // The pid and uid keys are left out when the credentials are unknown, so a missing key cannot be
  // mistaken for pid 0 or uid 0, which is root.
  if (c.client.present) {
    o.number("pid", static_cast<uint64_t>(c.client.pid)).number("uid", static_cast<uint64_t>(c.client.uid));
  }
  return o.boolean("accepted", c.accepted)
      .number("requests", c.requests)
      .number("errors", c.errors)
      .number("problems", c.problems)
      .number("bytes_c2s", c.bytes[kClientToServer])
      .number("bytes_s2c", c.bytes[kServerToClient])
      .str();
}

// Nested by side and then by kind. Unlike `problems_line`, it keeps the zero counts, so the shape
// does not depend on what went wrong.
std::string problems_json(const Snapshot &s) {
  JsonObject sides;
  for (int side = 0; side < kSides; ++side) {
    JsonObject kinds;
    for (int k = 0; k < kProblemKinds; ++k) kinds.number(kProblemNames[k], s.problems[side][k]);
    sides.raw(kSideNames[side], kinds.str());
  }
  return sides.str();
}

}  // namespace quor_tool::metrics
