// Rows of the Python package's client: the C client's 44 B transaction, against
// the same library echo server, made by a python3 process that times each call
// itself (bench/python_client.py), with the blocking and the asyncio client.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "cases.h"
#include "echo_servers.h"
#include "stats.h"

extern char **environ;

namespace bench {
namespace {

constexpr int kStartMs = 10000;  // python3 starts, imports the package, connects
constexpr int kCallMs = 5000;    // one timed transaction
constexpr int kExitMs = 2000;    // the driver's exit once its input has ended

// The driver process, its control socket (its standard input and output), and
// the server thread at the far end of its connection.
class PythonClient : public Fixture {
 public:
  // `why` stays empty when the driver is connected and ready.
  PythonClient(Net net, Scratch &scratch, const char *mode, std::string *why);
  ~PythonClient() override;
  // One transaction; `ns` is its duration as the driver measured it.
  bool transaction(double *ns);

 private:
  bool read_line(std::string *line, int timeout_ms);
  bool exited(int timeout_ms);

  pid_t pid_ = -1;
  int control_ = -1;
  std::string pending_;
  std::thread server_;
};

PythonClient::PythonClient(Net net, Scratch &scratch, const char *mode, std::string *why) {
  std::string text;
  Address a;
  if (net == Net::kUnix) {
    std::string path = scratch.path("python");
    a = unix_address(path);
    text = "unix:" + path;
  } else {
    a = tcp_address(0);
  }
  int l = socket_init(a.sa());
  if (l < 0 || socket_listen(l, 8) != 0) die("socket_init/socket_listen failed");
  if (net == Net::kTcp) text = "tcp:127.0.0.1:" + std::to_string(bound_port(l));

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) die("socketpair: %s", strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pair[1], STDOUT_FILENO);
  // No other descriptor of ours: a client end of another case's connection
  // held by the interpreter would keep that case's server thread from ever
  // seeing it close, and the run from ending.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const char *argv[] = {"python3", QUOR_BENCH_PYTHON_DRIVER, QUOR_BENCH_PYTHON_PACKAGE, text.c_str(), mode,
                        nullptr};
  int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char **>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pair[1]);
  control_ = pair[0];
  if (rc != 0) {
    pid_ = -1;
    close(l);
    *why = std::string("python3 cannot be started: ") + strerror(rc);
    return;
  }

  int fd = -1;
  for (int waited = 0; fd <= 0 && waited < kStartMs; waited += 10) {
    pollfd p = {l, POLLIN, 0};
    poll(&p, 1, 10);
    fd = socket_accept(l, nullptr, nullptr, 0);
    if (fd <= 0 && exited(0)) break;
  }
  close(l);
  if (fd <= 0) {
    *why = "the python3 client did not connect (python3 of 3.9 or later needed)";
    return;
  }
  server_ = std::thread(quor_echo_server, fd);
  std::string line;
  if (!read_line(&line, kStartMs) || line != "ready") *why = "the python3 client did not get ready";
}

PythonClient::~PythonClient() {
  // The end of its input ends the driver, and its closed connection the server thread.
  if (control_ >= 0) shutdown(control_, SHUT_WR);
  if (pid_ > 0 && !exited(kExitMs)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (server_.joinable()) server_.join();
  if (control_ >= 0) close(control_);
}

bool PythonClient::exited(int timeout_ms) {
  for (int waited = 0;; waited += 10) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    if (waited >= timeout_ms) return false;
    usleep(10 * 1000);
  }
}

bool PythonClient::read_line(std::string *line, int timeout_ms) {
  int64_t deadline = now_ns() + int64_t{timeout_ms} * 1000000;
  for (;;) {
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    int left_ms = static_cast<int>((deadline - now_ns()) / 1000000);
    pollfd p = {control_, POLLIN, 0};
    if (left_ms <= 0 || poll(&p, 1, left_ms) <= 0) return false;
    char buf[256];
    ssize_t n = read(control_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

bool PythonClient::transaction(double *ns) {
  if (send(control_, "\n", 1, MSG_NOSIGNAL) != 1) return false;
  std::string line;
  if (!read_line(&line, kCallMs)) return false;
  char *end = nullptr;
  *ns = strtod(line.c_str(), &end);
  return end != line.c_str() && *end == '\0' && *ns > 0;
}

}  // namespace

void add_python_cases(Bench &bench) {
  for (Net net : {Net::kUnix, Net::kTcp}) {
    const std::string sfx = net == Net::kUnix ? "_unix" : "_tcp";
    for (const char *mode : {"sync", "asyncio"}) {
      std::string why;
      PythonClient *client = bench.own(std::make_unique<PythonClient>(net, bench.scratch(), mode, &why));
      const bool sync = strcmp(mode, "sync") == 0;
      Case &c = bench.add(std::string("python_") + mode + sfx + "_44", small_round_trip_group(net),
                          sync ? "Python quor.Client.call" : "Python quor.aio.Client.call", "python",
                          "quor" + sfx + "_44", 300);
      if (!why.empty()) {
        c.unavailable = why;
        continue;
      }
      c.once = [client](std::vector<double> *out) {
        double ns = 0;
        if (!client->transaction(&ns)) return false;
        out->push_back(ns);
        return true;
      };
    }
  }
}

}  // namespace bench
