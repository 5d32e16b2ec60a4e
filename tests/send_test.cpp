// Sending: the bytes on the wire, the pieces, the limits and every way a send fails.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_alloc.h"
#include "internal.h"
#include "support.h"
#include "transfer.h"

using namespace quor::detail;
using namespace quor_test;

namespace {

// Nothing checks the range, so `from + n` must not exceed `v.size()`. The caller below takes bytes
// 20 to 27 of a 44-byte message.
std::vector<uint8_t> slice(const std::vector<uint8_t> &v, size_t from, size_t n) {
  return std::vector<uint8_t>(v.begin() + from, v.begin() + from + n);
}

}  // namespace

// Each multi-byte field gets bytes that differ from one another, so a field sent in the wrong
// order can't match. The string fixes the layout: 20 bytes up to the end of the padding after
// status, len at 20, id at 24, thread at 28, magic at 36, flags at 40, payload from 44.
TEST(Send, HeaderTravelsBigEndianWithMagicBytes) {
  quor_message_header_t h;
  memset(&h, 0, sizeof h);
  h.cmd = 0x0102;
  h.src = 0x03;
  h.dst = 0x05;
  h.dest = 0x06;
  h.status = 0x0E;
  h.len = 5;
  h.id = 0x0A0B0C0D;
  h.thread = 0x1112131415161718ull;
  h.flags = 0x10;
  SocketPair sp;
  ASSERT_EQ(0, send_message_to_client(sp.a, &h, "hello"));
  // The header left magic at 0 and flags at 0x10, yet 12345678 and 00000013 are expected, because
  // the sender fills in the magic and adds the two low flag bits.
  EXPECT_EQ(hex_bytes("0102 00 03 00 05 06 00000000000000 0E 0000000000"
                      "00000005 0A0B0C0D 1112131415161718 12345678 00000013"
                      "68656c6c6f"),
            read_bytes(sp.b, 49));
  EXPECT_EQ(0, pending_bytes(sp.b));
}

TEST(Send, SenderRulesApplyToTheCopyOnly) {
  struct Case {
    uint32_t flags_in, flags_out;
  };
  // Bit 1 decides the outcome. When it is clear, both low bits are set, so 0x10 becomes 0x13 and
  // 0xFFFFFFFD becomes 0xFFFFFFFF. When it is already set, the flags pass through as they are: 2
  // stays 2 and does not gain bit 0.
  const Case cases[] = {{0, 3}, {1, 3}, {2, 2}, {0x10, 0x13}, {0x12, 0x12}, {0xFFFFFFFD, 0xFFFFFFFF}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << std::hex << c.flags_in);
    SocketPair sp;
    quor_message_header_t h = sendable_header(3);
    h.magic = 0xDEADBEEF;
    h.flags = c.flags_in;
    // Taken after the wrong magic and the case's flags are in place, so the memcmp at the end
    // catches a sender that corrects the caller's header instead of its own copy.
    const quor_message_header_t before = h;
    ASSERT_EQ(0, send_message_to_client(sp.a, &h, "abc"));
    quor_message_header_t expected = h;
    expected.magic = QUOR_MESSAGE_MAGIC;
    expected.flags = c.flags_out;
    EXPECT_EQ(wire_message(expected, {'a', 'b', 'c'}), read_bytes(sp.b, 47));
    EXPECT_EQ(0, memcmp(&before, &h, sizeof h)) << "the caller's header must not change";
  }
}

TEST(Send, ZeroIdGoesOutFreshWhileTheCallersStaysZero) {
  SocketPair sp;
  quor_message_header_t h = sendable_header(0);
  h.id = 0;
  ASSERT_EQ(0, send_message_to_client(sp.a, &h, nullptr));
  EXPECT_EQ(0u, h.id);
  std::vector<uint8_t> wire = read_bytes(sp.b, 44);
  ASSERT_EQ(44u, wire.size());
  auto id = static_cast<uint32_t>(quor_test::get_big_endian(&wire[24], 4));
  // A generated id holds the low 24 bits of the pid in its upper three bytes and a counter in its
  // lowest byte.
  EXPECT_EQ(static_cast<uint32_t>(getpid()) & 0xFFFFFF, id >> 8);
  // A non-zero id goes out as it is and takes nothing from the counter.
  h.id = 7;
  ASSERT_EQ(0, send_message_to_client(sp.a, &h, nullptr));
  EXPECT_EQ(wire_image(h), read_bytes(sp.b, 44));
  // Only the low byte advances, and it wraps without carrying: an id ending in FF is followed by
  // one ending in 00 with the same upper bytes. Had the send with id 7 drawn from the counter, the
  // result here would be one step further on.
  EXPECT_EQ((id & ~0xFFu) | ((id + 1) & 0xFFu), next_message_id());
}

