// What a payload description costs the tool: quor decode --schema against
// quor decode over captures of 100,000 small wifi.scan replies and of 1 MiB
// messages, per message; and quor call by name with JSON against quor call
// --cmd, a 44-byte request to the example wifi daemon, per call.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cases.h"
#include "processes.h"
#include "sockets.h"

namespace bench {
namespace {

constexpr int kSmallMessages = 100000;
constexpr int kLargeMessages = 32;
constexpr uint32_t kLargePayload = kLarge - kHeader;
// A decode run takes a while: the first visit of a row (the warm-up, whose
// sample is dropped) and a few more run it, later ones add no sample.
constexpr int kDecodeRuns = 4;
constexpr int kCallsPerPass = 20;
constexpr uint16_t kScan = 0x0201;
constexpr uint16_t kBulk = 0x0301;
// One wifi.scan reply of examples/wifi.json: one network, "home" on channel 36.
constexpr unsigned char kScanReply[] = {0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x24,
                                        0xc3, 0x02, 0x00, 0x06, 0x04, 'h',  'o',  'm',  'e'};
// The large messages' description: a sequence number, then bytes to the end.
constexpr const char *kBulkSchema = R"({
  "quor_schema": 1, "service": "bulk", "byte_order": "big",
  "commands": {"0x0301": {"name": "bulk.put", "request": "json",
    "reply": [{"name": "seq", "type": "u32"}, {"name": "data", "type": "bytes", "rest": true}]}}
})";

// Runs argv to its end with its output on /dev/null; true for exit status 0.
bool run(const std::vector<std::string> &argv) {
  int status = 0;
  pid_t pid = spawn_quietly(argv);
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void append_message(std::string *out, uint16_t cmd, uint32_t id, const void *payload, uint32_t len) {
  quor_message_header_t h;
  memset(&h, 0, sizeof h);
  h.cmd = cmd;
  h.len = len;
  h.id = id;
  h.magic = QUOR_MESSAGE_MAGIC;
  h.flags = 3;
  quor_header_hton(&h);
  out->append(reinterpret_cast<const char *>(&h), sizeof h);
  out->append(static_cast<const char *>(payload), len);
}

void write_file(const std::string &path, const std::string &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  bool ok = f != nullptr && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (f == nullptr || fclose(f) != 0 || !ok) die("cannot write %s", path.c_str());
}

// The server's side of two connections as quor decode reads them (the
// acceptance byte, then replies), and the large messages' description.
class DecodeInputs : public Fixture {
 public:
  explicit DecodeInputs(Scratch &scratch) : dir_(scratch.path("schema")) {
    if (mkdir(dir_.c_str(), 0700) != 0) die("mkdir %s: %s", dir_.c_str(), strerror(errno));
    std::string small(1, '\x01');
    for (int i = 0; i < kSmallMessages; ++i)
      append_message(&small, kScan, static_cast<uint32_t>(i + 1), kScanReply, sizeof kScanReply);
    write_file(small_path(), small);
    std::string large(1, '\x01');
    std::string payload(kLargePayload, '\0');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    for (int i = 0; i < kLargeMessages; ++i)
      append_message(&large, kBulk, static_cast<uint32_t>(i + 1), payload.data(), kLargePayload);
    write_file(large_path(), large);
    write_file(bulk_schema(), kBulkSchema);
  }
  ~DecodeInputs() override {
    unlink(small_path().c_str());
    unlink(large_path().c_str());
    unlink(bulk_schema().c_str());
    rmdir(dir_.c_str());
  }
  std::string small_path() const { return dir_ + "/small.s2c"; }
  std::string large_path() const { return dir_ + "/large.s2c"; }
  std::string bulk_schema() const { return dir_ + "/bulk.json"; }

 private:
  std::string dir_;
};

// The example wifi daemon in a process of its own.
class Wifid : public Fixture {
 public:
  Wifid(const char *program, std::string path)
      : pid_(spawn_quietly({program, path})), path_(std::move(path)) {
    int fd = connect_when_listening(path_);
    if (fd < 0) die("no wifid at %s", path_.c_str());
    close(fd);
  }
  ~Wifid() override { stop_process(pid_); }
  const std::string &path() const { return path_; }

 private:
  pid_t pid_;
  std::string path_;
};

struct Row {
  const char *id;
  const char *label;
  const char *ref;
  std::vector<std::string> args;  // after the tool's path
  bool described;                 // uses --schema, which a tool may lack
};

// The rows of one group. A decode row runs the tool to its end, a sample per
// run in ns per message; a call row is one latency sample per run.
void add_rows(Bench &bench, const std::string &group, const char *tool, const std::vector<Row> &rows,
              int messages, const std::string &why) {
  for (const Row &row : rows) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    if (row.described && !why.empty()) {
      bench.add(row.id, group, row.label, "quor", row.ref, 1).unavailable = why;
    } else if (messages == 0) {
      bench.add_latency(row.id, group, row.label, "quor", row.ref, kCallsPerPass,
                        [argv] { return run(argv); });
    } else {
      auto runs = std::make_shared<int>(0);
      bench.add(row.id, group, row.label, "quor", row.ref, 1).once = [argv, runs,
                                                                      messages](std::vector<double> *out) {
        if (++*runs > kDecodeRuns) return true;
        int64_t start = now_ns();
        if (!run(argv)) return false;
        out->push_back(static_cast<double>(now_ns() - start) / messages);
        return true;
      };
    }
  }
}

}  // namespace

