// `quor replay`: a recorded conversation's requests sent to a server again, and
// its replies compared with the recorded ones.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "address.h"
#include "capture/capture_reader.h"
#include "capture/pcapng.h"
#include "capture/raw_directory.h"
#include "capture/tcp_flow.h"
#include "commands/commands.h"
#include "errors.h"
#include "exit_status.h"
#include "frame.h"
#include "io.h"
#include "numbers.h"
#include "options.h"
#include "print.h"

namespace quor_tool {

namespace {

constexpr const char *kUsage =
    "Usage: quor replay [OPTIONS] CAPTURE --to ADDR\n"
    "\n"
    "Send the client side of each connection in CAPTURE to the server at ADDR again,\n"
    "with as many connections, in the same order and overlap, and compare every reply\n"
    "with the recorded one. CAPTURE is a pcapng or pcap file (from 'quor monitor\n"
    "--pcap' or a TCP capture) or a directory from 'quor monitor --capture'; a\n"
    "directory has no times, so its connections run one after another and each\n"
    "request waits for its reply.\n"
    "\n"
    "A request that waited for its reply when recorded waits again; pipelined requests\n"
    "stay pipelined. Compared: the acceptance byte, cmd, src, dst, dest, status, len,\n"
    "flags, the application bytes (app) and the payload, byte for byte. id pairs a\n"
    "reply with its request; id and thread are not compared.\n"
    "\n"
    "  --to ADDR          the server to test\n"
    "  --ignore FIELD,..  leave fields out: cmd, src, dst, dest, status, len, flags,\n"
    "                     app, payload\n"
    "  --mask CMD:OFF:LEN leave out LEN payload bytes from offset OFF in replies with\n"
    "                     command CMD (* for any); may be given many times\n"
    "  --learn-noise N    replay N times (N >= 2) first and leave out whatever differs\n"
    "                     between those runs (a payload byte as the aligned 8 bytes\n"
    "                     around it); the masks found are printed\n"
    "  --speed 1|2|max    1 keeps the recorded gaps, 2 halves them; max (default) goes\n"
    "                     as fast as the replies allow\n"
    "  --timeout MS       wait this long for each reply and acceptance (default: 5000\n"
    "                     or ten times the recorded latency, the larger)\n"
    "  --update OUT       write this run as a new capture of the kind CAPTURE is: a\n"
    "                     pcapng file OUT, as 'quor monitor --pcap' writes it, or the\n"
    "                     directory OUT with conn-N.c2s and conn-N.s2c\n"
    "  --junit FILE       also write the results as a JUnit XML report\n"
    "  --json, --quiet, --help\n"
    "\n"
    "One line per transaction: MATCH, DIFF (with each differing field and a hex diff\n"
    "of the payload), MISSING (no reply: the connection ended), UNEXPECTED (a message\n"
    "that answers no request), TIMEOUT; then a summary with the recorded and replayed\n"
    "latencies. --json prints one object per transaction, then the summary.\n"
    "Exit status: 0 all matched, 1 any difference, 2 bad input, 3 no server at ADDR.\n";

constexpr uint64_t kMaxMs = 3600 * 1000;
constexpr uint64_t kMaxSpeed = 1000;
constexpr uint64_t kMaxRuns = 100;
constexpr int kMinTimeoutMs = kDefaultTimeoutMs;
constexpr int kLatencyFactor = 10;
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kRow = 16;
constexpr size_t kMaxDiffRows = 8;
constexpr uint64_t kEnd = UINT64_MAX;
constexpr size_t kNoiseWord = 8;
constexpr double kMaxScheduleUs = 1e6 * 86400 * 366;  // a recorded gap beyond a year is a damaged time

// ---- what is compared ----

enum Field { kCmd, kSrc, kDst, kDest, kStatus, kLen, kFlags, kApp, kPayload, kFieldCount };
constexpr const char *kFieldNames[kFieldCount] = {"cmd", "src",   "dst", "dest",   "status",
                                                  "len", "flags", "app", "payload"};
constexpr size_t kAppOffsets[] = {2, 4, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19};

struct Mask {
  bool any_cmd = false;
  uint16_t cmd = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  std::string text() const {
    char s[64];
    if (any_cmd) {
      snprintf(s, sizeof s, "*:%u:%u", offset, length);
    } else {
      snprintf(s, sizeof s, "0x%04X:%u:%u", cmd, offset, length);
    }
    return s;
  }
};

struct Rules {
  bool ignored[kFieldCount] = {};
  std::vector<Mask> masks;
  std::set<std::pair<uint16_t, int>> ignored_for_cmd;  // learned: (cmd, field)

