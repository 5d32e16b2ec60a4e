// The figures per command of a message stream: requests, answers by kind,
// protocol errors, connections, latency and bytes, fed by the monitor as it
// forwards or by a capture as it is read, and shared by every output.
#ifndef QUOR_TOOL_METRICS_MODEL_H
#define QUOR_TOOL_METRICS_MODEL_H

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "histogram.h"
#include "message.h"
#include "print.h"

namespace quor_tool::metrics {

// How a request ended. An answer without payload is a notice: an OK notice with
// status 0, an error notice otherwise; an answer with payload is a reply.
enum AnswerKind { kReply, kOk, kErrorNotice, kTimeout, kClosed, kAnswerKinds };
inline constexpr const char *kAnswerNames[kAnswerKinds] = {"reply", "ok", "error", "timeout", "closed"};

// What is wrong in a stream: a header with the wrong magic, a len over the
// limit, an answer to an id no request in flight has, a frame the end of the
// stream cut short.
enum ProblemKind { kBadMagic, kTooLong, kUnexpectedId, kTruncated, kProblemKinds };
inline constexpr const char *kProblemNames[kProblemKinds] = {"bad_magic", "len_over_limit", "unexpected_id",
                                                             "truncated"};

enum Side { kClientToServer, kServerToClient, kSides };
inline constexpr const char *kSideNames[kSides] = {"c2s", "s2c"};

struct Settings {
  int64_t timeout_ns = int64_t{kDefaultTimeoutMs} * 1000000;  // an answer later than this is none
  size_t max_commands = 32;       // commands beyond these are counted together as "other"
  std::vector<double> buckets_s;  // upper bounds of the latency buckets, rising; +Inf always
  bool keep_closed = false;       // keep the figures of connections that ended (a capture's)
  // The label of a command; its decimal number when empty (no --schema).
  std::function<std::string(uint16_t)> command_name;
};

// --answer-timeout MS as Settings::timeout_ns: 1 ms to an hour; a bad value
// exits 2 with a line naming `command`.
int64_t answer_timeout_option(const char *command, const char *arg);

struct CommandFigures {
  std::string name;  // the label value: the name or number, or "other"
  uint64_t requests = 0;
  uint64_t answers[kAnswerKinds] = {};
  std::map<unsigned, uint64_t> error_status;  // error notices by status
  uint64_t late = 0;                          // answers after their request had timed out
  uint64_t in_flight = 0;
  uint64_t latency_sum_ns = 0;
  std::vector<uint64_t> bucket_counts;  // per bound of Settings::buckets_s, not cumulative
  // Request to answer in ns, answered ones only; a snapshot's own copy, or
  // none in a snapshot of the counters.
  std::shared_ptr<Histogram> latency;
  uint64_t answered() const { return answers[kReply] + answers[kOk] + answers[kErrorNotice]; }
  uint64_t errors() const { return answers[kErrorNotice] + answers[kTimeout] + answers[kClosed]; }
};

struct ConnectionFigures {
  int number = 0;
  std::string client_address;  // where the feed knows it
  Credentials client;          // where the feed knows the client's credentials
  bool accepted = false;
  bool open = true;
  int64_t opened_ns = 0, closed_ns = 0;
  uint64_t requests = 0, errors = 0, problems = 0;
  uint64_t bytes[kSides] = {};
};

// Everything counted so far; a copy taken under the lock.
struct Snapshot {
  std::vector<CommandFigures> commands;  // by first appearance; "other" last
  uint64_t problems[kSides][kProblemKinds] = {};
  uint64_t connections_open = 0, connections_total = 0, acceptances = 0, refusals = 0;
  uint64_t bytes[kSides] = {};
  std::vector<ConnectionFigures> connections;
  int64_t first_ns = -1, last_ns = -1;  // times of the first and last event
};

// Every method takes the lock: the monitor feeds the model from its loop while
// the metrics thread reads it. Times are in nanoseconds on one clock of the
// feed's choice.
class Model {
 public:
  explicit Model(Settings settings);
  ~Model();
  const Settings &settings() const { return settings_; }

  void opened(int conn, int64_t now_ns, const std::string &address = "", const Credentials *client = nullptr);
  void accepted(int conn, int64_t now_ns);
  // The connection ended: requests still in flight end as kClosed; one the
  // server never accepted counts as a refusal.
  void closed(int conn, int64_t now_ns);
  void message(int conn, Side side, const quor_message_header_t &hdr, int64_t now_ns);
  void problem(int conn, Side side, ProblemKind kind, int64_t now_ns);
  void bytes(int conn, Side side, uint64_t n);
  // Requests in flight longer than the timeout end as kTimeout.
  void expire(int64_t now_ns);
  // Ends every connection still open (the feed is over).
  void finish(int64_t now_ns);

  // The counters only (no histograms), for the exposition.
  Snapshot counters() const;
  // Everything, histograms included, for the tables.
  Snapshot full() const;

 private:
  struct Pending {
    size_t command;
    int64_t at_ns;
  };
  struct Connection {
    ConnectionFigures figures;
    std::map<uint32_t, std::deque<Pending>> pending;  // by id, oldest first
    std::deque<uint32_t> expired;                     // ids that timed out, newest last
  };
  size_t command_index(uint16_t cmd);
  void end_request(Connection &c, const Pending &p, AnswerKind kind, int64_t now_ns, unsigned status);
  void answer(Connection &c, const quor_message_header_t &hdr, int64_t now_ns);
  void expire_locked(Connection &c, int64_t now_ns);
  void touch(int64_t now_ns);
  Snapshot snapshot(bool with_histograms) const;

  Settings settings_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<CommandFigures>> commands_;
  std::map<uint16_t, size_t> index_;  // command number to its entry
  size_t other_ = SIZE_MAX;           // the entry of "other", once there is one
  std::map<int, Connection> connections_;
  std::vector<ConnectionFigures> ended_;  // with keep_closed
  uint64_t problems_[kSides][kProblemKinds] = {};
  uint64_t connections_total_ = 0, acceptances_ = 0, refusals_ = 0;
  uint64_t bytes_[kSides] = {};
  int64_t first_ns_ = -1, last_ns_ = -1;
};

// The kind of a problem the stream decoder reported, or false for its reports
// of where it found the next frame again, which follow a problem counted already.
bool problem_kind(const std::string &report, ProblemKind *kind);

}  // namespace quor_tool::metrics

#endif  // QUOR_TOOL_METRICS_MODEL_H
