// `quor stats`: the figures per command of a recorded capture.
#include <string.h>

#include "capture/capture_reader.h"
#include "commands/commands.h"
#include "errors.h"
#include "exit_status.h"
#include "metrics/capture_feed.h"
#include "metrics/live_feed.h"
#include "metrics/names.h"
#include "metrics/table.h"
#include "numbers.h"
#include "options.h"
#include "print.h"
#include "schema/catalog.h"
#include "text.h"

namespace quor_tool {

namespace {

constexpr const char *kUsage =
    "Usage: quor stats [OPTIONS] CAPTURE\n"
    "\n"
    "Print the figures per command of CAPTURE (a pcapng or pcap file, or a directory\n"
    "of monitor --capture): a table of the commands sorted by count, with the rate,\n"
    "the latency from request to answer (p50, p99, max) and the errors by kind, the\n"
    "protocol errors, and the busiest connections. The figures are those quor\n"
    "monitor --metrics counts live. A raw directory has no times: no rates and no\n"
    "latencies.\n"
    "\n"
    "  --connections N     the N busiest connections (default 10, 0: none)\n"
    "  --schema FILE|NAME  commands by their names in this payload description\n"
    "  --answer-timeout MS a request unanswered this long counts as timed out\n"
    "                      (default 5000)\n"
    "  --json              one JSON object instead of the tables\n"
    "  --help\n"
    "\n"
    "A damaged capture is counted as far as it can be read, and the exit status is 1.\n";

constexpr uint64_t kMaxConnections = 1000000;

std::string header_text(const std::string &path, const Capture &capture, const metrics::Snapshot &s,
                        double seconds) {
  uint64_t requests = 0;
  for (const metrics::CommandFigures &f : s.commands) requests += f.requests;
  std::string out =
      format("%s: %s, %llu connections (%llu accepted, %llu refused), %llu requests", path.c_str(),
             capture.format.c_str(), static_cast<unsigned long long>(s.connections_total),
             static_cast<unsigned long long>(s.acceptances), static_cast<unsigned long long>(s.refusals),
             static_cast<unsigned long long>(requests));
  if (capture.timed) append_format(out, " over %.3f s", seconds);
  append_format(out, "; bytes c->s %llu, s->c %llu\n", static_cast<unsigned long long>(s.bytes[0]),
                static_cast<unsigned long long>(s.bytes[1]));
  return out;
}

std::string json_report(const std::string &path, const Capture &capture, const metrics::Snapshot &s,
                        double seconds, const std::vector<metrics::CommandRow> &rows,
                        const std::vector<metrics::ConnectionFigures> &conns) {
  std::vector<std::string> commands, busiest;
  for (const metrics::CommandRow &r : rows) commands.push_back(metrics::command_json(r));
  for (const metrics::ConnectionFigures &c : conns) busiest.push_back(metrics::connection_json(c));
  JsonObject o;
  o.text("capture", path).text("format", capture.format).boolean("timed", capture.timed);
  if (capture.timed) {
    o.figure("seconds", seconds, 6);
  } else {
    o.null("seconds");
  }
  return o.boolean("damaged", capture.damaged)
             .number("connections", s.connections_total)
             .number("acceptances", s.acceptances)
             .number("refusals", s.refusals)
             .raw("bytes", JsonObject().number("c2s", s.bytes[0]).number("s2c", s.bytes[1]).str())
             .raw("protocol_errors", metrics::problems_json(s))
             .raw("commands", json_array(commands))
             .raw("busiest", json_array(busiest))
             .str() +
         "\n";
}

}  // namespace

int cmd_stats(int argc, char **argv) {
  enum { kConnections = 1000, kAnswerTimeout, kSchema };
  const std::vector<struct option> options = {
      {"connections", required_argument, nullptr, kConnections},
      {"answer-timeout", required_argument, nullptr, kAnswerTimeout},
      {"schema", required_argument, nullptr, kSchema},
  };
  size_t connections = 10;
  metrics::Settings settings;
  settings.keep_closed = true;
  settings.max_commands = SIZE_MAX;
  auto catalog = std::make_shared<schema::Catalog>();
  int first = parse_options("stats", argc, argv, kUsage, options, [&](int opt, const char *arg) {
    switch (opt) {
      case kConnections: connections = number_option("stats", "--connections", arg, kMaxConnections); break;
      case kSchema:
        catalog->add_or_exit("stats", arg);
        settings.command_name = metrics::command_namer(catalog);
        break;
      case kAnswerTimeout: settings.timeout_ns = metrics::answer_timeout_option("stats", arg); break;
    }
  });
  if (argc - first != 1) usage_error("stats", "one CAPTURE is needed");
  const std::string path = argv[first];
  Capture capture;
  std::string why;
  Bytes file;
  if (!read_capture(path, &capture, &why, &file)) fail(kExitUsage, "stats: %s", why.c_str());
  for (const std::string &problem : capture.problems) error("stats: %s: %s", path.c_str(), problem.c_str());

  // The monitor notes each client's credentials in its pcapng capture.
  std::map<int, Credentials> clients;
  if (capture.format == "pcapng") clients = metrics::monitor_credentials(file);
  metrics::Model model(settings);
  metrics::feed_capture(capture, model, clients);
  const metrics::Snapshot s = model.full();
  const double seconds = s.first_ns >= 0 ? static_cast<double>(s.last_ns - s.first_ns) / 1e9 : 0;
  const auto rows = metrics::command_rows(s, seconds, capture.timed, metrics::SortBy::kCount);
  const auto conns = metrics::busiest(s, connections);
  if (g_output.json) {
    write_stdout(json_report(path, capture, s, seconds, rows, conns).c_str());
  } else {
    std::string out = header_text(path, capture, s, seconds) + "\n" + metrics::command_table(rows) + "\n" +
                      metrics::problems_line(s) + "\n";
    if (!conns.empty())
      out +=
          "\nbusiest connections:\n" + metrics::connection_table(conns, static_cast<double>(s.last_ns) / 1e9);
    write_stdout(out.c_str());
  }
  int status = kExitOk;
  if (capture.damaged) {
    error("stats: %s is damaged: only the part before the damage was counted", path.c_str());
    status = kExitFailure;
  }
  return status;
}

}  // namespace quor_tool
