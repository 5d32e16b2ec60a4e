// The figures per command: requests paired with their answers by id, per connection.
#include "metrics/model.h"

#include <string.h>

#include <algorithm>

#include "numbers.h"

namespace quor_tool::metrics {

namespace {

// Ids of timed-out requests remembered per connection, so that their late
// answers are told apart from answers to ids never asked.
constexpr size_t kExpiredKept = 1024;
constexpr const char *kOtherCommands = "other";
constexpr uint64_t kMaxAnswerTimeoutMs = 3600 * 1000;

}  // namespace

int64_t answer_timeout_option(const char *command, const char *arg) {
  // Milliseconds to nanoseconds: the largest value, 3,600,000 ms, becomes 3.6e12, which needs the
  // 64-bit type.
  return static_cast<int64_t>(number_option(command, "--answer-timeout", arg, 1, kMaxAnswerTimeoutMs)) *
         1000000;
}

bool problem_kind(const std::string &report, ProblemKind *kind) {
  static const struct {
    const char *prefix;
    ProblemKind kind;
  } kPrefixes[] = {{"bad magic", kBadMagic}, {"len ", kTooLong}, {"truncated frame", kTruncated}};
  // Only the start of the report is compared, so these prefixes must match the decoder's wording.
  // `kind` is left untouched when none fits.
  for (const auto &p : kPrefixes) {
    if (report.compare(0, strlen(p.prefix), p.prefix) == 0) {
      *kind = p.kind;
      return true;
    }
  }
  return false;
}

Model::Model(Settings settings) : settings_(std::move(settings)) {}
Model::~Model() = default;

// Finds or creates the entry of a command. Entries are never removed or reordered, so an index
// kept in a `Pending` stays valid. The caller holds the lock.
size_t Model::command_index(uint16_t cmd) {
  auto it = index_.find(cmd);
  if (it != index_.end()) return it->second;
  // With a limit of 32, the 33rd distinct command creates the shared entry and later new ones
  // reuse it. Folded commands are not put in `index_`, which therefore stops growing at the limit.
  const bool fold = index_.size() >= settings_.max_commands;
  if (fold && other_ != SIZE_MAX) return other_;
  auto figures = std::make_unique<CommandFigures>();
  figures->name = fold                     ? kOtherCommands
                  : settings_.command_name ? settings_.command_name(cmd)
                                           : std::to_string(cmd);
  figures->bucket_counts.assign(settings_.buckets_s.size(), 0);
  figures->latency = std::make_shared<Histogram>();
  commands_.push_back(std::move(figures));
  const size_t index = commands_.size() - 1;
  if (fold) {
    other_ = index;
  } else {
    index_.emplace(cmd, index);
  }
  return index;
}

// Called with the lock held. A negative `first_ns_` means no event yet, and an event with an
// earlier time does not move `last_ns_` back.
void Model::touch(int64_t now_ns) {
  if (first_ns_ < 0) first_ns_ = now_ns;
  last_ns_ = std::max(last_ns_, now_ns);
}

void Model::opened(int conn, int64_t now_ns, const std::string &address, const Credentials *client) {
  std::lock_guard<std::mutex> lock(mutex_);
  touch(now_ns);
  Connection &c = connections_[conn];
  c.figures.number = conn;
  c.figures.opened_ns = now_ns;
  c.figures.client_address = address;
  if (client != nullptr) c.figures.client = *client;
  ++connections_total_;
}

void Model::accepted(int conn, int64_t now_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  touch(now_ns);
  auto it = connections_.find(conn);
  // A repeated acceptance is ignored, so `acceptances_` counts a connection once.
  if (it == connections_.end() || it->second.figures.accepted) return;
  it->second.figures.accepted = true;
  ++acceptances_;
}

// Books the end of one request, under the lock. It does not touch the pending queue: the caller
// must drop `p` itself, or the request would be ended twice and `in_flight` would wrap below zero.
void Model::end_request(Connection &c, const Pending &p, AnswerKind kind, int64_t now_ns, unsigned status) {
  CommandFigures &f = *commands_[p.command];
  --f.in_flight;
  ++f.answers[kind];
  if (kind == kErrorNotice) ++f.error_status[status];
  if (kind == kErrorNotice || kind == kTimeout || kind == kClosed) ++c.figures.errors;
  // Requests without an answer have no latency, so they stay out of the histogram, the sum and the
  // buckets.
  if (kind == kTimeout || kind == kClosed) return;
  // An answer stamped before its request counts as 0 ns instead of wrapping to a huge unsigned
  // value.
  const uint64_t ns = now_ns > p.at_ns ? static_cast<uint64_t>(now_ns - p.at_ns) : 0;
  f.latency->record(ns);
  f.latency_sum_ns += ns;
  const double s = static_cast<double>(ns) / 1e9;
  for (size_t i = 0; i < settings_.buckets_s.size(); ++i) {
    // Only the first bound that fits is counted: with bounds 0.001 and 0.01, an answer after 5 ms
    // goes to the second alone. One above the last bound is in no bucket, only in the histogram
    // and the sum.
    if (s <= settings_.buckets_s[i]) {
      ++f.bucket_counts[i];
      break;
    }
  }
}

void Model::closed(int conn, int64_t now_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  touch(now_ns);
  auto it = connections_.find(conn);
  if (it == connections_.end()) return;
  Connection &c = it->second;
  // Runs first so that requests already past the timeout end as kTimeout and only the rest as
  // kClosed.
  expire_locked(c, now_ns);
  for (auto &[id, queue] : c.pending) {
    for (const Pending &p : queue) end_request(c, p, kClosed, now_ns, 0);
  }
  if (!c.figures.accepted) ++refusals_;
  c.figures.open = false;
  c.figures.closed_ns = now_ns;
  if (settings_.keep_closed) ended_.push_back(c.figures);
  connections_.erase(it);
}

void Model::answer(Connection &c, const quor_message_header_t &hdr, int64_t now_ns) {
  auto it = c.pending.find(hdr.id);
  if (it == c.pending.end()) {
    // The id is no longer pending, so the command is taken from the answer's own header. Each
    // expired id is used up by one late answer; another with the same id is an unexpected one.
    auto late = std::find(c.expired.begin(), c.expired.end(), hdr.id);
    if (late != c.expired.end()) {
      c.expired.erase(late);
      ++commands_[command_index(hdr.cmd)]->late;
      return;
    }
    ++problems_[kServerToClient][kUnexpectedId];
    ++c.figures.problems;
    return;
  }
  // Copied because `pop_front` destroys the element. When an id is in flight more than once, the
  // oldest request gets the answer.
  const Pending p = it->second.front();
  it->second.pop_front();
  // A queue in `pending` is never left empty, which is what makes `front()` valid for an id that
  // is found.
  if (it->second.empty()) c.pending.erase(it);
  // The length decides first: an answer with payload is a reply whatever its status.
  const AnswerKind kind = hdr.len != 0 ? kReply : hdr.status == 0 ? kOk : kErrorNotice;
  end_request(c, p, kind, now_ns, hdr.status);
}

void Model::message(int conn, Side side, const quor_message_header_t &hdr, int64_t now_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  touch(now_ns);
  auto it = connections_.find(conn);
  if (it == connections_.end()) return;
  Connection &c = it->second;
  if (side == kServerToClient) {
    answer(c, hdr, now_ns);
    return;
  }
  const size_t command = command_index(hdr.cmd);
  CommandFigures &f = *commands_[command];
  ++f.requests;
  ++f.in_flight;
  ++c.figures.requests;
  // Queued at the back, so each queue stays in the order of arrival that `answer` and
  // `expire_locked` rely on.
  c.pending[hdr.id].push_back({command, now_ns});
}

void Model::problem(int conn, Side side, ProblemKind kind, int64_t now_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  touch(now_ns);
  // Counted in the totals even if the connection is unknown or already closed; only the figure per
  // connection needs an entry.
  ++problems_[side][kind];
  auto it = connections_.find(conn);
  if (it != connections_.end()) ++it->second.figures.problems;
}

void Model::bytes(int conn, Side side, uint64_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  bytes_[side] += n;
  auto it = connections_.find(conn);
  if (it != connections_.end()) it->second.figures.bytes[side] += n;
}

void Model::expire_locked(Connection &c, int64_t now_ns) {
  for (auto it = c.pending.begin(); it != c.pending.end();) {
    auto &queue = it->second;
    // The front is the oldest, so the loop can stop at the first request still in time. One
    // exactly as old as the timeout keeps waiting.
    while (!queue.empty() && now_ns - queue.front().at_ns > settings_.timeout_ns) {
      end_request(c, queue.front(), kTimeout, now_ns, 0);
      queue.pop_front();
      c.expired.push_back(it->first);
      // Beyond 1024 ids the oldest is forgotten, and a late answer to it then counts as an
      // unexpected id.
      if (c.expired.size() > kExpiredKept) c.expired.pop_front();
    }
    it = queue.empty() ? c.pending.erase(it) : std::next(it);
  }
}

void Model::expire(int64_t now_ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto &[number, c] : connections_) expire_locked(c, now_ns);
}