// The request has len 100 and status 5, so a notice that merely repeated it would fail on both.
// Its magic and flags are 0 to show that a notice gets the same sender rules as an ordinary
// message.
TEST(Send, NoticesEchoTheRequestWithStatusAndNoPayload) {
  quor_message_header_t request = sendable_header(100);
  request.status = 5;
  request.id = 0x4D201;
  request.src = 1;
  request.dst = 2;
  request.magic = 0;
  request.flags = 0;
  const quor_message_header_t before = request;
  struct Case {
    const char *name;
    std::function<int(int)> send;
    uint8_t status;
  };
  const Case cases[] = {
      {"ok", [&](int fd) { return send_ok_to_client(fd, &request); }, 0},
      {"error 0xFF", [&](int fd) { return send_error_to_client(fd, &request, 0xFF); }, 0xFF},
      {"error 0x21", [&](int fd) { return send_error_to_client(fd, &request, 0x21); }, 0x21},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    StdoutCapture out;
    ASSERT_EQ(0, c.send(sp.a));
    EXPECT_EQ("", out.stop());
    std::vector<uint8_t> wire = read_bytes(sp.b, 44);
    quor_message_header_t expected = request;
    expected.len = 0;
    expected.status = c.status;
    expected.magic = QUOR_MESSAGE_MAGIC;
    expected.flags = 3;
    EXPECT_EQ(wire_image(expected), wire);
    // Bytes 20 to 23 are len and 24 to 27 are id. Checking them as literal hex keeps this
    // independent of `wire_image`, which the comparison above relies on.
    EXPECT_EQ(hex_bytes("00000000 0004D201"), slice(wire, 20, 8)) << "len 0, the request's id";
    EXPECT_EQ(0, pending_bytes(sp.b));
    EXPECT_EQ(0, memcmp(&before, &request, sizeof request));
  }
}

