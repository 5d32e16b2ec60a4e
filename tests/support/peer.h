// A scripted server side for the transaction suites: answers requests on one socket.
#ifndef QUOR_TEST_PEER_H
#define QUOR_TEST_PEER_H

#include <poll.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "quor.h"

namespace quor_test {

// A request header with the given command and payload length, every other field zero.
inline quor_message_header_t request_header(uint16_t cmd, uint32_t len) {
  quor_message_header_t h;
  memset(&h, 0, sizeof h);
  h.cmd = cmd;
  h.len = len;
  return h;
}

// The payload behind a received header.
inline std::vector<uint8_t> payload_of(const quor_message_header_t *msg) {
  const auto *p = reinterpret_cast<const uint8_t *>(msg + 1);
  return std::vector<uint8_t>(p, p + msg->len);
}

// The payload behind a received header, as text.
inline std::string payload_text(const quor_message_header_t *msg) {
  return std::string(reinterpret_cast<const char *>(msg + 1), msg->len);
}

// Called with the request's header (host order, as recv_message left it) and payload.
using Answer =
    std::function<void(int fd, const quor_message_header_t &request, const std::vector<uint8_t> &payload)>;

// Reads up to `count` requests with recv_message and hands each to `answer`.
// Stops early when the connection ends, a receive fails, or no request comes
// within `idle_ms`. Returns the number of requests read.
inline int serve_requests(int fd, int count, const Answer &answer, int idle_ms = 5000) {
  int served = 0;
  while (served < count) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, idle_ms) <= 0) break;
    quor_message_header_t *msg = nullptr;
    if (recv_message(fd, &msg) <= 0) break;
    const quor_message_header_t request = *msg;
    const std::vector<uint8_t> payload = payload_of(msg);
    ++served;
    answer(fd, request, payload);
  }
  return served;
}

// The answer most tests want: the request's header (so its id) with the
// request's payload reversed, which shows a reply belongs to its request.
inline void answer_reversed(int fd, const quor_message_header_t &request,
                            const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> out(payload.rbegin(), payload.rend());
  quor_message_header_t reply = request;
  reply.len = static_cast<uint32_t>(out.size());
  send_message_to_client(fd, &reply, out.data());
}

}  // namespace quor_test

#endif  // QUOR_TEST_PEER_H
