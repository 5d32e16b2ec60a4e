// `quor bench`: load on a server from many connections, closed or open loop, and
// latency figures that include the backlog a slow server causes. The command
// reads its options; tools/bench/ holds the load, the --slo judge and the report.
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench/described.h"
#include "bench/library_log.h"
#include "bench/load.h"
#include "bench/report.h"
#include "bench/slo.h"
#include "commands/commands.h"
#include "errors.h"
#include "exit_status.h"
#include "numbers.h"
#include "options.h"
#include "payload.h"
#include "results.h"
#include "schema/catalog.h"
#include "text.h"

namespace quor_tool {

namespace {

using bench::Settings;

constexpr const char *kUsage =
    "Usage: quor bench [OPTIONS] ADDR (--requests N | --duration S)\n"
    "\n"
    "Load the server at ADDR with requests from several connections and report the\n"
    "latency distribution, the rate and the errors.\n"
    "\n"
    "Load model:\n"
    "  --connections N    connections, 1 to 512, each in a thread of its own\n"
    "                     (default 1)\n"
    "  --rate R           open loop: R requests per second in all, sent on a fixed\n"
    "                     schedule and pipelined, whatever the replies do; latency\n"
    "                     counts from the time a request was due; \"uncorrected\" is\n"
    "                     what a tester waiting for each reply would report\n"
    "                     (without --rate: closed loop, each connection runs one\n"
    "                     transaction after the other through send_message_to_server)\n"
    "  --reconnect-every K  closed loop: a new connection after every K transactions\n"
    "Bounds (at least one of --requests and --duration):\n"
    "  --requests N       N measured requests in all\n"
    "  --duration S       measure for S seconds (also 500ms, 2m)\n"
    "  --warmup S         run S seconds first without counting them (default 0)\n"
    "  --timeout MS       deadline of each request and of connecting, at least 1\n"
    "                     (default 5000); a missed deadline is counted, the run goes\n"
    "                     on; in the open loop it counts from the time a request\n"
    "                     was due\n"
    "Requests (header fields decimal or 0x hex):\n"
    "  --cmd N --src N --dst N --dest N --flags N   as for quor call\n"
    "  --size N           a payload of N bytes (default 0)\n"
    "  --sizes N,N,...    payload sizes used in turn\n"
    "  --data TEXT        the bytes of TEXT as the payload\n"
    "  --file PATH        the contents of PATH as the payload\n"
    "  --schema FILE      a payload description (a file, or a service's name; may\n"
    "                     be given many times), for --command\n"
    "  --command NAME     requests of the described command NAME (or a cmd number):\n"
    "                     its cmd, its timeout unless --timeout, and the payload its\n"
    "                     request layout makes of the defaults, or of each line of\n"
    "  --json-lines FILE  one JSON request a line, encoded before the run and used\n"
    "                     in turn (- for standard input)\n"
    "  --verify           a reply must have status 0 and carry the request's payload\n"
    "                     (an echo); others are counted as mismatches\n"
    "Output:\n"
    "  --progress         a progress line on standard error every second (default:\n"
    "                     only when standard error is a terminal); --no-progress\n"
    "  --histogram FILE   the latency distribution as HdrHistogram text (.hgrm, ms)\n"
    "  --plot FILE        the latency distribution as an SVG picture\n"
    "  --slo LIST         conditions, e.g. 'p99<5ms,errors=0': exit 7 if one fails\n"
    "                     (p50 p90 p99 p999 p9999 min mean max with ns/us/ms/s;\n"
    "                     errors, timeout, closed, protocol, error_status, mismatch,\n"
    "                     connect, other, answered, requests; rate in requests per\n"
    "                     second; operators < <= > >= =)\n"
    "  --json, --help\n"
    "\n"
    "The summary goes to standard output. \"answered\" counts every reply that arrived,\n"
    "whatever its status; a reply with a status other than 0 is also an error\n"
    "(error_status). A connection that was closed or sent bytes that are not a reply\n"
    "is replaced by a new one. SIGINT or SIGTERM ends the run at once with the\n"
    "figures so far.\n";

constexpr uint64_t kMaxRequests = uint64_t{1} << 40;
constexpr double kMaxSeconds = 7 * 24 * 3600;
constexpr double kMaxRate = 10e6;
constexpr double kShortfallWarning = 0.95;  // achieved rate below this share of --rate

// "10", "1.5", "500ms", "2s", "1m" as seconds.
bool parse_seconds(const char *text, double *out) {
  char *end = nullptr;
  errno = 0;
  double v = strtod(text, &end);
  if (end == text || errno != 0 || !std::isfinite(v) || v < 0 || text[0] == '-') return false;
  if (strcmp(end, "ms") == 0) {
    v /= 1000;
  } else if (strcmp(end, "m") == 0) {
    v *= 60;
  } else if (*end != '\0' && strcmp(end, "s") != 0) {
    return false;
  }
  if (v > kMaxSeconds) return false;
  *out = v;
  return true;
}

double seconds_option(const char *option, const char *text) {
  double v = 0;
  if (!parse_seconds(text, &v)) {
    usage_error("bench", "invalid value '%s' for %s (seconds, e.g. 10, 1.5, 500ms or 2m)", text, option);
  }
  return v;
}

double rate_option(const char *arg) {
  char *end = nullptr;
  errno = 0;
  double rate = strtod(arg, &end);
  if (end == arg || *end != '\0' || errno != 0 || !std::isfinite(rate) || rate <= 0 || rate > kMaxRate) {
    usage_error("bench", "invalid value '%s' for --rate (requests per second, above 0, at most %.0f)", arg,
                kMaxRate);
  }
  return rate;
}

std::vector<uint64_t> sizes_option(const char *arg) {
  std::vector<uint64_t> sizes;
  for (const std::string &one : split_list(arg)) {
    sizes.push_back(number_option("bench", "--sizes", one.c_str(), kMaxPayload));
  }
  return sizes;
}

Bytes pattern_payload(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

enum {
  kConnections = 1000,
  kRate,
  kReconnect,
  kRequests,
  kDuration,
  kWarmup,
  kTimeoutOpt,
  kCmd,
  kSrc,
  kDst,
  kDest,
  kFlags,
  kSize,
  kSizes,
  kData,
  kFile,
  kVerify,
  kProgress,
  kNoProgress,
  kHistogram,
  kPlot,
  kSlo,
  kSchema,
  kCommand,
  kJsonLines
};
const std::vector<struct option> kOptions = {
    {"connections", required_argument, nullptr, kConnections},
    {"rate", required_argument, nullptr, kRate},
    {"reconnect-every", required_argument, nullptr, kReconnect},
    {"requests", required_argument, nullptr, kRequests},
    {"duration", required_argument, nullptr, kDuration},
    {"warmup", required_argument, nullptr, kWarmup},
    {"timeout", required_argument, nullptr, kTimeoutOpt},
    {"cmd", required_argument, nullptr, kCmd},
    {"src", required_argument, nullptr, kSrc},
    {"dst", required_argument, nullptr, kDst},
    {"dest", required_argument, nullptr, kDest},
    {"flags", required_argument, nullptr, kFlags},
    {"size", required_argument, nullptr, kSize},
    {"sizes", required_argument, nullptr, kSizes},
    {"data", required_argument, nullptr, kData},
    {"file", required_argument, nullptr, kFile},
    {"verify", no_argument, nullptr, kVerify},
    {"progress", no_argument, nullptr, kProgress},
    {"no-progress", no_argument, nullptr, kNoProgress},
    {"histogram", required_argument, nullptr, kHistogram},
    {"plot", required_argument, nullptr, kPlot},
    {"slo", required_argument, nullptr, kSlo},
    {"schema", required_argument, nullptr, kSchema},
    {"command", required_argument, nullptr, kCommand},
    {"json-lines", required_argument, nullptr, kJsonLines},
};

// The command line as read, before the checks that need all of it.
struct CommandLine {
  Settings s;
  std::vector<uint64_t> sizes;
  Bytes fixed;
  int sources = 0;  // payload options given
  bool bounded = false;
  bool cmd_given = false, timeout_given = false;
  schema::Catalog catalog;
  const char *command = nullptr;     // --command
  const char *json_lines = nullptr;  // --json-lines
};

void take_option(CommandLine &c, int opt, const char *arg) {
  Settings &s = c.s;
  switch (opt) {
    case kConnections:
      s.connections =
          static_cast<int>(number_option("bench", "--connections", arg, 1, bench::kMaxConnections));
      break;
    case kRate: s.rate = rate_option(arg); break;
    case kReconnect:
      s.reconnect_every = number_option("bench", "--reconnect-every", arg, kMaxRequests);
      if (s.reconnect_every == 0) usage_error("bench", "--reconnect-every needs at least 1 transaction");
      break;
    case kRequests:
      s.requests = number_option("bench", "--requests", arg, kMaxRequests);
      if (s.requests == 0) usage_error("bench", "--requests needs at least 1 request");
      c.bounded = true;
      break;
    case kDuration:
      s.duration_s = seconds_option("--duration", arg);
      if (s.duration_s <= 0) usage_error("bench", "--duration needs more than 0 seconds");
      c.bounded = true;
      break;
    case kWarmup: s.warmup_s = seconds_option("--warmup", arg); break;
    case kTimeoutOpt:
      s.timeout_ms = static_cast<int>(number_option("bench", "--timeout", arg, 1, INT32_MAX));
      c.timeout_given = true;
      break;
    case kCmd:
      s.hdr.cmd = static_cast<uint16_t>(number_option("bench", "--cmd", arg, 0xFFFF));
      c.cmd_given = true;
      break;
    case kSchema: c.catalog.add_or_exit("bench", arg); break;
    case kCommand: c.command = arg; break;
    case kJsonLines:
      ++c.sources;
      c.json_lines = arg;
      break;
    case kSrc: s.hdr.src = static_cast<uint8_t>(number_option("bench", "--src", arg, 0xFF)); break;
    case kDst: s.hdr.dst = static_cast<uint8_t>(number_option("bench", "--dst", arg, 0xFF)); break;
    case kDest: s.hdr.dest = static_cast<uint8_t>(number_option("bench", "--dest", arg, 0xFF)); break;
    case kFlags:
      s.hdr.flags = static_cast<uint32_t>(number_option("bench", "--flags", arg, 0xFFFFFFFF));
      break;
    case kSize:
      ++c.sources;
      c.sizes = {number_option("bench", "--size", arg, kMaxPayload)};
      break;
    case kSizes:
      ++c.sources;
      c.sizes = sizes_option(arg);
      break;
    case kData:
      ++c.sources;
      c.fixed.assign(arg, arg + strlen(arg));
      break;
    case kFile:
      ++c.sources;
      c.fixed = payload_file("bench", arg);
      break;
    case kVerify: s.verify = true; break;
    case kProgress: s.progress = 1; break;
    case kNoProgress: s.progress = 0; break;
    case kHistogram: s.histogram_path = arg; break;
    case kPlot: s.plot_path = arg; break;
    case kSlo: s.slo = arg; break;
  }
}

// The requests of --command: its cmd, its timeout and its payloads.
void described_settings(CommandLine &c) {
  if (c.command == nullptr) usage_error("bench", "--json-lines needs --command NAME");
  if (c.catalog.empty()) usage_error("bench", "--command needs a description: --schema FILE");
  if (c.cmd_given) usage_error("bench", "give either --command or --cmd, not both");
  if (c.sources > (c.json_lines != nullptr ? 1 : 0))
    usage_error("bench", "--command makes the payload: not with --size, --sizes, --data or --file");
  const schema::Command &command = *c.catalog.find_or_exit("bench", c.command).command;
  c.s.hdr.cmd = command.cmd;
  if (!c.timeout_given && command.timeout_ms) c.s.timeout_ms = *command.timeout_ms;
  c.s.payloads = bench::described_payloads_or_exit(command, c.json_lines);
}

// The settings the command line gives, with the --slo conditions; exits 2 on
// a command line that cannot make a run.
Settings parse_settings(int argc, char **argv, std::vector<bench::Condition> *slo) {
  CommandLine c;
  int first = parse_options("bench", argc, argv, kUsage, kOptions,
                            [&](int opt, const char *arg) { take_option(c, opt, arg); });
  Settings &s = c.s;
  if (argc - first != 1) usage_error("bench", "expected one address (see 'quor bench --help')");
  if (!c.bounded) usage_error("bench", "give --requests N or --duration S: every run needs a bound");
  if (c.sources > 1)
    usage_error("bench", "give at most one of --size, --sizes, --data, --file and --json-lines");
  if (c.fixed.size() > kMaxPayload) payload_too_large("bench", std::to_string(c.fixed.size()));
  if (s.requests > 0 && static_cast<uint64_t>(s.connections) > s.requests) {
    usage_error("bench", "--connections %d is more than --requests %llu: each connection needs a request",
                s.connections, static_cast<unsigned long long>(s.requests));
  }
  if (s.open_loop() && s.reconnect_every > 0) {
    usage_error("bench",
                "--reconnect-every is for the closed loop; the open loop (--rate) keeps its connections");
  }
  if (s.open_loop() && s.duration_s > 0 && s.rate * s.duration_s < s.connections) {
    usage_error("bench",
                "--rate %g for %g s makes %.1f requests, fewer than one for each of the %d connections",
                s.rate, s.duration_s, s.rate * s.duration_s, s.connections);
  }
  std::string why;
  if (!s.slo.empty() && !bench::parse_slo(s.slo, slo, &why)) usage_error("bench", "%s", why.c_str());
  s.address = address_argument("bench", argv[first]);
  if (c.command != nullptr || c.json_lines != nullptr) {
    described_settings(c);
    return s;
  }
  if (c.sizes.empty() && c.fixed.empty()) c.sizes = {0};
  if (!c.sizes.empty()) {
    for (uint64_t n : c.sizes) s.payloads.push_back(pattern_payload(n));
  } else {
    s.payloads.push_back(c.fixed);
  }
  return s;
}

[[noreturn]] void connect_failed(const Address &a, const bench::ConnectFailure &f) {
  if (f.rc == -2) {
    fail(kExitConnect, "bench: %s: cannot connect: %s (socket_connect_timeo returned %d)", a.text.c_str(),
         errno_text(f.err).c_str(), f.rc);
  }
  fail(kExitConnect, "bench: %s: %s (socket_connect_timeo returned %d)", a.text.c_str(),
       result_text(LibraryCall::kConnect, f.rc), f.rc);
}

}  // namespace

int cmd_bench(int argc, char **argv) {
  std::vector<bench::Condition> slo;
  const Settings s = parse_settings(argc, argv, &slo);
  bench::OutputFiles files(s);
  files.prepare();

  bench::Run run(s);
  std::vector<int> fds;
  bench::ConnectFailure failure;
  if (!bench::connect_all(run, &fds, &failure)) {
    files.discard();
    connect_failed(s.address, failure);
  }
  bool interrupted = false;
  int64_t finished = 0;
  {
    bench::LibraryLog library_log;
    bench::Progress progress(run, s.progress);
    bench::run_load(
        run, fds, [&](int64_t now) { progress.tick(now); }, &interrupted, &finished);
    library_log.finish();
    progress.end();
  }
  if (interrupted) error("bench: interrupted; the figures cover the requests until then");

  const bench::Outcome o = bench::outcome(run, finished);
  std::vector<bench::Verdict> verdicts;
  bool slo_met = true;
  for (const bench::Condition &c : slo) {
    verdicts.push_back(bench::judge(c, run.figures, o));
    slo_met &= verdicts.back().ok;
  }
  bench::print_summary(run, o, slo, verdicts);
  if (s.open_loop() && o.rate < kShortfallWarning * s.rate && !interrupted) {
    error(
        "bench: warning: achieved %.1f requests/s, short of the --rate of %g: the server (or this client) "
        "cannot keep up",
        o.rate, s.rate);
  }
  const int status = files.write(run);
  if (status != kExitOk) return status;
  if (!slo_met) {
    error("bench: a --slo condition was missed");
    return kExitSlo;
  }
  return kExitOk;
}

}  // namespace quor_tool
