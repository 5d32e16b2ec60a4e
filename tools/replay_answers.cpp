// Answering from a capture: loading its transactions, matching requests, and
// the recorded reply carried over to the live request's id.
#include "replay_answers.h"

#include <math.h>
#include <string.h>

#include "capture/capture_reader.h"
#include "errors.h"
#include "frame.h"
#include "numbers.h"
#include "text.h"

namespace quor_tool {

namespace {
// A recorded delay beyond this is a damaged time, not a server's pace.
constexpr double kMaxDelayMs = 3600.0 * 1000;
}  // namespace

// Match has cmd and payload on by default, so both are cleared first and the list alone decides:
// "src" compares only src. An unknown name fails the whole list, and *out is written only on
// success.
bool ReplayAnswers::parse_match(const char *text, Match *out) {
  Match m;
  m.cmd = m.payload = false;
  for (const std::string &name : split_list(text)) {
    if (name == "cmd") {
      m.cmd = true;
    } else if (name == "payload") {
      m.payload = true;
    } else if (name == "src") {
      m.src = true;
    } else if (name == "dst") {
      m.dst = true;
    } else {
      return false;
    }
  }
  *out = m;
  return true;
}

// The default kind is already kError, so the "error:" branch sets just the code: "error:7" gives
// 7, and a number over 255 is refused. On failure *out keeps its old value.
bool ReplayAnswers::parse_unmatched(const char *text, Unmatched *out) {
  Unmatched u;
  if (strcmp(text, "silent") == 0) {
    u.kind = Unmatched::Kind::kSilent;
  } else if (strcmp(text, "close") == 0) {
    u.kind = Unmatched::Kind::kClose;
  } else if (strncmp(text, "error:", 6) == 0) {
    uint64_t code = 0;
    if (!parse_number(text + 6, UINT8_MAX, &code)) return false;
    u.code = static_cast<uint8_t>(code);
  } else {
    return false;
  }
  *out = u;
  return true;
}

// Flattens all connections into one list, in capture order, which is the order answer() searches.
// Problems in the capture are reported but do not stop the load; only an unreadable capture or one
// without requests does. Entries are appended, so a second call would add to the first.
bool ReplayAnswers::load(const std::string &path, std::string *why) {
  Capture capture;
  if (!read_capture(path, &capture, why)) return false;
  timed_ = capture.timed;
  for (const std::string &problem : capture.problems) error("serve: %s: %s", path.c_str(), problem.c_str());
  for (const CapturedConnection &c : capture.connections) {
    for (const std::string &problem : c.problems) error("serve: %s: %s", path.c_str(), problem.c_str());
    for (size_t i = 0; i < c.requests.size(); ++i) {
      Recorded r;
      r.request = c.requests[i].hdr;
      auto payload = c.requests[i].payload();
      r.request_payload.assign(payload.begin(), payload.end());
      // A negative index means no reply was recorded; any other is the reply's position in the
      // connection's answers.
      if (c.reply_of[i] >= 0) {
        const CapturedMessage &reply = c.answers[static_cast<size_t>(c.reply_of[i])];
        r.replied = true;
        r.reply = reply.hdr;
        r.reply_payload.assign(reply.payload().begin(), reply.payload().end());
        // Capping before rounding keeps the value within an int: at most 3,600,000 ms.
        if (capture.timed) r.delay_ms = static_cast<int>(lround(std::min(c.latency_ms(i), kMaxDelayMs)));
      }
      r.where = "conn " + std::to_string(c.number) + " req " + std::to_string(i + 1);
      recorded_.push_back(std::move(r));
    }
  }
  if (recorded_.empty()) {
    *why = "'" + path + "' holds no request";
    return false;
  }
  return true;
}

// A part that is switched off counts as equal, so with all four off any request matches. The
// payload, the costliest to compare, comes last.
bool ReplayAnswers::matches(const Recorded &r, const Request &req) const {
  return (!match_.cmd || r.request.cmd == req.hdr.cmd) && (!match_.src || r.request.src == req.hdr.src) &&
         (!match_.dst || r.request.dst == req.hdr.dst) &&
         (!match_.payload || r.request_payload == req.payload);
}

// The search stops at the first unused match. If all matches are used, it runs to the end and pick
// is left on the last one, which then answers again.
std::vector<Action> ReplayAnswers::answer(const Request &req) {
  Recorded *pick = nullptr;
  for (Recorded &r : recorded_) {
    if (!matches(r, req)) continue;
    pick = &r;
    if (!r.used) break;
  }
  if (pick == nullptr) {
    const std::string line = format("serve: conn %d: no recorded request matches cmd=0x%04X len=%u", req.conn,
                                    req.hdr.cmd, static_cast<unsigned>(req.hdr.len));
    const char *text = line.c_str();
    Action a;
    a.hdr = req.hdr;
    switch (unmatched_.kind) {
      case Unmatched::Kind::kError:
        error("%s; answered with error notice %u", text, unmatched_.code);
        a.kind = Action::Kind::kError;
        a.code = unmatched_.code;
        return {a};
      case Unmatched::Kind::kSilent: error("%s; not answered", text); return {};
      case Unmatched::Kind::kClose:
        error("%s; connection closed", text);
        a.kind = Action::Kind::kClose;
        return {a};
    }
  }
  pick->used = true;
  // The entry was marked used just above, so an unanswered request takes its turn too: a repeat of
  // it moves on to the next match.
  if (!pick->replied) return {};  // none was recorded either
  // The recorded bytes, written as they are, with the live request's id; and its
  // thread where the recorded reply carried its request's thread back.
  quor_message_header_t hdr = pick->reply;
  hdr.id = req.hdr.id;
  // If request and reply were both recorded with thread 7 and the live request has 12, the reply
  // gets 12. A reply recorded with a different thread keeps its own.
  if (pick->reply.thread == pick->request.thread) hdr.thread = req.hdr.thread;
  Action a;
  a.kind = Action::Kind::kRaw;
  a.hdr = hdr;
  a.payload = pick->reply_payload;
  // Encoded after the id and thread are replaced, so the raw bytes agree with a.hdr.
  a.raw = encode_frame(hdr, pick->reply_payload);
  a.note = "recorded reply of " + pick->where;
  if (keep_timing_) a.delay_ms = pick->delay_ms;
  return {a};
}

}  // namespace quor_tool
