// The metrics thread: scrapers of /metrics served with bounded requests and
// times, the file rewritten atomically, and timed-out requests swept.
#include "metrics/exporter.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "errors.h"
#include "exit_status.h"
#include "io.h"
#include "metrics/exposition.h"
#include "metrics/names.h"
#include "numbers.h"
#include "options.h"
#include "print.h"
#include "text.h"

namespace quor_tool::metrics {

namespace {

// A scrape request is a request line and a few headers: anything larger, or
// slower, is not a scraper we serve, and must not cost us memory or descriptors.
constexpr size_t kMaxRequestBytes = 8192;
// Counted from the accept and not extended by traffic, so a client that trickles bytes is dropped
// after 2 seconds like a silent one.
constexpr int kScrapeTimeoutMs = 2000;
constexpr size_t kMaxScrapers = 16;
// How often requests in flight are checked against the answer timeout.
constexpr int kSweepMs = 200;
constexpr uint64_t kMaxCommands = 10000;
constexpr uint64_t kMaxIntervalMs = 3600 * 1000;

// Values from 3000 up cannot collide with the character codes getopt_long returns for short
// options.
enum { kMetrics = 3000, kMetricsFile, kMetricsInterval, kMetricsBuckets, kMetricsCommands, kAnswerTimeout };

// A time such as 5ms, 0.25s or 100us, in seconds; false when it is not one.
bool parse_seconds(const std::string &text, double *out) {
  char *end = nullptr;
  errno = 0;
  const double value = strtod(text.c_str(), &end);
  // strtod takes "inf" and "nan" as numbers and reports overflow through errno alone, hence the
  // separate checks. Zero and negative times are refused too.
  if (end == text.c_str() || errno != 0 || !std::isfinite(value) || value <= 0) return false;
  static const struct {
    const char *unit;
    double scale;
  } kUnits[] = {{"ns", 1e-9}, {"us", 1e-6}, {"ms", 1e-3}, {"s", 1}, {"", 1}};
  // The unit has to match all that follows the number: "5ms" leaves "ms" and gives 0.005, a bare
  // "0.25" matches the empty unit and counts as seconds, and "5 ms" fails because of the space.
  for (const auto &u : kUnits) {
    if (strcmp(end, u.unit) == 0) {
      *out = value * u.scale;
      return true;
    }
  }
  return false;
}

std::vector<double> parse_buckets(const char *text) {
  std::vector<double> bounds;
  for (const std::string &item : split_list(text)) {
    double s = 0;
    if (!parse_seconds(item, &s))
      usage_error("monitor", "--metrics-buckets: '%s' is not a time such as 0.005, 5ms or 100us",
                  item.c_str());
    // The bounds must rise strictly because the exposition adds the bucket counts up in this
    // order. After 1ms and 5ms, a third item of 2ms is refused, since 0.002 <= 0.005.
    if (!bounds.empty() && s <= bounds.back())
      usage_error("monitor", "--metrics-buckets: the bounds must rise ('%s' does not)", item.c_str());
    bounds.push_back(s);
  }
  return bounds;
}

const char *reason_phrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    default: return "Service Unavailable";
  }
}

// Content-Length is the body's size in bytes. Each connection carries one answer, which is why the
// header announces the close.
std::string response(int code, const std::string &body, const char *type) {
  std::string out =
      format("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nConnection: close\r\n", code,
             reason_phrase(code), type, body.size());
  // HTTP requires a 405 to name the methods that are allowed.
  if (code == 405) out += "Allow: GET\r\n";
  return out + "\r\n" + body;
}

}  // namespace

const std::vector<struct option> kMonitorOptions = {
    {"metrics", required_argument, nullptr, kMetrics},
    {"metrics-file", required_argument, nullptr, kMetricsFile},
    {"metrics-interval", required_argument, nullptr, kMetricsInterval},
    {"metrics-buckets", required_argument, nullptr, kMetricsBuckets},
    {"metrics-commands", required_argument, nullptr, kMetricsCommands},
    {"answer-timeout", required_argument, nullptr, kAnswerTimeout},
};

// False means the option is not one of ours, so the caller can go on to its own. The listen
// address is kept as the pointer itself, so `arg` must outlive the settings, as argv does.
bool monitor_option(ExportSettings &settings, int opt, const char *arg) {
  switch (opt) {
    case kMetrics: settings.listen = arg; return true;
    case kMetricsFile:
      if (*arg == '\0') usage_error("monitor", "--metrics-file needs a file name");
      settings.file = arg;
      return true;
    case kMetricsInterval:
      settings.interval_ms =
          static_cast<int>(number_option("monitor", "--metrics-interval", arg, 1, kMaxIntervalMs));
      return true;
    case kMetricsBuckets: settings.model.buckets_s = parse_buckets(arg); return true;
    case kMetricsCommands:
      settings.model.max_commands = number_option("monitor", "--metrics-commands", arg, 1, kMaxCommands);
      return true;
    case kAnswerTimeout: settings.model.timeout_ns = answer_timeout_option("monitor", arg); return true;
    default: return false;
  }
}