  bool skips(uint16_t cmd, Field f) const { return ignored[f] || ignored_for_cmd.count({cmd, f}) != 0; }
  bool masked(uint16_t cmd, size_t offset) const {
    return std::any_of(masks.begin(), masks.end(), [&](const Mask &m) {
      return (m.any_cmd || m.cmd == cmd) && offset >= m.offset && offset - m.offset < m.length;
    });
  }
};

Bytes app_of(const quor_message_header_t &h) {
  const auto *raw = reinterpret_cast<const uint8_t *>(&h);
  Bytes app;
  for (size_t off : kAppOffsets) app.push_back(raw[off]);
  return app;
}

uint64_t field_value(const quor_message_header_t &h, Field f) {
  switch (f) {
    case kCmd: return h.cmd;
    case kSrc: return h.src;
    case kDst: return h.dst;
    case kDest: return h.dest;
    case kStatus: return h.status;
    case kLen: return h.len;
    case kFlags: return h.flags;
    default: return 0;
  }
}

std::string hex(std::span<const uint8_t> bytes) {
  std::string s;
  char b[4];
  for (uint8_t c : bytes) {
    snprintf(b, sizeof b, "%02x", c);
    s += b;
  }
  return s;
}

std::string field_text(const quor_message_header_t &h, Field f) {
  char s[32];
  switch (f) {
    case kCmd: snprintf(s, sizeof s, "0x%04X", h.cmd); return s;
    case kFlags: snprintf(s, sizeof s, "0x%X", static_cast<unsigned>(h.flags)); return s;
    case kApp: return hex(app_of(h));
    default: return std::to_string(field_value(h, f));
  }
}

struct FieldDiff {
  Field field;
  std::string recorded, replayed;
};

struct PayloadDiff {
  size_t differing = 0;  // bytes that differ and are not masked
  size_t first = 0;
  std::vector<std::string> rows;  // the hex diff, context included
};

std::string row_text(char sign, size_t at, std::span<const uint8_t> bytes) {
  std::string s;
  char b[32];
  snprintf(b, sizeof b, "%c %06zx ", sign, at);
  s += b;
  const size_t end = std::min(bytes.size(), at + kRow);
  for (size_t i = at; i < at + kRow; ++i) {
    if (i < end) {
      snprintf(b, sizeof b, " %02x", bytes[i]);
      s += b;
    } else {
      s += "   ";
    }
  }
  s += "  |";
  for (size_t i = at; i < end; ++i)
    s += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
  return s + "|";
}

PayloadDiff diff_payload(uint16_t cmd, std::span<const uint8_t> want, std::span<const uint8_t> got,
                         const Rules &rules) {
  PayloadDiff d;
  const size_t size = std::max(want.size(), got.size());
  std::vector<bool> differs(size);
  for (size_t i = 0; i < size; ++i) {
    const bool same = i < want.size() && i < got.size() && want[i] == got[i];
    if (same || rules.masked(cmd, i)) continue;
    differs[i] = true;
    if (d.differing++ == 0) d.first = i;
  }
  if (d.differing == 0) return d;
  // Each row with a difference, and the row before and after it as context.
  const size_t rows = (size + kRow - 1) / kRow;
  std::vector<bool> shown(rows), hit(rows);
  for (size_t i = 0; i < size; ++i) {
    if (differs[i]) hit[i / kRow] = true;
  }
  size_t hits = 0;
  for (size_t r = 0; r < rows && hits < kMaxDiffRows; ++r) {
    if (!hit[r]) continue;
    ++hits;
    for (size_t c = r == 0 ? 0 : r - 1; c <= std::min(rows - 1, r + 1); ++c) shown[c] = true;
  }
  size_t last = SIZE_MAX;  // no row shown yet
  for (size_t r = 0; r < rows; ++r) {
    if (!shown[r]) continue;
    if (last != SIZE_MAX && r != last + 1) d.rows.push_back("  ...");
    last = r;
    const size_t at = r * kRow;
    if (!hit[r]) {
      d.rows.push_back(row_text(' ', at, at < want.size() ? want : got));
      continue;
    }
    d.rows.push_back(row_text('-', at, want));
    d.rows.push_back(row_text('+', at, got));
    std::string marks(9, ' ');
    for (size_t i = at; i < std::min(size, at + kRow); ++i) marks += differs[i] ? " ^^" : "   ";
    while (!marks.empty() && marks.back() == ' ') marks.pop_back();
    d.rows.push_back(marks);
  }
  size_t shown_hits = 0;
  for (size_t r = 0; r < rows; ++r) shown_hits += hit[r] && shown[r] ? 1 : 0;
  const size_t all_hits = static_cast<size_t>(std::count(hit.begin(), hit.end(), true));
  if (all_hits > shown_hits)
    d.rows.push_back("  ... " + std::to_string(all_hits - shown_hits) + " more rows differ");
  return d;
}

// ---- the replay itself ----

struct ReplayOptions {
  Address to;
  int timeout_ms = -1;  // -1: from the recorded latency
  uint64_t speed = 0;   // 0: as fast as the replies allow
  bool record = false;  // keep the run's events
};

// What became of one recorded request in a run.
struct Sent {
  enum class State { kUnsent, kOutstanding, kAnswered, kTimedOut, kMissing };
  State state = State::kUnsent;
  std::string why;  // kMissing: what stopped it; kTimedOut: a late reply's note
  CapturedMessage reply;
  double ms = -1;
  uint64_t end = 0;  // position in the connection's output just past the request
  Clock::time_point written, deadline;
  int timeout_ms = 0;
  bool is_written = false;
};

struct Live {
  int fd = -1;
  bool failed = false;  // never connected, or the connection ended
  std::string failure;  // why, for the requests that could not go out
  bool closed = false;
  enum class Accept { kAwait, kGot, kTimedOut, kNever } accept = Accept::kAwait;
  uint8_t acceptance = 0;
  Clock::time_point opened, accept_deadline;
  std::unique_ptr<StreamDecoder> decoder;
  Bytes out;
  size_t out_sent = 0;
  uint64_t written = 0;  // bytes written so far
  std::vector<Sent> sent;
  std::vector<size_t> open;                      // requests sent and not yet settled, in order
  std::map<uint32_t, std::deque<size_t>> by_id;  // requests sent, by id, for pairing replies
  std::vector<CapturedMessage> extras;           // messages that answered no request
  std::vector<std::string> problems;
  sockaddr_in local{};  // our end of a TCP connection
};

// What a run did on the wire, in order, for --update.
struct RunEvent {
  enum Kind { kOpen, kRefused, kToServer, kToClient, kClientEnd, kServerEnd } kind;
  size_t conn;
  int64_t time_us;
  Bytes bytes;
};

struct RunResult {
  std::vector<Live> conns;
  std::vector<RunEvent> events;
};

class Replayer {
 public:
  Replayer(const Capture &capture, const ReplayOptions &options) : capture_(capture), options_(options) {}
  RunResult run();

 private:
  struct Step {
    enum Kind { kOpen, kSend, kClose } kind;
    size_t conn;
    size_t request;
    uint64_t order;
    int64_t time_us;
    size_t needs = 0;  // server events, counted in `expected_` order, that must be settled first
  };
  struct Expected {
    uint64_t order;
    size_t conn;
    int request;  // -1: the acceptance
  };

  void plan();
  bool settled(const Expected &e) const;
  bool ready(const Step &s, Clock::time_point now);
  void perform(const Step &s, Clock::time_point now);
  void open(size_t c, Clock::time_point now);
  void read_from(size_t c);
  void write_to(size_t c);
  void end(size_t c, const std::string &why);
  void close_conn(size_t c);
  void on_message(size_t c, const quor_message_header_t &hdr, std::span<const uint8_t> payload);
  void check_deadlines(Clock::time_point now);
  void note(RunEvent::Kind kind, size_t c, const uint8_t *bytes = nullptr, size_t size = 0) {
    if (!options_.record) return;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    result_.events.push_back({kind, c,
                              std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count(),
                              Bytes(bytes, bytes + size)});
  }
  int timeout_for(double recorded_ms) const {
    if (options_.timeout_ms >= 0) return options_.timeout_ms;
    return static_cast<int>(std::clamp(recorded_ms * kLatencyFactor, static_cast<double>(kMinTimeoutMs),
                                       static_cast<double>(kMaxMs)));
  }
  // When a step is due under --speed: its recorded time from the first step, scaled.
  Clock::time_point due(const Step &s) const {
    const double us = std::clamp(
        ms_between(first_us_, s.time_us) * 1000.0 / static_cast<double>(options_.speed), 0.0, kMaxScheduleUs);
    return start_ + std::chrono::microseconds(static_cast<int64_t>(us));
  }

