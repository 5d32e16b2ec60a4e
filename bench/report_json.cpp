/*
 * Builds the JSON summary by hand in a string stream, in a fixed order: machine, cases,
 * allocations, goals and, if present, the micro benchmarks. Free text passes through json_escape,
 * while the date, the architecture and the case ids go in as they are and so must hold no quotes
 * or backslashes. Samples are not written, only the figures computed from them.
 */
#include <fstream>
#include <sstream>

#include "report.h"

namespace bench {
namespace {

// Quotes and backslashes gain a backslash; control characters are dropped, not encoded, so a line
// break between "a" and "b" leaves "ab".
std::string json_escape(const std::string &s) {
  std::string out;
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative, and they would
    // be dropped as well.
    if (static_cast<unsigned char>(ch) < 0x20) continue;
    out += ch;
  }
  return out;
}

// A file that cannot be opened reads as an empty string, which the caller treats as having nothing
// to add.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string report_json(const Bench &bench, const Machine &machine, const std::vector<AllocRow> &allocations,
                        const std::vector<Goal> &goals) {
  std::ostringstream j;
  j << "{\n  \"date\": \"" << machine.date << "\",\n";
  j << "  \"machine\": {\"arch\": \"" << machine.arch << "\", \"kernel\": \"" << json_escape(machine.kernel)
    << "\", \"cores\": " << machine.cores << ", \"cpu\": \"" << json_escape(machine.cpu)
    << "\", \"timer_slack_ns\": " << machine.timer_slack_ns << "},\n";
  j << "  \"passes\": " << bench.options().passes << ",\n  \"elapsed_s\": " << bench.elapsed_s()
    << ",\n  \"cases\": [\n";
  for (size_t i = 0; i < bench.cases().size(); ++i) {
    const Case &c = bench.cases()[i];
    const Stats &s = bench.stats(c.id);
    j << "    {\"id\": \"" << c.id << "\", \"group\": \"" << json_escape(c.group) << "\", \"label\": \""
      << json_escape(c.label) << "\", \"unit\": \"" << (c.kind == Kind::kRate ? "per_second" : "ns") << "\"";
    // A case carries exactly one of three things: the reason it was unavailable, the reason it
    // failed, or its figures.
    if (!c.unavailable.empty()) {
      j << ", \"unavailable\": \"" << json_escape(c.unavailable) << "\"";
    } else if (!c.failed.empty()) {
      j << ", \"failed\": \"" << json_escape(c.failed) << "\"";
    } else {
      j << ", \"n\": " << s.n << ", \"p1\": " << s.p1 << ", \"p25\": " << s.p25 << ", \"p50\": " << s.p50
        << ", \"p75\": " << s.p75 << ", \"p99\": " << s.p99 << ", \"min\": " << s.min
        << ", \"max\": " << s.max << ", \"mean\": " << s.mean;
      if (!c.ref.empty() && bench.p50_of(c.ref) > 0)
        j << ", \"ref\": \"" << c.ref << "\", \"ratio_p50\": " << s.p50 / bench.p50_of(c.ref);
    }
    // JSON allows no comma after the last element, so it depends on whether another case follows.
    j << "}" << (i + 1 < bench.cases().size() ? "," : "") << "\n";
  }
  j << "  ],\n  \"allocations_per_message\": [\n";
  for (size_t i = 0; i < allocations.size(); ++i) {
    const auto &a = allocations[i];
    j << "    {\"what\": \"" << json_escape(a.what) << "\", \"allocations\": " << a.per_message
      << ", \"frees\": " << a.frees_per_message << ", \"expected\": " << a.expected << "}"
      << (i + 1 < allocations.size() ? "," : "") << "\n";
  }
  j << "  ],\n  \"goals\": [\n";
  for (size_t i = 0; i < goals.size(); ++i) {
    const Goal &g = goals[i];
    j << "    {\"goal\": \"" << json_escape(g.text) << "\", \"value\": " << g.value
      << ", \"limit\": " << g.limit << ", \"at_most\": " << (g.at_most ? "true" : "false")
      << ", \"measured\": " << (g.measured ? "true" : "false")
      << ", \"met\": " << (g.met() ? "true" : "false") << "}" << (i + 1 < goals.size() ? "," : "") << "\n";
  }
  j << "  ]";
  // The text is inserted unparsed, so the file must hold one complete JSON value. The member
  // brings its own leading comma, which is why the goals array above ends without one.
  std::string micro = bench.options().micro_json.empty() ? "" : read_file(bench.options().micro_json);
  if (!micro.empty()) j << ",\n  \"micro\": " << micro;
  j << "\n}\n";
  return j.str();
}

}  // namespace bench
