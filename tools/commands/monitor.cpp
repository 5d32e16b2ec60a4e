// `quor monitor`: a transparent proxy that prints every message it forwards.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <memory>

#include "address.h"
#include "async_writer.h"
#include "capture/pcap_capture.h"
#include "capture/raw_directory.h"
#include "commands/commands.h"
#include "errors.h"
#include "exit_status.h"
#include "faults/monitor_faults.h"
#include "frame.h"
#include "io.h"
#include "message.h"
#include "metrics/exporter.h"
#include "metrics/names.h"
#include "options.h"
#include "print.h"
#include "stop_pipe.h"

namespace quor_tool {

namespace {

constexpr const char *kUsage =
    "Usage: quor monitor [OPTIONS] --listen ADDR --to ADDR\n"
    "\n"
    "Accept clients on --listen, connect each one to the server at --to, and forward\n"
    "every byte both ways unchanged (the server's acceptance byte included), printing\n"
    "each message with time, connection number and direction (c->s, s->c). When one\n"
    "side ends its sending (close or shutdown), the monitor passes the end on with\n"
    "shutdown(SHUT_WR) and keeps the other direction open until it ends too. A server\n"
    "that reads credentials sees the monitor's, not the client's. Fault rules change\n"
    "only the messages they select.\n"
    "\n"
    "  --listen ADDR   where clients connect\n"
    "  --to ADDR       the real server\n"
    "  --capture DIR   also save each direction raw, as DIR/conn-N.c2s and DIR/conn-N.s2c\n"
    "                  (for 'quor decode'); DIR is created if missing, and a DIR that\n"
    "                  holds captures already is refused; a file that cannot be\n"
    "                  written stops the raw capture in one line\n"
    "  --replace       take a Unix socket path over from a server running on it\n"
    "  --pcap FILE     also write a pcapng capture, each connection as a TCP flow\n"
    "                  (FILE '-': standard output, and the text goes to standard error);\n"
    "                  forwarding never waits for it: a reader more than 16 MiB behind\n"
    "                  or a failed write stops it in one line\n"
    "  --metrics ADDR  serve the figures per command in the Prometheus text format\n"
    "                  at http://ADDR/metrics (tcp:HOST:PORT or a Unix socket path)\n"
    "  --metrics-file FILE  rewrite FILE with the same text every --metrics-interval\n"
    "                  (write and rename, for a textfile collector)\n"
    "  --metrics-interval MS  how often FILE is rewritten (default 5000)\n"
    "  --metrics-buckets LIST  latency bucket bounds, e.g. 100us,1ms,10ms (default:\n"
    "                  none; _sum, _count and +Inf always)\n"
    "  --metrics-commands N  commands counted apart (default 32); the others as\n"
    "                  cmd=\"other\"\n"
    "  --answer-timeout MS  a request unanswered this long counts as timed out\n"
    "                  (default 5000)\n"
    "  --fault RULE    apply a fault rule to the messages in flight (repeatable; the\n"
    "                  grammar is in quor(1), FAULT RULES): e.g. 's2c cmd=3 nth=3 drop'\n"
    "  --faults FILE   fault rules, one a line (# comments)\n"
    "  --seed N        the seed of the p= rules' draws (default: one from the clock,\n"
    "                  named at the start): the same seed and traffic, the same faults\n"
    "  --fault-log FILE  each applied fault as a JSON object a line\n"
    "  --schema FILE   a payload description (quor-schema(5); or a SERVICE's name;\n"
    "                  repeatable): fault rules may name its commands (cmd=NAME), the\n"
    "                  figures label commands by their names\n"
    "  --json, --quiet, --hexdump, --help\n"
    "\n"
    "A capture left incomplete is named at the end, and the exit status is then 8\n"
    "(1 for a --pcap - on standard output).\n";

constexpr size_t kChunk = 64 * 1024;
// How far the --pcap output may fall behind the forwarding before the capture
// stops, and how long it may take to catch up when the monitor ends.
constexpr size_t kCaptureBacklog = 16 << 20;
constexpr int kCaptureDrainMs = 2000;
// How long a client waits for the monitor's connection to the server.
constexpr int kServerConnectMs = 1000;

enum class Direction { kClientToServer, kServerToClient };

const char *direction_name(Direction d) { return d == Direction::kClientToServer ? "c->s" : "s->c"; }
// The same direction as the raw capture names it.
RawDirection raw_direction(Direction d) {
  return d == Direction::kClientToServer ? RawDirection::kClientToServer : RawDirection::kServerToClient;
}
const char *sender(Direction d) { return d == Direction::kClientToServer ? "client" : "server"; }
const char *receiver(Direction d) { return d == Direction::kClientToServer ? "server" : "client"; }
// The same two ends as the capture names them.
TcpFlow::Side side_of_sender(Direction d) {
  return d == Direction::kClientToServer ? TcpFlow::kClient : TcpFlow::kServer;
}
// And as the figures name them.
metrics::Side metrics_side(Direction d) {
  return d == Direction::kClientToServer ? metrics::kClientToServer : metrics::kServerToClient;
}
TcpFlow::Side side_of_receiver(Direction d) {
  return d == Direction::kClientToServer ? TcpFlow::kServer : TcpFlow::kClient;
}

// The bytes of one direction of a link on their way through the monitor.
struct Flow {
  Direction direction = Direction::kClientToServer;
  Bytes pending;
  size_t sent = 0;
  bool eof = false;   // the sender ended its sending
  bool shut = false;  // and the receiver was told so (shutdown)
  uint64_t bytes = 0;
  std::unique_ptr<StreamDecoder> decoder;
  FlowFaults faults;  // only with fault rules
  int capture_fd = -1;
  std::string capture_path;
  bool flushed() const { return sent == pending.size(); }
};

struct Link {
  int number = 0;
  int client = -1;
  int server = -1;
  Flow up;    // client to server
  Flow down;  // server to client
  int sending_fd(Direction d) const { return d == Direction::kClientToServer ? client : server; }
  int receiving_fd(Direction d) const { return d == Direction::kClientToServer ? server : client; }
  bool closing = false;
  std::string why;
};

class Monitor {
 public:
  Monitor(Address to, std::string capture_dir, PcapCapture *pcap, MonitorFaults *faults)
      : to_(std::move(to)), capture_dir_(std::move(capture_dir)), pcap_(pcap), faults_(faults) {}
  ~Monitor() {
    for (Link &link : links_) close_link(link);
  }
  int run(int listen_fd, const StopPipe &stop);
  // Why the raw --capture stopped before the end; empty when it did not.
  const std::string &raw_capture_failure() const { return raw_failure_; }
  void set_metrics(metrics::Model *model) { metrics_ = model; }