  const Capture &capture_;
  ReplayOptions options_;
  std::vector<Step> steps_;
  std::vector<Expected> expected_;
  size_t settled_upto_ = 0;
  RunResult result_;
  bool any_connected_ = false;
  Clock::time_point start_;
  int64_t first_us_ = 0;
};

void Replayer::plan() {
  for (size_t c = 0; c < capture_.connections.size(); ++c) {
    const CapturedConnection &rec = capture_.connections[c];
    steps_.push_back({Step::kOpen, c, 0, rec.open_order, rec.open_us});
    if (rec.accepted) expected_.push_back({rec.acceptance_order, c, -1});
    for (size_t r = 0; r < rec.requests.size(); ++r) {
      steps_.push_back({Step::kSend, c, r, rec.requests[r].first_order, rec.requests[r].first_us});
      if (rec.reply_of[r] >= 0) {
        expected_.push_back(
            {rec.answers[static_cast<size_t>(rec.reply_of[r])].last_order, c, static_cast<int>(r)});
      }
    }
    // A client that never closed in the capture closes once everything else is done.
    steps_.push_back({Step::kClose, c, 0, rec.client_closed ? rec.close_order : kEnd, rec.close_us});
  }
  std::stable_sort(steps_.begin(), steps_.end(),
                   [](const Step &a, const Step &b) { return a.order < b.order; });
  std::stable_sort(expected_.begin(), expected_.end(),
                   [](const Expected &a, const Expected &b) { return a.order < b.order; });
  // Whatever the server had said before the client's step was recorded, the
  // client had seen: the step waits for it again.
  for (Step &s : steps_) {
    s.needs = static_cast<size_t>(
        std::lower_bound(expected_.begin(), expected_.end(), s.order,
                         [](const Expected &e, uint64_t order) { return e.order < order; }) -
        expected_.begin());
  }
  if (!steps_.empty()) first_us_ = steps_.front().time_us;
}

bool Replayer::settled(const Expected &e) const {
  const Live &live = result_.conns[e.conn];
  if (e.request < 0) return live.accept != Live::Accept::kAwait || live.failed;
  const Sent &s = live.sent[static_cast<size_t>(e.request)];
  return s.state != Sent::State::kOutstanding && s.state != Sent::State::kUnsent;
}

bool Replayer::ready(const Step &s, Clock::time_point now) {
  while (settled_upto_ < expected_.size() && settled(expected_[settled_upto_])) ++settled_upto_;
  if (settled_upto_ < s.needs) {
    // Settled out of order: count what is settled among the ones needed.
    for (size_t i = settled_upto_; i < s.needs; ++i) {
      if (!settled(expected_[i])) return false;
    }
  }
  if (s.kind == Step::kClose) {
    // What is queued goes out first, unless the server stopped reading and
    // every request on the connection has already timed out.
    const Live &live = result_.conns[s.conn];
    const bool waiting = std::any_of(live.open.begin(), live.open.end(), [&live](size_t r) {
      return live.sent[r].state == Sent::State::kOutstanding;
    });
    if (!live.failed && live.out_sent < live.out.size() && waiting) return false;
  }
  if (options_.speed > 0 && capture_.timed && s.order != kEnd) {
    if (now < due(s)) return false;
  }
  return true;
}

void Replayer::open(size_t c, Clock::time_point now) {
  Live &live = result_.conns[c];
  live.opened = now;
  const CapturedConnection &rec = capture_.connections[c];
  live.accept_deadline =
      now + std::chrono::milliseconds(timeout_for(ms_between(rec.open_us, rec.acceptance_us)));
  int fd = socket(options_.to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  int err = errno;
  if (fd >= 0 &&
      connect(fd, options_.to.sa(),
              options_.to.family() == AF_UNIX ? static_cast<socklen_t>(sizeof(sockaddr_un))
                                              : static_cast<socklen_t>(sizeof(sockaddr_in))) != 0) {
    err = errno;
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    // Nothing listens at all: that is no test of the server, but its absence.
    if (!any_connected_) {
      fail(kExitConnect, "replay: cannot connect to %s: %s", options_.to.text.c_str(),
           errno_text(err).c_str());
    }
    note(RunEvent::kRefused, c);
    live.failed = true;
    live.failure = "could not connect: " + errno_text(err);
    live.accept = rec.accepted ? Live::Accept::kNever : Live::Accept::kAwait;
    return;
  }
  any_connected_ = true;
  socklen_t local_size = sizeof live.local;
  if (options_.to.family() == AF_INET)
    getsockname(fd, reinterpret_cast<sockaddr *>(&live.local), &local_size);
  note(RunEvent::kOpen, c);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  live.fd = fd;
  StreamDecoder::Sink sink;
  sink.acceptance = [&live](uint64_t, uint8_t byte) {
    // One that comes after its deadline stays a timeout: the requests were not sent.
    if (live.accept == Live::Accept::kAwait) live.accept = Live::Accept::kGot;
    live.acceptance = byte;
  };
  sink.message = [this, c](uint64_t, const quor_message_header_t &hdr, std::span<const uint8_t> payload) {
    on_message(c, hdr, payload);
  };
  sink.problem = [&live](const std::string &problem) { live.problems.push_back(problem); };
  // A connection the recorded server never accepted may carry no acceptance now either.
  live.decoder = std::make_unique<StreamDecoder>(
      rec.accepted ? StreamDecoder::Acceptance::kExpect : StreamDecoder::Acceptance::kDetect,
      std::move(sink));
}

void Replayer::on_message(size_t c, const quor_message_header_t &hdr, std::span<const uint8_t> payload) {
  Live &live = result_.conns[c];
  const Clock::time_point now = Clock::now();
  CapturedMessage m;
  m.hdr = hdr;
  m.frame = encode_frame(hdr, payload);
  auto waiting = live.by_id.find(hdr.id);
  for (std::deque<size_t> *queue = waiting == live.by_id.end() ? nullptr : &waiting->second;
       queue != nullptr && !queue->empty(); queue->pop_front()) {
    Sent &s = live.sent[queue->front()];
    if (s.state == Sent::State::kOutstanding) {
      queue->pop_front();
      s.state = Sent::State::kAnswered;
      s.reply = std::move(m);
      s.ms =
          std::chrono::duration<double, std::milli>(now - (s.is_written ? s.written : live.opened)).count();
      return;
    }
    if (s.state == Sent::State::kTimedOut) {
      queue->pop_front();
      char note[96];
      snprintf(note, sizeof note, "; the reply came after %.0f ms",
               std::chrono::duration<double, std::milli>(now - s.written).count());
      s.why = note;
      return;
    }
  }
  live.extras.push_back(std::move(m));
}

void Replayer::end(size_t c, const std::string &why) {
  Live &live = result_.conns[c];
  if (live.fd >= 0) {
    close(live.fd);
    note(RunEvent::kServerEnd, c);
  }
  live.fd = -1;
  if (live.decoder) live.decoder->finish();
  live.failed = true;
  live.failure = why;
  if (live.accept == Live::Accept::kAwait && capture_.connections[c].accepted)
    live.accept = Live::Accept::kNever;
  for (size_t r : live.open) {
    Sent &s = live.sent[r];
    if (s.state == Sent::State::kOutstanding) {
      s.state = Sent::State::kMissing;
      s.why = why;
    }
  }
}

void Replayer::close_conn(size_t c) {
  Live &live = result_.conns[c];
  if (live.fd >= 0) read_from(c);  // what already arrived
  if (live.fd >= 0) {
    close(live.fd);
    note(RunEvent::kClientEnd, c);
    live.fd = -1;
    if (live.decoder) live.decoder->finish();
  }
  live.closed = true;
  const CapturedConnection &rec = capture_.connections[c];
  for (size_t r : live.open) {
    Sent &s = live.sent[r];
    if (s.state != Sent::State::kOutstanding) continue;
    // Without a recorded reply, none was owed; with one, the client had not waited.
    s.state = rec.reply_of[r] < 0 ? Sent::State::kAnswered : Sent::State::kMissing;
    s.why = "the client closed the connection before the reply, as recorded";
  }
}

void Replayer::read_from(size_t c) {
  Live &live = result_.conns[c];
  uint8_t buf[kReadChunk];
  for (;;) {
    ssize_t n = read(live.fd, buf, sizeof buf);
    if (n > 0) {
      note(RunEvent::kToClient, c, buf, static_cast<size_t>(n));
      live.decoder->feed(buf, static_cast<size_t>(n));
      if (live.fd < 0) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    end(c, n == 0 ? "the server closed the connection" : "the connection broke: " + errno_text(errno));
    return;
  }
}

void Replayer::write_to(size_t c) {
  Live &live = result_.conns[c];
  while (live.out_sent < live.out.size()) {
    ssize_t n = send(live.fd, live.out.data() + live.out_sent, live.out.size() - live.out_sent, MSG_NOSIGNAL);
    if (n > 0) {
      note(RunEvent::kToServer, c, live.out.data() + live.out_sent, static_cast<size_t>(n));
      live.out_sent += static_cast<size_t>(n);
      live.written += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    end(c, "sending to the server failed: " + errno_text(errno));
    return;
  }
  const Clock::time_point now = Clock::now();
  for (size_t r : live.open) {
    Sent &s = live.sent[r];
    if (s.state == Sent::State::kOutstanding && !s.is_written && live.written >= s.end) {
      s.is_written = true;
      s.written = now;
    }
  }
  if (live.out_sent == live.out.size()) {
    live.out.clear();
    live.out_sent = 0;
  }
}

void Replayer::perform(const Step &s, Clock::time_point now) {
  Live &live = result_.conns[s.conn];
  const CapturedConnection &rec = capture_.connections[s.conn];
  switch (s.kind) {
    case Step::kOpen: open(s.conn, now); break;
    case Step::kSend: {
      Sent &sent = live.sent[s.request];
      if (live.failed || live.accept == Live::Accept::kTimedOut) {
        sent.state = Sent::State::kMissing;
        sent.why =
            "not sent: " + (live.failed ? live.failure : std::string("the server never accepted the client"));
        break;
      }
      const Bytes &frame = rec.requests[s.request].frame;
      live.out.insert(live.out.end(), frame.begin(), frame.end());
      sent.state = Sent::State::kOutstanding;
      live.open.push_back(s.request);
      live.by_id[rec.requests[s.request].hdr.id].push_back(s.request);
      sent.end = live.written + (live.out.size() - live.out_sent);
      sent.written = now;
      sent.timeout_ms = timeout_for(rec.latency_ms(s.request));
      sent.deadline = now + std::chrono::milliseconds(sent.timeout_ms);
      write_to(s.conn);
      break;
    }
    case Step::kClose: close_conn(s.conn); break;
  }
}

void Replayer::check_deadlines(Clock::time_point now) {
  for (Live &live : result_.conns) {
    if (live.fd >= 0 && live.accept == Live::Accept::kAwait && now >= live.accept_deadline &&
        live.decoder != nullptr) {
      live.accept = Live::Accept::kTimedOut;
    }
    for (size_t r : live.open) {
      Sent &s = live.sent[r];
      if (s.state == Sent::State::kOutstanding && now >= s.deadline) s.state = Sent::State::kTimedOut;
    }
    // What is settled leaves the list, so that each pass looks at the open requests only.
    std::erase_if(live.open, [&live](size_t r) { return live.sent[r].state != Sent::State::kOutstanding; });
  }
}

RunResult Replayer::run() {
  plan();
  result_.conns.resize(capture_.connections.size());
  for (size_t c = 0; c < capture_.connections.size(); ++c) {
    result_.conns[c].sent.resize(capture_.connections[c].requests.size());
  }
  start_ = Clock::now();
  size_t next = 0;
  for (;;) {
    Clock::time_point now = Clock::now();
    check_deadlines(now);
    while (next < steps_.size() && ready(steps_[next], now)) perform(steps_[next++], now);
    if (next == steps_.size()) break;

    Clock::time_point wake = Clock::time_point::max();
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t c = 0; c < result_.conns.size(); ++c) {
      Live &live = result_.conns[c];
      if (live.fd < 0) continue;
      fds.push_back(
          {live.fd, static_cast<short>(POLLIN | (live.out_sent < live.out.size() ? POLLOUT : 0)), 0});
      which.push_back(c);
      if (live.accept == Live::Accept::kAwait) wake = std::min(wake, live.accept_deadline);
      for (size_t r : live.open) {
        if (live.sent[r].state == Sent::State::kOutstanding) wake = std::min(wake, live.sent[r].deadline);
      }
    }
    const Step &s = steps_[next];
    if (options_.speed > 0 && capture_.timed && s.order != kEnd) { wake = std::min(wake, due(s)); }
    int timeout = -1;
    if (wake != Clock::time_point::max()) {
      timeout = static_cast<int>(
          std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count()));
    }
    if (fds.empty() && timeout < 0) {
      // Nothing can move any more; cannot happen while every wait has a deadline.
      break;
    }
    int n = poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) fail(kExitFailure, "replay: poll failed: %s", errno_text(errno).c_str());
    for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
      const size_t c = which[i];
      if ((fds[i].revents & POLLOUT) && result_.conns[c].fd >= 0) write_to(c);
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && result_.conns[c].fd >= 0) read_from(c);
    }
  }
  for (size_t c = 0; c < result_.conns.size(); ++c) {
    if (!result_.conns[c].closed) close_conn(c);
  }
  return std::move(result_);
}

