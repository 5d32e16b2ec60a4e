// quor replay and quor serve --replay, run as users run them: a scenario of our
// own recorded through the monitor or written as pcapng by our own writer,
// replayed against a server of our own, against quor serve, and against the
// stand-in that answers from the capture.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json.h"
#include "support.h"
#include "tool_run.h"
#include "wire.h"

namespace {

using quor_test::Background;
using quor_test::Clock;
using quor_test::contains;
using quor_test::first_with;
using quor_test::json_lines;
using quor_test::JsonValue;
using quor_test::ms_since;
using quor_test::read_file;
using quor_test::Result;
using quor_test::run;
using quor_test::TempDir;
using quor_test::write_file;

// ---- messages, byte by byte ----

constexpr uint16_t kEcho = 0x10;
constexpr uint16_t kSlowEcho = 0x11;  // the server looks whether the next request is already there
constexpr uint16_t kOk = 0x20;
constexpr uint16_t kError = 0x30;
constexpr uint8_t kErrorStatus = 7;
constexpr uint16_t kClock = 0x40;  // payload bytes 8..15: the server's clock in ns
constexpr uint16_t kNoReply = 0x50;
constexpr size_t kHeader = quor_wire::kHeaderSize;
constexpr size_t kMaxPayload = quor_wire::kMaxPayload;
constexpr size_t kClockAt = 8;
constexpr int kFollowWindowMs = 200;
constexpr const char *kClockMask = "0x40:8:8";

// Big-endian numbers in network headers and payloads, through the wire oracle's shifts.
void put(std::string &s, size_t at, uint64_t v, size_t width) {
  quor_wire::put_big_endian(reinterpret_cast<uint8_t *>(&s[at]), v, width);
}

quor_message_header_t header_of(const std::string &f) {
  return quor_wire::header_from_wire(reinterpret_cast<const uint8_t *>(f.data()));
}

std::string encode(const quor_message_header_t &h, const std::string &payload) {
  const std::vector<uint8_t> wire =
      quor_wire::wire_message(h, std::vector<uint8_t>(payload.begin(), payload.end()));
  return std::string(wire.begin(), wire.end());
}

std::string frame(uint16_t cmd, uint32_t id, const std::string &payload) {
  quor_message_header_t h{};
  h.cmd = cmd;
  h.app0 = 0xA7;  // an application byte
  h.src = 1;
  h.dst = 2;
  h.dest = 9;
  h.len = static_cast<uint32_t>(payload.size());
  h.id = id;
  h.thread = 0x1122334455667788ull;
  h.magic = QUOR_MESSAGE_MAGIC;
  h.flags = 3;
  return encode(h, payload);
}

uint16_t cmd_of(const std::string &f) { return header_of(f).cmd; }
uint32_t id_of(const std::string &f) { return header_of(f).id; }

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// How our server answers a request; a byte of echo replies can be changed on purpose.
std::optional<std::string> answer(const std::string &req, long flip_at = -1) {
  std::string reply = req;
  switch (cmd_of(req)) {
    case kEcho:
    case kSlowEcho:
      if (flip_at >= 0 && static_cast<size_t>(flip_at) < req.size() - kHeader)
        reply[kHeader + flip_at] ^= 0x5A;
      return reply;
    case kOk:
    case kError: {
      quor_message_header_t h = header_of(req);
      h.status = cmd_of(req) == kOk ? 0 : kErrorStatus;
      h.len = 0;
      return encode(h, "");
    }
    case kClock: put(reply, kHeader + kClockAt, now_ns(), 8); return reply;
    default: return std::nullopt;
  }
}

bool read_exact(int fd, std::string &out, size_t n) {
  out.resize(n);
  for (size_t got = 0; got < n;) {
    ssize_t r = read(fd, out.data() + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}
bool write_exact(int fd, const std::string &data) {
  for (size_t done = 0; done < data.size();) {
    ssize_t w = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}
std::optional<std::string> read_frame(int fd) {
  std::string hdr, payload;
  if (!read_exact(fd, hdr, kHeader) || !read_exact(fd, payload, header_of(hdr).len)) return std::nullopt;
  return hdr + payload;
}

int unix_listener(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = quor_test::unix_address(path);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << strerror(errno);
  EXPECT_EQ(listen(fd, 16), 0);
  return fd;
}
int unix_client(std::string path) {
  if (path.rfind("unix:", 0) == 0) path.erase(0, 5);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a = quor_test::unix_address(path);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << path << ": " << strerror(errno);
  return fd;
}

// A server of our own: the acceptance byte, then `answer` per request, one
// thread per client. For each slow echo it notes whether the client's next
// request was already there (sent without waiting) or not.
class ScenarioServer {
 public:
  // `flip_at`: the payload byte of echo replies to change; `deaf`: accept, then never read.
  ScenarioServer(const std::string &path, long flip_at = -1, bool deaf = false)
      : path_(path), flip_at_(flip_at), deaf_(deaf) {
    fd_ = unix_listener(path);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ScenarioServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();  // from here on, no client is added
    for (int c : clients_) shutdown(c, SHUT_RDWR);
    // Without the lock: a client's thread may be waiting for it to note what it saw.
    for (std::thread &t : threads_) t.join();
    for (int c : clients_) close(c);
    close(fd_);
    unlink(path_.c_str());
  }
  const std::string &path() const { return path_; }
  // Slow echo ids, in arrival order, with "followed" when the next request was waiting.
  std::vector<std::pair<uint32_t, bool>> followed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return followed_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    followed_.clear();
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      clients_.push_back(c);
      threads_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    if (!write_exact(c, "\x01")) return;
    while (deaf_ && !stop_) usleep(10000);
    while (std::optional<std::string> req = read_frame(c)) {
      if (cmd_of(*req) == kSlowEcho) {
        pollfd p{c, POLLIN, 0};
        const bool next_waiting = poll(&p, 1, kFollowWindowMs) > 0;
        std::lock_guard<std::mutex> lock(mutex_);
        followed_.push_back({id_of(*req), next_waiting});
      }
      if (std::optional<std::string> reply = answer(*req, flip_at_)) {
        if (!write_exact(c, *reply)) return;
      }
    }
    // The client is done: so is the server, as servers of the library are.
    shutdown(c, SHUT_WR);
  }

  std::string path_;
  long flip_at_;
  bool deaf_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
  std::vector<std::pair<uint32_t, bool>> followed_;
};

// ---- the scenario ----

std::string big_payload() {
  std::string p(kMaxPayload, '\0');
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(i * 13 + (i >> 9));
  return p;
}

// What a client of the scenario sends: connection 1 one request at a time,
// connection 2 three requests at once and then a clock request.
struct Scenario {
  std::vector<std::string> sequential = {frame(kSlowEcho, 0x101, "first"), frame(kOk, 0x102, "ok?"),
                                         frame(kError, 0x103, "error?"), frame(kEcho, 0x104, big_payload()),
                                         frame(kNoReply, 0x105, "no answer")};
  std::vector<std::string> pipelined = {frame(kSlowEcho, 0x201, "a"), frame(kSlowEcho, 0x202, "b"),
                                        frame(kSlowEcho, 0x203, "c")};
  std::string clock = frame(kClock, 0x204, std::string(24, '.'));
  size_t transactions() const { return sequential.size() + pipelined.size() + 1; }
};

// Runs the scenario against `path`, as a client of our own with overlapping connections.
void play(const Scenario &s, const std::string &path) {
  int one = unix_client(path), two = unix_client(path);
  std::string byte;
  ASSERT_TRUE(read_exact(one, byte, 1) && byte == "\x01");
  ASSERT_TRUE(read_exact(two, byte, 1) && byte == "\x01");
  for (const std::string &req : s.sequential) {
    ASSERT_TRUE(write_exact(one, req));
    if (cmd_of(req) != kNoReply) { ASSERT_TRUE(read_frame(one).has_value()); }
  }
  std::string all;
  for (const std::string &req : s.pipelined) all += req;
  ASSERT_TRUE(write_exact(two, all));
  for (size_t i = 0; i < s.pipelined.size(); ++i) ASSERT_TRUE(read_frame(two).has_value());
  ASSERT_TRUE(write_exact(two, s.clock));
  ASSERT_TRUE(read_frame(two).has_value());
  close(two);
  close(one);
}

// ---- a pcapng writer of our own ----

// Blocks in either byte order; Ethernet/IPv4/TCP frames whose checksums are left 0.
class Pcapng {
 public:
  Pcapng(bool big, bool unknown_block) : big_(big) {
    std::string shb;
    u32(shb, 0x1A2B3C4D);
    u16(shb, 1);
    u16(shb, 0);
    u32(shb, 0xFFFFFFFF);
    u32(shb, 0xFFFFFFFF);
    block(0x0A0D0D0A, shb);
    std::string idb;
    u16(idb, 1);  // Ethernet
    u16(idb, 0);
    u32(idb, 0);
    u16(idb, 9);  // if_tsresol: microseconds
    u16(idb, 1);
    idb += std::string("\x06\0\0\0", 4);
    u16(idb, 0);
    u16(idb, 0);
    block(1, idb);
    if (unknown_block) block(0x0BAD, "an unknown block");  // must be skipped
  }
  void packet(uint64_t us, const std::string &data) {
    std::string epb;
    u32(epb, 0);
    u32(epb, static_cast<uint32_t>(us >> 32));
    u32(epb, static_cast<uint32_t>(us));
    u32(epb, static_cast<uint32_t>(data.size()));
    u32(epb, static_cast<uint32_t>(data.size()));
    epb += data;
    epb.resize((epb.size() + 3) / 4 * 4, '\0');
    block(6, epb);
  }
  const std::string &bytes() const { return out_; }

 private:
  void u16(std::string &s, uint16_t v) {
    s += big_ ? std::string{static_cast<char>(v >> 8), static_cast<char>(v)}
              : std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
  }
  void u32(std::string &s, uint32_t v) {
    u16(s, static_cast<uint16_t>(big_ ? v >> 16 : v));
    u16(s, static_cast<uint16_t>(big_ ? v : v >> 16));
  }
  void block(uint32_t type, std::string body) {
    body.resize((body.size() + 3) / 4 * 4, '\0');
    const uint32_t total = static_cast<uint32_t>(body.size() + 12);
    u32(out_, type);
    u32(out_, total);
    out_ += body;
    u32(out_, total);
  }
  bool big_;
  std::string out_;
};

// One TCP connection drawn into a capture, with its sequence numbers.
class TcpFlow {
 public:
  TcpFlow(Pcapng &file, uint64_t &clock_us, uint8_t client_host)
      : file_(file), clock_(clock_us), client_ip_(0x0A000000u | client_host) {
    client_seq_ = 1000u * client_host + 0xFFFFF000u;  // wraps during the stream
    send(true, kSyn, "");
    send(false, kSyn | kAck, "");
    send(true, kAck, "");
  }
  // Data in segments of at most 1460 bytes; `twist` resends one segment and
  // swaps the order of two, as a real network may.
  void data(bool from_client, const std::string &bytes, bool twist = false) {
    std::vector<std::pair<uint32_t, std::string>> segments;
    uint32_t &seq = from_client ? client_seq_ : server_seq_;
    for (size_t at = 0; at < bytes.size(); at += kMss) {
      segments.push_back({seq, bytes.substr(at, kMss)});
      seq += static_cast<uint32_t>(segments.back().second.size());
    }
    if (twist && segments.size() > 4) {
      std::swap(segments[2], segments[3]);
      segments.insert(segments.begin() + 1, segments[0]);
    }
    for (auto &[s, d] : segments) segment(from_client, kAck | kPsh, s, d);
  }
  void close() {
    send(true, kFin | kAck, "");
    send(false, kFin | kAck, "");
    send(true, kAck, "");
  }
  // One side's FIN alone: a half-close.
  void fin(bool from_client) { send(from_client, kFin | kAck, ""); }
  void pause_ms(uint64_t ms) { clock_ += ms * 1000; }
  // Sequence numbers that leap ahead, as in a damaged capture.
  void skip(bool from_client, uint32_t bytes) { (from_client ? client_seq_ : server_seq_) += bytes; }

 private:
  static constexpr uint8_t kFin = 1, kSyn = 2, kPsh = 8, kAck = 0x10;
  static constexpr size_t kMss = 1460;
  static constexpr uint32_t kServerIp = 0x7F000001;
  static constexpr uint16_t kServerPort = 0x5155;

  void send(bool from_client, uint8_t flags, const std::string &d) {
    uint32_t &seq = from_client ? client_seq_ : server_seq_;
    segment(from_client, flags, seq, d);
    seq += static_cast<uint32_t>(d.size()) + ((flags & (kSyn | kFin)) ? 1 : 0);
  }
  void segment(bool from_client, uint8_t flags, uint32_t seq, const std::string &d) {
    std::string f(14 + 20 + 20, '\0');
    put(f, 12, 0x0800, 2);
    f[14] = 0x45;
    put(f, 16, 40 + d.size(), 2);
    f[22] = 64;
    f[23] = 6;
    put(f, 26, from_client ? client_ip_ : kServerIp, 4);
    put(f, 30, from_client ? kServerIp : client_ip_, 4);
    put(f, 34, from_client ? 40000 : kServerPort, 2);
    put(f, 36, from_client ? kServerPort : 40000, 2);
    put(f, 38, seq, 4);
    put(f, 42, from_client ? server_seq_ : client_seq_, 4);
    f[46] = 0x50;
    f[47] = static_cast<char>(flags);
    put(f, 48, 65535, 2);
    clock_ += 1000;
    file_.packet(clock_, f + d);
  }

  Pcapng &file_;
  uint64_t &clock_;
  uint32_t client_ip_;
  uint32_t client_seq_;
  uint32_t server_seq_ = 0x7FFF0000;
};

// The scenario as a capture with times: connection 1 waits for each reply (the
// first one took 300 ms), connection 2 pipelines, and the two overlap.
// `foreign`: with a block of an unknown type and an HTTP connection, both to be left aside.
std::string scenario_pcapng(const Scenario &s, bool big, uint64_t *span_us = nullptr, bool foreign = true) {
  Pcapng file(big, foreign);
  const uint64_t start = 1700000000ull * 1000000;
  uint64_t clock = start;
  TcpFlow one(file, clock, 1), two(file, clock, 2);
  one.data(false, "\x01");
  two.data(false, "\x01");
  if (foreign) {
    TcpFlow web(file, clock, 3);
    web.data(true, "GET / HTTP/1.0\r\n\r\n");
    web.data(false, "HTTP/1.0 200 OK\r\n\r\nhello");
    web.close();
  }
  for (const std::string &req : s.sequential) {
    one.data(true, req, req.size() > 100000);
    if (req == s.sequential.front()) one.pause_ms(300);
    if (std::optional<std::string> reply = answer(req)) one.data(false, *reply, reply->size() > 100000);
  }
  for (const std::string &req : s.pipelined) two.data(true, req);
  for (const std::string &req : s.pipelined) two.data(false, *answer(req));
  two.data(true, s.clock);
  two.data(false, *answer(s.clock));
  two.close();
  one.close();
  if (span_us != nullptr) *span_us = clock - start;
  return file.bytes();
}

// The verdict words of a replay's text output, in order.
std::vector<std::string> verdicts(const std::string &out) {
  std::vector<std::string> v;
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    for (const char *word : {"MATCH ", "DIFF ", "MISSING ", "UNEXPECTED ", "TIMEOUT "}) {
      if (line.rfind(word, 0) == 0) v.push_back(line.substr(0, strlen(word) - 1));
    }
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return v;
}

std::string summary(size_t match, size_t diff, size_t missing, size_t unexpected, size_t timeout) {
  return std::to_string(match) + " MATCH, " + std::to_string(diff) + " DIFF, " + std::to_string(missing) +
         " MISSING, " + std::to_string(unexpected) + " UNEXPECTED, " + std::to_string(timeout) + " TIMEOUT\n";
}

// The --json line of request `request` on connection `conn`; null when there is none.
JsonValue finding(const std::vector<JsonValue> &lines, int conn, int request) {
  for (const JsonValue &j : lines) {
    if (j.contains("result") && j.value("conn", 0) == conn && j.value("request", 0) == request) return j;
  }
  return JsonValue();
}

// The counts of a --json summary: match, diff, missing, unexpected, timeout.
std::vector<int> counts(const JsonValue &summary) {
  std::vector<int> v;
  for (const char *name : {"match", "diff", "missing", "unexpected", "timeout"})
    v.push_back(summary.value(name, -1));
  return v;
}

// ---- tests ----

TEST(ToolReplay, MonitorRecordingReplaysAsAllMatchAndUpdateReRecords) {
  TempDir dir;
  Scenario s;
  ScenarioServer server(dir.file("real.sock"));
  {
    Background monitor(
        dir, {"monitor", "--listen", dir.file("mon.sock"), "--to", server.path(), "--capture", dir.path()});
    play(s, monitor.address());
    monitor.tool().wait_for_stdout("conn 1 -- closed by client");
  }
  server.clear();
  Result r = run(dir, {"replay", dir.path(), "--to", server.path(), "--mask", kClockMask, "--update",
                       dir.file("again")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(verdicts(r.out), std::vector<std::string>(s.transactions(), "MATCH")) << r.out;
  EXPECT_TRUE(contains(r.out, "replay: 9 transactions on 2 connections: " + summary(9, 0, 0, 0, 0))) << r.out;
  EXPECT_TRUE(contains(r.out, "MATCH conn 1 req 4 cmd=0x0010 id=0x00000104 len=1048532 ")) << r.out;
  // A directory has no times: every request waited, the pipelined ones too.
  for (const auto &[id, followed] : server.followed()) EXPECT_FALSE(followed) << std::hex << id;

  // The new capture holds this run's bytes: the same requests, and replies that replay as matching.
  const std::string sent = read_file(dir.file("again/conn-1.c2s")),
                    recorded = read_file(dir.file("conn-1.c2s"));
  EXPECT_TRUE(sent == recorded) << sent.size() << " bytes sent, " << recorded.size() << " recorded";
  Result again = run(dir, {"replay", dir.file("again"), "--to", server.path(), "--mask", kClockMask});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
}

// The whole road: the scenario recorded live by the monitor as pcapng, replayed,
// and this run written as a new pcapng that replays the same way.
TEST(ToolReplay, MonitorPcapReplaysWithItsPipeliningAndUpdateKeepsIt) {
  TempDir dir;
  Scenario s;
  ScenarioServer server(dir.file("real.sock"));
  {
    Background monitor(dir, {"monitor", "--listen", dir.file("mon.sock"), "--to", server.path(), "--pcap",
                             dir.file("live.pcapng")});
    play(s, monitor.address());
    monitor.tool().wait_for_stdout("conn 1 -- closed by client");
  }
  for (const std::string &capture : {dir.file("live.pcapng"), dir.file("again.pcapng")}) {
    SCOPED_TRACE(capture);
    server.clear();
    std::vector<std::string> args = {"--json",      "replay", capture,   "--to",
                                     server.path(), "--mask", kClockMask};
    if (capture == dir.file("live.pcapng")) {
      args.push_back("--update");
      args.push_back(dir.file("again.pcapng"));
    }
    Result r = run(dir, args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<JsonValue> lines = json_lines(r.out);
    const JsonValue sum = first_with(lines, "summary", "replay");
    EXPECT_EQ(sum.value("connections", 0), 2) << r.out;
    EXPECT_EQ(sum.value("transactions", 0), 9) << r.out;
    EXPECT_EQ(counts(sum), std::vector<int>({9, 0, 0, 0, 0})) << r.out;
    const JsonValue second = finding(lines, 2, 2), big = finding(lines, 1, 4);
    EXPECT_EQ(second.value("what", ""), "req 2 cmd=0x0011 id=0x00000202 len=1") << r.out;
    EXPECT_EQ(second.value("pipelined", false), true) << r.out;
    EXPECT_EQ(big.value("what", ""), "req 4 cmd=0x0010 id=0x00000104 len=1048532") << r.out;
    EXPECT_EQ(big.value("pipelined", true), false) << r.out;
    std::vector<std::pair<uint32_t, bool>> seen = server.followed();
    std::sort(seen.begin(), seen.end());
    const std::vector<std::pair<uint32_t, bool>> expected = {
        {0x101, false}, {0x201, true}, {0x202, true}, {0x203, false}};
    EXPECT_EQ(seen, expected);
  }
}

TEST(ToolReplay, PcapngKeepsWaitingPipeliningAndOverlapInEitherByteOrder) {
  TempDir dir;
  Scenario s;
  ScenarioServer server(dir.file("real.sock"));
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    server.clear();
    write_file(dir.file("s.pcapng"), scenario_pcapng(s, big));
    Result r =
        run(dir, {"--json", "replay", dir.file("s.pcapng"), "--to", server.path(), "--mask", kClockMask});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "quor: replay: " + dir.file("s.pcapng") +
                         ": 10.0.0.3:40000 -> 127.0.0.1:20821 holds no message: "
                         "left out\n");
    // Connection 2 is opened before connection 1 sends: the two overlap; its first
    // two requests went out before their replies; the clock request waited.
    const std::vector<JsonValue> lines = json_lines(r.out);
    const JsonValue first = finding(lines, 2, 1), third = finding(lines, 2, 3), slow = finding(lines, 1, 1);
    EXPECT_EQ(first.value("result", ""), "MATCH") << r.out;
    EXPECT_EQ(first.value("what", ""), "req 1 cmd=0x0011 id=0x00000201 len=1") << r.out;
    EXPECT_EQ(first.value("pipelined", false), true) << r.out;
    EXPECT_EQ(third.value("what", ""), "req 3 cmd=0x0011 id=0x00000203 len=1") << r.out;
    EXPECT_EQ(third.value("pipelined", true), false) << r.out;
    EXPECT_EQ(slow.value("what", ""), "req 1 cmd=0x0011 id=0x00000101 len=5") << r.out;
    EXPECT_EQ(slow.value("pipelined", true), false) << r.out;
    EXPECT_DOUBLE_EQ(slow.value("recorded_ms", 0.0), 301.0) << r.out;
    const JsonValue sum = first_with(lines, "summary", "replay");
    EXPECT_EQ(sum.value("connections", 0), 2) << r.out;
    EXPECT_EQ(sum.value("transactions", 0), 9) << r.out;
    EXPECT_EQ(counts(sum), std::vector<int>({9, 0, 0, 0, 0})) << r.out;
    EXPECT_EQ(sum["recorded_latency"].value("count", 0), 8) << r.out;
    EXPECT_EQ(sum.value("passed", false), true) << r.out;
    const std::vector<std::pair<uint32_t, bool>> expected = {
        {0x101, false}, {0x201, true}, {0x202, true}, {0x203, false}};
    std::vector<std::pair<uint32_t, bool>> seen = server.followed();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);
  }
}

// Captures as Wireshark's own tools write them: classic pcap in micro- and
// nanoseconds, and pcapng with that writer's blocks and options.
TEST(ToolReplay, ReadsCapturesRewrittenByEditcap) {
  if (system("command -v editcap >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "editcap is not installed (wireshark-common)";
  TempDir dir;
  Scenario s;
  ScenarioServer server(dir.file("real.sock"));
  // Without our unknown block, which a pcap file has no place for, nor the HTTP connection.
  write_file(dir.file("s.pcapng"), scenario_pcapng(s, true, nullptr, false));
  for (const std::string format : {"pcap", "nsecpcap", "pcapng"}) {
    SCOPED_TRACE(format);
    const std::string out = dir.file("e." + format);
    const std::string convert = "editcap -F " + format + " " + dir.file("s.pcapng") + " " + out;
    ASSERT_EQ(system(convert.c_str()), 0);
    Result r = run(dir, {"--json", "replay", out, "--to", server.path(), "--mask", kClockMask});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<JsonValue> lines = json_lines(r.out);
    EXPECT_EQ(counts(first_with(lines, "summary", "replay")), std::vector<int>({9, 0, 0, 0, 0})) << r.out;
    EXPECT_EQ(finding(lines, 2, 2).value("pipelined", false), true) << r.out;
    EXPECT_DOUBLE_EQ(finding(lines, 1, 1).value("recorded_ms", 0.0), 301.0) << r.out;
  }
}

TEST(ToolReplay, DifferencesAreFoundWithTheFieldAndTheOffset) {
  TempDir dir;
  Scenario s;
  write_file(dir.file("s.pcapng"), scenario_pcapng(s, false));
  const long flip = 700000;
  ScenarioServer changed(dir.file("changed.sock"), flip);
  ScenarioServer deaf(dir.file("deaf.sock"), -1, true);
  Background ok(dir, {"serve", "--quiet", dir.file("ok.sock"), "--reply", "ok"});
  Background silent(dir, {"serve", "--quiet", dir.file("silent.sock"), "--reply", "silent"});
  Background truncate(dir, {"serve", "--quiet", dir.file("truncate.sock"), "--reply", "truncate"});
  Background reject(dir, {"serve", "--quiet", dir.file("reject.sock"), "--reject"});
  Background stale(dir, {"serve", "--quiet", dir.file("stale.sock"), "--reply", "stale"});
  Background no_accept(dir, {"serve", "--quiet", dir.file("no-accept.sock"), "--no-accept"});
  struct Case {
    std::string name, to;
    std::vector<std::string> options;
    int status;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"a changed byte",
       changed.path(),
       {},
       1,
       {"DIFF conn 1 req 4 cmd=0x0010 id=0x00000104 len=1048532 ",
        "    payload: 1 bytes differ, the first at offset 700000\n", "      - 0aae60 ", "      + 0aae60 ",
        summary(8, 1, 0, 0, 0)}},
      {"that byte masked", changed.path(), {"--mask", "0x10:700000:1"}, 0, {summary(9, 0, 0, 0, 0)}},
      {"payload ignored", changed.path(), {"--ignore", "app,payload"}, 0, {summary(9, 0, 0, 0, 0)}},
      {"another reply mode",
       ok.address(),
       {"--timeout", "300"},
       1,
       {"DIFF conn 1 req 1 cmd=0x0011 id=0x00000101 len=5 ", "    len: recorded 5, replayed 0\n",
        "DIFF conn 1 req 3 cmd=0x0030 ", "    status: recorded 7, replayed 0\n"}},
      {"a silent server",
       silent.address(),
       {"--timeout", "300"},
       1,
       {"TIMEOUT conn 1 req 1 cmd=0x0011 id=0x00000101 len=5: no reply within 300 ms\n",
        summary(1, 0, 0, 0, 8)}},
      // The 1 MiB request never goes out whole: the connection closes all the same.
      {"a server that stops reading",
       deaf.path(),
       {"--timeout", "300"},
       1,
       {"TIMEOUT conn 1 req 4 cmd=0x0010 id=0x00000104 len=1048532: no reply within 300 ms\n",
        summary(1, 0, 0, 0, 8)}},
      {"a server that never accepts",
       no_accept.address(),
       {"--timeout", "300"},
       1,
       {"TIMEOUT conn 1 acceptance: no acceptance byte from the server\n",
        "MISSING conn 1 req 1 cmd=0x0011 id=0x00000101 len=5: no reply: not sent: the server never accepted "
        "the client\n"}},
      {"extra messages",
       stale.address(),
       {},
       1,
       {"UNEXPECTED conn 1 cmd=0x0011 id=0x00000100 len=5: a message that answers no request\n",
        "UNEXPECTED conn 2 cmd=0x0011 id=0x00000201 len=1: a message that answers no request\n",
        "MATCH conn 2 req 2 cmd=0x0011 id=0x00000202 len=1 pipelined "}},
      {"a server that closes",
       truncate.address(),
       {"--timeout", "3000"},
       1,
       {"MISSING conn 1 req 1 cmd=0x0011 ", "no reply: the server closed the connection\n"}},
      {"a server that rejects",
       reject.address(),
       {"--timeout", "3000"},
       1,
       {"MISSING conn 1 acceptance: no acceptance byte: the server closed the connection\n",
        "MISSING conn 1 req 1 cmd=0x0011 id=0x00000101 len=5: no reply: not sent: the server closed the "
        "connection\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"replay", dir.file("s.pcapng"), "--to",    c.to,
                                     "--mask", kClockMask,           "--junit", dir.file("junit.xml")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result r = run(dir, args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string &text : c.shown) EXPECT_TRUE(contains(r.out, text)) << text << "\n" << r.out;
    if (c.name == "a changed byte") {
      const std::string junit = read_file(dir.file("junit.xml"));
      EXPECT_TRUE(contains(junit, "<testsuites tests=\"9\" failures=\"1\" ")) << junit;
      EXPECT_TRUE(contains(junit, "<failure type=\"DIFF\" ")) << junit;
      // Well-formed for a real XML parser, where one is at hand.
      if (system("command -v python3 >/dev/null 2>&1") == 0) {
        const std::string check =
            "python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' " +
            dir.file("junit.xml");
        EXPECT_EQ(system(check.c_str()), 0) << junit;
      }
    }
  }
}

TEST(ToolReplay, NoiseLearningMasksTheTimeAServerWritesIntoItsReplies) {
  TempDir dir;
  Scenario s;
  write_file(dir.file("s.pcapng"), scenario_pcapng(s, false));
  ScenarioServer server(dir.file("real.sock"));
  Result plain = run(dir, {"replay", dir.file("s.pcapng"), "--to", server.path()});
  EXPECT_EQ(plain.status, 1) << plain.out << plain.err;
  EXPECT_TRUE(contains(plain.out, "DIFF conn 2 req 4 cmd=0x0040 ")) << plain.out;
  EXPECT_TRUE(contains(plain.out, summary(8, 1, 0, 0, 0))) << plain.out;

  Result learned = run(dir, {"replay", dir.file("s.pcapng"), "--to", server.path(), "--learn-noise", "3"});
  EXPECT_EQ(learned.status, 0) << learned.out << learned.err;
  EXPECT_TRUE(contains(learned.out, "noise: --mask 0x0040:8:8 (differs between 3 runs)\n")) << learned.out;
  EXPECT_TRUE(contains(learned.out, summary(9, 0, 0, 0, 0))) << learned.out;
}

TEST(ToolReplay, SpeedKeepsTheRecordedGapsScaled) {
  TempDir dir;
  Scenario s;
  uint64_t span_us = 0;
  write_file(dir.file("s.pcapng"), scenario_pcapng(s, false, &span_us));
  ScenarioServer server(dir.file("real.sock"));
  const Clock::time_point start = Clock::now();
  Result r =
      run(dir, {"replay", dir.file("s.pcapng"), "--to", server.path(), "--mask", kClockMask, "--speed", "2"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The last step (the first connection's close) is due at half the recorded span.
  EXPECT_GE(ms_since(start), static_cast<double>(span_us) / 2000.0 * 0.95);
}

TEST(ToolServeReplay, AnswersAReplayedClientWithTheRecordedReplies) {
  TempDir dir;
  Scenario s;
  write_file(dir.file("s.pcapng"), scenario_pcapng(s, false));
  Background stand_in(dir, {"serve", "--quiet", dir.file("stand.sock"), "--replay", dir.file("s.pcapng")});
  // Byte for byte, the recorded clock included: nothing to mask.
  Result r = run(dir, {"replay", dir.file("s.pcapng"), "--to", stand_in.address()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, summary(9, 0, 0, 0, 0))) << r.out;

  Result unmatched = run(dir, {"call", stand_in.address(), "--cmd", "0x99", "--data", "x"});
  EXPECT_EQ(unmatched.status, 0) << unmatched.err;
  EXPECT_TRUE(contains(unmatched.out, "<- cmd=0x0099 src=0 dst=0 dest=0 status=1 len=0 ")) << unmatched.out;
  EXPECT_TRUE(contains(stand_in.tool().wait_for_stderr("serve: conn "),
                       ": no recorded request matches cmd=0x0099 len=1; answered with error notice 1"))
      << stand_in.tool().err();
}

TEST(ToolServeReplay, MatchUnmatchedAndKeepTimingOptions) {
  TempDir dir;
  Scenario s;
  write_file(dir.file("s.pcapng"), scenario_pcapng(s, false));
  Background by_cmd(dir, {"serve", "--quiet", dir.file("cmd.sock"), "--replay", dir.file("s.pcapng"),
                          "--match", "cmd", "--unmatched", "close", "--keep-timing"});
  // Another payload, the same command: the recorded reply, with its own src and dst.
  const Clock::time_point start = Clock::now();
  Result slow = run(dir, {"call", by_cmd.address(), "--cmd", "0x11", "--data", "other"});
  EXPECT_EQ(slow.status, 0) << slow.err;
  EXPECT_GE(ms_since(start), 300.0);  // the recorded 301 ms
  EXPECT_TRUE(contains(slow.out, "<- cmd=0x0011 src=1 dst=2 dest=9 status=0 len=5 ")) << slow.out;
  EXPECT_TRUE(contains(slow.out, " app=a7")) << slow.out;
  EXPECT_TRUE(contains(slow.out, "\"first\"")) << slow.out;
  Result notice = run(dir, {"call", by_cmd.address(), "--cmd", "0x30"});
  EXPECT_TRUE(contains(notice.out, "status=7 len=0 ")) << notice.out;
  Result closed = run(dir, {"call", by_cmd.address(), "--cmd", "0x99"});
  EXPECT_EQ(closed.status, 6) << closed.err;
}

// A hole in a stream is reported; one larger than any message is not filled in,
// so the bytes after it are read on and the reply still found.
TEST(ToolReplay, AHugeHoleInACaptureIsReportedAndLeftOpen) {
  TempDir dir;
  ScenarioServer server(dir.file("real.sock"));
  Pcapng file(false, false);
  uint64_t clock = 1700000000ull * 1000000;
  TcpFlow flow(file, clock, 1);
  const std::string req = frame(kEcho, 0x301, "across the hole");
  flow.data(false, "\x01");
  flow.data(true, req);
  flow.skip(false, 0x40000000);
  flow.data(false, *answer(req));
  flow.close();
  write_file(dir.file("hole.pcapng"), file.bytes());
  Result r = run(dir, {"replay", dir.file("hole.pcapng"), "--to", server.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.err,
                       "hole.pcapng: conn 1 s->c: 1073741824 bytes at offset 1 are missing from the capture; "
                       "the stream goes on after them\n"))
      << r.err;
  EXPECT_TRUE(contains(r.out, "MATCH conn 1 req 1 cmd=0x0010 id=0x00000301 len=15 ")) << r.out;
}

TEST(ToolReplay, BadInputExitsWith2AndNoServerWith3) {
  TempDir dir;
  write_file(dir.file("text"), "not a capture at all");
  mkdir(dir.file("empty").c_str(), 0755);
  const std::string sock = dir.file("never.sock");
  const std::string text = dir.file("text");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"replay", dir.file("missing"), "--to", sock}, "cannot open '" + dir.file("missing") + "'"},
      {{"replay", text, "--to", sock}, "is neither a pcapng nor a pcap file nor a capture directory"},
      {{"replay", dir.file("empty"), "--to", sock}, "no conn-N.c2s and conn-N.s2c files in"},
      {{"replay", text}, "replay: --to ADDR is needed"},
      {{"replay", text, "--to", sock, "--mask", "0x10:5"}, "--mask needs CMD:OFFSET:LENGTH, not '0x10:5'"},
      {{"replay", text, "--to", sock, "--ignore", "len,id"}, "--ignore: unknown field 'id'"},
      {{"replay", text, "--to", sock, "--speed", "fast"}, "invalid value 'fast' for --speed"},
      {{"serve", sock, "--replay", dir.file("missing")}, "serve: --replay: cannot open"},
      {{"serve", sock, "--replay", text, "--reply", "ok"}, "give either --reply or --replay, not both"},
      {{"serve", sock, "--unmatched", "maybe"},
       "--unmatched is error:N (0..255), silent or close, not 'maybe'"},
      {{"serve", sock, "--match", "cmd,len"},
       "--match takes fields from cmd, payload, src, dst, not 'cmd,len'"},
      {{"serve", sock, "--keep-timing"}, "--match, --unmatched and --keep-timing need --replay"},
  };
  for (const auto &[args, message] : cases) {
    SCOPED_TRACE(args[0] + " " + args.back());
    Result r = run(dir, args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, message)) << r.err;
    EXPECT_EQ(quor_test::lines(r.err), 1) << r.err;
  }
  Scenario s;
  write_file(dir.file("s.pcapng"), scenario_pcapng(s, false));
  Result nobody = run(dir, {"replay", dir.file("s.pcapng"), "--to", sock});
  EXPECT_EQ(nobody.status, 3) << nobody.err;
  EXPECT_TRUE(contains(nobody.err, "quor: replay: cannot connect to unix:" + sock + ": No such file"))
      << nobody.err;
}

// One connection of our own writer: handshake, then `build` draws the rest.
template <typename Build>
std::string one_connection_pcapng(Build build) {
  Pcapng file(false, false);
  uint64_t clock = 1700000000ull * 1000000;
  TcpFlow flow(file, clock, 1);
  build(flow);
  return file.bytes();
}

// A client that half-closes after its request and reads the reply after that,
// recorded by the monitor, replays as it was against the same server.
TEST(ToolReplay, AHalfCloseIsReplayedAsAHalfCloseAndTheReplyStillRead) {
  TempDir dir;
  Background server(dir, {"serve", "--quiet", dir.file("serve.sock")});
  const std::string req = frame(kEcho, 0x501, "then shutdown(SHUT_WR)");
  {
    Background monitor(dir, {"--quiet", "monitor", "--listen", dir.file("mon.sock"), "--to", server.address(),
                             "--pcap", dir.file("half.pcapng")});
    int fd = unix_client(monitor.address());
    std::string byte;
    ASSERT_TRUE(read_exact(fd, byte, 1));
    ASSERT_TRUE(write_exact(fd, req));
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    std::optional<std::string> reply = read_frame(fd);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, req);
    char end;
    EXPECT_EQ(read(fd, &end, 1), 0);  // the server closed in turn
    close(fd);
  }
  Result r = run(dir, {"replay", dir.file("half.pcapng"), "--to", server.address()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "MATCH conn 1 req 1 cmd=0x0010 id=0x00000501 ")) << r.out;
}

// A reply or an acceptance byte the recording lacks is waited for, up to the
// timeout, at every speed, and is UNEXPECTED when it comes: the same verdict in
// every run, also for a recording cut short.
TEST(ToolReplay, WhatTheRecordingLacksIsWaitedForAndJudgedTheSameEveryRun) {
  TempDir dir;
  Background server(dir, {"serve", "--quiet", dir.file("serve.sock")});
  const std::string req = frame(kEcho, 0x502, "never answered when recorded");
  struct Case {
    const char *name;
    std::string capture;
    std::string shown;
  };
  const Case cases[] = {
      {"a request without a recorded reply, then the close", one_connection_pcapng([&](TcpFlow &f) {
         f.data(false, "\x01");
         f.data(true, req);
         f.close();
       }),
       "UNEXPECTED conn 1 req 1 cmd=0x0010 id=0x00000502 len=28 "},
      {"a connection the recorded server never accepted",
       one_connection_pcapng([](TcpFlow &f) { f.close(); }),
       "UNEXPECTED conn 1 acceptance: an acceptance byte the recorded server never sent\n"},
      {"a recording cut after the handshake", one_connection_pcapng([](TcpFlow &) {}),
       "UNEXPECTED conn 1 acceptance: an acceptance byte the recorded server never sent\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("c.pcapng"), c.capture);
    for (const char *speed : {"max", "1", "max", "max", "max"}) {
      SCOPED_TRACE(speed);
      Result r = run(dir, {"replay", dir.file("c.pcapng"), "--to", server.address(), "--speed", speed,
                           "--timeout", "2000"});
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_TRUE(contains(r.out, c.shown)) << r.out;
    }
  }
}

// Bytes that are not a message go to the server as they were recorded, in their
// place. The server takes them all without a word, as the recorded one did: one
// that dropped the client at the bad magic would race the last bytes, which
// then may or may not find the connection still open.
TEST(ToolReplay, ClientBytesThatAreNoMessageAreSentInTheirPlace) {
  TempDir dir;
  ScenarioServer server(dir.file("deaf.sock"), -1, true);
  mkdir(dir.file("raw").c_str(), 0755);
  const std::string c2s =
      "not a message at all, nor 44 bytes of one" + frame(kEcho, 0x503, "after it") + "tail";
  write_file(dir.file("raw/conn-1.c2s"), c2s);
  write_file(dir.file("raw/conn-1.s2c"), "\x01");
  Result r = run(dir, {"replay", dir.file("raw"), "--to", server.path(), "--timeout", "300", "--update",
                       dir.file("again")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "MATCH conn 1 req 1 cmd=0x0010 id=0x00000503 ")) << r.out;
  EXPECT_EQ(read_file(dir.file("again/conn-1.c2s")), c2s);
}

// A reply that stops inside its frame for longer than the library waits fails a
// client of the library (quor call exits 5); replay says so instead of MATCH.
TEST(ToolReplay, AReplyStalledInsideItsFrameFailsAsForTheLibrarysClients) {
  TempDir dir;
  Background stall(dir, {"serve", "--quiet", dir.file("stall.sock"), "--reply", "stall:300"});
  const std::string req = frame(kEcho, 0x504, std::string(64, 's'));
  write_file(dir.file("c.pcapng"), one_connection_pcapng([&](TcpFlow &f) {
               f.data(false, "\x01");
               f.data(true, req);
               f.data(false, req);
               f.close();
             }));
  Result call = run(dir, {"call", stall.address(), "--cmd", "0x10", "--data", "x"});
  EXPECT_EQ(call.status, 5) << call.err;
  Result r = run(dir, {"replay", dir.file("c.pcapng"), "--to", stall.address()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out,
                       "MISSING conn 1 req 1 cmd=0x0010 id=0x00000504 len=64: no reply: the reply "
                       "stopped inside its frame for more than 50 ms"))
      << r.out;
}

// SIGTERM in the middle of a long replay: what was found until then is printed
// and written to --junit and --update, and the exit status says it is not all.
TEST(ToolReplay, ASignalStopsTheRunAndReportsWhatWasFound) {
  TempDir dir;
  Background server(dir, {"serve", dir.file("serve.sock")});
  const std::string first = frame(kEcho, 0x505, "first"), later = frame(kEcho, 0x506, "a minute later");
  Pcapng file(false, false);
  uint64_t clock = 1700000000ull * 1000000;
  TcpFlow one(file, clock, 1);
  one.data(false, "\x01");
  one.data(true, first);
  one.data(false, first);
  one.pause_ms(60000);
  one.data(true, later);
  one.data(false, later);
  one.close();
  write_file(dir.file("long.pcapng"), file.bytes());
  quor_test::Tool replay(dir, {"replay", dir.file("long.pcapng"), "--to", server.address(), "--speed", "1",
                               "--junit", dir.file("j.xml"), "--update", dir.file("up.pcapng")});
  // The server has answered; give the replay time to read the answer (slow
  // under an emulator) before it is stopped inside the recorded minute's pause.
  EXPECT_NE(server.tool().wait_for_stdout("-> cmd=0x0010"), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(quor_test::timing_slack_ms())));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(replay.terminate(), 1) << replay.out() << replay.err();
  EXPECT_LT(ms_since(start), 10000.0);
  EXPECT_TRUE(contains(replay.err(), "replay: interrupted; the findings cover what was replayed until then"))
      << replay.err();
  EXPECT_TRUE(contains(replay.out(), "MATCH conn 1 req 1 cmd=0x0010 id=0x00000505 ")) << replay.out();
  EXPECT_FALSE(contains(replay.out(), "id=0x00000506")) << replay.out();
  EXPECT_TRUE(contains(replay.out(), "replay: 1 transaction on 1 connection: " + summary(1, 0, 0, 0, 0)))
      << replay.out();
  EXPECT_TRUE(contains(read_file(dir.file("j.xml")), "<testsuites tests=\"1\" failures=\"0\" "));
  // The new capture holds the part that ran: it replays as matching.
  Result again = run(dir, {"replay", dir.file("up.pcapng"), "--to", server.address()});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(contains(again.out, "replay: 1 transaction on 1 connection: ")) << again.out;
}

// The summary counts transactions apart from the other findings, recorded
// latencies whatever the replay brought, and --json --quiet leaves MATCH out.
TEST(ToolReplay, SummaryCountsTransactionsApartAndQuietJsonLeavesMatchesOut) {
  TempDir dir;
  Scenario s;
  write_file(dir.file("s.pcapng"), scenario_pcapng(s, false));
  Background silent(dir, {"serve", "--quiet", dir.file("silent.sock"), "--reply", "silent"});
  Background stale(dir, {"serve", "--quiet", dir.file("stale.sock"), "--reply", "stale"});
  Result r = run(dir, {"--json", "--quiet", "replay", dir.file("s.pcapng"), "--to", silent.address(),
                       "--timeout", "300"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::vector<JsonValue> lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 9u) << r.out;  // eight TIMEOUT, the summary
  EXPECT_TRUE(first_with(lines, "result", "MATCH").is_null()) << r.out;
  const JsonValue sum = first_with(lines, "summary", "replay");
  EXPECT_EQ(counts(sum), std::vector<int>({1, 0, 0, 0, 8})) << r.out;
  EXPECT_EQ(sum["recorded_latency"].value("count", 0), 8) << r.out;
  EXPECT_EQ(sum["replayed_latency"].value("count", -1), 0) << r.out;

  // Before each right reply a stale one: two findings beside the two transactions, not among them.
  const std::string a = frame(kEcho, 0x601, "a"), b = frame(kEcho, 0x602, "b");
  write_file(dir.file("two.pcapng"), one_connection_pcapng([&](TcpFlow &f) {
               f.data(false, "\x01");
               for (const std::string &req : {a, b}) {
                 f.data(true, req);
                 f.data(false, req);
               }
               f.close();
             }));
  Result text = run(dir, {"replay", dir.file("two.pcapng"), "--to", stale.address()});
  EXPECT_EQ(text.status, 1) << text.out << text.err;
  EXPECT_TRUE(contains(text.out, "replay: 2 transactions on 1 connection: " + summary(2, 0, 0, 0, 0)))
      << text.out;
  EXPECT_TRUE(contains(text.out,
                       "replay: 2 other findings (acceptance, messages that answer no request, bytes "
                       "that are not a message): " +
                           summary(0, 0, 0, 2, 0)))
      << text.out;
  Result json = run(dir, {"--json", "replay", dir.file("two.pcapng"), "--to", stale.address()});
  const JsonValue two = first_with(json_lines(json.out), "summary", "replay");
  EXPECT_EQ(counts(two), std::vector<int>({2, 0, 0, 0, 0})) << json.out;
  EXPECT_EQ(counts(two["others"]), std::vector<int>({0, 0, 0, 2, 0})) << json.out;
  EXPECT_EQ(two.value("passed", true), false) << json.out;
}

// Each range an option's error states is the range it takes: the lowest value
// named is accepted (the run then fails only for want of a server).
TEST(ToolReplay, OptionRangesAreAsStatedAndOutputsAreCheckedBeforeTheRun) {
  TempDir dir;
  const std::string sock = dir.file("never.sock");
  mkdir(dir.file("raw").c_str(), 0755);
  write_file(dir.file("raw/conn-1.c2s"), frame(kEcho, 0x507, "x"));
  write_file(dir.file("raw/conn-1.s2c"), "\x01" + frame(kEcho, 0x507, "x"));
  const std::string raw = dir.file("raw");
  struct Case {
    std::vector<std::string> refused;
    std::string message;
    std::vector<std::string> accepted;
  };
  const std::string last = std::to_string(kMaxPayload - 1);
  const Case cases[] = {
      {{"--speed", "0"}, "invalid value '0' for --speed (a number from 1 to 1000,", {"--speed", "1"}},
      {{"--learn-noise", "1"},
       "invalid value '1' for --learn-noise (a number from 2 to 100,",
       {"--learn-noise", "2"}},
      {{"--timeout", "0"},
       "invalid value '0' for --timeout (a number from 1 to 3600000,",
       {"--timeout", "1"}},
      {{"--mask", "*:" + last + ":2"},
       "invalid value '2' for --mask LENGTH (a number from 1 to 1,",
       {"--mask", "*:" + last + ":1"}},
      {{"--mask", "*:" + std::to_string(kMaxPayload) + ":1"},
       "for --mask OFFSET (a number from 0 to " + last + ",",
       {"--mask", "*:0:" + std::to_string(kMaxPayload)}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.refused[0] + " " + c.refused[1]);
    std::vector<std::string> args = {"replay", raw, "--to", sock};
    std::vector<std::string> bad = args, good = args;
    bad.insert(bad.end(), c.refused.begin(), c.refused.end());
    good.insert(good.end(), c.accepted.begin(), c.accepted.end());
    Result refused = run(dir, bad);
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_TRUE(contains(refused.err, c.message)) << refused.err;
    Result accepted = run(dir, good);
    EXPECT_EQ(accepted.status, 3) << accepted.err;
  }
  // A directory that holds another capture would keep its higher-numbered files.
  mkdir(dir.file("old").c_str(), 0755);
  write_file(dir.file("old/conn-7.c2s"), "older");
  const std::pair<std::vector<std::string>, std::string> outputs[] = {
      {{"--update", dir.file("old")},
       "replay: the --update directory '" + dir.file("old") +
           "' holds captures of an earlier run (conn-7.c2s)"},
      {{"--update", dir.file("raw/conn-1.c2s")}, "is not a directory"},
      {{"--junit", dir.file("missing/j.xml")}, "replay: --junit: cannot write '" + dir.file("missing/j.xml")},
  };
  for (const auto &[options, message] : outputs) {
    SCOPED_TRACE(options[1]);
    std::vector<std::string> args = {"replay", raw, "--to", sock};
    args.insert(args.end(), options.begin(), options.end());
    Result r = run(dir, args);
    EXPECT_EQ(r.status, 8) << r.err;
    EXPECT_TRUE(contains(r.err, message)) << r.err;
  }
  EXPECT_EQ(read_file(dir.file("old/conn-7.c2s")), "older");
}

}  // namespace