// Each case runs on a thread of its own, so "the buffer was not requested"
// shows as a thread that still has no buffer record.
TEST(Send, RefusalsReturnTheirCodeBeforeAnythingIsWritten) {
  SocketPair sp;
  quor_message_header_t h = sendable_header(10);
  // `kMaxPayload` plus the 44-byte header is exactly 0x100000, so this len, 0xFFFD5, is the
  // smallest one refused.
  quor_message_header_t too_long = sendable_header(kMaxPayload + 1);
  quor_message_header_t wrapping = sendable_header(0xFFFFFFFF);  // len + 44 wraps to 43
  const char payload[10] = {};
  const std::string null_int = log_line("ERROR: ", "<send_message_to_client_int> incoming ptr is NULL");
  // Two lines are expected in this order: the failed allocation is reported first, then the sender
  // that asked for the buffer.
  const std::string no_buffer =
      alloc_failure_line() +
      log_line("ERROR: ", "<send_message_to_client_int> quor_tls_data_buffer_get failed");
  struct Case {
    const char *name;
    std::function<int()> send;
    int expected;
    std::string log;
    bool fail_alloc;
  };
  const int fd = sp.a;
  // The code depends on which check refuses. A NULL request gives -8 from the notice functions
  // themselves, under their own names, while a NULL header gives -11 from the shared
  // `send_message_to_client_int`. A negative fd and an excessive len are refused without any log
  // line.
  const Case cases[] = {
      {"negative fd", [&] { return send_message_to_client(-1, &h, payload); }, -6, "", false},
      {"negative fd, notruncate", [&] { return send_message_to_client_notruncate(-1, &h, payload); }, -6, "",
       false},
      {"negative fd, ok notice", [&] { return send_ok_to_client(-1, &h); }, -6, "", false},
      {"negative fd, error notice", [&] { return send_error_to_client(-1, &h, 1); }, -6, "", false},
      {"NULL header", [&] { return send_message_to_client(fd, nullptr, payload); }, -11, null_int, false},
      {"NULL header, notruncate", [&] { return send_message_to_client_notruncate(fd, nullptr, payload); },
       -11, null_int, false},
      {"NULL request, ok notice", [&] { return send_ok_to_client(fd, nullptr); }, -8,
       log_line("ERROR: ", "<send_ok_to_client> incoming ptr is NULL"), false},
      {"NULL request, error notice", [&] { return send_error_to_client(fd, nullptr, 1); }, -8,
       log_line("ERROR: ", "<send_error_to_client> incoming ptr is NULL"), false},
      {"len 0xFFFD5", [&] { return send_message_to_client(fd, &too_long, payload); }, -1, "", false},
      {"len 0xFFFFFFFF", [&] { return send_message_to_client_notruncate(fd, &wrapping, payload); }, -1, "",
       false},
      {"no buffer", [&] { return send_message_to_client(fd, &h, payload); }, -10, no_buffer, true},
      {"no buffer, ok notice", [&] { return send_ok_to_client(fd, &h); }, -10, no_buffer, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::thread([&] {
      quor_test::AllocFaultScope faults;
      StdoutCapture out;
      // The countdown is per thread, so it must be set inside this thread. It is set after the
      // capture has started, so that the first malloc it meets is the one for the send buffer and
      // not one made by the capture.
      if (c.fail_alloc) quor_test::fail_malloc_at(1);
      EXPECT_EQ(c.expected, c.send());
      EXPECT_EQ(c.log, out.stop());
      if (!c.fail_alloc) { EXPECT_EQ(nullptr, quor_tls_data_current()) << "the buffer was requested"; }
    }).join();
    // All cases share one socket pair, so a byte written by a refused send would show here, right
    // after the case that wrote it.
    EXPECT_EQ(0, pending_bytes(sp.b));
  }
}

// SOCK_SEQPACKET keeps the boundary of every write(), so the pieces can be seen.
TEST(Send, WritesPiecesOfAtMost512Bytes) {
  struct Case {
    uint32_t len;
    std::vector<int> pieces;
  };
  // The 44 header bytes count towards the first piece: 468 + 44 fills one piece of 512, and 469
  // leaves a second piece of 1 byte. 1256 gives 1300 in all, that is 512 + 512 + 276. 980 gives
  // exactly 1024, which must not be followed by an empty piece.
  const Case cases[] = {{0, {44}}, {468, {512}}, {469, {512, 1}}, {1256, {512, 512, 276}}, {980, {512, 512}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "len " << c.len);
    SocketPair sp(SOCK_SEQPACKET);
    quor_message_header_t h = sendable_header(c.len);
    std::vector<uint8_t> payload = pattern_bytes(c.len);
    ASSERT_EQ(0, send_message_to_client(sp.a, &h, payload.data()));
    std::vector<int> pieces;
    std::vector<uint8_t> received;
    // Larger than any expected piece, because a record that doesn't fit is cut short by recv, and
    // an oversized write would then look smaller than it was.
    uint8_t record[2048];
    // The send has returned, so all its pieces are already queued and a non-blocking recv fails
    // once they are drained. The limit of 10 ends the loop if a sender splits far too finely.
    for (ssize_t n; pieces.size() < 10 && (n = recv(sp.b, record, sizeof record, MSG_DONTWAIT)) > 0;) {
      pieces.push_back(static_cast<int>(n));
      received.insert(received.end(), record, record + n);
    }
    EXPECT_EQ(c.pieces, pieces);
    EXPECT_EQ(wire_message(h, payload), received);
  }
}

TEST(Send, NullPayloadGoesOutAsZeros) {
  struct Case {
    uint32_t len;
    std::string log;
  };
  const Case cases[] = {
      {10,
       log_line("ERROR: ", "<send_message_to_client_int> incoming payload is NULL, but length is not 0 !!!")},
      {0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "len " << c.len);
    SocketPair sp;
    // Leave non-zero bytes where the payload goes, so stale contents would show.
    quor_message_header_t dirty = sendable_header(10);
    const std::vector<uint8_t> ones(10, 0xEE);
    ASSERT_EQ(0, send_message_to_client(sp.a, &dirty, ones.data()));
    // Also drains the first message, so the read further down starts at the second.
    ASSERT_EQ(54u, read_bytes(sp.b, 54).size());

    quor_message_header_t h = sendable_header(c.len);
    StdoutCapture out;
    EXPECT_EQ(0, send_message_to_client(sp.a, &h, nullptr));
    EXPECT_EQ(c.log, out.stop());
    EXPECT_EQ(wire_message(h, std::vector<uint8_t>(c.len, 0)), read_bytes(sp.b, 44 + c.len));
    EXPECT_EQ(0, pending_bytes(sp.b));
  }
}

TEST(Send, LargestMessageTravelsWholeAndOneByteMoreIsRefused) {
  SocketPair sp;
  quor_message_header_t h = sendable_header(kMaxPayload);
  const std::vector<uint8_t> payload = pattern_bytes(kMaxPayload);
  int received = 0;
  bool same_payload = false;
  // The message is read while it is being sent, since 1 MiB may not fit in the socket's buffers
  // and the send would then wait for a reader.
  std::thread reader([&] {
    quor_message_header_t *msg = nullptr;
    received = recv_message(sp.b, &msg);
    // Compared inside the reader because `msg` points into a block belonging to that thread, which
    // must not be used after the thread ends. The length is tested first, so the contents are
    // looked at only after a complete receive.
    same_payload = received == static_cast<int>(QUOR_MESSAGE_MAX_LEN) && memcmp(msg, &h, sizeof h) == 0 &&
                   memcmp(msg + 1, payload.data(), kMaxPayload) == 0;
  });
  EXPECT_EQ(0, send_message_to_client(sp.a, &h, payload.data()));
  reader.join();
  EXPECT_EQ(0x100000, received);
  EXPECT_TRUE(same_payload);

  // One more byte would need a block of 0x100001: it is refused without growing it.
  const quor_tls_data_t before = *quor_tls_data_current();
  h.len = kMaxPayload + 1;
  StdoutCapture out;
  EXPECT_EQ(-1, send_message_to_client(sp.a, &h, payload.data()));
  EXPECT_EQ("", out.stop());
  EXPECT_EQ(before.capacity, quor_tls_data_current()->capacity);
  EXPECT_EQ(before.data, quor_tls_data_current()->data);
  EXPECT_EQ(0, pending_bytes(sp.b));
}

TEST(Send, ClosedPeerIsMinus8AndTheProcessLives) {
  struct sigaction disposition;
  ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &disposition));
  // Under the default action an undelivered signal is the only thing that keeps the process alive.
  // If SIGPIPE were ignored, the test would pass whether or not the sender held it back.
  ASSERT_EQ(SIG_DFL, disposition.sa_handler) << "the test needs SIGPIPE's default action";
  auto truncated = [](int to_write) {
    return log_line("ERROR: ", "<send_message_to_client> message was trunkated, to_write = " +
                                   std::to_string(to_write) + ", pid = " + pid_text() +
                                   ", errno = " + std::to_string(EPIPE) + " (" + strerror(EPIPE) + ")!!!");
  };
  using Send = std::function<int(int, const quor_message_header_t *, const void *)>;
  struct Case {
    const char *name;
    Send send;
    std::string log;
    uint32_t len_sent;
  };
  // Nothing can be written, so the log counts the whole message: 144 is 44 + 100 for a full send
  // and 44 for a notice, whose len becomes 0. The notruncate variant returns the same -8 but logs
  // nothing.
  const Case cases[] = {
      {"send_message_to_client", send_message_to_client, truncated(144), 100},
      {"send_message_to_client_notruncate", send_message_to_client_notruncate, "", 100},
      {"ok notice",
       [](int fd, const quor_message_header_t *h, const void *) { return send_ok_to_client(fd, h); },
       truncated(44), 0},
      {"error notice",
       [](int fd, const quor_message_header_t *h, const void *) { return send_error_to_client(fd, h, 9); },
       truncated(44), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    close(sp.b);
    sp.b = -1;
    quor_message_header_t h = sendable_header(100);
    h.id = 0;
    h.flags = 0;
    const std::vector<uint8_t> payload = pattern_bytes(100);
    StdoutCapture out;
    errno = 0;
    EXPECT_EQ(-8, c.send(sp.a, &h, payload.data()));
    // Must come before `out.stop()`, whose own calls could change errno.
    EXPECT_EQ(EPIPE, errno) << "errno stays as the failed write left it";
    EXPECT_EQ(c.log, out.stop());
    // The thread's copy is back in host order, with id, magic and flags filled in.
    quor_message_header_t copy;
    memcpy(&copy, quor_tls_data_current()->data, sizeof copy);
    EXPECT_EQ(QUOR_MESSAGE_MAGIC, copy.magic);
    EXPECT_EQ(3u, copy.flags);
    EXPECT_EQ(static_cast<uint32_t>(getpid()) & 0xFFFFFF, copy.id >> 8);
    EXPECT_EQ(c.len_sent, copy.len);
  }
}

