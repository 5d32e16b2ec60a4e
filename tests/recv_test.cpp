// Receiving: whole messages, the header checks, stalls, ended connections and refusals.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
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

// One receive as a caller makes it: `msg` starts as an address the library
// never hands out, so the result shows whether `out` was written.
struct Received {
  // Zero is also the result for an ended connection, but receive() overwrites it with the real
  // one.
  int rc = 0;
  std::string log;
  quor_message_header_t *msg = kUntouched;
};

Received receive(int fd) {
  Received r;
  // The capture covers just the call, so `log` holds what recv_message printed and an empty string
  // means it stayed silent.
  StdoutCapture out;
  r.rc = recv_message(fd, &r.msg);
  r.log = out.stop();
  return r;
}

}  // namespace

TEST(Recv, WholeMessageArrivesInHostOrderAndTheNextStaysQueued) {
  for (uint32_t len : {0u, 10u, 5000u}) {
    SCOPED_TRACE(testing::Message() << "len " << len);
    SocketPair sp;
    const quor_message_header_t h = sendable_header(len);
    const std::vector<uint8_t> payload = pattern_bytes(len);
    // A second message of 47 bytes lies right behind the first, to show a receive that reads past
    // its own message.
    const std::vector<uint8_t> next = wire_message(sendable_header(3), {1, 2, 3});
    send_raw(sp.a, wire_message(h, payload));
    send_raw(sp.a, next);
    const Received r = receive(sp.b);
    EXPECT_EQ(static_cast<int>(len + 44), r.rc);
    EXPECT_EQ("", r.log);
    // Fatal, because the checks below read through r.msg and it may still hold the address that
    // must not be read.
    ASSERT_EQ(quor_tls_data_current()->data, r.msg) << "the message lies at the start of the thread's block";
    EXPECT_EQ(0, memcmp(r.msg, &h, sizeof h)) << "the header is in host order";
    EXPECT_TRUE(payload == quor_test::payload_bytes(r.msg)) << "the payload differs";
    // All 47 bytes, 44 of header and 3 of payload, must still be in the socket.
    EXPECT_EQ(static_cast<int>(next.size()), pending_bytes(sp.b));
  }
}

TEST(Recv, WrongMagicFailsBeforeLengthCheck) {
  const std::string bad_magic = log_line("ERROR: ", "<recv_message> recv_header->magic 12345679 != 12345678");
  const std::string too_long = log_line(
      "ERROR: ", "<recv_message> recv_header->len > (QUOR_MESSAGE_MAX_LEN - sizeof(quor_message_header_t))");
  struct Case {
    uint32_t magic, len;
    int expected;
    std::string log;
  };
  // The wrong magic is paired with good and bad lengths to show that -1 wins over -2. In 32 bits
  // 0xFFFFFFFF + 44 comes to 43, which a limit on the sum would let through.
  const Case cases[] = {
      {0x12345679, 0, -1, bad_magic},
      {0x12345679, 10, -1, bad_magic},
      {0x12345679, kMaxPayload + 1, -1, bad_magic},
      {0x12345679, 0xFFFFFFFF, -1, bad_magic},
      {QUOR_MESSAGE_MAGIC, kMaxPayload + 1, -2, too_long},
      {QUOR_MESSAGE_MAGIC, 0xFFFFFFFF, -2, too_long},  // len + 44 would wrap
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "magic " << std::hex << c.magic << ", len " << c.len);
    SocketPair sp;
    quor_message_header_t h = sendable_header(c.len);
    h.magic = c.magic;
    // Ten payload bytes are sent whatever length the header claims: of 54 bytes the receive takes
    // 44 and leaves 10.
    send_raw(sp.a, wire_message(h, pattern_bytes(10)));
    const Received r = receive(sp.b);
    EXPECT_EQ(c.expected, r.rc);
    EXPECT_EQ(c.log, r.log);
    EXPECT_EQ(kUntouched, r.msg);
    EXPECT_EQ(10, pending_bytes(sp.b)) << "the header is consumed, the payload stays unread";
  }
}

