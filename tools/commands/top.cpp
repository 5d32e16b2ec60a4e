// `quor top`: a live view of the busiest commands and connections behind a monitor.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "address.h"
#include "commands/commands.h"
#include "errors.h"
#include "exit_status.h"
#include "metrics/exporter.h"
#include "metrics/live_feed.h"
#include "metrics/names.h"
#include "numbers.h"
#include "options.h"
#include "print.h"
#include "schema/catalog.h"
#include "stop_pipe.h"
#include "top/screen.h"

extern char **environ;

namespace quor_tool {

namespace {

constexpr const char *kUsage =
    "Usage: quor top [OPTIONS] -\n"
    "       quor top [OPTIONS] --listen ADDR --to ADDR\n"
    "\n"
    "Show the busiest commands (rate over the last interval, count, p50, p99 and max\n"
    "latency since the start, errors) and connections (client pid where the client\n"
    "came over a Unix socket), refreshed every interval. '-' reads what 'quor monitor\n"
    "--pcap -' writes on standard input; --listen and --to run that monitor.\n"
    "\n"
    "  --listen ADDR, --to ADDR  run 'quor monitor --pcap -' between these\n"
    "  --interval MS   time between refreshes (default 1000)\n"
    "  --count N       stop after N refreshes\n"
    "  --sort COLUMN   rate (default), count, p50, p99 or errors\n"
    "  --schema FILE|NAME  commands by their names in this payload description\n"
    "  --answer-timeout MS  a request unanswered this long counts as timed out\n"
    "                  (default 5000)\n"
    "  --help\n"
    "\n"
    "Keys on a terminal: r, c, 5, 9, e sort by rate, count, p50, p99, errors; q quits.\n"
    "The screen is redrawn from its top left corner, with no other terminal control.\n"
    "When standard output is not a terminal, one summary line is printed per\n"
    "interval. The view ends with q, SIGINT or SIGTERM, or at the end of its input.\n";

constexpr uint64_t kMaxMs = 3600 * 1000;
constexpr size_t kChunk = 64 * 1024;

metrics::SortBy sort_key(char key, bool *known) {
  *known = true;
  switch (key) {
    case 'r': return metrics::SortBy::kRate;
    case 'c': return metrics::SortBy::kCount;
    case '5': return metrics::SortBy::kP50;
    case '9': return metrics::SortBy::kP99;
    case 'e': return metrics::SortBy::kErrors;
    default: *known = false; return metrics::SortBy::kRate;
  }
}

metrics::SortBy sort_option(const char *text) {
  static const struct {
    const char *name;
    char key;
  } kColumns[] = {{"rate", 'r'}, {"count", 'c'}, {"p50", '5'}, {"p99", '9'}, {"errors", 'e'}};
  bool known = false;
  for (const auto &c : kColumns)
    if (strcmp(text, c.name) == 0) return sort_key(c.key, &known);
  usage_error("top", "--sort: no column '%s' (rate, count, p50, p99, errors)", text);
}

// The terminal the keys come from, in non-canonical mode without echo while
// the view runs; standard input may be the capture.
class Keys {
 public:
  Keys() {
    fd_ = open("/dev/tty", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0 || tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    set_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
  }
  ~Keys() {
    if (set_) tcsetattr(fd_, TCSANOW, &saved_);
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool set_ = false;
  termios saved_{};
};

// `quor monitor --quiet --pcap - --listen A --to B`, its capture on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;  // the capture
  int err = -1;  // its status and error lines
};

Child start_monitor(const char *listen, const char *to) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    fail(kExitFailure, "top: cannot make a pipe: %s", errno_text(errno).c_str());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  const char *argv[] = {"quor", "monitor", "--quiet", "--pcap", "-", "--listen", listen, "--to", to, nullptr};
  Child child;
  const int rc =
      posix_spawn(&child.pid, "/proc/self/exe", &actions, nullptr, const_cast<char **>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  if (rc != 0) fail(kExitFailure, "top: cannot run the monitor: %s", errno_text(rc).c_str());
  child.out = out[0];
  child.err = err[0];
  fcntl(child.err, F_SETFL, O_NONBLOCK);
  return child;
}

struct Run {
  metrics::Model *model = nullptr;
  top::View *view = nullptr;
  bool terminal = false;
  int interval_ms = 1000;
  long long count = -1;
  std::string monitor_line;  // the last line the monitor it runs wrote on standard error
};

void refresh(Run &run, Clock::time_point &last) {
  const Clock::time_point now = Clock::now();
  run.view->update(run.model->full(), std::chrono::duration<double>(now - last).count());
  last = now;
  if (!run.terminal) {
    write_stdout(run.view->summary().c_str());
    return;
  }
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) ws = {24, 80, 0, 0};
  write_stdout(run.view->screen(ws.ws_row, ws.ws_col).c_str());
}

// Reads the capture and the keys until the end; the exit status.
int view(Run &run, int input, const Child &child, const StopPipe &stop) {
  Keys keys;
  metrics::LiveFeed feed(*run.model);
  Clock::time_point last = Clock::now(), next = last + std::chrono::milliseconds(run.interval_ms);
  std::string why;
  bool ended = false;
  while (!ended && run.count != 0) {
    std::vector<pollfd> fds = {
        {stop.read_fd(), POLLIN, 0}, {input, POLLIN, 0}, {keys.fd(), POLLIN, 0}, {child.err, POLLIN, 0}};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    if (poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, wait))) < 0 && errno != EINTR)
      fail(kExitFailure, "top: poll failed: %s", errno_text(errno).c_str());
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0) {
      uint8_t buf[kChunk];
      const ssize_t n = read(input, buf, sizeof buf);
      if (n > 0 && !feed.feed(buf, static_cast<size_t>(n), &why)) fail(kExitUsage, "top: %s", why.c_str());
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) ended = true;
    }
    if (fds[2].revents != 0) {
      char key = 0;
      while (read(keys.fd(), &key, 1) == 1) {
        bool known = false;
        const metrics::SortBy by = sort_key(key, &known);
        if (key == 'q') run.count = 0;
        if (known) run.view->set_sort(by);
      }
      if (run.count != 0) next = Clock::now();
    }
    if (fds[3].revents != 0) {
      char buf[4096];
      const ssize_t n = read(child.err, buf, sizeof buf);
      if (n > 0) {
        std::string text(buf, static_cast<size_t>(n));
        while (!text.empty() && text.back() == '\n') text.pop_back();
        const size_t last_newline = text.rfind('\n');
        run.monitor_line = last_newline == std::string::npos ? text : text.substr(last_newline + 1);
        run.view->set_note("[" + run.monitor_line + "]");
        if (!run.terminal) error("%s", run.monitor_line.c_str());
      }
    }
    run.model->expire(feed.last_ns() +
                      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - last).count());
    if (Clock::now() >= next || ended) {
      refresh(run, last);
      next = Clock::now() + std::chrono::milliseconds(run.interval_ms);
      if (run.count > 0) --run.count;
    }
  }
  feed.finish();
  return kExitOk;
}

}  // namespace