void add_schema_cases(Bench &bench) {
  const std::string small = "quor decode of 100,000 small replies, per message";
  const std::string large = "quor decode of 1 MiB replies, per message";
  const std::string calls = "quor call of a 44 B request to the example wifi daemon, per call";
#if defined(QUOR_TOOL_PATH) && defined(QUOR_BENCH_WIFID) && defined(QUOR_BENCH_WIFI_SCHEMA)
  const char *tool = QUOR_TOOL_PATH;
  const std::string wifi = QUOR_BENCH_WIFI_SCHEMA;
  const DecodeInputs *in = bench.own(std::make_unique<DecodeInputs>(bench.scratch()));
  const Wifid *daemon = bench.own(std::make_unique<Wifid>(QUOR_BENCH_WIFID, bench.scratch().path("wifid")));
  const std::string &at = daemon->path();
  // A tool without the options shows its described rows unavailable rather than failed.
  std::string why, call_why;
  if (!run({tool, "decode", "--schema", wifi, "/dev/null"})) why = "this quor has no decode --schema";
  if (!run({tool, "call", at, "--schema", wifi, "wifi.stats", "{}"}))
    call_why = "this quor has no call --schema";

  std::vector<Row> rows;
  rows.push_back({"decode_small", "quor decode", "", {"decode", in->small_path()}, false});
  rows.push_back({"decode_schema_small",
                  "quor decode --schema wifi.json",
                  "decode_small",
                  {"decode", "--schema", wifi, in->small_path()},
                  true});
  add_rows(bench, small, tool, rows, kSmallMessages, why);

  // The text line shows 16 bytes of an undescribed payload but all of a
  // described one; the JSON lines carry the whole payload both ways.
  const std::string &bulk = in->bulk_schema();
  rows.clear();
  rows.push_back({"decode_1m", "quor decode", "", {"decode", in->large_path()}, false});
  rows.push_back({"decode_schema_1m",
                  "quor decode --schema (bytes to the end)",
                  "decode_1m",
                  {"decode", "--schema", bulk, in->large_path()},
                  true});
  rows.push_back({"decode_json_1m", "quor --json decode", "", {"--json", "decode", in->large_path()}, false});
  rows.push_back({"decode_json_schema_1m",
                  "quor --json decode --schema",
                  "decode_json_1m",
                  {"--json", "decode", "--schema", bulk, in->large_path()},
                  true});
  add_rows(bench, large, tool, rows, kLargeMessages, why);

  rows.clear();
  rows.push_back({"call_cmd_44", "quor call --cmd 0x0203", "", {"call", at, "--cmd", "0x0203"}, false});
  rows.push_back({"call_schema_44",
                  "quor call --schema wifi.json wifi.stats '{}'",
                  "call_cmd_44",
                  {"call", at, "--schema", wifi, "wifi.stats", "{}"},
                  true});
  add_rows(bench, calls, tool, rows, 0, call_why);
#else
  const char *why = "the quor tool or the example daemon is not built";
  const std::vector<std::pair<const std::string *, const char *> > rows = {
      {&small, "decode_small"},     {&small, "decode_schema_small"}, {&large, "decode_1m"},
      {&large, "decode_schema_1m"}, {&large, "decode_json_1m"},      {&large, "decode_json_schema_1m"},
      {&calls, "call_cmd_44"},      {&calls, "call_schema_44"}};
  for (const auto &[group, id] : rows) bench.add(id, *group, id, "quor", "", 1).unavailable = why;
#endif
}

}  // namespace bench