// ---- findings ----

enum Verdict { kMatch, kDiff, kMissing, kUnexpected, kTimeout, kVerdictCount };
constexpr const char *kVerdictNames[kVerdictCount] = {"MATCH", "DIFF", "MISSING", "UNEXPECTED", "TIMEOUT"};

struct Finding {
  Verdict verdict = kMatch;
  uint64_t order = 0;  // where it falls in the recorded conversation
  int conn = 0;
  int request = 0;   // 1-based; 0 for the acceptance or an extra message
  std::string what;  // "req 2 cmd=0x0010 id=0x..." or "acceptance"
  std::string detail;
  bool pipelined = false;
  double recorded_ms = -1, replayed_ms = -1;
  std::vector<FieldDiff> fields;
  PayloadDiff payload;
  bool has_payload_diff = false;
};

std::string message_text(const quor_message_header_t &h) {
  char s[80];
  snprintf(s, sizeof s, "cmd=0x%04X id=0x%08X len=%u", h.cmd, static_cast<unsigned>(h.id),
           static_cast<unsigned>(h.len));
  return s;
}

void compare(const CapturedMessage &want, const CapturedMessage &got, const Rules &rules, Finding &f) {
  const uint16_t cmd = want.hdr.cmd;
  for (int i = 0; i < kPayload; ++i) {
    const Field field = static_cast<Field>(i);
    if (rules.skips(cmd, field)) continue;
    const bool same = field == kApp ? app_of(want.hdr) == app_of(got.hdr)
                                    : field_value(want.hdr, field) == field_value(got.hdr, field);
    if (!same) f.fields.push_back({field, field_text(want.hdr, field), field_text(got.hdr, field)});
  }
  if (!rules.skips(cmd, kPayload)) {
    f.payload = diff_payload(cmd, want.payload(), got.payload(), rules);
    f.has_payload_diff = f.payload.differing > 0;
  }
  f.verdict = f.fields.empty() && !f.has_payload_diff ? kMatch : kDiff;
}

