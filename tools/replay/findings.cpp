// The verdicts: what the recording holds against what the replay brought.
#include "replay/findings.h"

#include <algorithm>

#include "text.h"

namespace quor_tool::replay {

namespace {

void compare(const CapturedMessage &want, const CapturedMessage &got, const Rules &rules, Finding &f) {
  const uint16_t cmd = want.hdr.cmd;
  for (int i = 0; i < kPayload; ++i) {
    const Field field = static_cast<Field>(i);
    if (rules.skips(cmd, field)) continue;
    if (same_field(want.hdr, got.hdr, field)) continue;
    if (field == kStatus) {
      f.fields.push_back({field, status_text(rules.schema, cmd, want.hdr.status),
                          status_text(rules.schema, cmd, got.hdr.status)});
    } else {
      f.fields.push_back({field, field_text(want.hdr, field), field_text(got.hdr, field)});
    }
  }
  const bool payload = !rules.skips(cmd, kPayload);
  const schema::Command *c = payload ? described_reply(rules.schema, cmd, want.hdr, got.hdr) : nullptr;
  if (c != nullptr) {
    f.described = diff_described(*c, want.payload(), got.payload(), rules);
    f.has_described_diff = f.described.differs();
  }
  // The bytes, where there is no description or it leaves some undecoded.
  if (payload && (c == nullptr || f.described.tail_differs)) {
    f.payload = diff_payload(cmd, want.payload(), got.payload(), rules);
    f.has_payload_diff = f.payload.differing > 0;
  }
  f.verdict = f.fields.empty() && !f.has_payload_diff && !f.has_described_diff ? kMatch : kDiff;
}

}  // namespace

std::string message_text(const quor_message_header_t &h) {
  return format("cmd=0x%04X id=0x%08X len=%u", h.cmd, static_cast<unsigned>(h.id),
                static_cast<unsigned>(h.len));
}

std::vector<Finding> judge(const Capture &capture, const RunResult &run, const Rules &rules) {
  std::vector<Finding> out;
  for (size_t c = 0; c < capture.connections.size(); ++c) {
    const CapturedConnection &rec = capture.connections[c];
    const Live &live = run.conns[c];
    const int number = rec.number;
    // A stopped run judges what it came to, no more.
    if (run.stopped && !live.reached) continue;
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
      acc.detail =
          format("acceptance byte: recorded 0x%02x, replayed 0x%02x", rec.acceptance, live.acceptance);
    }
    if (!acc.detail.empty()) out.push_back(acc);

    for (size_t r = 0; r < rec.requests.size(); ++r) {
      const CapturedMessage &req = rec.requests[r];
      const Sent &s = live.sent[r];
      if (run.stopped && s.state == Sent::State::kUnsent) continue;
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

void learn_noise(const Capture &capture, const std::vector<RunResult> &runs, Rules &rules) {
  NoiseLearner learner(rules.schema);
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
        } else {
          learner.compare(cmd, *first, s.reply);
        }
      }
    }
  }
  learner.apply(rules);
}

}  // namespace quor_tool::replay
