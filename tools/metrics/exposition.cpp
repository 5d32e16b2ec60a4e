// The Prometheus text format of the figures: one family after the other.
#include "metrics/exposition.h"

#include "text.h"

namespace quor_tool::metrics {

namespace {

void family(std::string &out, const char *name, const char *type, const char *help) {
  append_format(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// `labels` comes without braces and already escaped; when empty, the braces are left out too, as
// in "quor_connections_open 3".
void sample(std::string &out, const char *name, const std::string &labels, uint64_t value) {
  out += name;
  if (!labels.empty()) out += "{" + labels + "}";
  append_format(out, " %llu\n", static_cast<unsigned long long>(value));
}

std::string cmd_label(const CommandFigures &f) { return "cmd=\"" + label_value(f.name) + "\""; }

// Nine significant digits print 0.005 as "0.005" rather than its full binary expansion. The text
// of an `le` label is part of the series' identity, so it has to stay the same from scrape to
// scrape.
std::string seconds_text(double s) { return format("%.9g", s); }

// `settings` must be the ones the figures were counted with, since bucket_counts is read by the
// index of buckets_s.
void durations(std::string &out, const Snapshot &s, const Settings &settings) {
  const char *name = "quor_request_duration_seconds";
  family(out, name, "histogram", "Time from a request to its reply or notice, answered requests only.");
  for (const CommandFigures &f : s.commands) {
    const std::string cmd = cmd_label(f);
    uint64_t cumulative = 0;
    for (size_t i = 0; i < settings.buckets_s.size(); ++i) {
      // The model counts each bucket on its own, while the format wants every bucket to include
      // the smaller ones: counts of 2, 3 and 1 are written as 2, 5 and 6.
      cumulative += f.bucket_counts[i];
      sample(out, "quor_request_duration_seconds_bucket",
             cmd + ",le=\"" + seconds_text(settings.buckets_s[i]) + "\"", cumulative);
    }
    // The total stands in for the last bucket, so answers slower than the highest bound are
    // included and +Inf equals _count, as a histogram requires.
    sample(out, "quor_request_duration_seconds_bucket", cmd + ",le=\"+Inf\"", f.answered());
    // Written directly because sample() takes whole numbers only: a sum of 1500000000 ns becomes
    // 1.5.
    append_format(out, "quor_request_duration_seconds_sum{%s} %s\n", cmd.c_str(),
                  seconds_text(static_cast<double>(f.latency_sum_ns) / 1e9).c_str());
    sample(out, "quor_request_duration_seconds_count", cmd, f.answered());
  }
}

}  // namespace

// Backslash, quote and newline would end or break a label value, so they are escaped: a"b becomes
// a\"b. Other bytes pass unchanged.
std::string label_value(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The format wants all samples of a family together under its HELP and TYPE lines, so the commands
// are walked once per family instead of once overall. A family without samples still gets its two
// lines.
std::string exposition(const Snapshot &s, const Settings &settings) {
  std::string out;
  family(out, "quor_requests_total", "counter", "Requests the clients sent, by command.");
  for (const CommandFigures &f : s.commands) sample(out, "quor_requests_total", cmd_label(f), f.requests);
  family(out, "quor_answers_total", "counter",
         "How requests ended: reply, ok or error notice, none within the timeout, connection closed first.");
  for (const CommandFigures &f : s.commands) {
    // Kinds with a count of zero are written too, so a series exists before its first event and a
    // rate over it sees the first step.
    for (int k = 0; k < kAnswerKinds; ++k)
      sample(out, "quor_answers_total", cmd_label(f) + ",kind=\"" + kAnswerNames[k] + "\"", f.answers[k]);
  }
  family(out, "quor_error_notices_total", "counter", "Error notices, by command and status.");
  for (const CommandFigures &f : s.commands) {
    // Here only the statuses present in the map get a series, as there is no fixed list to write
    // zeros for.
    for (const auto &[status, n] : f.error_status)
      sample(out, "quor_error_notices_total", cmd_label(f) + ",status=\"" + std::to_string(status) + "\"", n);
  }
  family(out, "quor_late_answers_total", "counter", "Answers that came after their request had timed out.");
  for (const CommandFigures &f : s.commands) sample(out, "quor_late_answers_total", cmd_label(f), f.late);
  family(out, "quor_requests_in_flight", "gauge", "Requests sent and not answered yet.");
  for (const CommandFigures &f : s.commands)
    sample(out, "quor_requests_in_flight", cmd_label(f), f.in_flight);
  durations(out, s, settings);
  family(out, "quor_protocol_errors_total", "counter", "Bytes that are not a valid message stream, by kind.");
  for (int side = 0; side < kSides; ++side) {
    for (int k = 0; k < kProblemKinds; ++k) {
      // The one pair that is left out; the others are written even at zero.
      if (side == kClientToServer && k == kUnexpectedId) continue;
      sample(out, "quor_protocol_errors_total",
             std::string("direction=\"") + kSideNames[side] + "\",kind=\"" + kProblemNames[k] + "\"",
             s.problems[side][k]);
    }
  }
  family(out, "quor_connections_open", "gauge", "Client connections being forwarded.");
  // A single figure for the whole monitor, hence no labels.
  sample(out, "quor_connections_open", "", s.connections_open);
  family(out, "quor_connections_total", "counter", "Client connections accepted by the monitor.");
  sample(out, "quor_connections_total", "", s.connections_total);
  family(out, "quor_acceptances_total", "counter", "Connections the server accepted (its acceptance byte).");
  sample(out, "quor_acceptances_total", "", s.acceptances);
  family(out, "quor_refusals_total", "counter",
         "Connections that ended without the server's acceptance, unreachable server included.");
  sample(out, "quor_refusals_total", "", s.refusals);
  family(out, "quor_bytes_total", "counter", "Bytes forwarded, by direction.");
  for (int side = 0; side < kSides; ++side)
    sample(out, "quor_bytes_total", std::string("direction=\"") + kSideNames[side] + "\"", s.bytes[side]);
  return out;
}

}  // namespace quor_tool::metrics