TEST(Send, UnwrittenCountAndErrnoAreReportedOnlyForMinus8) {
  quor_message_header_t h = sendable_header(10);
  const std::vector<uint8_t> payload = pattern_bytes(10);
  {
    // The odd starting values are sentinels: a successful send must leave both outputs untouched.
    SocketPair sp;
    int to_write = 12345, write_errno = 678;
    EXPECT_EQ(0, send_message_to_client_int(sp.a, &h, payload.data(), &to_write, &write_errno));
    EXPECT_EQ(12345, to_write);
    EXPECT_EQ(678, write_errno);
  }
  // The peer takes part of a large message and goes: what it took is not counted.
  SocketPair sp;
  quor_message_header_t big = sendable_header(kMaxPayload);
  const std::vector<uint8_t> big_payload(kMaxPayload);
  std::thread peer([&] {
    EXPECT_EQ(1000u, read_bytes(sp.b, 1000).size());
    close(sp.b);
    sp.b = -1;
  });
  int to_write = 0, write_errno = 0;
  EXPECT_EQ(-8, send_message_to_client_int(sp.a, &big, big_payload.data(), &to_write, &write_errno));
  peer.join();
  // Data left unread at the closing peer makes the next write report a reset.
  EXPECT_TRUE(write_errno == EPIPE || write_errno == ECONNRESET) << strerror(write_errno);
  EXPECT_GT(to_write, 0);
  // The peer certainly took 1000 bytes, so at most 0x100000 - 1000 can remain. Bytes queued but
  // never read also count as written, so the exact number varies.
  EXPECT_LE(to_write, static_cast<int>(QUOR_MESSAGE_MAX_LEN) - 1000);
}

