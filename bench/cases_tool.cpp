// Rows against server processes: quor serve --quiet and the example echo
// server, loaded by this program's own clients and by quor bench, so that the
// tool's server and the tool's figures are both checked against a reference.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cases.h"
#include "processes.h"
#include "sockets.h"
#include "transactions.h"

namespace bench {

#if defined(QUOR_TOOL_PATH) && defined(QUOR_BENCH_ECHO_SERVER)
namespace {

constexpr int kConnections = 8;
constexpr int kPayload1m = kLarge - kHeader;
// A fresh quor bench process first grows its buffers and faults its pages in;
// the rows of this program's own clients have that behind them already.
constexpr const char *kWarmup = "50ms";
// Rate batches per pass: on a busy machine a single window says little.
constexpr int kRateBatches = 3;
// quor replay's cost per connection: a capture of this many short ones.
constexpr int kReplayConnections = 10000;

// A server program in a process of its own, at a Unix path of the scratch
// directory, with connections of ours made the library's way.
class ServerProcess : public Fixture {
 public:
  ServerProcess(std::vector<std::string> argv, std::string path)
      : pid_(spawn_quietly(std::move(argv))), path_(std::move(path)) {
    for (int i = 0; i < kConnections; ++i) {
      int fd = connect_when_listening(path_);
      if (fd < 0) die("no server at %s", path_.c_str());
      // Non-blocking, as quor bench's connections are: the library then waits
      // in select() where a blocking socket would wait in read() and write().
      set_socket_nonblocking(fd);
      fds_.push_back(fd);
    }
  }
  ~ServerProcess() override {
    for (int fd : fds_) close(fd);
    stop_process(pid_);
  }
  const std::string &path() const { return path_; }
  int fd(int i) const { return fds_[static_cast<size_t>(i)]; }