std::vector<Finding> judge(const Capture &capture, const RunResult &run, const Rules &rules) {
  std::vector<Finding> out;
  for (size_t c = 0; c < capture.connections.size(); ++c) {
    const CapturedConnection &rec = capture.connections[c];
    const Live &live = run.conns[c];
    const int number = rec.number;
    // The acceptance byte: a line only when it is not as recorded.
    Finding acc;
    acc.conn = number;
    acc.order = rec.accepted ? rec.acceptance_order : rec.open_order;
    acc.what = "acceptance";
    if (rec.accepted && live.accept == Live::Accept::kTimedOut) {
      acc.verdict = kTimeout;
      acc.detail = "no acceptance byte from the server";
    } else if (rec.accepted && live.accept != Live::Accept::kGot) {
      acc.verdict = kMissing;
      acc.detail = "no acceptance byte: " + live.failure;
    } else if (!rec.accepted && rec.acceptance_captured && live.accept == Live::Accept::kGot) {
      acc.verdict = kUnexpected;
      acc.detail = "an acceptance byte the recorded server never sent";
    } else if (rec.accepted && live.acceptance != rec.acceptance) {
      acc.verdict = kDiff;
      char text[64];
      snprintf(text, sizeof text, "acceptance byte: recorded 0x%02x, replayed 0x%02x", rec.acceptance,
               live.acceptance);
      acc.detail = text;
    }
    if (!acc.detail.empty()) out.push_back(acc);

    for (size_t r = 0; r < rec.requests.size(); ++r) {
      const CapturedMessage &req = rec.requests[r];
      const Sent &s = live.sent[r];
      Finding f;
      f.conn = number;
      f.request = static_cast<int>(r + 1);
      f.order = req.first_order;
      f.what = "req " + std::to_string(r + 1) + " " + message_text(req.hdr);
      f.pipelined = !rec.waited(r) && rec.reply_of[r] >= 0;
      f.recorded_ms = capture.timed ? rec.latency_ms(r) : -1;
      const bool owed = rec.reply_of[r] >= 0;
      switch (s.state) {
        case Sent::State::kAnswered:
          f.replayed_ms = s.ms;
          if (!owed && s.reply.frame.empty()) {
            f.detail = "no reply, as recorded";
          } else if (!owed) {
            f.verdict = kUnexpected;
            f.detail = "a reply " + message_text(s.reply.hdr) + " to a request that had none when recorded";
          } else {
            compare(rec.answers[static_cast<size_t>(rec.reply_of[r])], s.reply, rules, f);
          }
          break;
        case Sent::State::kTimedOut:
          f.verdict = owed ? kTimeout : kMatch;
          f.detail = owed ? "no reply within " + std::to_string(s.timeout_ms) + " ms" + s.why
                          : "no reply, as recorded";
          break;
        case Sent::State::kMissing:
        case Sent::State::kUnsent:
        case Sent::State::kOutstanding:
          f.verdict = owed ? kMissing : kMatch;
          f.detail = owed ? "no reply: " + (s.why.empty() ? live.failure : s.why) : "no reply, as recorded";
          break;
      }
      out.push_back(std::move(f));
    }

    // Messages that answer no request: compared in the order they came.
    const size_t extras = std::max(rec.extras.size(), live.extras.size());
    for (size_t i = 0; i < extras; ++i) {
      Finding f;
      f.conn = number;
      f.order = i < rec.extras.size() ? rec.answers[rec.extras[i]].last_order : rec.close_order;
      if (i < rec.extras.size() && i < live.extras.size()) {
        const CapturedMessage &want = rec.answers[rec.extras[i]];
        f.what = "extra " + message_text(want.hdr);
        compare(want, live.extras[i], rules, f);
        f.detail = "a message that answers no request, as recorded";
      } else if (i < rec.extras.size()) {
        f.verdict = kMissing;
        f.what = "extra " + message_text(rec.answers[rec.extras[i]].hdr);
        f.detail = "the recorded message that answers no request did not come";
      } else {
        f.verdict = kUnexpected;
        f.what = message_text(live.extras[i].hdr);
        f.detail = "a message that answers no request";
      }
      out.push_back(std::move(f));
    }
    for (const std::string &problem : live.problems) {
      Finding f;
      f.conn = number;
      f.order = rec.close_order;
      f.verdict = kUnexpected;
      f.what = "s->c";
      f.detail = "bytes that are not a message: " + problem;
      out.push_back(std::move(f));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Finding &a, const Finding &b) { return a.order < b.order; });
  return out;
}

// ---- learning noise ----

