// `quor replay`: a recorded conversation's requests sent to a server again, and
// its replies compared with the recorded ones. The parts are in replay/: what
// is compared, the replayer, the findings and the report.
#include <errno.h>
#include <string.h>

#include <algorithm>

#include "address.h"
#include "capture/capture_reader.h"
#include "commands/commands.h"
#include "errors.h"
#include "exit_status.h"
#include "numbers.h"
#include "options.h"
#include "replay/compare.h"
#include "replay/fields.h"
#include "replay/findings.h"
#include "replay/replayer.h"
#include "replay/report.h"
#include "stop_pipe.h"
#include "text.h"

namespace quor_tool {

namespace {

using replay::Field;
using replay::kFieldCount;
using replay::Mask;
using replay::Rules;

// Turns the command line into a set of comparison rules and replay settings, sends a recorded
// capture to a server again, and maps the outcome to an exit status. Byte masks and header fields
// go into the rules while options are parsed; described fields are parked as paths and resolved
// afterwards, when every description is loaded. Optional learning runs then add further masks to
// the same rules before the judged run. Its result is compared with the capture, and the findings
// feed the printed report, the JUnit file and the status. Bad arguments and unwritable outputs end
// the command before anything is replayed.
constexpr const char *kUsage =
    "Usage: quor replay [OPTIONS] CAPTURE --to ADDR\n"
    "\n"
    "Send the client side of each connection in CAPTURE to the server at ADDR again,\n"
    "with as many connections, in the same order and overlap, and compare every reply\n"
    "with the recorded one. CAPTURE is a pcapng or pcap file (from 'quor monitor\n"
    "--pcap' or a TCP capture) or a directory from 'quor monitor --capture'; a\n"
    "directory has no times, so its connections run one after another and each\n"
    "request waits for its reply.\n"
    "\n"
    "A request that waited for its reply when recorded waits again; pipelined requests\n"
    "stay pipelined. Compared: the acceptance byte, cmd, src, dst, dest, status, len,\n"
    "flags, the application bytes (app) and the payload, byte for byte. id pairs a\n"
    "reply with its request; id and thread are not compared.\n"
    "\n"
    "  --to ADDR          the server to test\n"
    "  --schema FILE      compare the replies a description (a file, or a service\n"
    "                     found by name) describes field by field: a DIFF names the\n"
    "                     field, as in 'bss[1].channel: recorded 36, replayed 40';\n"
    "                     may be given many times; --to defaults to its address\n"
    "  --ignore FIELD,..  leave fields out: cmd, src, dst, dest, status, len, flags,\n"
    "                     app, payload, or with --schema a reply's field such as\n"
    "                     wifi.scan.reply.bss[].rssi ([] is any entry)\n"
    "  --mask CMD:OFF:LEN leave out LEN payload bytes from offset OFF in replies with\n"
    "                     command CMD (* for any); with --schema also a field as\n"
    "                     --ignore takes it; may be given many times\n"
    "  --learn-noise N    replay N times (2 to 100) first and leave out whatever\n"
    "                     differs between those runs (a payload byte as the aligned\n"
    "                     8 bytes around it, a described field by its name); the\n"
    "                     masks found are printed\n"
    "  --speed N|max      N from 1 to 1000 divides the recorded gaps by N (1 keeps\n"
    "                     them, 2 halves them); max (default) goes as fast as the\n"
    "                     replies allow\n"
    "  --timeout MS       wait this long (1 to 3600000) for each reply and acceptance,\n"
    "                     also for those the recording lacks (default: 5000 or ten\n"
    "                     times the recorded latency, the larger)\n"
    "  --update OUT       write this run as a new capture of the kind CAPTURE is: a\n"
    "                     pcapng file OUT, as 'quor monitor --pcap' writes it, or the\n"
    "                     directory OUT with conn-N.c2s and conn-N.s2c (a new or\n"
    "                     empty one: a directory with a capture is refused)\n"
    "  --junit FILE       also write the results as a JUnit XML report\n"
    "  --json, --quiet, --help\n"
    "\n"
    "Where the client closed, the replay half-closes and reads on until the server\n"
    "closes or nothing more is awaited; what comes in that time is judged.\n"
    "\n"
    "One line per transaction: MATCH, DIFF (with each differing field and a hex diff\n"
    "of the payload), MISSING (no reply: the connection ended), UNEXPECTED (a message\n"
    "that answers no request), TIMEOUT; then a summary with the recorded and replayed\n"
    "latencies. --json prints one object per transaction, then the summary. SIGINT or\n"
    "SIGTERM stops the run: what was found until then is reported, with exit status 1.\n"
    "Exit status: 0 all matched, 1 any difference, 2 bad input, 3 no server at ADDR,\n"
    "8 a --junit or --update output that cannot be written.\n";

constexpr uint64_t kMaxSpeed = 1000;
// Also the lower bound for --learn-noise, so the 0 that stands for "no learning" in cmd_replay
// cannot be typed as a value.
constexpr uint64_t kMinRuns = 2;  // one run has nothing to differ from
constexpr uint64_t kMaxRuns = 100;

// Splits CMD:OFF:LEN at its first two colons. For "16:8:4" they sit at 2 and 4, which gives
// command 16, offset 8 and length 4. A third colon stays in the length text and is left to
// number_option.
Mask parse_mask(const char *text) {
  Mask m;
  std::string t = text;
  // With no first colon b takes a's npos, so the one test below covers both a missing first and a
  // missing second colon. The substr calls after it rely on usage_error not returning.
  const size_t a = t.find(':'), b = a == std::string::npos ? a : t.find(':', a + 1);
  if (b == std::string::npos) usage_error("replay", "--mask needs CMD:OFFSET:LENGTH, not '%s'", text);
  const std::string cmd = t.substr(0, a);
  if (cmd == "*") {
    m.any_cmd = true;
  } else {
    m.cmd = static_cast<uint16_t>(number_option("replay", "--mask CMD", cmd.c_str(), UINT16_MAX));
  }
  // The largest offset is kMaxPayload - 1, which leaves room for a mask of at least one byte.
  m.offset = static_cast<uint32_t>(
      number_option("replay", "--mask OFFSET", t.substr(a + 1, b - a - 1).c_str(), kMaxPayload - 1));
  // The upper bound depends on the offset just parsed, so offset + length never passes
  // kMaxPayload. This is why the offset has to be read first: at offset kMaxPayload - 10 the
  // longest mask is 10 bytes.
  m.length = static_cast<uint32_t>(
      number_option("replay", "--mask LENGTH", t.substr(b + 1).c_str(), 1, kMaxPayload - m.offset));
  return m;
}

// A field path: what names a part of a described payload, not a header field.
bool is_field_path(const std::string &text) { return text.find('.') != std::string::npos; }

// An option's field path, resolved once every --schema is loaded.
struct PathOption {
  // Points at a string literal, so it needs no copy; the path beside it is a copy because the list
  // it comes from is a temporary.
  const char *option;
  std::string path;
};

// Sorts each name of a comma list by whether it has a dot. In "len,a.b", len sets a flag in the
// rules at once, while a.b is only appended to paths, since the description it refers to may come
// later on the command line. Repeated options add up, and naming a header field twice changes
// nothing.
void parse_ignore(const char *text, Rules &rules, std::vector<PathOption> &paths) {
  for (const std::string &name : split_list(text)) {
    if (is_field_path(name)) {
      paths.push_back({"--ignore", name});
      continue;
    }
    const replay::Field field = replay::field_named(name);
    // kFieldCount is the "no such field" answer; it has to be caught before it is used as an index
    // into rules.ignored.
    if (field == kFieldCount) {
      usage_error("replay",
                  "--ignore: unknown field '%s' (cmd, src, dst, dest, status, len, flags, app, payload)",
                  name.c_str());
    }
    rules.ignored[field] = true;
  }
}

// The field paths of --ignore and --mask, once every --schema is loaded.
void add_field_masks(const std::vector<PathOption> &paths, const schema::Catalog &catalog, Rules &rules) {
  // Ends the command at the first path that cannot be resolved. Paths from --ignore and --mask are
  // treated alike here; the option name only serves the error message.
  for (const auto &[option, path] : paths) {
    if (catalog.empty()) {
      usage_error("replay", "%s: '%s' is a reply's field: it needs the description, --schema FILE", option,
                  path.c_str());
    }
    replay::FieldMask mask;
    std::string why;
    if (!replay::parse_field_mask(catalog, path, &mask, &why))
      usage_error("replay", "%s: %s", option, why.c_str());
    rules.field_masks.push_back(mask);
  }
}

}  // namespace

int cmd_replay(int argc, char **argv) {
  using namespace replay;
  // Numbering from 1000 keeps these values clear of the character codes that getopt-style parsing
  // uses for short options and for its own returns such as '?'.
  enum { kTo = 1000, kIgnore, kMaskOpt, kLearn, kSpeed, kTimeoutOpt, kUpdate, kJunit, kSchema };
  const std::vector<struct option> options = {
      {"to", required_argument, nullptr, kTo},         {"ignore", required_argument, nullptr, kIgnore},
      {"mask", required_argument, nullptr, kMaskOpt},  {"learn-noise", required_argument, nullptr, kLearn},
      {"speed", required_argument, nullptr, kSpeed},   {"timeout", required_argument, nullptr, kTimeoutOpt},
      {"update", required_argument, nullptr, kUpdate}, {"junit", required_argument, nullptr, kJunit},
      {"schema", required_argument, nullptr, kSchema},
  };
  const char *to_text = nullptr;
  Rules rules;
  ReplayOptions replay;
  uint64_t learn = 0;
  std::string update, junit;
  schema::Catalog catalog;
  std::vector<PathOption> paths;  // --ignore and --mask fields
  int first = parse_options("replay", argc, argv, kUsage, options, [&](int opt, const char *arg) {
    switch (opt) {
      case kTo: to_text = arg; break;
      case kIgnore: parse_ignore(arg, rules, paths); break;
      case kMaskOpt:
        // A dot decides between the two forms: CMD:OFF:LEN holds only numbers, a star and colons,
        // so a valid byte mask is never taken for a field path.
        if (is_field_path(arg)) {
          paths.push_back({"--mask", arg});
        } else {
          rules.masks.push_back(parse_mask(arg));
        }
        break;
      case kSchema: catalog.add_or_exit("replay", arg); break;
      case kLearn: learn = number_option("replay", "--learn-noise", arg, kMinRuns, kMaxRuns); break;
      case kSpeed:
        // Zero stands for "max". A typed number starts at 1, so the two cannot be confused, and
        // later code can test speed > 0 for "paced by recorded times".
        replay.speed = strcmp(arg, "max") == 0 ? 0 : number_option("replay", "--speed", arg, 1, kMaxSpeed);
        break;
      case kTimeoutOpt:
        replay.timeout_ms = static_cast<int>(number_option("replay", "--timeout", arg, 1, kMaxTimeoutMs));
        break;
      case kUpdate: update = arg; break;
      case kJunit: junit = arg; break;
    }
  });
  if (argc - first != 1) usage_error("replay", "expected one capture (see 'quor replay --help')");
  // Must follow parse_options: only then is the catalog complete, so "--ignore a.b --schema FILE"
  // works as well as the reverse order.
  add_field_masks(paths, catalog, rules);
  if (!catalog.empty()) rules.schema = &catalog;
  // Kept in a named variable because to_text may point into its buffer below. An explicit --to
  // wins over it.
  const std::string default_address = catalog.default_address();
  if (to_text == nullptr && !default_address.empty()) to_text = default_address.c_str();
  if (to_text == nullptr) usage_error("replay", "--to ADDR is needed: the server to replay against");
  replay.to = address_argument("replay", to_text);
  const std::string path = argv[first];

  Capture capture;
  std::string why;
  if (!read_capture(path, &capture, &why)) fail(kExitUsage, "replay: %s", why.c_str());
  // These problems are reported but do not stop the run; only a capture that read_capture rejects
  // does.
  for (const std::string &problem : capture.problems) error("replay: %s: %s", path.c_str(), problem.c_str());
  for (const CapturedConnection &c : capture.connections) {
    for (const std::string &problem : c.problems) error("replay: %s: %s", path.c_str(), problem.c_str());
  }

  if (replay.speed > 0 && !capture.timed) {
    error("replay: %s holds no times: --speed is left aside, each request waits for its reply", path.c_str());
  }
  // What cannot be written is found now, not after a run of minutes.
  const bool update_directory = capture.format == kRawCaptureFormat;
  if (!junit.empty() && !can_write_file(junit, &why)) fail(kExitOutput, "replay: --junit: %s", why.c_str());
  if (!update.empty() &&
      !(update_directory ? can_write_update_directory(update, &why) : can_write_file(update, &why))) {
    fail(kExitOutput, "replay: %s%s", update_directory ? "" : "--update: ", why.c_str());
  }
  StopPipe stop;
  stop.catch_signals();
  // Set before the first Replayer is made, so a signal can end a learning run as well as the
  // judged one.
  replay.stop_fd = stop.read_fd();

  const Clock::time_point start = Clock::now();
  bool stopped = false;
  if (learn > 0) {
    std::vector<RunResult> runs;
    for (uint64_t i = 0; i < learn && !stopped; ++i) {
      // Each run gets a fresh Replayer over the same capture and settings. A stopped run ends the
      // loop, and its partial result is then not learned from.
      runs.push_back(Replayer(capture, replay).run());
      stopped = runs.back().stopped;
    }
    // Learned masks are appended behind those from the command line, so these sizes let
    // print_noise tell the learned ones apart.
    const size_t before = rules.masks.size(), fields_before = rules.field_masks.size();
    if (!stopped) learn_noise(capture, runs, rules);
    print_noise(rules, before, fields_before, learn);
  }
  // Set after the learning runs, so recording for --update is asked for only in the run that is
  // judged.
  replay.record = !update.empty();
  RunResult result;
  if (stopped) {
    result.stopped = true;
    // When learning was interrupted there is no judged run. One empty entry per recorded
    // connection keeps the result the same size as the capture that judge compares it with.
    result.conns.resize(capture.connections.size());
  } else {
    result = Replayer(capture, replay).run();
  }
  // The time covers the learning runs too, since the clock was started before them.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::vector<Finding> findings = judge(capture, result, rules);
  print_findings(capture, findings, rules);
  const bool all_matched =
      std::all_of(findings.begin(), findings.end(), [](const Finding &f) { return f.verdict == kMatch; });
  // The status is settled in steps, and a later one overrides an earlier one: a difference gives
  // kExitFailure, but if the JUnit file then fails to be written, kExitOutput is returned.
  int status = all_matched ? kExitOk : kExitFailure;
  if (result.stopped) {
    error("replay: interrupted; the findings cover what was replayed until then");
    status = kExitFailure;
  }
  // Half a recording compared is no passed baseline.
  if (capture.damaged) {
    error("replay: %s is damaged: only the part before the damage was replayed", path.c_str());
    status = kExitFailure;
  }
  if (!junit.empty() && !write_junit(junit, path, findings, seconds)) {
    error("replay: cannot write the JUnit report '%s': %s", junit.c_str(), errno_text(errno).c_str());
    status = kExitOutput;
  }
  // The new capture is of the same kind as the one read.
  if (!update.empty() && capture.damaged) {
    // The status needs no change here, because the damage has already ruled out kExitOk above.
    error("replay: --update: not written, since the capture it would replace is damaged");
  } else if (!update.empty() && !(update_directory ? write_update_directory(update, result, &why)
                                                   : write_update_pcapng(update, replay.to, result, &why))) {
    error("replay: --update: %s", why.c_str());
    status = kExitOutput;
  }
  return status;
}

}  // namespace quor_tool