void Model::finish(int64_t now_ns) {
  std::vector<int> open;
  {
    // The numbers are collected first because `closed` takes the same non-recursive mutex and
    // erases from the map being walked.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &[number, c] : connections_) open.push_back(number);
  }
  for (int number : open) closed(number, now_ns);
}

Snapshot Model::snapshot(bool with_histograms) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Snapshot s;
  s.commands.reserve(commands_.size());
  for (const auto &f : commands_) {
    // Copied field by field because a plain copy would share the histogram pointer with the live
    // entry. The deep copy below lets a reader use the histogram after the lock is released, while
    // the feed goes on recording.
    CommandFigures copy;
    copy.name = f->name;
    memcpy(copy.answers, f->answers, sizeof copy.answers);
    copy.requests = f->requests;
    copy.error_status = f->error_status;
    copy.late = f->late;
    copy.in_flight = f->in_flight;
    copy.latency_sum_ns = f->latency_sum_ns;
    copy.bucket_counts = f->bucket_counts;
    if (with_histograms) copy.latency = std::make_shared<Histogram>(*f->latency);
    s.commands.push_back(std::move(copy));
  }
  // "other" last, wherever it appeared.
  if (other_ != SIZE_MAX)
    std::rotate(s.commands.begin() + static_cast<ptrdiff_t>(other_),
                s.commands.begin() + static_cast<ptrdiff_t>(other_) + 1, s.commands.end());
  memcpy(s.problems, problems_, sizeof s.problems);
  s.connections_open = connections_.size();
  s.connections_total = connections_total_;
  s.acceptances = acceptances_;
  s.refusals = refusals_;
  memcpy(s.bytes, bytes_, sizeof s.bytes);
  s.first_ns = first_ns_;
  s.last_ns = last_ns_;
  // Ended connections come first, in the order they ended, then the open ones by number. The
  // counters-only snapshot leaves the list empty.
  if (with_histograms) {
    s.connections = ended_;
    for (const auto &[number, c] : connections_) s.connections.push_back(c.figures);
  }
  return s;
}

Snapshot Model::counters() const { return snapshot(false); }
Snapshot Model::full() const { return snapshot(true); }

}  // namespace quor_tool::metrics
