// The events of a capture put in one order across its connections.
#include "metrics/capture_feed.h"

#include <algorithm>

namespace quor_tool::metrics {

namespace {

struct Event {
  enum Kind { kOpen, kAccept, kMessage, kClose } kind = kOpen;
  uint64_t order = 0;
  int64_t ns = 0;
  const CapturedConnection *conn = nullptr;
  Side side = kClientToServer;
  const CapturedMessage *message = nullptr;
};

// The side and the kind of a problem the reader noted as "conn N DIR: TEXT".
bool parse_problem(const std::string &note, Side *side, ProblemKind *kind) {
  const size_t colon = note.find(": ");
  if (colon == std::string::npos) return false;
  *side = note.compare(colon - 4, 4, "s->c") == 0 ? kServerToClient : kClientToServer;
  return problem_kind(note.substr(colon + 2), kind);
}

int64_t ns_of(int64_t us) { return us * 1000; }

}  // namespace

void feed_capture(const Capture &capture, Model &model, const std::map<int, Credentials> &clients) {
  std::vector<Event> events;
  uint64_t last_order = 0;
  int64_t last_ns = 0;
  for (const CapturedConnection &c : capture.connections) {
    events.push_back({Event::kOpen, c.open_order, ns_of(c.open_us), &c});
    if (c.accepted) events.push_back({Event::kAccept, c.acceptance_order, ns_of(c.acceptance_us), &c});
    for (const CapturedMessage &m : c.requests)
      events.push_back({Event::kMessage, m.last_order, ns_of(m.last_us), &c, kClientToServer, &m});
    for (const CapturedMessage &m : c.answers)
      events.push_back({Event::kMessage, m.last_order, ns_of(m.last_us), &c, kServerToClient, &m});
    if (c.client_closed) {
      last_order = std::max(last_order, c.close_order);
      last_ns = std::max(last_ns, ns_of(c.close_us));
    }
  }
  for (const Event &e : events) {
    last_order = std::max(last_order, e.order);
    last_ns = std::max(last_ns, e.ns);
  }
  // A connection the capture did not see end ends with it.
  for (const CapturedConnection &c : capture.connections) {
    if (c.client_closed) {
      events.push_back({Event::kClose, c.close_order, ns_of(c.close_us), &c});
    } else {
      events.push_back({Event::kClose, last_order + 1, last_ns, &c});
    }
  }
  // Within one packet the events keep the order they were added in: a stream's messages one after the other.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event &a, const Event &b) { return a.order < b.order; });
  for (const Event &e : events) {
    const CapturedConnection &c = *e.conn;
    model.expire(e.ns);
    switch (e.kind) {
      case Event::kOpen: {
        auto cred = clients.find(c.number);
        model.opened(c.number, e.ns, c.client, cred == clients.end() ? nullptr : &cred->second);
        break;
      }
      case Event::kAccept: model.accepted(c.number, e.ns); break;
      case Event::kMessage: model.message(c.number, e.side, e.message->hdr, e.ns); break;
      case Event::kClose:
        // What the decoder found wrong, and the bytes, are the connection's
        // whole story: told before it ends.
        for (const std::string &note : c.problems) {
          Side side;
          ProblemKind kind;
          if (parse_problem(note, &side, &kind)) model.problem(c.number, side, kind, e.ns);
        }
        model.bytes(c.number, kClientToServer, c.c2s.bytes.size());
        model.bytes(c.number, kServerToClient, c.s2c.bytes.size());
        model.closed(c.number, e.ns);
        break;
    }
  }
}

}  // namespace quor_tool::metrics
