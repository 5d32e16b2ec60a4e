// The replayer: a capture's client side sent to a server again, connection by
// connection, in the recorded order and overlap, and what came back.
#ifndef QUOR_TOOL_REPLAY_REPLAYER_H
#define QUOR_TOOL_REPLAY_REPLAYER_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "address.h"
#include "capture/capture_reader.h"
#include "frame.h"
#include "message.h"

namespace quor_tool::replay {

inline constexpr uint64_t kMaxTimeoutMs = 3600 * 1000;
inline constexpr int kMinTimeoutMs = kDefaultTimeoutMs;
inline constexpr int kLatencyFactor = 10;  // the default wait: this many times the recorded latency
inline constexpr double kMaxScheduleUs = 1e6 * 86400 * 366;  // a recorded gap beyond a year is a damaged time

struct ReplayOptions {
  Address to;
  int timeout_ms = -1;  // -1: from the recorded latency
  uint64_t speed = 0;   // 0: as fast as the replies allow
  bool record = false;  // keep the run's events
  int stop_fd = -1;     // readable: stop the run where it is (SIGINT, SIGTERM)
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
  bool reached = false;  // the run came as far as opening it
  int fd = -1;
  bool failed = false;     // never connected, or the connection ended
  std::string failure;     // why, for the requests that could not go out
  bool closed = false;     // the client's last step is done: its bytes go out, then a half-close
  bool shut_down = false;  // our half-close was sent
  enum class Accept { kAwait, kGot, kTimedOut, kNever } accept = Accept::kAwait;
  uint8_t acceptance = 0;
  Clock::time_point opened, accept_deadline;
  std::unique_ptr<StreamDecoder> decoder;
  Bytes out;
  size_t out_sent = 0;
  uint64_t queued_upto = 0;  // the recorded client bytes queued so far, garbage included
  uint64_t written = 0;      // bytes written so far
  std::vector<Sent> sent;
  std::vector<size_t> open;                      // requests sent and not yet settled, in order
  std::map<uint32_t, std::deque<size_t>> by_id;  // requests sent, by id, for pairing replies
  std::vector<CapturedMessage> extras;           // messages that answered no request
  std::vector<std::string> problems;
  sockaddr_in local{};  // our end of a TCP connection
  // Server bytes read and those the decoder turned into the acceptance or a
  // message: more read than taken is a frame begun and not finished.
  uint64_t fed = 0, taken = 0;
  Clock::time_point stall_deadline;
};

// What a run did on the wire, in order, for --update.
struct RunEvent {
  // kClientEnd: our half-close; kServerEnd: the server's; kClosed: our socket closed.
  enum Kind { kOpen, kRefused, kToServer, kToClient, kClientEnd, kServerEnd, kClosed } kind;
  size_t conn;
  int64_t time_us;
  Bytes bytes;
};

struct RunResult {
  std::vector<Live> conns;
  std::vector<RunEvent> events;
  bool stopped = false;  // by a signal, before the end of the recording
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
  void queue_client_bytes(size_t c, uint64_t upto);
  bool done_with(const Live &live) const;
  void finish(size_t c);
  bool poll_once(size_t next);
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
                                       static_cast<double>(kMaxTimeoutMs)));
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
  std::vector<size_t> active_;  // the connections with a socket, so that a pass costs what is open
  Clock::time_point start_;
  int64_t first_us_ = 0;
};

}  // namespace quor_tool::replay

#endif  // QUOR_TOOL_REPLAY_REPLAYER_H