// Deadlines, sweeps and the model's expiry are compared on this clock. It does not jump when the
// wall time is set, and times from another clock must not be mixed in.
int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One connection: `in` grows until the request head is whole, then `answered` flips and `out` is
// sent from offset `sent`. The struct does not own `fd`; whoever removes a scraper from the list
// closes it first.
struct Exporter::Scraper {
  int fd = -1;
  std::string in, out;
  size_t sent = 0;
  bool answered = false;
  int64_t deadline_ns = 0;
};

// The model is built from the member, not from the parameter, which has been moved from by then.
// This relies on settings_ being declared before model_.
Exporter::Exporter(ExportSettings settings) : settings_(std::move(settings)), model_(settings_.model) {}

Exporter::~Exporter() {
  // Destroying a joinable std::thread ends the process, so an exporter still running is stopped
  // here. After a failed start() or an earlier stop() there is no thread to join.
  if (thread_.joinable()) stop();
}

int Exporter::start() {
  // A file that cannot be written is known before the first client.
  if (!settings_.file.empty()) {
    rewrite_file();
    if (!file_ok_) return kExitOutput;
  }
  if (settings_.listen != nullptr) {
    const Address address = address_argument("monitor", settings_.listen);
    listen_fd_ = listen_on("monitor", address, &bound_, false);
    if (listen_fd_ < 0) return kExitFailure;
    // accept_scrapers() accepts until the queue is empty. On a blocking socket that last accept
    // would hang the thread, and with it the sweeps and the file.
    fcntl(listen_fd_, F_SETFL, fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
    status_line("metrics on %s", bound_.text.c_str());
  }
  // Started last: file_ok_, listen_fd_ and bound_ are set before the thread can read them, so they
  // need no lock.
  thread_ = std::thread([this] { run(); });
  return kExitOk;
}

bool Exporter::stop() {
  stop_.stop();
  // The join comes before the rest because the thread polls listen_fd_ and writes the file. After
  // it, this function is alone with both.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    const std::string path = bound_.unix_path();
    // Closing a Unix socket leaves its name in the file system, so it is removed here.
    if (!path.empty()) unlink(path.c_str());
    listen_fd_ = -1;
  }
  model_.finish(monotonic_ns());
  if (!settings_.file.empty()) rewrite_file();
  return file_ok_;
}

void Exporter::rewrite_file() {
  const std::string text = exposition(model_.counters(), settings_.model);
  // Readers see either the old file or the new one, never half of one, because rename() replaces
  // it in one step. The temporary name lies in the same directory, as a rename cannot cross file
  // systems.
  const std::string tmp = settings_.file + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write_all(fd, reinterpret_cast<const uint8_t *>(text.data()), text.size(), 1000);
  // Saved at once, since the close and unlink below may overwrite errno. It is only used when
  // something failed.
  int err = errno;
  // A write error can surface as late as close(). An earlier failure keeps its own errno, which is
  // the one reported.
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(tmp.c_str(), settings_.file.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) unlink(tmp.c_str());
  // A failing disk is said once, and again only after it has worked in between.
  if (!ok && file_ok_)
    error("monitor: cannot write the metrics file '%s': %s", settings_.file.c_str(), errno_text(err).c_str());
  file_ok_ = ok;
}

void Exporter::accept_scrapers(std::vector<Scraper> &scrapers) {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // These two concern a single call or a client that has already gone, so the queue is tried
      // again. Anything else, the empty queue's EAGAIN included, ends the round.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (scrapers.size() >= kMaxScrapers) {
      // Busy: a short answer that needs no waiting, then the descriptor is ours again.
      const std::string busy = response(503, "too many scrapers at once\n", "text/plain");
      ssize_t n = send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)n;
      close(fd);
      continue;
    }
    Scraper s;
    s.fd = fd;
    s.deadline_ns = monotonic_ns() + int64_t{kScrapeTimeoutMs} * 1000000;
    scrapers.push_back(std::move(s));
  }
}

