// A stand-in for a recorded server: each request answered with the recorded
// reply of the recorded request that matches it.
#ifndef QUOR_TOOL_REPLAY_ANSWERS_H
#define QUOR_TOOL_REPLAY_ANSWERS_H

#include <string>
#include <vector>

#include "poll_server.h"

namespace quor_tool {

class ReplayAnswers {
 public:
  // Which parts of a request must equal the recorded request's.
  struct Match {
    bool cmd = true;
    bool payload = true;
    bool src = false;
    bool dst = false;
  };
  // What a request gets that matches no recorded one.
  struct Unmatched {
    enum class Kind { kError, kSilent, kClose } kind = Kind::kError;
    uint8_t code = 1;
  };

  // "cmd,payload", "cmd", "cmd,payload,src,dst" or another list of those names.
  static bool parse_match(const char *text, Match *out);
  // "error:N", "silent" or "close".
  static bool parse_unmatched(const char *text, Unmatched *out);

  // Reads the capture; false with `why` when it cannot be read or holds no request.
  bool load(const std::string &path, std::string *why);
  void configure(Match match, Unmatched unmatched, bool keep_timing) {
    match_ = match;
    unmatched_ = unmatched;
    keep_timing_ = keep_timing;
  }
  size_t size() const { return recorded_.size(); }
  bool timed() const { return timed_; }
  // Matching requests are used in their recorded order; once each has been
  // used, the last of them answers again.
  std::vector<Action> answer(const Request &req);

 private:
  struct Recorded {
    quor_message_header_t request{};
    Bytes request_payload;
    bool replied = false;
    quor_message_header_t reply{};
    Bytes reply_payload;
    int delay_ms = 0;   // the recorded time to the reply
    std::string where;  // "conn N req M"
    bool used = false;
  };
  bool matches(const Recorded &r, const Request &req) const;

  std::vector<Recorded> recorded_;
  Match match_;
  Unmatched unmatched_;
  bool keep_timing_ = false;
  bool timed_ = false;
};

}  // namespace quor_tool

#endif  // QUOR_TOOL_REPLAY_ANSWERS_H
