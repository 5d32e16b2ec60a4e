// A capture's messages: the streams decoded, requests paired with replies by id, a raw directory's order.
#include "capture/pairing.h"

#include <algorithm>
#include <deque>
#include <map>

#include "frame.h"

namespace quor_tool {

namespace {

void decode_stream(CapturedConnection &c, CapturedStream &s, bool server_side,
                   std::vector<CapturedMessage> &out) {
  const char *dir = server_side ? "s->c" : "c->s";
  StreamDecoder::Sink sink;
  sink.acceptance = [&](uint64_t offset, uint8_t byte) {
    const StreamChunk &chunk = s.chunk_at(offset);
    c.accepted = true;
    c.acceptance = byte;
    c.acceptance_order = chunk.order;
    c.acceptance_us = chunk.time_us;
  };
  sink.message = [&](uint64_t offset, const quor_message_header_t &hdr, std::span<const uint8_t> payload) {
    CapturedMessage m;
    m.offset = offset;
    m.hdr = hdr;
    m.frame.assign(s.bytes.begin() + static_cast<ptrdiff_t>(offset),
                   s.bytes.begin() + static_cast<ptrdiff_t>(offset + kHeaderSize + payload.size()));
    const StreamChunk &first = s.chunk_at(offset), &last = s.chunk_at(offset + m.frame.size() - 1);
    m.first_order = first.order;
    m.first_us = first.time_us;
    m.last_order = last.order;
    m.last_us = last.time_us;
    out.push_back(std::move(m));
  };
  sink.problem = [&](const std::string &problem) {
    c.problems.push_back("conn " + std::to_string(c.number) + " " + dir + ": " + problem);
  };
  // A stream seen from its first byte starts with the acceptance; otherwise only
  // the bytes themselves can tell.
  using A = StreamDecoder::Acceptance;
  StreamDecoder decoder(!server_side ? A::kNone : (c.from_start ? A::kExpect : A::kDetect), std::move(sink));
  decoder.feed(s.bytes.data(), s.bytes.size());
  decoder.finish();
}

void decode_connection(CapturedConnection &c) {
  decode_stream(c, c.c2s, false, c.requests);
  decode_stream(c, c.s2c, true, c.answers);
  c.reply_of.assign(c.requests.size(), -1);
  // The reply is the first answer with the request's id that came after it.
  std::map<uint32_t, std::deque<size_t>> unanswered;
  for (size_t r = 0; r < c.requests.size(); ++r) unanswered[c.requests[r].hdr.id].push_back(r);
  for (size_t a = 0; a < c.answers.size(); ++a) {
    auto it = unanswered.find(c.answers[a].hdr.id);
    if (it != unanswered.end() && !it->second.empty() &&
        c.requests[it->second.front()].first_order <= c.answers[a].last_order) {
      c.reply_of[it->second.front()] = static_cast<int>(a);
      it->second.pop_front();
    } else {
      c.extras.push_back(a);
    }
  }
}

// A raw directory has neither times nor an order between its files: the
// connections are taken one after the other, and each request as answered
// before the next one went out.
void order_untimed(Capture &capture) {
  uint64_t order = 0;
  for (CapturedConnection &c : capture.connections) {
    c.open_order = ++order;
    c.acceptance_order = ++order;
    for (size_t r = 0; r < c.requests.size(); ++r) {
      c.requests[r].first_order = c.requests[r].last_order = ++order;
      if (c.reply_of[r] >= 0) {
        CapturedMessage &reply = c.answers[static_cast<size_t>(c.reply_of[r])];
        reply.first_order = reply.last_order = ++order;
      }
    }
    for (size_t a : c.extras) c.answers[a].first_order = c.answers[a].last_order = ++order;
    c.close_order = ++order;
  }
}

}  // namespace

const StreamChunk &CapturedStream::chunk_at(uint64_t offset) const {
  auto it = std::upper_bound(chunks.begin(), chunks.end(), offset,
                             [](uint64_t o, const StreamChunk &c) { return o < c.offset; });
  return it == chunks.begin() ? chunks.front() : *std::prev(it);
}

bool CapturedConnection::waited(size_t i) const {
  if (reply_of[i] < 0) return false;
  const uint64_t replied = answers[static_cast<size_t>(reply_of[i])].last_order;
  return i + 1 == requests.size() || requests[i + 1].first_order > replied;
}

double CapturedConnection::latency_ms(size_t i) const {
  if (reply_of[i] < 0) return -1;
  return std::max(0.0, ms_between(requests[i].last_us, answers[static_cast<size_t>(reply_of[i])].last_us));
}

namespace capture {

bool finish_capture(Capture &capture, const std::string &name, Capture *out, std::string *why) {
  // Connections in the order they opened; in a capture file that is the order
  // of their first packets already. A raw directory's connections keep the
  // numbers of their files, so that conn 2 is conn-2 even where conn-1 is gone.
  auto decode_all = [&capture] {
    for (size_t i = 0; i < capture.connections.size(); ++i) {
      CapturedConnection &c = capture.connections[i];
      if (capture.timed) c.number = static_cast<int>(i + 1);
      c.requests.clear();
      c.answers.clear();
      c.extras.clear();
      c.problems.clear();
      decode_connection(c);
    }
  };
  decode_all();
  // A TCP capture may hold other conversations than ours: a connection with
  // bytes but not one message is left out, not replayed. An idle or turned
  // away client of ours (nothing sent, at most the acceptance byte back) stays.
  bool dropped = false;
  if (capture.timed) {
    const size_t before = capture.connections.size();
    std::erase_if(capture.connections, [&capture](const CapturedConnection &c) {
      const bool foreign =
          c.requests.empty() && c.answers.empty() && (!c.c2s.bytes.empty() || c.s2c.bytes.size() > 1);
      if (foreign) capture.problems.push_back(c.client + " -> " + c.server + " holds no message: left out");
      return foreign;
    });
    dropped = capture.connections.size() != before;
    if (dropped) decode_all();
  }
  if (!capture.timed) order_untimed(capture);
  if (capture.connections.empty()) {
    *why = "'" + name + "' holds no " + (dropped ? "connection that carries messages" : "TCP connection");
    return false;
  }
  *out = std::move(capture);
  return true;
}

}  // namespace capture

}  // namespace quor_tool