// Replies of the same request that differ between runs against one server
// differ by nature: per reply command, the fields and payload bytes that moved.
void learn_noise(const Capture &capture, const std::vector<RunResult> &runs, Rules &rules) {
  std::map<uint16_t, std::vector<bool>> moved;
  for (size_t c = 0; c < capture.connections.size(); ++c) {
    const CapturedConnection &rec = capture.connections[c];
    for (size_t r = 0; r < rec.requests.size(); ++r) {
      if (rec.reply_of[r] < 0) continue;
      const uint16_t cmd = rec.answers[static_cast<size_t>(rec.reply_of[r])].hdr.cmd;
      const CapturedMessage *first = nullptr;
      for (const RunResult &run : runs) {
        const Sent &s = run.conns[c].sent[r];
        if (s.state != Sent::State::kAnswered || s.reply.frame.empty()) continue;
        if (first == nullptr) {
          first = &s.reply;
          continue;
        }
        for (int i = 0; i < kPayload; ++i) {
          const Field field = static_cast<Field>(i);
          const bool same = field == kApp ? app_of(first->hdr) == app_of(s.reply.hdr)
                                          : field_value(first->hdr, field) == field_value(s.reply.hdr, field);
          if (!same) rules.ignored_for_cmd.insert({cmd, i});
        }
        auto a = first->payload(), b = s.reply.payload();
        std::vector<bool> &m = moved[cmd];
        m.resize(std::max({m.size(), a.size(), b.size()}));
        for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
          if (i >= a.size() || i >= b.size() || a[i] != b[i]) m[i] = true;
        }
      }
    }
  }
  for (const auto &[cmd, m] : moved) {
    for (size_t i = 0; i < m.size();) {
      if (!m[i]) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < m.size() && m[j]) ++j;
      // A time or a counter moves its low bytes between runs a moment apart
      // and its higher ones over the hours since the recording: the mask
      // covers the aligned 8-byte word around what moved.
      i = i / kNoiseWord * kNoiseWord;
      j = std::min(m.size(), (j + kNoiseWord - 1) / kNoiseWord * kNoiseWord);
      Mask mask;
      mask.cmd = cmd;
      mask.offset = static_cast<uint32_t>(i);
      mask.length = static_cast<uint32_t>(j - i);
      rules.masks.push_back(mask);
      i = j;
    }
  }
}

// ---- output ----

void out_line(const std::string &s) {
  flockfile(stdout);
  fputs(s.c_str(), stdout);
  funlockfile(stdout);
}

std::string json_string(const std::string &text) {
  std::string s = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      snprintf(b, sizeof b, "\\u%04x", c);
      s += b;
    } else {
      s += static_cast<char>(c);
    }
  }
  return s + "\"";
}

std::string ms_text(double ms) {
  char s[32];
  snprintf(s, sizeof s, "%.3f ms", ms);
  return s;
}

std::string finding_text(const Finding &f, bool details) {
  std::string s = std::string(kVerdictNames[f.verdict]) + " conn " + std::to_string(f.conn) + " " + f.what;
  if (f.pipelined) s += " pipelined";
  if (f.replayed_ms >= 0) {
    s += " " + ms_text(f.replayed_ms);
    if (f.recorded_ms >= 0) s += " (recorded " + ms_text(f.recorded_ms) + ")";
  }
  if (!f.detail.empty() && f.verdict != kMatch) s += ": " + f.detail;
  s += "\n";
  if (!details) return s;
  for (const FieldDiff &d : f.fields) {
    s += "    " + std::string(kFieldNames[d.field]) + ": recorded " + d.recorded + ", replayed " +
         d.replayed + "\n";
  }
  if (f.has_payload_diff) {
    s += "    payload: " + std::to_string(f.payload.differing) + " bytes differ, the first at offset " +
         std::to_string(f.payload.first) + "\n";
    for (const std::string &row : f.payload.rows) s += "      " + row + "\n";
  }
  return s;
}

std::string finding_json(const Finding &f) {
  std::string s =
      "{\"result\":" + json_string(kVerdictNames[f.verdict]) + ",\"conn\":" + std::to_string(f.conn);
  if (f.request > 0) s += ",\"request\":" + std::to_string(f.request);
  s += ",\"what\":" + json_string(f.what);
  s += std::string(",\"pipelined\":") + (f.pipelined ? "true" : "false");
  char b[64];
  if (f.recorded_ms >= 0) {
    snprintf(b, sizeof b, ",\"recorded_ms\":%.3f", f.recorded_ms);
    s += b;
  }
  if (f.replayed_ms >= 0) {
    snprintf(b, sizeof b, ",\"replayed_ms\":%.3f", f.replayed_ms);
    s += b;
  }
  if (!f.detail.empty()) s += ",\"detail\":" + json_string(f.detail);
  s += ",\"diffs\":[";
  bool first = true;
  for (const FieldDiff &d : f.fields) {
    s += std::string(first ? "" : ",") + "{\"field\":" + json_string(kFieldNames[d.field]) +
         ",\"recorded\":" + json_string(d.recorded) + ",\"replayed\":" + json_string(d.replayed) + "}";
    first = false;
  }
  if (f.has_payload_diff) {
    s += std::string(first ? "" : ",") +
         "{\"field\":\"payload\",\"offset\":" + std::to_string(f.payload.first) +
         ",\"bytes\":" + std::to_string(f.payload.differing) + "}";
  }
  return s + "]}\n";
}

std::string xml_text(const std::string &text) {
  std::string s;
  for (unsigned char c : text) {
    switch (c) {
      case '<': s += "&lt;"; break;
      case '>': s += "&gt;"; break;
      case '&': s += "&amp;"; break;
      case '"': s += "&quot;"; break;
      default:
        // XML 1.0 has no place for other control characters.
        if (c < 0x20 && c != '\n' && c != '\t') {
          s += '?';
        } else {
          s += static_cast<char>(c);
        }
    }
  }
  return s;
}

bool write_junit(const std::string &path, const std::string &capture, const std::vector<Finding> &findings,
                 double seconds) {
  size_t failures = 0;
  for (const Finding &f : findings) failures += f.verdict != kMatch ? 1 : 0;
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  char b[160];
  snprintf(b, sizeof b, "<testsuites tests=\"%zu\" failures=\"%zu\" errors=\"0\" time=\"%.3f\">\n",
           findings.size(), failures, seconds);
  x += b;
  snprintf(b, sizeof b, "\" tests=\"%zu\" failures=\"%zu\" errors=\"0\" skipped=\"0\" time=\"%.3f\">\n",
           findings.size(), failures, seconds);
  x += "  <testsuite name=\"quor replay " + xml_text(capture) + b;
  for (const Finding &f : findings) {
    const double t = std::max(0.0, f.replayed_ms) / 1000.0;
    snprintf(b, sizeof b, "\" time=\"%.6f\"", t);
    x += "    <testcase classname=\"conn " + std::to_string(f.conn) + "\" name=\"" + xml_text(f.what) + b;
    if (f.verdict == kMatch) {
      x += "/>\n";
      continue;
    }
    x += ">\n      <failure type=\"" + std::string(kVerdictNames[f.verdict]) + "\" message=\"" +
         xml_text(f.detail.empty() ? std::string(kVerdictNames[f.verdict]) : f.detail) + "\">" +
         xml_text(finding_text(f, true)) + "</failure>\n    </testcase>\n";
  }
  x += "  </testsuite>\n</testsuites>\n";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = write_all(fd, reinterpret_cast<const uint8_t *>(x.data()), x.size(), kDefaultTimeoutMs);
  return close(fd) == 0 && ok;
}