int cmd_top(int argc, char **argv) {
  enum { kListen = 1000, kTo, kInterval, kCount, kSort, kAnswerTimeout, kSchema };
  const std::vector<struct option> options = {
      {"listen", required_argument, nullptr, kListen},
      {"to", required_argument, nullptr, kTo},
      {"interval", required_argument, nullptr, kInterval},
      {"count", required_argument, nullptr, kCount},
      {"sort", required_argument, nullptr, kSort},
      {"answer-timeout", required_argument, nullptr, kAnswerTimeout},
      {"schema", required_argument, nullptr, kSchema},
  };
  const char *listen = nullptr, *to = nullptr;
  metrics::Settings settings;
  settings.keep_closed = false;
  Run run;
  metrics::SortBy sort = metrics::SortBy::kRate;
  auto catalog = std::make_shared<schema::Catalog>();
  int first = parse_options("top", argc, argv, kUsage, options, [&](int opt, const char *arg) {
    switch (opt) {
      case kListen: listen = arg; break;
      case kTo: to = arg; break;
      case kInterval:
        run.interval_ms = static_cast<int>(number_option("top", "--interval", arg, 10, kMaxMs));
        break;
      case kCount:
        run.count = static_cast<long long>(number_option("top", "--count", arg, 1, 1u << 30));
        break;
      case kSort: sort = sort_option(arg); break;
      case kSchema:
        catalog->add_or_exit("top", arg);
        settings.command_name = metrics::command_namer(catalog);
        break;
      case kAnswerTimeout: settings.timeout_ns = metrics::answer_timeout_option("top", arg); break;
    }
  });
  const bool from_stdin = argc - first == 1 && strcmp(argv[first], "-") == 0;
  if ((listen == nullptr) != (to == nullptr)) usage_error("top", "--listen and --to go together");
  if (from_stdin == (listen != nullptr) || argc - first > 1)
    usage_error("top", "either '-' (a monitor's --pcap on standard input) or --listen ADDR --to ADDR");
  if (listen != nullptr) {
    address_argument("top", listen);
    address_argument("top", to);
  }
  Child child;
  if (listen != nullptr) child = start_monitor(listen, to);
  metrics::Model model(settings);
  top::View screen(from_stdin ? std::string("from standard input") : std::string(listen) + " -> " + to);
  screen.set_sort(sort);
  run.model = &model;
  run.view = &screen;
  run.terminal = isatty(STDOUT_FILENO) == 1;
  StopPipe stop;
  stop.catch_signals();
  int status = view(run, from_stdin ? STDIN_FILENO : child.out, child, stop);
  if (run.terminal) {
    write_stdout("\n");
    fflush(stdout);
  }
  if (child.pid > 0) {
    kill(child.pid, SIGTERM);
    int wstatus = 0;
    while (waitpid(child.pid, &wstatus, 0) < 0 && errno == EINTR) {}
    close(child.out);
    close(child.err);
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != kExitOk && status == kExitOk) {
      status = WEXITSTATUS(wstatus);
      // Said again below the last screen, where it stays.
      if (run.terminal && !run.monitor_line.empty()) error("%s", run.monitor_line.c_str());
    }
  }
  return status;
}

}  // namespace quor_tool