TEST(Send, FullSendBufferGivesMinus9AfterAbout50ms) {
  const std::vector<uint8_t> payload(kMaxPayload);
  struct Case {
    const char *name;
    bool filled_before;
    std::function<int(int, const quor_message_header_t *)> send;
  };
  const Case cases[] = {
      {"largest message, peer not reading", false,
       [&](int fd, const quor_message_header_t *h) { return send_message_to_client(fd, h, payload.data()); }},
      {"ok notice into a full buffer", true, send_ok_to_client},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    if (c.filled_before) {
      ASSERT_TRUE(quor_test::fill_send_buffer(sp.a));
    } else {
      // On a blocking socket the write would wait for a peer that never reads, and the send would
      // never reach its time limit.
      ASSERT_EQ(0, fcntl(sp.a, F_SETFL, O_NONBLOCK));
    }
    const int queued_before = pending_bytes(sp.b);
    const quor_message_header_t h = sendable_header(kMaxPayload);
    StdoutCapture out;
    auto start = Clock::now();
    EXPECT_EQ(-9, c.send(sp.a, &h));
    double elapsed = ms_since(start);
    std::string log = out.stop();
    // Everything written so far sits unread at the peer.
    const int written = pending_bytes(sp.b) - queued_before;
    EXPECT_EQ(c.filled_before, written == 0);
    EXPECT_LT(written, static_cast<int>(QUOR_MESSAGE_MAX_LEN));
    EXPECT_EQ(log_line("DEBUG: ", "<send_message_to_client_int> written " + std::to_string(written) +
                                      " byte, dest to: 200 cmd: 1A2B") +
                  log_line("ERROR: ", "<send_message_to_client_int> EAGAIN or EWOULDBLOCK"),
              log);
    EXPECT_GE(elapsed, 49.0);
    EXPECT_LT(elapsed, 50.0 + quor_test::timing_slack_ms());
    quor_message_header_t copy;
    memcpy(&copy, quor_tls_data_current()->data, sizeof copy);
    EXPECT_EQ(c.filled_before ? 0u : kMaxPayload, copy.len) << "the copy is back in host order";
    EXPECT_EQ(QUOR_MESSAGE_MAGIC, copy.magic);
  }
}