 private:
  pid_t pid_;
  std::string path_;
  std::vector<int> fds_;
};

// One quor bench run against `path`; its JSON summary.
std::string run_quor_bench(const std::string &path, const std::vector<std::string> &options) {
  std::string command = std::string(QUOR_TOOL_PATH) + " --json bench unix:" + path;
  for (const std::string &o : options) command += " " + o;
  FILE *p = popen(command.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return pclose(p) == 0 ? out : "";
}

// The number after `"key":` that follows `anchor` in the summary; < 0 when absent.
double summary_number(const std::string &json, const char *anchor, const char *key) {
  size_t at = json.find(anchor);
  if (at == std::string::npos) return -1;
  at = json.find(std::string("\"") + key + "\":", at);
  if (at == std::string::npos) return -1;
  return strtod(json.c_str() + at + strlen(key) + 3, nullptr);
}

// A raw capture directory of kReplayConnections connections, each one 44 B
// request and the reply `server` gives it, as monitor --capture writes them.
class ReplayCapture : public Fixture {
 public:
  ReplayCapture(const std::string &dir, ServerProcess &server, const std::vector<unsigned char> &request)
      : dir_(dir) {
    std::vector<unsigned char> reply(request.size());
    const int fd = connect_when_listening(server.path());
    const bool answered = fd >= 0 && write_pieces(fd, request.data(), request.size(), request.size(), true) &&
                          read_exact(fd, reply.data(), reply.size());
    if (fd >= 0) close(fd);
    if (!answered) die("no reply from quor serve for the replay capture");
    if (mkdir(dir_.c_str(), 0755) != 0) die("cannot create %s", dir_.c_str());
    for (int i = 1; i <= kReplayConnections; ++i) {
      const std::string base = dir_ + "/conn-" + std::to_string(i);
      std::ofstream(base + ".c2s", std::ios::binary)
          .write(reinterpret_cast<const char *>(request.data()),
                 static_cast<std::streamsize>(request.size()));
      std::ofstream s2c(base + ".s2c", std::ios::binary);
      s2c.put(1);  // the acceptance byte
      s2c.write(reinterpret_cast<const char *>(reply.data()), static_cast<std::streamsize>(reply.size()));
    }
  }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace
#endif

void add_tool_cases(Bench &bench) {
#if !defined(QUOR_TOOL_PATH) || !defined(QUOR_BENCH_ECHO_SERVER)
  for (const char *id : {"tool_serve_8", "tool_echo_8", "tool_serve_1m", "tool_echo_1m", "tool_replay_10k"}) {
    bench.add(id, "server processes", id, "quor", "", 1).unavailable =
        "the quor tool or the examples are not built";
  }
#else
  Scratch &scratch = bench.scratch();
  const std::string serve_path = scratch.path("serve");
  const std::string echo_path = scratch.path("echo");
  struct Server {
    const char *id;
    const char *label;
    const char *short_label;
    ServerProcess *process;
  };
  const Server servers[] = {
      {"serve", "quor serve --quiet", "quor serve",
       bench.own(std::make_unique<ServerProcess>(
           std::vector<std::string>{QUOR_TOOL_PATH, "--quiet", "serve", "unix:" + serve_path}, serve_path))},
      {"echo", "echo_server (example)", "echo_server",
       bench.own(std::make_unique<ServerProcess>(std::vector<std::string>{QUOR_BENCH_ECHO_SERVER, echo_path},
                                                 echo_path))},
  };

  const std::string rates = "8 connections x 44 B transactions to a server process, AF_UNIX";
  const int64_t window_ns = static_cast<int64_t>(150e6 * std::min(1.0, bench.options().scale * 2));
  const std::vector<unsigned char> *payload = &bench.payload;
  for (const Server &s : servers) {
    ServerProcess *process = s.process;
    const std::string own = std::string("tool_") + s.id + "_8";
    bench.add_rate(
        own, rates, std::string(s.label) + ": 8 client threads", "quor",
        s.id == std::string("serve") ? "tool_echo_8" : "", kRateBatches,
        [process, payload, window_ns](std::vector<double> *out) {
          std::atomic<long> total{0};
          std::atomic<bool> ok{true};
          std::vector<std::thread> pool;
          const int64_t start = now_ns();
          for (int t = 0; t < kConnections; ++t) {
            pool.emplace_back([process, payload, t, start, window_ns, &total, &ok] {
              long done = 0;
              while (now_ns() - start < window_ns) {
                if (!quor_transaction(process->fd(t), kSmall, *payload)) {
                  ok = false;
                  break;
                }
                ++done;
              }
              total += done;
            });
          }
          for (auto &t : pool) t.join();
          if (!ok) return false;
          out->push_back(static_cast<double>(total.load()) * 1e9 / static_cast<double>(now_ns() - start));
          return true;
        });
    const std::string seconds = std::to_string(static_cast<double>(window_ns) / 1e9);
    bench.add_rate(std::string("tool_bench_") + s.id + "_8", rates,
                   std::string("quor bench --connections 8 -> ") + s.short_label, "tool", own, kRateBatches,
                   [process, seconds](std::vector<double> *out) {
                     std::string json = run_quor_bench(
                         process->path(), {"--connections", "8", "--warmup", kWarmup, "--duration", seconds});
                     double rate = summary_number(json, "\"late\":", "rate");
                     if (rate <= 0) return false;
                     out->push_back(rate);
                     return true;
                   });
  }

  const std::string echoes = "1 MiB echo (0x100000 B each way) to a server process, AF_UNIX";
  for (const Server &s : servers) {
    ServerProcess *process = s.process;
    const std::string own = std::string("tool_") + s.id + "_1m";
    bench.add_latency(own, echoes, std::string(s.label) + ": send_message_to_server", "quor",
                      s.id == std::string("serve") ? "tool_echo_1m" : "", 10,
                      [process, payload] { return quor_transaction(process->fd(0), kLarge, *payload); });
    // quor bench reports percentiles, not samples: each run of 10 requests
    // gives one sample, its median.
    Case &c = bench.add(std::string("tool_bench_") + s.id + "_1m", echoes,
                        std::string("quor bench -> ") + s.short_label + " (p50 of 10 each)", "tool", own, 2);
    c.kind = Kind::kLatency;
    c.once = [process](std::vector<double> *out) {
      std::string json = run_quor_bench(
          process->path(), {"--requests", "10", "--warmup", kWarmup, "--size", std::to_string(kPayload1m)});
      double p50_us = summary_number(json, "\"latency_us\":", "p50");
      if (p50_us <= 0) return false;
      out->push_back(p50_us * 1e3);
      return true;
    };
  }

  // Replay time grows with the connections of a capture, never with their square.
  const ReplayCapture *capture = bench.own(
      std::make_unique<ReplayCapture>(scratch.path("replay"), *servers[0].process, bench.small_frame));
  const std::string replay = std::string(QUOR_TOOL_PATH) + " --quiet replay " + capture->dir() +
                             " --to unix:" + serve_path + " >/dev/null";
  bench.add_latency("tool_replay_10k", "quor replay of a capture to quor serve, AF_UNIX",
                    "quor replay: 10,000 connections of one 44 B transaction each", "tool", "", 3,
                    [replay] { return system(replay.c_str()) == 0; });
#endif
}

}  // namespace bench