TEST(Recv, EndedConnectionOrReadErrorIsZero) {
  const std::vector<uint8_t> wire = wire_message(sendable_header(10), pattern_bytes(10));
  struct Case {
    const char *name;
    // Counted from the start of the message, so 47 is the whole header and 3 bytes of payload.
    size_t sent;  // bytes the peer writes before it closes
    bool close_fd;
  };
  const Case cases[] = {
      {"peer closed before anything", 0, false},
      {"peer closed after 20 header bytes", 20, false},
      {"peer closed after 3 payload bytes", 47, false},
      {"descriptor not open", 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    write_bytes(sp.a, wire.data(), c.sent);
    // What was written before the close can still be read; the end of the stream comes only after
    // it.
    close(sp.a);
    // The system may give the old number to the next descriptor opened, so it must not stay in
    // `sp`.
    sp.a = -1;
    // The number is not open but also not negative: a negative one is refused with -6 before any
    // read, so it would not reach the read error.
    const int fd = c.close_fd ? quor_test::closed_descriptor() : sp.b;
    const Received r = receive(fd);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ("", r.log);
    EXPECT_EQ(kUntouched, r.msg);
  }
}

TEST(Recv, StalledNonBlockingSocketIsMinus9AfterAbout50ms) {
  const std::vector<uint8_t> wire = wire_message(sendable_header(10), pattern_bytes(10));
  const std::string pid = pid_text();
  // `missing` is what the header still lacks, not what arrived: after 20 bytes the line says 44 -
  // 20 = 24.
  auto header_line = [&](int missing) {
    return log_line("ERROR: ", "<recv_message> _read header failed (" + std::to_string(missing) +
                                   ")! EAGAIN or EWOULDBLOCK, pid = " + pid + ", wait_result = -1");
  };
  struct Case {
    const char *name;
    size_t sent;
    std::string log;
  };
  // With 47 bytes sent the header is complete and 3 payload bytes are in, so the error names the
  // remaining 10 - 3 = 7. The DEBUG line comes first because those 3 bytes were received before
  // the stall.
  const Case cases[] = {
      {"nothing to read", 0, header_line(44)},
      {"20 header bytes", 20, header_line(24)},
      {"3 of 10 payload bytes", 47,
       log_line("DEBUG: ", "<recv_message> received 3 byte, dest to: 200 cmd: 1A2B") +
           log_line("ERROR: ", "<recv_message> read payload(len=7) failed! EAGAIN or EWOULDBLOCK, pid = " +
                                   pid + ", wait_result = -1")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    ASSERT_EQ(0, fcntl(sp.b, F_SETFL, O_NONBLOCK));
    // The peer stays open after this, which makes it a stall; a closed peer would give 0 instead
    // of -9.
    write_bytes(sp.a, wire.data(), c.sent);
    auto start = Clock::now();
    const Received r = receive(sp.b);
    double elapsed = ms_since(start);
    EXPECT_EQ(-9, r.rc);
    EXPECT_EQ(c.log, r.log);
    EXPECT_EQ(kUntouched, r.msg);
    // One millisecond below the 50 ms wait, as a tolerance for the timers; the upper bound adds
    // the slack for a slow machine.
    EXPECT_GE(elapsed, 49.0);
    EXPECT_LT(elapsed, 50.0 + quor_test::timing_slack_ms());
  }
}

// Gaps shorter than the 50 ms wait keep a non-blocking receive going; on a
// blocking socket the reads themselves wait, however long the gaps.
TEST(Recv, MessageArrivingInPiecesIsAssembled) {
  struct Case {
    bool nonblocking;
    int gap_ms;
  };
  // 10 ms stays within the 50 ms wait. 120 ms is longer than that, so the blocking case would fail
  // if the same limit applied to it.
  for (const Case c : {Case{true, 10}, Case{false, 120}}) {
    SCOPED_TRACE(testing::Message() << (c.nonblocking ? "non-blocking" : "blocking") << ", gaps of "
                                    << c.gap_ms << " ms");
    SocketPair sp;
    if (c.nonblocking) { ASSERT_EQ(0, fcntl(sp.b, F_SETFL, O_NONBLOCK)); }
    const quor_message_header_t h = sendable_header(100);
    const std::vector<uint8_t> payload = pattern_bytes(100);
    const std::vector<uint8_t> wire = wire_message(h, payload);
    std::thread writer([&] {
      // The pieces are 10, 34, 6 and 94 bytes: one cut inside the header, one exactly at its end
      // and one inside the payload.
      const size_t cuts[] = {0, 10, 44, 50, wire.size()};
      for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
        if (i > 0) usleep(c.gap_ms * 1000);
        write_bytes(sp.a, wire.data() + cuts[i], cuts[i + 1] - cuts[i]);
      }
    });
    const Received r = receive(sp.b);
    // Joined before the first ASSERT: a failed one returns from the test, and destroying a
    // std::thread that is still joinable ends the process.
    writer.join();
    EXPECT_EQ("", r.log);
    ASSERT_EQ(144, r.rc);
    EXPECT_EQ(0, memcmp(r.msg, &h, sizeof h));
    EXPECT_TRUE(payload == quor_test::payload_bytes(r.msg)) << "the payload differs";
  }
}

// The checks come before the buffer is requested: a fresh thread stays without one.
TEST(Recv, NullOutAndNegativeDescriptorAreRefusedWithoutReading) {
  SocketPair sp;
  const std::vector<uint8_t> wire = wire_message(sendable_header(0), {});
  // A complete message waits during all the cases, so a call that read anything would leave fewer
  // than 44 bytes.
  send_raw(sp.a, wire);
  const std::string null_line =
      log_line("ERROR: ", "<recv_message> incoming ptr is NULL, pid = " + pid_text());
  struct Case {
    const char *name;
    int fd;
    bool null_out;
    int expected;
    std::string log;
  };
  // The row with both faults fixes the order of the checks: the NULL pointer is reported with -10
  // before the descriptor could give -6.
  const Case cases[] = {
      {"NULL out, socket", sp.b, true, -10, null_line},
      {"NULL out, negative fd", -1, true, -10, null_line},
      {"fd -1", -1, false, -6, ""},
      {"fd INT_MIN", INT_MIN, false, -6, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Joined in the same statement, so the references to the case and the socket pair stay valid
    // while the thread runs.
    std::thread([&] {
      quor_message_header_t *msg = kUntouched;
      StdoutCapture out;
      EXPECT_EQ(c.expected, recv_message(c.fd, c.null_out ? nullptr : &msg));
      EXPECT_EQ(c.log, out.stop());
      EXPECT_EQ(kUntouched, msg);
      // The buffer belongs to the thread, so this has to be asked on the thread that made the
      // call.
      EXPECT_EQ(nullptr, quor_tls_data_current());
    }).join();
    EXPECT_EQ(static_cast<int>(wire.size()), pending_bytes(sp.b)) << "nothing may be read";
  }
}

// Each case on a thread of its own, so that the first request is the thread's first.
TEST(Recv, BufferFailureIsMinus10) {
  for (const quor_test::BufferFault &f : quor_test::kBufferFaults) {
    SCOPED_TRACE(f.name);
    std::thread([&f] {
      SocketPair sp;
      quor_test::AllocFaultScope faults;
      // The helper gets a way to receive on this same thread, whose buffer is the one at stake; a
      // receive elsewhere would use another thread's.
      quor_test::arm_buffer_fault(sp.a, f, [&] { return receive(sp.b).rc; });
      const Received r = receive(sp.b);
      EXPECT_EQ(-10, r.rc);
      EXPECT_EQ(alloc_failure_line(), r.log);
      EXPECT_EQ(kUntouched, r.msg);
      // The expected rest comes from the fault's own entry, so a new fault has to state how much
      // it leaves in the socket.
      EXPECT_EQ(f.left_unread, pending_bytes(sp.b));
    }).join();
  }
}