namespace {

// The answer to a whole request head.
std::string answer_request(const std::string &head, const std::string &body_of_metrics) {
  const size_t line_end = head.find_first_of("\r\n");
  const std::string line = head.substr(0, line_end);
  const size_t sp1 = line.find(' ');
  // A missing first space carries over into sp2, so one check below covers both.
  const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return response(400, "bad request line\n", "text/plain");
  const std::string method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // A query is ignored: "GET /metrics?x=1 HTTP/1.1" has its spaces at 3 and 16, which gives
  // "/metrics?x=1" and then "/metrics".
  target = target.substr(0, target.find('?'));
  // The path is judged before the method, so a POST to another path gets 404 and only a POST to
  // /metrics gets 405.
  if (target != "/metrics") return response(404, "only /metrics is here\n", "text/plain");
  if (method != "GET") return response(405, "only GET\n", "text/plain");
  return response(200, body_of_metrics, "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace

// Never waits: false asks run() to poll the descriptor again, true tells it to close. Once the
// head is whole, the same call goes on to send the answer.
bool Exporter::serve(Scraper &s) {
  if (!s.answered) {
    char buf[4096];
    ssize_t n = recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    // The client closed or failed before its request was complete, so nobody is left to answer.
    if (n <= 0) return true;
    s.in.append(buf, static_cast<size_t>(n));
    size_t end = s.in.find("\r\n\r\n");
    if (end == std::string::npos) end = s.in.find("\n\n");
    if (end == std::string::npos && s.in.size() <= kMaxRequestBytes) return false;
    // Also reached when a blank line was found, but too late. With at most 8192 bytes kept before
    // a read of up to 4096, `in` never exceeds 12288.
    if (end == std::string::npos || end > kMaxRequestBytes) {
      s.out = response(431, "request over 8192 bytes\n", "text/plain");
    } else {
      // Requests that timed out since the last sweep are counted before the figures are taken. The
      // text is built once, so a slow reader gets one consistent picture over several sends.
      model_.expire(monotonic_ns());
      s.out = answer_request(s.in.substr(0, end), exposition(model_.counters(), settings_.model));
    }
    s.in.clear();
    s.answered = true;
  }
  while (s.sent < s.out.size()) {
    ssize_t n = send(s.fd, s.out.data() + s.sent, s.out.size() - s.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      s.sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full socket buffer means waiting for POLLOUT; any other failure finishes the scraper.
    return !(n < 0 && errno == EAGAIN);
  }
  return true;
}

void Exporter::run() {
  std::vector<Scraper> scrapers;
  // The first rewrite is a full interval away because start() has just written the file.
  int64_t next_file_ns = monotonic_ns() + int64_t{settings_.interval_ms} * 1000000;
  int64_t next_sweep_ns = monotonic_ns();
  for (;;) {
    int64_t now = monotonic_ns();
    if (now >= next_sweep_ns) {
      model_.expire(now);
      next_sweep_ns = now + int64_t{kSweepMs} * 1000000;
    }
    if (!settings_.file.empty() && now >= next_file_ns) {
      rewrite_file();
      next_file_ns = now + int64_t{settings_.interval_ms} * 1000000;
    }
    // Scrapers past their time are dropped, whatever they were doing.
    for (auto it = scrapers.begin(); it != scrapers.end();) {
      if (now >= it->deadline_ns) {
        close(it->fd);
        it = scrapers.erase(it);
      } else {
        ++it;
      }
    }
    int64_t wake = next_sweep_ns;
    if (!settings_.file.empty()) wake = std::min(wake, next_file_ns);
    for (const Scraper &s : scrapers) wake = std::min(wake, s.deadline_ns);
    // Slot 0 is the stop pipe, slot 1 the listener, and scraper i sits in slot i + 2. Without
    // --metrics the listener is -1, which poll() skips.
    std::vector<pollfd> fds = {{stop_.read_fd(), POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const Scraper &s : scrapers)
      fds.push_back({s.fd, static_cast<short>(s.answered ? POLLOUT : POLLIN), 0});
    // The division rounds down, so one millisecond is added: a wake 1.5 ms away waits 2 ms.
    // Otherwise the last fraction would be spent in polls of zero length.
    const int timeout = static_cast<int>(std::max<int64_t>(0, (wake - now) / 1000000) + 1);
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) accept_scrapers(scrapers);
    std::vector<bool> done(scrapers.size(), false);
    // accept_scrapers() may just have appended scrapers that have no slot in `fds` yet. With one
    // polled and one new, `fds` has 3 entries and i = 1 stops the loop; the new one is polled next
    // round.
    for (size_t i = 0; i < scrapers.size() && i + 2 < fds.size(); ++i) {
      if (fds[i + 2].revents != 0) done[i] = serve(scrapers[i]);
    }
    // Backwards, so that an erase does not shift the indexes still to be looked up in `done`.
    for (size_t i = scrapers.size(); i-- > 0;) {
      if (!done[i]) continue;
      close(scrapers[i].fd);
      scrapers.erase(scrapers.begin() + static_cast<ptrdiff_t>(i));
    }
  }
  for (Scraper &s : scrapers) close(s.fd);
}

}  // namespace quor_tool::metrics
