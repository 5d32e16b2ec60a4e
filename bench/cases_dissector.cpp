// What the Wireshark dissector costs: tshark over one fixed capture of 100,000
// small messages (50,000 requests and their answers on 100 connections),
// alone and with quor.lua extracting the fields of every message. Each run is
// one sample, in nanoseconds per message; the peak memory of each run is kept
// for the goals.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cases.h"

// Handed to posix_spawnp, so a child runs with this program's environment.
extern char **environ;

namespace bench {
namespace {

constexpr int kConnections = 100;
constexpr int kPairsPerConnection = 500;
// 2 * 100 * 500 = 100,000, the divisor that turns a run's duration into time per message. The
// group's title states the same number, so change both together.
constexpr int kMessages = 2 * kConnections * kPairsPerConnection;
constexpr uint32_t kPayload = 8;
// A run takes seconds: the first visits of a row run tshark (the warm-up's
// among them, whose sample is dropped), later ones add no sample.
constexpr int kRuns = 4;

// Peak resident memory of the last run of each row, in KiB.
long peak_alone_kib = 0;
long peak_lua_kib = 0;

// Tries each directory of PATH in turn. For "/usr/bin:/bin" the first piece ends at the colon; the
// second finds no colon, takes the rest, and ends the search if it fails too.
bool on_path(const char *program) {
  const char *path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

// Runs argv with its output on /dev/null; its exit status 0 and peak memory.
bool run(const std::vector<std::string> &args, long *peak_kib) {
  std::vector<char *> argv;
  // The pointers refer to the strings in `args`, which must stay unchanged until the spawn is
  // done. The cast is there because posix_spawnp takes pointers to non-const char.
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Closes everything above stderr in the child, so it does not hold on to the sockets and files
  // of other fixtures.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  // The result is an error number, not -1 with errno. A bare name such as tshark is looked up in
  // PATH; a name with a slash is used as a path.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  rusage usage{};
  // wait4 both reaps the child and reports the usage of this one child; getrusage with
  // RUSAGE_CHILDREN would give the largest of all children so far.
  if (wait4(pid, &status, 0, &usage) != pid) return false;
  *peak_kib = usage.ru_maxrss;
  // A child killed by a signal has no exit status and counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void put_header(std::string *out, uint16_t cmd, uint32_t id) {
  unsigned char h[kHeader] = {};
  // Big-endian whatever the host: 0x01020304 is shifted by 24, 16, 8 and 0 and stored as 01 02 03
  // 04.
  auto put32 = [&h](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  };
  h[0] = static_cast<unsigned char>(cmd >> 8);
  h[1] = static_cast<unsigned char>(cmd);
  put32(offsetof(quor_message_header_t, len), kPayload);
  put32(offsetof(quor_message_header_t, id), id);
  put32(offsetof(quor_message_header_t, magic), QUOR_MESSAGE_MAGIC);
  put32(offsetof(quor_message_header_t, flags), 3);
  out->append(reinterpret_cast<const char *>(h), sizeof h);
  out->append(kPayload, 'p');
}

bool write_file(const std::string &path, const std::string &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so that the file is closed even after a short write. Its own result counts
  // too, since buffered bytes may only reach the disk here.
  return fclose(f) == 0 && ok;
}

// The capture: raw files of every connection, made into pcapng by `quor pcap`.
class DissectorCapture : public Fixture {
 public:
  DissectorCapture(const char *tool, Scratch &scratch, std::string *why) : dir_(scratch.path("dissector")) {
    raw_ = dir_ + "/raw";
    pcap_ = dir_ + "/capture.pcapng";
    if (mkdir(dir_.c_str(), 0700) != 0 || mkdir(raw_.c_str(), 0700) != 0) die("mkdir: %s", strerror(errno));
    for (int c = 1; c <= kConnections; ++c) {
      std::string c2s, s2c(1, '\x01');
      for (int i = 0; i < kPairsPerConnection; ++i) {
        // The connection fills the upper half of the id and the index the lower: connection 3,
        // message 5 gives 0x00030005. Indexes stay below 500, so no id repeats between
        // connections.
        put_header(&c2s, static_cast<uint16_t>(0x100 + c % 16), static_cast<uint32_t>(c) << 16 | i);
      }
      // The answers are byte copies of the requests, with the same ids, behind the single leading
      // byte of s2c.
      s2c += c2s;
      if (!write_file(file("c2s", c), c2s) || !write_file(file("s2c", c), s2c))
        die("cannot write %s", raw_.c_str());
    }
    long peak = 0;
    if (!run({tool, "pcap", raw_, pcap_}, &peak)) *why = "quor pcap failed";
  }
  // rmdir removes only empty directories, so the files go first, then raw_, then dir_ around it.
  ~DissectorCapture() override {
    for (int c = 1; c <= kConnections; ++c) {
      unlink(file("c2s", c).c_str());
      unlink(file("s2c", c).c_str());
    }
    unlink(pcap_.c_str());
    rmdir(raw_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string &pcap() const { return pcap_; }

 private:
  std::string file(const char *direction, int c) const {
    return raw_ + "/conn-" + std::to_string(c) + "." + direction;
  }

  std::string dir_, raw_, pcap_;
};

}  // namespace

// With peaks of 300,000 KiB with the script and 200,000 KiB without, this gives 1.5. The check
// also avoids dividing by zero when the plain row never ran.
double dissector_memory_ratio() {
  return peak_alone_kib > 0 ? static_cast<double>(peak_lua_kib) / static_cast<double>(peak_alone_kib) : 0;
}

void add_dissector_cases(Bench &bench) {
  const std::string g = "tshark over 100,000 small messages, per message";
  const struct {
    const char *id;
    const char *label;
    const char *ref;
    bool lua;
  } rows[] = {
      {"tshark_alone", "tshark -T fields -e frame.number", "", false},
      {"tshark_quor_lua", "tshark -X lua_script:quor.lua -T fields -e quor.*", "tshark_alone", true},
  };
  // Stays empty while the rows can run; any text here makes both rows unavailable, and `capture`
  // is then not used.
  std::string why;
#if defined(QUOR_TOOL_PATH) && defined(QUOR_BENCH_DISSECTOR)
  if (!on_path("tshark")) why = "tshark is not installed";
  const DissectorCapture *capture = nullptr;
  if (why.empty())
    capture = bench.own(std::make_unique<DissectorCapture>(QUOR_TOOL_PATH, bench.scratch(), &why));
#else
  why = "the quor tool is not built";
#endif
  for (const auto &row : rows) {
    Case &c = bench.add(row.id, g, row.label, "quor", row.ref, 1);
    if (!why.empty()) {
      c.unavailable = why;
      continue;
    }
#if defined(QUOR_TOOL_PATH) && defined(QUOR_BENCH_DISSECTOR)
    // -n turns name resolution off, which would otherwise add to the time.
    std::vector<std::string> args = {"tshark", "-n", "-r", capture->pcap()};
    if (row.lua) {
      args.insert(args.end(), {"-X", std::string("lua_script:") + QUOR_BENCH_DISSECTOR, "-T", "fields", "-e",
                               "quor.cmd", "-e", "quor.id", "-e", "quor.len", "-e", "quor.response_in"});
    } else {
      args.insert(args.end(), {"-T", "fields", "-e", "frame.number"});
    }
    long *peak = row.lua ? &peak_lua_kib : &peak_alone_kib;
    // Shared, so that copies of the std::function count on together. The warm-up is run 1, which
    // leaves runs 2 to 4 as samples.
    auto runs = std::make_shared<int>(0);
    c.once = [args, peak, runs](std::vector<double> *out) {
      // True without a sample: false would mark the row as failed.
      if (++*runs > kRuns) return true;
      long kib = 0;
      int64_t start = now_ns();
      if (!run(args, &kib)) return false;
      // A run of 2 s is 2e9 / 100,000 = 20,000 ns per message.
      out->push_back(static_cast<double>(now_ns() - start) / kMessages);
      *peak = kib;
      return true;
    };
#endif
  }
}

}  // namespace bench