// The run as raw files, one per direction, as monitor --capture writes them.
bool write_update_directory(const std::string &dir, const RunResult &run, std::string *why) {
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *why = "cannot create '" + dir + "': " + errno_text(errno);
    return false;
  }
  std::vector<std::pair<Bytes, Bytes>> streams(run.conns.size());  // c2s, s2c
  for (const RunEvent &e : run.events) {
    Bytes *to = e.kind == RunEvent::kToServer   ? &streams[e.conn].first
                : e.kind == RunEvent::kToClient ? &streams[e.conn].second
                                                : nullptr;
    if (to != nullptr) to->insert(to->end(), e.bytes.begin(), e.bytes.end());
  }
  for (size_t c = 0; c < streams.size(); ++c) {
    for (auto [direction, bytes] : {std::pair{RawDirection::kClientToServer, &streams[c].first},
                                    std::pair{RawDirection::kServerToClient, &streams[c].second}}) {
      const std::string path = raw_capture_path(dir, static_cast<int>(c + 1), direction);
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      bool ok = fd >= 0 && write_all(fd, bytes->data(), bytes->size(), kDefaultTimeoutMs);
      if (fd >= 0 && close(fd) != 0) ok = false;
      if (!ok) {
        *why = "cannot write '" + path + "': " + errno_text(errno);
        return false;
      }
    }
  }
  return true;
}

// The run as pcapng, each connection a TCP flow with the addresses the monitor
// gives it: a Unix-domain server at the synthetic address, named by its path.
bool write_update_pcapng(const std::string &path, const Address &to, const RunResult &run, std::string *why) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *why = "cannot create '" + path + "': " + errno_text(errno);
    return false;
  }
  PcapngWriter out(fd, "replay --update");
  out.start(std::string("quor ") + QUOR_VERSION, "quor-replay -> " + to.text);
  Endpoint server{kSyntheticServerIp, kSyntheticServerPort};
  if (to.family() == AF_UNIX) {
    out.names({{kSyntheticServerIp, to.unix_path()}});
  } else {
    const auto *in = reinterpret_cast<const sockaddr_in *>(&to.storage);
    server = {ntohl(in->sin_addr.s_addr), ntohs(in->sin_port)};
  }
  std::map<size_t, std::unique_ptr<TcpFlow>> flows;
  for (const RunEvent &e : run.events) {
    const uint64_t us = static_cast<uint64_t>(e.time_us);
    if (e.kind == RunEvent::kOpen || e.kind == RunEvent::kRefused) {
      const int number = static_cast<int>(e.conn + 1);
      Endpoint client = synthetic_client(number);
      const sockaddr_in &local = run.conns[e.conn].local;
      if (local.sin_family == AF_INET) client = {ntohl(local.sin_addr.s_addr), ntohs(local.sin_port)};
      auto &flow = flows[e.conn] =
          std::make_unique<TcpFlow>(out, client, server, static_cast<uint32_t>(number));
      const std::string comment = "quor replay conn " + std::to_string(number) + " -> " + to.text;
      if (e.kind == RunEvent::kOpen) {
        flow->open(us, comment);
      } else {
        flow->refused(us, comment + "; could not connect");
      }
      continue;
    }
    auto it = flows.find(e.conn);
    if (it == flows.end()) continue;
    TcpFlow &flow = *it->second;
    switch (e.kind) {
      case RunEvent::kToServer: flow.data(TcpFlow::kClient, us, e.bytes.data(), e.bytes.size()); break;
      case RunEvent::kToClient: flow.data(TcpFlow::kServer, us, e.bytes.data(), e.bytes.size()); break;
      // Either side's end closes our socket, so both sides end there.
      case RunEvent::kClientEnd:
        flow.fin(TcpFlow::kClient, us);
        flow.fin(TcpFlow::kServer, us);
        break;
      case RunEvent::kServerEnd:
        flow.fin(TcpFlow::kServer, us);
        flow.fin(TcpFlow::kClient, us);
        break;
      default: break;
    }
  }
  const bool written = out.active();
  if (close(fd) != 0 || !written) {
    *why = "writing '" + path + "' failed";
    return false;
  }
  return true;
}

Mask parse_mask(const char *text) {
  Mask m;
  std::string t = text;
  const size_t a = t.find(':'), b = a == std::string::npos ? a : t.find(':', a + 1);
  if (b == std::string::npos) usage_error("replay", "--mask needs CMD:OFFSET:LENGTH, not '%s'", text);
  const std::string cmd = t.substr(0, a);
  if (cmd == "*") {
    m.any_cmd = true;
  } else {
    m.cmd = static_cast<uint16_t>(number_option("replay", "--mask CMD", cmd.c_str(), UINT16_MAX));
  }
  m.offset = static_cast<uint32_t>(
      number_option("replay", "--mask OFFSET", t.substr(a + 1, b - a - 1).c_str(), kMaxPayload));
  m.length =
      static_cast<uint32_t>(number_option("replay", "--mask LENGTH", t.substr(b + 1).c_str(), kMaxPayload));
  if (m.length == 0) usage_error("replay", "--mask LENGTH must be at least 1");
  return m;
}

void parse_ignore(const char *text, Rules &rules) {
  std::string t = text;
  for (size_t at = 0; at <= t.size();) {
    size_t comma = t.find(',', at);
    if (comma == std::string::npos) comma = t.size();
    const std::string name = t.substr(at, comma - at);
    auto it = std::find_if(std::begin(kFieldNames), std::end(kFieldNames),
                           [&](const char *n) { return name == n; });
    if (it == std::end(kFieldNames)) {
      usage_error("replay",
                  "--ignore: unknown field '%s' (cmd, src, dst, dest, status, len, flags, app, payload)",
                  name.c_str());
    }
    rules.ignored[it - std::begin(kFieldNames)] = true;
    at = comma + 1;
  }
}

}  // namespace