 private:
  void stop_raw_capture(const std::string &why);
  void open_link(int client);
  void setup_flow(Link &link, Flow &flow, Direction direction);
  void pump(Link &link, Flow &flow);
  void flush(Link &link, Flow &flow);
  void end_by_fault(Link &link, Flow &flow, bool reset);
  void close_link(Link &link);
  LineContext context(const Link &link, const char *dir) const {
    LineContext ctx;
    ctx.with_time = true;
    ctx.conn = link.number;
    ctx.dir = dir;
    return ctx;
  }

  Address to_;
  std::string capture_dir_;
  PcapCapture *pcap_;
  MonitorFaults *faults_;
  std::string raw_failure_;
  std::list<Link> links_;  // stable addresses: the decoders' sinks point at their link
  int next_number_ = 1;
  metrics::Model *metrics_ = nullptr;
};

void Monitor::setup_flow(Link &link, Flow &flow, Direction direction) {
  flow.direction = direction;
  const char *name = direction_name(direction);
  // The server's side starts with the acceptance byte.
  const bool acceptance = direction == Direction::kServerToClient;
  const int number = link.number;
  StreamDecoder::Sink sink;
  sink.message = [this, &link, name, direction](uint64_t, const quor_message_header_t &hdr,
                                                std::span<const uint8_t> body) {
    print_message(context(link, name), hdr, body);
    if (metrics_ != nullptr)
      metrics_->message(link.number, metrics_side(direction), hdr, metrics::monotonic_ns());
  };
  sink.acceptance = [this, &link, name](uint64_t, uint8_t byte) {
    print_event(context(link, name), "acceptance", format("acceptance byte 0x%02x", byte));
    if (metrics_ != nullptr) metrics_->accepted(link.number, metrics::monotonic_ns());
  };
  sink.problem = [this, number, name, direction](const std::string &problem) {
    error("monitor: conn %d %s: %s", number, name, problem.c_str());
    metrics::ProblemKind kind;
    if (metrics_ != nullptr && metrics::problem_kind(problem, &kind))
      metrics_->problem(number, metrics_side(direction), kind, metrics::monotonic_ns());
  };
  if (faults_ != nullptr) faults_->attach(flow.faults, number, direction == Direction::kClientToServer);
  flow.decoder = std::make_unique<StreamDecoder>(
      acceptance ? StreamDecoder::Acceptance::kExpect : StreamDecoder::Acceptance::kNone, std::move(sink));
  if (!capture_dir_.empty() && raw_failure_.empty()) {
    std::string why;
    flow.capture_path = raw_capture_path(capture_dir_, number, raw_direction(direction));
    flow.capture_fd = create_raw_capture_file(capture_dir_, number, raw_direction(direction), &why);
    if (flow.capture_fd < 0) stop_raw_capture(why);
  }
}

// A full disk fails every later file too: one line, and no more files.
void Monitor::stop_raw_capture(const std::string &why) {
  raw_failure_ = why;
  error("monitor: %s; the raw capture stops, forwarding goes on", why.c_str());
  for (Link &link : links_) {
    for (Flow *flow : {&link.up, &link.down}) {
      if (flow->capture_fd >= 0) close(flow->capture_fd);
      flow->capture_fd = -1;
    }
  }
}

void Monitor::open_link(int client) {
  Link &link = links_.emplace_back();
  link.number = next_number_++;
  link.client = client;
  if (metrics_ != nullptr) metrics_->opened(link.number, metrics::monotonic_ns());
  int rc = 0, err = 0;
  // Connect only: the acceptance byte is the server's to send and ours to forward.
  int server = connect_to(to_, kServerConnectMs, false, &rc, &err);
  if (pcap_ != nullptr) pcap_->connected(link.number, client, server < 0);
  if (server < 0) {
    error("monitor: conn %d: cannot connect to %s: %s (%s returned %d)", link.number, to_.text.c_str(),
          connect_failure(rc, err).c_str(), rc == 0 ? "socket" : "socket_connect2", rc);
    link.why = "server unreachable, client closed";
    link.closing = true;
    // The raw capture keeps the connection, as the pcapng does: two empty files.
    for (Direction d : {Direction::kClientToServer, Direction::kServerToClient}) {
      if (capture_dir_.empty() || !raw_failure_.empty()) break;
      std::string why;
      const int fd = create_raw_capture_file(capture_dir_, link.number, raw_direction(d), &why);
      if (fd < 0) stop_raw_capture(why);
      if (fd >= 0) close(fd);
    }
    return;
  }
  link.server = server;
  setup_flow(link, link.up, Direction::kClientToServer);
  setup_flow(link, link.down, Direction::kServerToClient);
  print_event(context(link, nullptr), "open", "client connected, forwarding to " + to_.text);
}

void Monitor::flush(Link &link, Flow &flow) {
  const int to = link.receiving_fd(flow.direction);
  for (;;) {
    // A fault's point in the bytes: forwarding waits there, or the link ends.
    size_t end = flow.pending.size();
    if (flow.faults.active()) {
      const FaultPoint point = flow.faults.reached(flow.sent, &end);
      if (point == FaultPoint::kWait) return;
      if (point == FaultPoint::kClose || point == FaultPoint::kReset) {
        end_by_fault(link, flow, point == FaultPoint::kReset);
        return;
      }
    }
    if (flow.flushed()) break;
    ssize_t n = send(to, flow.pending.data() + flow.sent, end - flow.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      flow.sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    link.closing = true;
    link.why = std::string("forwarding to the ") + receiver(flow.direction) + " failed: " + errno_text(errno);
    if (pcap_ != nullptr) pcap_->broke(link.number, side_of_receiver(flow.direction));
    return;
  }
  flow.faults.forwarded(flow.sent);
  flow.pending.clear();
  flow.sent = 0;
}

void Monitor::end_by_fault(Link &link, Flow &flow, bool reset) {
  link.closing = true;
  link.why = reset ? "reset by a fault rule" : "closed by a fault rule";
  if (!reset) return;
  // A close with no lingering sends RST instead of FIN, to both sides.
  const linger abort = {1, 0};
  for (int fd : {link.client, link.server}) setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  if (pcap_ != nullptr) pcap_->broke(link.number, side_of_receiver(flow.direction));
}

void Monitor::pump(Link &link, Flow &flow) {
  uint8_t buf[kChunk];
  ssize_t n = read(link.sending_fd(flow.direction), buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n < 0) {
    link.closing = true;
    link.why = std::string("the ") + sender(flow.direction) + "'s connection broke: " + errno_text(errno);
    if (pcap_ != nullptr) pcap_->broke(link.number, side_of_sender(flow.direction));
    return;
  }
  if (n == 0) {
    flow.eof = true;
    flow.faults.finish(flow.pending);
    if (link.why.empty()) link.why = std::string("closed by ") + sender(flow.direction);
    if (pcap_ != nullptr) pcap_->ended(link.number, side_of_sender(flow.direction));
    return;
  }
  flow.bytes += static_cast<uint64_t>(n);
  const size_t size = static_cast<size_t>(n);
  std::span<const faults::Applied> applied;
  if (flow.faults.active()) {
    applied = flow.faults.feed(buf, size, flow.pending);
  } else {
    flow.pending.insert(flow.pending.end(), buf, buf + n);
  }
  if (metrics_ != nullptr)
    metrics_->bytes(link.number, metrics_side(flow.direction), static_cast<uint64_t>(n));
  if (pcap_ != nullptr)
    faults::capture_with_comments(*pcap_, link.number, side_of_sender(flow.direction), buf, size, applied);
  for (const faults::Applied &fault : applied)
    faults_->report(link.number, direction_name(flow.direction), fault);
  if (flow.capture_fd >= 0 && !write_all(flow.capture_fd, buf, size, kDefaultTimeoutMs))
    stop_raw_capture("writing '" + flow.capture_path + "' failed: " + errno_text(errno));
  flush(link, flow);
  flow.decoder->feed(buf, static_cast<size_t>(n));
}

void Monitor::close_link(Link &link) {
  if (link.client < 0 && link.server < 0) return;
  for (Flow *flow : {&link.up, &link.down}) {
    if (flow->decoder) flow->decoder->finish();
    if (flow->capture_fd >= 0) close(flow->capture_fd);
    flow->capture_fd = -1;
  }
  if (pcap_ != nullptr) pcap_->closed(link.number);
  if (metrics_ != nullptr) metrics_->closed(link.number, metrics::monotonic_ns());
  if (link.client >= 0) close(link.client);
  if (link.server >= 0) close(link.server);
  link.client = link.server = -1;
  print_event(context(link, nullptr), "closed",
              (link.why.empty() ? std::string("closed by the monitor") : link.why) + " (" +
                  std::to_string(link.up.bytes) + " bytes c->s, " + std::to_string(link.down.bytes) +
                  " bytes s->c)");
}

int Monitor::run(int listen_fd, const StopPipe &stop) {
  for (;;) {
    if (output_failed()) return kExitFailure;
    for (auto it = links_.begin(); it != links_.end();) {
      Link &link = *it;
      // Once everything a side sent before its end has been passed on, the
      // other side is told of the end; the link is over when both have ended.
      for (Flow *flow : {&link.up, &link.down}) {
        if (link.closing || !flow->eof || !flow->flushed() || flow->shut || flow->faults.waiting()) continue;
        shutdown(link.receiving_fd(flow->direction), SHUT_WR);
        flow->shut = true;
      }
      if (link.closing || (link.up.shut && link.down.shut)) {
        close_link(link);
        it = links_.erase(it);
      } else {
        ++it;
      }
    }
    // A fault's hold ends by the clock: the poll wakes for the first that is due.
    int timeout_ms = -1;
    bool ended = false;  // a hold that ended led to a fault's end of a link
    for (Link &link : links_) {
      for (Flow *flow : {&link.up, &link.down}) {
        if (!flow->faults.waiting() || link.closing) continue;
        if (flow->faults.wait_left_ms() == 0) flush(link, *flow);
        ended = ended || link.closing;
        if (flow->faults.waiting())
          timeout_ms = timeout_ms < 0 ? flow->faults.wait_left_ms()
                                      : std::min(timeout_ms, flow->faults.wait_left_ms());
      }
    }
    if (ended) continue;
    std::vector<pollfd> fds = {{stop.read_fd(), POLLIN, 0}, {listen_fd, POLLIN, 0}};
    for (Link &link : links_) {
      // Read a side only while what it sent before has been passed on, so a slow
      // receiver slows its sender instead of filling our memory.
      // A side that has ended its sending stays in the poll with no events:
      // a hang-up there says it is gone altogether, not only half-closed.
      auto events = [](const Flow &from, const Flow &to) {
        return static_cast<short>((!from.eof && from.flushed() ? POLLIN : 0) |
                                  (to.flushed() || to.faults.waiting() ? 0 : POLLOUT));
      };
      fds.push_back({link.client, events(link.up, link.down), 0});
      fds.push_back({link.server, events(link.down, link.up), 0});
    }
    int n = poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      error("monitor: poll failed: %s", errno_text(errno).c_str());
      return kExitFailure;
    }
    if (fds[0].revents != 0) return kExitOk;

    size_t i = 2;
    for (Link &link : links_) {
      short client_rev = fds[i++].revents;
      short server_rev = fds[i++].revents;
      const short readable = POLLIN | POLLHUP | POLLERR;
      // A hang-up or an error ends the flush too: the send then says why.
      const short writable = POLLOUT | POLLHUP | POLLERR;
      if ((client_rev & writable) && !link.closing && !link.down.flushed()) flush(link, link.down);
      if ((server_rev & writable) && !link.closing && !link.up.flushed()) flush(link, link.up);
      if ((client_rev & readable) && !link.closing && !link.up.eof) pump(link, link.up);
      if ((server_rev & readable) && !link.closing && !link.down.eof) pump(link, link.down);
      // A side that closed (not only shut down its writing) can take nothing
      // more: what the other side might still send would go nowhere.
      if ((client_rev & (POLLHUP | POLLERR)) && link.up.eof) link.closing = true;
      if ((server_rev & (POLLHUP | POLLERR)) && link.down.eof) link.closing = true;
    }
    if (fds[1].revents != 0) {
      for (;;) {
        int client = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client >= 0) {
          open_link(client);
          continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          error("monitor: accepting a client failed: %s", errno_text(errno).c_str());
        }
        break;
      }
    }
  }
}

// The descriptor the capture goes to, or exit 2. For "-" it is standard output,
// and the text lines move to standard error so that the two do not mix.
int open_pcap(const char *path) {
  if (strcmp(path, "-") == 0) {
    fflush(stdout);
    int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
      fail(kExitFailure, "monitor: cannot set up standard output: %s", errno_text(errno).c_str());
    }
    return fd;
  }
  return create_capture_file("monitor", path);
}

}  // namespace

