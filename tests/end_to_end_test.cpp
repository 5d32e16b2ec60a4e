// A client and a server built from the library's own calls, over a Unix path and 127.0.0.1.
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "balloc.h"
#include "listener.h"
#include "peer.h"
#include "support.h"

using namespace quor_test;

namespace {

enum Command : uint16_t { kEcho = 1, kOk = 2, kRefuse = 3 };
constexpr uint8_t kRefusal = 0x42;

// The server's side of one connection: echo reversed, an OK notice, or an error notice.
void answer_by_command(int fd, const quor_message_header_t &req, const std::vector<uint8_t> &payload) {
  switch (req.cmd) {
    case kEcho: answer_reversed(fd, req, payload); break;
    case kOk: send_ok_to_client(fd, &req); break;
    default: send_error_to_client(fd, &req, kRefusal); break;
  }
}

}  // namespace

TEST(EndToEnd, ClientCompletesTransactionsWithALibraryServer) {
  struct Case {
    Family family;
    bool leave_acceptance;  // socket_connect2 leaves the acceptance byte for the first request's drain
  } cases[] = {
      {Family::kUnix, false}, {Family::kLoopback, false}, {Family::kUnix, true}, {Family::kLoopback, true}};
  constexpr int kRequests = 4;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(family_name(c.family)) +
                 (c.leave_acceptance ? ", socket_connect2" : ", socket_connect"));
    TempDir dir;
    Listener listener(c.family, dir);
    ASSERT_TRUE(listener.ok());
    int served = 0;
    std::jthread server([&] {
      int fd = listener.accept_client();
      if (fd < 0) return;
      served = serve_requests(fd, kRequests, answer_by_command);
      close(fd);
    });

    int fd = listener.client_socket();
    ASSERT_GE(fd, 0);
    if (c.leave_acceptance) {
      ASSERT_EQ(socket_connect2(fd, listener.address()), 0);
      pollfd p = {fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1);
      EXPECT_EQ(pending_bytes(fd), 1);
    } else {
      ASSERT_EQ(socket_connect(fd, listener.address()), 0);
    }

    quor_message_header_t echo = request_header(kEcho, 5);
    quor_message_header_t *reply = nullptr;
    ASSERT_EQ(send_message_to_server(fd, &echo, "hello", &reply, 2000), 0);
    EXPECT_EQ(payload_text(reply), "olleh");
    free(reply);

    ASSERT_EQ(send_message_to_server2(fd, &echo, "world", &reply, 2000), 0);
    EXPECT_EQ(payload_text(reply), "dlrow");
    bfree(reply);

    quor_message_header_t ok = request_header(kOk, 0);
    ASSERT_EQ(send_message_to_server(fd, &ok, nullptr, &reply, 2000), 0);
    EXPECT_EQ(reply->len, 0u);
    EXPECT_EQ(reply->status, 0);
    EXPECT_EQ(reply->cmd, kOk);
    free(reply);

    quor_message_header_t refuse = request_header(kRefuse, 1);
    ASSERT_EQ(send_message_to_server(fd, &refuse, "?", &reply, 2000), 0);
    EXPECT_EQ(reply->status, kRefusal);
    free(reply);

    close(fd);
    server.join();
    EXPECT_EQ(served, kRequests);
  }
}
