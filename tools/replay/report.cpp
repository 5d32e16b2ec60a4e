// The replay's output: its lines, its summary, its JUnit report, its new capture.
#include "replay/report.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>

#include "capture/pcapng.h"
#include "capture/raw_directory.h"
#include "capture/tcp_flow.h"
#include "errors.h"
#include "io.h"
#include "print.h"
#include "text.h"

namespace quor_tool::replay {

namespace {

// The directory that holds `path`.
std::string parent_of(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  // A bare file name has no slash, so its directory is the current one. "run.pcapng" gives ".",
  // and "out/run.pcapng" gives "out".
  if (slash == std::string::npos) return ".";
  // With the only slash at index 0, as in "/run.pcapng", the substring would be empty and name no
  // directory, so the root is returned by itself.
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Both latency objects of the JSON summary come from here, so the recorded and the replayed one
// carry the same keys.
std::string latency_json(const LatencySummary &s) {
  return JsonObject().number("count", s.count).fixed("p50_ms", s.p50).fixed("p99_ms", s.p99).str();
}

}  // namespace

// Defined between the unnamed namespaces, so unlike the helpers around it this one has external
// linkage.
std::string ms_text(double ms) { return format("%.3f ms", ms); }

namespace {

// Bounds only the text form. finding_json lists all the differing fields whatever their number.
constexpr size_t kMaxFieldLines = 16;

// The fields of a described payload that differ, one line each, and what
// decoded on one side only.
std::string described_text(const DescribedDiff &d) {
  const size_t n = d.fields.size();
  std::string s = "    payload (" + d.command + " reply): " + std::to_string(n) +
                  (n == 1 ? " field differs" : " fields differ");
  // A difference past the fields has no line of its own below. When it is the only one, the
  // heading reads "0 fields differ; the bytes past the fields differ".
  if (d.tail_differs) s += "; the bytes past the fields differ";
  s += "\n";
  for (size_t i = 0; i < std::min(n, kMaxFieldLines); ++i) {
    const PayloadField &p = d.fields[i];
    // An empty path would leave the line starting with a colon, so the word "payload" takes its
    // place.
    s += "      " + (p.path.empty() ? std::string("payload") : p.path) + ": recorded " +
         field_value_text(p.recorded) + ", replayed " + field_value_text(p.replayed) + "\n";
  }
  // The count in the heading is the full one, so the cut has to be told: with 20 fields, 16 are
  // printed and this line says 4 more differ.
  if (n > kMaxFieldLines) s += "      ... " + std::to_string(n - kMaxFieldLines) + " more fields differ\n";
  for (const std::string &problem : d.problems) s += "      " + problem + "\n";
  return s;
}

// The indent of -1 keeps the value on one line, which the one-object-per-line output needs. The
// replace handler turns invalid UTF-8 into the replacement character, where the default one would
// throw in the middle of a report.
std::string json_value(const schema::Json &value) {
  return value.dump(-1, ' ', false, schema::Json::error_handler_t::replace);
}

}  // namespace

std::string finding_text(const Finding &f, bool details) {
  std::string s = std::string(kVerdictNames[f.verdict]) + " conn " + std::to_string(f.conn) + " " + f.what;
  if (f.pipelined) s += " pipelined";
  // A negative time means none was taken. The recorded time is printed only beside a replayed one,
  // so a finding with just a recorded time shows neither here, while finding_json gives each on
  // its own.
  if (f.replayed_ms >= 0) {
    s += " " + ms_text(f.replayed_ms);
    if (f.recorded_ms >= 0) s += " (recorded " + ms_text(f.recorded_ms) + ")";
  }
  // A match keeps its line short even if it carries a detail; the JSON form still includes it.
  if (!f.detail.empty() && f.verdict != kMatch) s += ": " + f.detail;
  s += "\n";
  // Up to here the result is the single heading line. What follows is indented under it, from
  // header fields to decoded fields to raw bytes.
  if (!details) return s;
  for (const FieldDiff &d : f.fields) {
    s += "    " + std::string(kFieldNames[d.field]) + ": recorded " + d.recorded + ", replayed " +
         d.replayed + "\n";
  }
  if (f.has_described_diff) s += described_text(f.described);
  if (f.has_payload_diff) {
    s += "    payload: " + std::to_string(f.payload.differing) + " bytes differ, the first at offset " +
         std::to_string(f.payload.first) + "\n";
    for (const std::string &row : f.payload.rows) s += "      " + row + "\n";
  }
  return s;
}

std::string finding_json(const Finding &f) {
  JsonObject j;
  j.text("result", kVerdictNames[f.verdict]).number("conn", static_cast<uint64_t>(f.conn));
  // A request number above 0 marks a finding about a transaction. print_findings splits its counts
  // by the same test, so the two must change together.
  if (f.request > 0) j.number("request", static_cast<uint64_t>(f.request));
  j.text("what", f.what).boolean("pipelined", f.pipelined);
  if (f.recorded_ms >= 0) j.fixed("recorded_ms", f.recorded_ms);
  if (f.replayed_ms >= 0) j.fixed("replayed_ms", f.replayed_ms);
  if (!f.detail.empty()) j.text("detail", f.detail);
  // Header fields, decoded payload fields, decoding problems and raw byte differences all go into
  // this one array. Three of the four kinds have "payload" as their field, so a reader tells them
  // apart by the other keys: "path", "problem" or "offset".
  std::vector<std::string> diffs;
  for (const FieldDiff &d : f.fields) {
    diffs.push_back(JsonObject()
                        .text("field", kFieldNames[d.field])
                        .text("recorded", d.recorded)
                        .text("replayed", d.replayed)
                        .str());
  }
  for (const PayloadField &p : f.described.fields) {
    JsonObject d;
    d.text("field", "payload").text("path", p.path);
    // A side that lacks the field gets no key at all. That keeps a missing field distinct from one
    // that is present with the value null.
    if (p.recorded) d.raw("recorded", json_value(*p.recorded));
    if (p.replayed) d.raw("replayed", json_value(*p.replayed));
    diffs.push_back(d.str());
  }
  for (const std::string &problem : f.described.problems)
    diffs.push_back(JsonObject().text("field", "payload").text("problem", problem).str());
  if (f.has_payload_diff) {
    diffs.push_back(JsonObject()
                        .text("field", "payload")
                        .number("offset", f.payload.first)
                        .number("bytes", f.payload.differing)
                        .str());
  }
  return j.raw("diffs", json_array(diffs)).str() + "\n";
}

// The two "before" arguments are the list sizes from before the noise was learned. Masks are
// appended, so those from that index on are the new ones: with 2 before and 5 now, entries 2, 3
// and 4 are printed. The ignored fields have no such mark and are printed in full.
void print_noise(const Rules &rules, size_t masks_before, size_t field_masks_before, uint64_t runs) {
  // Under JSON the masks are reported in the summary object of print_findings instead.
  if (g_output.json) return;
  for (const auto &[cmd, field] : rules.ignored_for_cmd) {
    write_stdout(format("noise: %s of replies with cmd 0x%04X differs between runs: ignored\n",
                        kFieldNames[field], cmd)
                     .c_str());
  }
  for (size_t i = masks_before; i < rules.masks.size(); ++i) {
    write_stdout(
        ("noise: --mask " + rules.masks[i].text() + " (differs between " + std::to_string(runs) + " runs)\n")
            .c_str());
  }
  for (size_t i = field_masks_before; i < rules.field_masks.size(); ++i) {
    write_stdout(("noise: --mask " + rules.field_masks[i].text() + " (differs between " +
                  std::to_string(runs) + " runs)\n")
                     .c_str());
  }
}

namespace {

// The counts of one kind of finding, as the summary gives them.
struct Counts {
  // Indexed by the verdict's value without a check, so kVerdictCount must stay above the value of
  // each verdict that add() is given.
  size_t of[kVerdictCount] = {};
  size_t total = 0;
  void add(Verdict v) {
    ++of[v];
    ++total;
  }
  std::string text() const {
    return format("%zu MATCH, %zu DIFF, %zu MISSING, %zu UNEXPECTED, %zu TIMEOUT", of[kMatch], of[kDiff],
                  of[kMissing], of[kUnexpected], of[kTimeout]);
  }
  void json(JsonObject &j) const {
    for (int v = 0; v < kVerdictCount; ++v) {
      std::string name = kVerdictNames[v];
      // The shift is right for the letters A to Z only. A verdict name holding a digit, a space or
      // an underscore would come out as some other character in the JSON key.
      for (char &c : name) c = static_cast<char>(c - 'A' + 'a');
      j.number(name.c_str(), of[v]);
    }
  }
};

}  // namespace

// Makes one pass that counts, collects latencies and prints, then writes the summary from what it
// gathered. The summary therefore follows the findings in both output forms.
void print_findings(const Capture &capture, const std::vector<Finding> &findings, const Rules &rules) {
  // Transactions are counted apart from the acceptance bytes, the messages that
  // answer no request and the bytes that are not a message.
  Counts transactions, others;
  std::vector<double> recorded, replayed;
  for (const Finding &f : findings) {
    (f.request > 0 ? transactions : others).add(f.verdict);
    // Only transactions have a latency worth summarizing, and negative values are left out because
    // they mean "no time" and would pull the percentiles down.
    if (f.request > 0 && f.recorded_ms >= 0) recorded.push_back(f.recorded_ms);
    if (f.request > 0 && f.replayed_ms >= 0) replayed.push_back(f.replayed_ms);
    // The skip comes after the counting, so --quiet hides matching lines without changing the
    // totals or the latencies.
    if (g_output.quiet && f.verdict == kMatch) continue;
    write_stdout((g_output.json ? finding_json(f) : finding_text(f, true)).c_str());
  }
  const LatencySummary rec = summarize(recorded), rep = summarize(replayed);
  // Both groups count towards passing: one acceptance byte that differs fails the run even if all
  // transactions match. With no findings at all, 0 equals 0 and the run passes.
  const bool all_matched = transactions.of[kMatch] + others.of[kMatch] == findings.size();
  const size_t conns = capture.connections.size();
  if (g_output.json) {
    std::vector<std::string> masks;
    for (const Mask &m : rules.masks) masks.push_back(json_string(m.text()));
    for (const FieldMask &m : rules.field_masks) masks.push_back(json_string(m.text()));
    JsonObject j, other;
    j.text("summary", "replay").number("connections", conns).number("transactions", transactions.total);
    transactions.json(j);
    others.json(other);
    // The counts of the other findings are nested because they use the same keys as the
    // transaction counts already in the outer object. A capture without times gives null for the
    // recorded latency, not a summary of zero samples.
    j.raw("others", other.str())
        .raw("recorded_latency", capture.timed ? latency_json(rec) : "null")
        .raw("replayed_latency", latency_json(rep))
        .raw("masks", json_array(masks))
        .boolean("passed", all_matched);
    write_stdout((j.str() + "\n").c_str());
    return;
  }
  std::string line = format("replay: %zu transaction%s on %zu connection%s: ", transactions.total,
                            transactions.total == 1 ? "" : "s", conns, conns == 1 ? "" : "s") +
                     transactions.text() + "\n";
  // Left out when there is nothing to count, whereas the JSON summary always has its "others"
  // object.
  if (others.total > 0) {
    line += format(
                "replay: %zu other finding%s (acceptance, messages that answer no request, bytes that are "
                "not a message): ",
                others.total, others.total == 1 ? "" : "s") +
            others.text() + "\n";
  }
  write_stdout(line.c_str());
  if (capture.timed) print_summary("recorded latency", rec);
  print_summary("replayed latency", rep);
}

// Checks by permissions alone: nothing is created or truncated, so a file already at the path
// keeps its contents. The answer holds for the moment of the call, and the functions that write
// still report their own failures.
bool can_write_file(const std::string &path, std::string *why) {
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    *why = "'" + path + "' is a directory";
    return false;
  }
  const std::string where = exists ? path : parent_of(path);
  // Replacing a file's contents needs write permission on the file only. Creating one needs write
  // and search permission on its directory, so the path tested and the mode change together.
  if (access(where.c_str(), exists ? W_OK : W_OK | X_OK) != 0) {
    *why = "cannot write '" + path + "': " + errno_text(errno);
    return false;
  }
  return true;
}

// Passes the same "--update" label that write_update_directory passes when it prepares the
// directory.
bool can_write_update_directory(const std::string &dir, std::string *why) {
  return check_raw_capture_dir(dir, "--update", why);
}

bool write_junit(const std::string &path, const std::string &capture, const std::vector<Finding> &findings,
                 double seconds) {
  size_t failures = 0;
  // Anything but a match is a failure, timeouts included, which is why the errors and skipped
  // attributes are constant zeros.
  for (const Finding &f : findings) failures += f.verdict != kMatch ? 1 : 0;
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  append_format(x, "<testsuites tests=\"%zu\" failures=\"%zu\" errors=\"0\" time=\"%.3f\">\n",
                findings.size(), failures, seconds);
  x += "  <testsuite name=\"quor replay " + xml_escape(capture) + "\"";
  append_format(x, " tests=\"%zu\" failures=\"%zu\" errors=\"0\" skipped=\"0\" time=\"%.3f\">\n",
                findings.size(), failures, seconds);
  for (const Finding &f : findings) {
    x +=
        "    <testcase classname=\"conn " + std::to_string(f.conn) + "\" name=\"" + xml_escape(f.what) + "\"";
    // JUnit times are in seconds: 12.5 ms becomes 0.012500. A finding without a replayed time
    // holds a negative value and is written as 0.
    append_format(x, " time=\"%.6f\"", std::max(0.0, f.replayed_ms) / 1000.0);
    if (f.verdict == kMatch) {
      x += "/>\n";
      continue;
    }
    // The message attribute is never empty, since the verdict's name stands in for a missing
    // detail. The body repeats the finding as text with its diffs, and goes through xml_escape
    // because recorded data can hold markup characters.
    x += ">\n      <failure type=\"" + std::string(kVerdictNames[f.verdict]) + "\" message=\"" +
         xml_escape(f.detail.empty() ? std::string(kVerdictNames[f.verdict]) : f.detail) + "\">" +
         xml_escape(finding_text(f, true)) + "</failure>\n    </testcase>\n";
  }
  x += "  </testsuite>\n</testsuites>\n";
  // The document is complete in memory before the file is opened and truncated.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = write_all(fd, reinterpret_cast<const uint8_t *>(x.data()), x.size(), kDefaultTimeoutMs);
  // close() stands first so that it runs after a failed write too; with the operands swapped, the
  // short circuit would leak the descriptor.
  return close(fd) == 0 && ok;
}

// The run as raw files, one per direction, as monitor --capture writes them.
bool write_update_directory(const std::string &dir, const RunResult &run, std::string *why) {
  if (!prepare_raw_capture_dir(dir, "--update", why)) return false;
  // One pair per connection, filled or not, so a connection that carried no bytes still gets its
  // two files. Events index this vector directly, so each event's conn must be below the number of
  // connections.
  std::vector<std::pair<Bytes, Bytes>> streams(run.conns.size());  // c2s, s2c
  for (const RunEvent &e : run.events) {
    // Only bytes sent in either direction matter here. Openings and closings have no place in a
    // raw stream, and the pieces are joined without their times or boundaries.
    Bytes *to = e.kind == RunEvent::kToServer   ? &streams[e.conn].first
                : e.kind == RunEvent::kToClient ? &streams[e.conn].second
                                                : nullptr;
    if (to != nullptr) to->insert(to->end(), e.bytes.begin(), e.bytes.end());
  }
  for (size_t c = 0; c < streams.size(); ++c) {
    for (auto [direction, bytes] : {std::pair{RawDirection::kClientToServer, &streams[c].first},
                                    std::pair{RawDirection::kServerToClient, &streams[c].second}}) {
      // Connections are indexed from 0 but numbered from 1 in the file names, as they are in the
      // pcapng comments.
      const int number = static_cast<int>(c + 1);
      const int fd = create_raw_capture_file(dir, number, direction, why);
      // Giving up leaves the files of earlier connections and directions in the directory.
      if (fd < 0) return false;
      bool ok = write_all(fd, bytes->data(), bytes->size(), kDefaultTimeoutMs);
      // Some file systems report a failed write only at close, so its result counts as part of the
      // write.
      if (close(fd) != 0) ok = false;
      if (!ok) {
        *why = "cannot write '" + raw_capture_path(dir, number, direction) + "': " + errno_text(errno);
        return false;
      }
    }
  }
  return true;
}

// The run as pcapng, each connection a TCP flow with the addresses the monitor
// gives it: a Unix-domain server at the synthetic address, named by its path.
bool write_update_pcapng(const std::string &path, const Address &to, const RunResult &run, std::string *why) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *why = "cannot create '" + path + "': " + errno_text(errno);
    return false;
  }
  PcapngWriter out(fd, "replay --update");
  out.start(std::string("quor ") + QUOR_VERSION, "quor-replay -> " + to.text);
  // The synthetic endpoint serves Unix-domain targets, which have no IP address or port, and is
  // overwritten for the others.
  Endpoint server{kSyntheticServerIp, kSyntheticServerPort};
  if (to.family() == AF_UNIX) {
    out.names({{kSyntheticServerIp, to.unix_path()}});
  } else {
    // Any address that is not Unix-domain is read as IPv4. Endpoint holds address and port in host
    // byte order, hence the conversions.
    const auto *in = reinterpret_cast<const sockaddr_in *>(&to.storage);
    server = {ntohl(in->sin_addr.s_addr), ntohs(in->sin_port)};
  }
  std::map<size_t, std::unique_ptr<TcpFlow>> flows;
  for (const RunEvent &e : run.events) {
    const uint64_t us = static_cast<uint64_t>(e.time_us);
    // A refused attempt gets a flow as well, so it shows up in the capture as a connection that
    // failed.
    if (e.kind == RunEvent::kOpen || e.kind == RunEvent::kRefused) {
      const int number = static_cast<int>(e.conn + 1);
      Endpoint client = synthetic_client(number);
      const sockaddr_in &local = run.conns[e.conn].local;
      // The socket's own address is used when it is an IPv4 one. Otherwise, as over a Unix-domain
      // socket, the synthetic client made from the connection number stays.
      if (local.sin_family == AF_INET) client = {ntohl(local.sin_addr.s_addr), ntohs(local.sin_port)};
      auto &flow = flows[e.conn] =
          std::make_unique<TcpFlow>(out, client, server, static_cast<uint32_t>(number));
      const std::string comment = "quor replay conn " + std::to_string(number) + " -> " + to.text;
      if (e.kind == RunEvent::kOpen) {
        flow->open(us, comment);
      } else {
        flow->refused(us, comment + "; could not connect");
      }
      continue;
    }
    auto it = flows.find(e.conn);
    // Events are taken in order, and a flow exists only once its open or refused event has been
    // seen. Anything for a connection before that is dropped.
    if (it == flows.end()) continue;
    TcpFlow &flow = *it->second;
    switch (e.kind) {
      case RunEvent::kToServer: flow.data(TcpFlow::kClient, us, e.bytes.data(), e.bytes.size()); break;
      case RunEvent::kToClient: flow.data(TcpFlow::kServer, us, e.bytes.data(), e.bytes.size()); break;
      // Each side's half-close as it happened; closing our socket ends both.
      case RunEvent::kClientEnd: flow.fin(TcpFlow::kClient, us); break;
      case RunEvent::kServerEnd: flow.fin(TcpFlow::kServer, us); break;
      // May come after a half-close, in which case fin is called a second time for that side.
      case RunEvent::kClosed:
        flow.fin(TcpFlow::kClient, us);
        flow.fin(TcpFlow::kServer, us);
        break;
      default: break;
    }
  }
  // The writer's state is read before the descriptor is closed, and close() comes first in the
  // test below so that it runs even when writing had already failed.
  const bool written = out.active();
  if (close(fd) != 0 || !written) {
    *why = "writing '" + path + "' failed";
    return false;
  }
  return true;
}

}  // namespace quor_tool::replay