int cmd_monitor(int argc, char **argv) {
  enum { kListen = 1000, kTo, kCapture, kPcap, kReplace, kFault, kFaults, kSeed, kFaultLog, kSchema };
  std::vector<struct option> options = {
      {"listen", required_argument, nullptr, kListen},      {"to", required_argument, nullptr, kTo},
      {"capture", required_argument, nullptr, kCapture},    {"pcap", required_argument, nullptr, kPcap},
      {"replace", no_argument, nullptr, kReplace},          {"fault", required_argument, nullptr, kFault},
      {"faults", required_argument, nullptr, kFaults},      {"seed", required_argument, nullptr, kSeed},
      {"fault-log", required_argument, nullptr, kFaultLog}, {"schema", required_argument, nullptr, kSchema},
  };
  options.insert(options.end(), metrics::kMonitorOptions.begin(), metrics::kMonitorOptions.end());
  metrics::ExportSettings figures;
  FaultOptions fault_options;
  // One set of descriptions for every part of the monitor that names commands.
  auto catalog = std::make_shared<schema::Catalog>();
  const char *pcap_path = nullptr;
  bool replace = false;
  const char *listen_text = nullptr;
  const char *to_text = nullptr;
  std::string capture_dir;
  int first = parse_options("monitor", argc, argv, kUsage, options, [&](int opt, const char *arg) {
    switch (opt) {
      case kListen: listen_text = arg; break;
      case kTo: to_text = arg; break;
      case kCapture: capture_dir = arg; break;
      case kPcap: pcap_path = arg; break;
      case kReplace: replace = true; break;
      case kFault: fault_options.rule(arg); break;
      case kFaults: fault_options.file(arg); break;
      case kSeed: fault_options.seed(arg); break;
      case kFaultLog: fault_options.log(arg); break;
      case kSchema: catalog->add_or_exit("monitor", arg); break;
      default: metrics::monitor_option(figures, opt, arg); break;
    }
  });
  if (first != argc) usage_error("monitor", "unexpected argument '%s'", argv[first]);
  if (listen_text == nullptr || to_text == nullptr)
    usage_error("monitor", "both --listen ADDR and --to ADDR are needed");
  const Address listen_address = address_argument("monitor", listen_text);
  const Address to = address_argument("monitor", to_text);
  if (same_endpoint(listen_address, to)) usage_error("monitor", "--listen and --to name the same address");

  std::string why;
  if (!capture_dir.empty() && !prepare_raw_capture_dir(capture_dir, "--capture", &why))
    fail(kExitOutput, "monitor: %s", why.c_str());

  // Bad rules end the run before it listens.
  if (!catalog->empty()) {
    fault_options.use_catalog(catalog);
    figures.catalog = catalog;
    figures.model.command_name = metrics::command_namer(catalog);
  }
  std::unique_ptr<MonitorFaults> faults = fault_options.load();
  int pcap_fd = -1;
  if (pcap_path != nullptr) pcap_fd = open_pcap(pcap_path);

  std::unique_ptr<metrics::Exporter> exporter;
  if (figures.wanted()) {
    exporter = std::make_unique<metrics::Exporter>(figures);
    if (const int rc = exporter->start(); rc != kExitOk) return rc;
  }
  Address bound;
  int listen_fd = listen_on("monitor", listen_address, &bound, replace);
  if (listen_fd < 0) return kExitFailure;
  std::unique_ptr<AsyncWriter> pcap_out;
  std::unique_ptr<PcapCapture> pcap;
  if (pcap_fd >= 0) {
    pcap_out = std::make_unique<AsyncWriter>(pcap_fd, "monitor", kCaptureBacklog);
    pcap = std::make_unique<PcapCapture>(*pcap_out, bound, to);
  }
  StopPipe stop;
  stop.catch_signals();
  status_line("listening on %s, forwarding to %s", bound.text.c_str(), to.text.c_str());
  int status;
  std::vector<std::string> incomplete;
  // An incomplete capture in a file is the output's status; on standard output
  // it is a failed write there, as for every command.
  int incomplete_status = kExitOutput;
  bool monitor_raw_ok = true;
  {
    Monitor monitor(to, capture_dir, pcap.get(), faults.get());
    if (exporter != nullptr) monitor.set_metrics(&exporter->model());
    status = monitor.run(listen_fd, stop);
    monitor_raw_ok = monitor.raw_capture_failure().empty();
    if (!monitor_raw_ok)
      incomplete.push_back("the --capture directory '" + capture_dir +
                           "' is incomplete: " + monitor.raw_capture_failure());
  }
  close(listen_fd);
  if (exporter != nullptr && !exporter->stop())
    incomplete.push_back("the --metrics-file '" + figures.file + "' is out of date");
  if (faults != nullptr && !faults->log_failure().empty())
    incomplete.push_back("the --fault-log is incomplete: " + faults->log_failure());
  faults.reset();
  fault_options.close_log();
  pcap.reset();
  if (pcap_out != nullptr && !pcap_out->finish(kCaptureDrainMs)) {
    const std::string where =
        strcmp(pcap_path, "-") == 0 ? "on standard output" : "'" + std::string(pcap_path) + "'";
    incomplete.push_back("the --pcap capture " + where + " is incomplete: " + pcap_out->why());
    if (strcmp(pcap_path, "-") == 0 && monitor_raw_ok) incomplete_status = kExitFailure;
  }
  if (pcap_fd >= 0) close(pcap_fd);
  // A capture that lacks part of what was forwarded is a failed write, said at the end.
  for (const std::string &line : incomplete) error("monitor: %s", line.c_str());
  if (!incomplete.empty() && status == kExitOk) status = incomplete_status;
  std::string path = bound.unix_path();
  if (!path.empty()) unlink(path.c_str());
  return status;
}

}  // namespace quor_tool