int cmd_replay(int argc, char **argv) {
  enum { kTo = 1000, kIgnore, kMaskOpt, kLearn, kSpeed, kTimeoutOpt, kUpdate, kJunit };
  const std::vector<struct option> options = {
      {"to", required_argument, nullptr, kTo},         {"ignore", required_argument, nullptr, kIgnore},
      {"mask", required_argument, nullptr, kMaskOpt},  {"learn-noise", required_argument, nullptr, kLearn},
      {"speed", required_argument, nullptr, kSpeed},   {"timeout", required_argument, nullptr, kTimeoutOpt},
      {"update", required_argument, nullptr, kUpdate}, {"junit", required_argument, nullptr, kJunit},
  };
  const char *to_text = nullptr;
  Rules rules;
  ReplayOptions replay;
  uint64_t learn = 0;
  std::string update, junit;
  int first = parse_options("replay", argc, argv, kUsage, options, [&](int opt, const char *arg) {
    switch (opt) {
      case kTo: to_text = arg; break;
      case kIgnore: parse_ignore(arg, rules); break;
      case kMaskOpt: rules.masks.push_back(parse_mask(arg)); break;
      case kLearn:
        learn = number_option("replay", "--learn-noise", arg, kMaxRuns);
        if (learn < 2) usage_error("replay", "--learn-noise needs at least 2 runs to compare");
        break;
      case kSpeed:
        if (strcmp(arg, "max") == 0) {
          replay.speed = 0;
        } else {
          replay.speed = number_option("replay", "--speed", arg, kMaxSpeed);
          if (replay.speed == 0) usage_error("replay", "--speed is 1, 2 or another factor, or max");
        }
        break;
      case kTimeoutOpt:
        replay.timeout_ms = static_cast<int>(number_option("replay", "--timeout", arg, kMaxMs));
        break;
      case kUpdate: update = arg; break;
      case kJunit: junit = arg; break;
    }
  });
  if (argc - first != 1) usage_error("replay", "expected one capture (see 'quor replay --help')");
  if (to_text == nullptr) usage_error("replay", "--to ADDR is needed: the server to replay against");
  replay.to = address_argument("replay", to_text);
  const std::string path = argv[first];

  Capture capture;
  std::string why;
  if (!read_capture(path, &capture, &why)) fail(kExitUsage, "replay: %s", why.c_str());
  for (const std::string &problem : capture.problems) error("replay: %s: %s", path.c_str(), problem.c_str());
  for (const CapturedConnection &c : capture.connections) {
    for (const std::string &problem : c.problems) error("replay: %s: %s", path.c_str(), problem.c_str());
  }

  if (replay.speed > 0 && !capture.timed) {
    error("replay: %s holds no times: --speed is left aside, each request waits for its reply", path.c_str());
  }
  const Clock::time_point start = Clock::now();
  if (learn > 0) {
    std::vector<RunResult> runs;
    for (uint64_t i = 0; i < learn; ++i) runs.push_back(Replayer(capture, replay).run());
    const size_t before = rules.masks.size();
    learn_noise(capture, runs, rules);
    if (!g_output.json) {
      for (const auto &[cmd, field] : rules.ignored_for_cmd) {
        char text[128];
        snprintf(text, sizeof text, "noise: %s of replies with cmd 0x%04X differs between runs: ignored\n",
                 kFieldNames[field], cmd);
        out_line(text);
      }
      for (size_t i = before; i < rules.masks.size(); ++i) {
        out_line("noise: --mask " + rules.masks[i].text() + " (differs between " + std::to_string(learn) +
                 " runs)\n");
      }
    }
  }
  replay.record = !update.empty();
  const RunResult result = Replayer(capture, replay).run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::vector<Finding> findings = judge(capture, result, rules);

  size_t counts[kVerdictCount] = {};
  std::vector<double> recorded, replayed;
  size_t transactions = 0;
  for (const Finding &f : findings) {
    ++counts[f.verdict];
    transactions += f.request > 0 ? 1 : 0;
    if (f.recorded_ms >= 0 && f.replayed_ms >= 0) {
      recorded.push_back(f.recorded_ms);
      replayed.push_back(f.replayed_ms);
    } else if (f.replayed_ms >= 0 && !capture.timed) {
      replayed.push_back(f.replayed_ms);
    }
    if (g_output.json) {
      out_line(finding_json(f));
    } else if (!g_output.quiet || f.verdict != kMatch) {
      out_line(finding_text(f, true));
    }
  }
  const LatencySummary rec = summarize(recorded), rep = summarize(replayed);
  const bool all_matched = counts[kMatch] == findings.size();
  if (g_output.json) {
    char b[512];
    auto lat = [](const LatencySummary &s) {
      char t[128];
      snprintf(t, sizeof t, "{\"count\":%zu,\"p50_ms\":%.3f,\"p99_ms\":%.3f}", s.count, s.p50, s.p99);
      return std::string(t);
    };
    snprintf(b, sizeof b,
             "{\"summary\":\"replay\",\"connections\":%zu,\"transactions\":%zu,\"match\":%zu,\"diff\":%zu,"
             "\"missing\":%zu,\"unexpected\":%zu,\"timeout\":%zu,",
             capture.connections.size(), transactions, counts[kMatch], counts[kDiff], counts[kMissing],
             counts[kUnexpected], counts[kTimeout]);
    std::string s = b;
    s += "\"recorded_latency\":" + (capture.timed ? lat(rec) : std::string("null")) +
         ",\"replayed_latency\":" + lat(rep) + ",\"masks\":[";
    for (size_t i = 0; i < rules.masks.size(); ++i) s += (i ? "," : "") + json_string(rules.masks[i].text());
    s += std::string("],\"passed\":") + (all_matched ? "true" : "false") + "}\n";
    out_line(s);
  } else {
    char b[256];
    const size_t conns = capture.connections.size();
    snprintf(
        b, sizeof b,
        "replay: %zu transaction%s on %zu connection%s: %zu MATCH, %zu DIFF, %zu MISSING, %zu UNEXPECTED, "
        "%zu TIMEOUT\n",
        transactions, transactions == 1 ? "" : "s", conns, conns == 1 ? "" : "s", counts[kMatch],
        counts[kDiff], counts[kMissing], counts[kUnexpected], counts[kTimeout]);
    out_line(b);
    if (capture.timed) print_summary("recorded latency", rec);
    print_summary("replayed latency", rep);
  }
  int status = all_matched ? kExitOk : kExitFailure;
  if (!junit.empty() && !write_junit(junit, path, findings, seconds)) {
    error("replay: cannot write the JUnit report '%s': %s", junit.c_str(), errno_text(errno).c_str());
    status = kExitFailure;
  }
  // The new capture is of the same kind as the one read.
  if (!update.empty() &&
      !(capture.format == kRawCaptureFormat ? write_update_directory(update, result, &why)
                                            : write_update_pcapng(update, replay.to, result, &why))) {
    error("replay: --update: %s", why.c_str());
    status = kExitFailure;
  }
  return status;
}

}  // namespace quor_tool