TEST(Send, JustReceivedMessageSentOnInPlaceGoesOutUnchanged) {
  SocketPair in, out;
  quor_message_header_t h = sendable_header(300);
  const std::vector<uint8_t> wire = wire_message(h, pattern_bytes(300));
  quor_test::write_bytes(in.a, wire.data(), wire.size());
  quor_message_header_t *msg = nullptr;
  ASSERT_EQ(344, recv_message(in.b, &msg));
  // The source is the sending thread's own block, so header and payload are copied onto
  // themselves. Converting the header for the wire must not spoil what is still to be sent.
  EXPECT_EQ(0, send_message_to_client(out.a, msg, msg + 1));
  EXPECT_EQ(wire, read_bytes(out.b, wire.size()));
  EXPECT_EQ(0, pending_bytes(out.b));
}

// A received message forwarded whole, its header included, as the payload of
// another: the payload overlaps the place the new header goes, and for a message
// that fills its block exactly the block must grow, and may move, meanwhile.
TEST(Send, ReceivedMessageForwardedAsPayloadArrivesIntact) {
  struct Case {
    uint32_t len;
    bool grows;
  };
  // 400000 lies above the default block, so the block is exactly the message's size.
  for (const Case c : {Case{300, false}, Case{400000, true}}) {
    SCOPED_TRACE(testing::Message() << "inner len " << c.len);
    // A fresh thread starts without a block. On the main thread, an earlier test may already have
    // grown it to 1 MiB, and the growing case would not grow.
    std::thread([&c] {
      SocketPair in, out;
      const quor_message_header_t inner = sendable_header(c.len);
      const std::vector<uint8_t> inner_payload = pattern_bytes(c.len);
      const std::vector<uint8_t> wire = wire_message(inner, inner_payload);
      std::thread writer([&] { quor_test::write_bytes(in.a, wire.data(), wire.size()); });
      quor_message_header_t *msg = nullptr;
      const int received = recv_message(in.b, &msg);
      // Joined before the ASSERTs, since a failing one returns from the lambda, and destroying a
      // thread that is still joinable ends the process.
      writer.join();
      ASSERT_EQ(static_cast<int>(c.len + 44), received);
      const uint32_t capacity = quor_tls_data_current()->capacity;
      // Forwarding needs two headers plus the payload. For 400000 the block holds 400044 and
      // 400088 are needed, so it must grow; for 300 the 388 needed already fit. This confirms each
      // case tests what it claims.
      ASSERT_EQ(c.grows, capacity < c.len + 88);

      quor_message_header_t outer = sendable_header(c.len + 44);
      outer.id = 9;
      std::vector<uint8_t> forwarded;
      std::thread reader([&] { forwarded = read_bytes(out.b, c.len + 88); });
      EXPECT_EQ(0, send_message_to_client(out.a, &outer, msg));
      reader.join();
      EXPECT_EQ(c.grows ? c.len + 88 : capacity, quor_tls_data_current()->capacity);

      // The inner message travels as it lay in the block: header in host order.
      std::vector<uint8_t> expected = wire_image(outer);
      const auto *host_header = reinterpret_cast<const uint8_t *>(&inner);
      expected.insert(expected.end(), host_header, host_header + sizeof inner);
      expected.insert(expected.end(), inner_payload.begin(), inner_payload.end());
      EXPECT_TRUE(expected == forwarded) << "the forwarded bytes differ";
    }).join();
  }
}
