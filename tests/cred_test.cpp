// Receiving with the sender's credentials, and switching credential passing on and off.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "descriptor_passing.h"
#include "fault_alloc.h"
#include "internal.h"
#include "support.h"
#include "transfer.h"

using namespace quor::detail;
using namespace quor_test;

namespace {

// What the caller had in its record before the call.
constexpr struct ucred kCallersCred = {4242, 4343, 4444};
// What the library reports when no credentials came with the header.
const struct ucred kNoCred = {0, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};

// The identity that the kernel attaches to a message from this process, in the member order of
// struct ucred.
struct ucred own_cred() {
  return {getpid(), getuid(), getgid()};
}

// struct ucred has no comparison operator. Comparing texts checks the three members at once and
// prints them readably on failure.
std::string text(const struct ucred &c) {
  return "pid " + std::to_string(c.pid) + " uid " + std::to_string(c.uid) + " gid " + std::to_string(c.gid);
}

// A pair whose receiving end (b) has credential passing on.
struct CredPair : SocketPair {
  // The base class has already opened both ends, so the option is on before a test can send
  // anything through the pair.
  CredPair() { EXPECT_EQ(0, mark_socket_for_cred(b, 1)); }
};

// One receive as a caller makes it: `msg` and `cred` start with values the
// library never writes, so the result shows what it wrote.
struct Received {
  int rc = 0;
  std::string log;
  // Still equal to kUntouched after a call that must not hand out a message.
  quor_message_header_t *msg = kUntouched;
  struct ucred cred = kCallersCred;
};

// The returned `msg` is not a copy: on success it points into the receiving thread's own buffer,
// as a test below checks. `cred` and the log are copies.
Received receive(int fd) {
  Received r;
  StdoutCapture out;
  r.rc = recv_message_cred(fd, &r.msg, &r.cred);
  r.log = out.stop();
  return r;
}

// The listing includes the descriptor that opendir() itself holds. If nothing was left open
// between two listings, that descriptor gets the same lowest free number both times and cancels
// out in a comparison.
std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (dirent *e = readdir(dir))
    if (e->d_name[0] != '.') fds.insert(atoi(e->d_name));
  closedir(dir);
  return fds;
}

}  // namespace

TEST(Cred, ReportsTheSenderOnlyWithPassingOn) {
  struct Case {
    const char *name;
    int mark;  // -1: never marked; otherwise the last mark_socket_for_cred value
    bool forked_sender;
  };
  const Case cases[] = {
      {"never marked", -1, false},
      {"marked on, then off", 0, false},
      {"on, sent by this process", 1, false},
      {"on, sent by a forked child", 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    // For the off case the option is first switched on, so the test covers a real change and not
    // just the default state.
    if (c.mark == 0) { ASSERT_EQ(0, mark_socket_for_cred(sp.b, 1)); }
    if (c.mark >= 0) { ASSERT_EQ(0, mark_socket_for_cred(sp.b, c.mark)); }
    const quor_message_header_t h = sendable_header(10);
    const std::vector<uint8_t> payload = pattern_bytes(10);
    pid_t sender = getpid();
    if (c.forked_sender) {
      // Flushed before the fork, so that the child does not inherit buffered output that could be
      // printed twice.
      fflush(stdout);
      sender = fork();
      ASSERT_GE(sender, 0);
      // The child reports its send through the exit status and leaves with _exit, which skips the
      // exit handlers and the rest of the test program.
      if (sender == 0) _exit(send_message_to_client(sp.a, &h, payload.data()) == 0 ? 0 : 1);
    } else {
      ASSERT_EQ(0, send_message_to_client(sp.a, &h, payload.data()));
    }
    const Received r = receive(sp.b);
    if (c.forked_sender) {
      // Starts at -1; a status of 0 means that the child exited normally and its send succeeded.
      int status = -1;
      ASSERT_EQ(sender, waitpid(sender, &status, 0));
      EXPECT_EQ(0, status);
    }
    EXPECT_EQ("", r.log);
    // 44 bytes of header plus 10 of payload.
    ASSERT_EQ(54, r.rc);
    // Without passing, the record is still overwritten: the caller's old values are replaced by
    // pid 0 and the ids -1, so stale credentials cannot be mistaken for the sender's.
    const struct ucred expected = c.mark == 1 ? ucred{sender, getuid(), getgid()} : kNoCred;
    EXPECT_EQ(text(expected), text(r.cred));
    EXPECT_EQ(0, memcmp(r.msg, &h, sizeof h));
    EXPECT_TRUE(payload == quor_test::payload_bytes(r.msg)) << "the payload differs";
  }
}

TEST(Cred, WholeMessagesUpToTheLimitAndTheNextStaysQueued) {
  for (uint32_t len : {0u, 10u, kMaxPayload}) {
    SCOPED_TRACE(testing::Message() << "len " << len);
    CredPair sp;
    const quor_message_header_t h = sendable_header(len);
    const std::vector<uint8_t> payload = pattern_bytes(len);
    const std::vector<uint8_t> next = wire_message(sendable_header(3), {1, 2, 3});
    // The largest message may not fit into the socket buffer, and a blocking send on this thread
    // would then wait for a receive that never starts.
    std::thread writer([&] {
      send_raw(sp.a, wire_message(h, payload));
      send_raw(sp.a, next);
    });
    const Received r = receive(sp.b);
    // Joined before the checks, so the second message is completely queued when its bytes are
    // counted.
    writer.join();
    EXPECT_EQ("", r.log);
    ASSERT_EQ(static_cast<int>(len + 44), r.rc);
    EXPECT_EQ(quor_tls_data_current()->data, r.msg);
    EXPECT_EQ(0, memcmp(r.msg, &h, sizeof h));
    EXPECT_TRUE(payload == quor_test::payload_bytes(r.msg)) << "the payload differs";
    EXPECT_EQ(text(own_cred()), text(r.cred));
    // The second message is 44 + 3 = 47 bytes. Fewer pending bytes would mean that the receive had
    // read past the end of the first one.
    EXPECT_EQ(static_cast<int>(next.size()), pending_bytes(sp.b));
  }
}

// The credentials are stored before the header is checked, so every failure of
// the checks still tells the caller who sent it.
TEST(Cred, HeaderCheckFailuresStillWriteCred) {
  const std::string too_long = log_line(
      "ERROR: ",
      "<recv_message_cred> recv_header->len > (QUOR_MESSAGE_MAX_LEN - sizeof(quor_message_header_t))");
  struct Case {
    const char *name;
    uint32_t magic, len;
    int expected;
    std::string log;
  };
  // The second row breaks both rules and expects -1, so the magic is checked before the length.
  // The last row guards against wrap-around: 0xFFFFFFFF + 44 is 43 in 32 bits, which would pass a
  // limit on the sum.
  const Case cases[] = {
      {"wrong magic", 0x12345679, 10, -1, ""},
      {"wrong magic, length above limit", 0, kMaxPayload + 1, -1, ""},
      {"length 0xFFFD5", QUOR_MESSAGE_MAGIC, kMaxPayload + 1, -4, too_long},
      {"length 0xFFFFFFFF", QUOR_MESSAGE_MAGIC, 0xFFFFFFFF, -4, too_long},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CredPair sp;
    quor_message_header_t h = sendable_header(c.len);
    h.magic = c.magic;
    // Ten payload bytes are sent whatever length the header claims, which is why the same ten must
    // be pending afterwards.
    send_raw(sp.a, wire_message(h, pattern_bytes(10)));
    const Received r = receive(sp.b);
    EXPECT_EQ(c.expected, r.rc);
    EXPECT_EQ(c.log, r.log);
    EXPECT_EQ(kUntouched, r.msg);
    EXPECT_EQ(text(own_cred()), text(r.cred));
    EXPECT_EQ(10, pending_bytes(sp.b)) << "the payload stays unread";
  }
}

TEST(Cred, ShortHeaderIsMinus3WithCredWritten) {
  // Both variants expect the same result: a header that arrives in part is not waited for, even if
  // the peer is still connected and could send the other 24 bytes.
  for (bool peer_closes : {false, true}) {
    SCOPED_TRACE(peer_closes ? "peer closes after 20 bytes" : "peer pauses after 20 bytes");
    CredPair sp;
    const std::vector<uint8_t> wire = wire_image(sendable_header(0));
    write_bytes(sp.a, wire.data(), 20);
    if (peer_closes) {
      close(sp.a);
      // Forgets the closed number, so that the pair does not refer to a descriptor that may be
      // reused.
      sp.a = -1;
    }
    const Received r = receive(sp.b);
    EXPECT_EQ(-3, r.rc);
    EXPECT_EQ("", r.log);
    EXPECT_EQ(kUntouched, r.msg);
    EXPECT_EQ(text(own_cred()), text(r.cred));
    EXPECT_EQ(0, pending_bytes(sp.b)) << "the 20 bytes are consumed";
  }
}

TEST(Cred, ForeignControlMessageIsMinus2AndCredUntouched) {
  SocketPair sp;  // passing off: the descriptor's SCM_RIGHTS is the first control message
  std::vector<uint8_t> wire = wire_message(sendable_header(10), pattern_bytes(10));
  // The descriptor travels with exactly the 44 header bytes. The payload follows in a separate
  // write, so the pending count below shows only what came after the header.
  ASSERT_EQ(44, quor_test::send_with_descriptor(sp.a, wire.data(), 44, STDIN_FILENO));
  write_bytes(sp.a, wire.data() + 44, 10);

  // Taken after sending: a descriptor in transit enters the table only when the message is
  // received.
  const std::set<int> before = open_descriptors();
  const Received r = receive(sp.b);
  EXPECT_EQ(-2, r.rc);
  EXPECT_EQ("", r.log);
  EXPECT_EQ(kUntouched, r.msg);
  EXPECT_EQ(text(kCallersCred), text(r.cred));
  EXPECT_EQ(10, pending_bytes(sp.b)) << "the header is consumed, the payload is not";
  // The kernel installed the passed descriptor in this process; the receiver must
  // have closed it again, or a peer could exhaust the server's descriptors.
  std::set<int> leaked;
  for (int fd : open_descriptors())
    if (before.count(fd) == 0) leaked.insert(fd);
  EXPECT_TRUE(leaked.empty()) << "passed descriptors left open: " << leaked.size();
  for (int fd : leaked) close(fd);
}

TEST(Cred, StallsAreMinus9AndOnlyThePayloadWaits) {
  const std::string pid = pid_text();
  struct Case {
    const char *name;
    size_t sent;
    double min_ms, max_ms;
    std::string log;
    bool cred_written;
  };
  const double slack = quor_test::timing_slack_ms();
  // `sent` picks the stage that stalls: 0 bytes stop at the header, while 47 are the full header
  // and 3 of 10 payload bytes. Only the second case takes about 50 ms, and only there have
  // credentials arrived.
  const Case cases[] = {
      // No wait at all: a 50 ms wait would exceed the bound.
      {"nothing queued", 0, 0, 45, log_line("ERROR: ", "<recv_message_cred> EAGAIN or EWOULDBLOCK"), false},
      {"3 of 10 payload bytes", 47, 49, 50 + slack,
       log_line("ERROR: ", "<recv_message_cred> read payload failed (7)! EAGAIN or EWOULDBLOCK, pid = " +
                               pid + ", wait_result = -1"),
       true},
  };
  const std::vector<uint8_t> wire = wire_message(sendable_header(10), pattern_bytes(10));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CredPair sp;
    // On a blocking socket the missing bytes would hold up the read itself, and neither the
    // immediate return nor the short wait would be seen.
    ASSERT_EQ(0, fcntl(sp.b, F_SETFL, O_NONBLOCK));
    write_bytes(sp.a, wire.data(), c.sent);
    auto start = Clock::now();
    const Received r = receive(sp.b);
    double elapsed = ms_since(start);
    EXPECT_EQ(-9, r.rc);
    EXPECT_EQ(c.log, r.log);
    EXPECT_EQ(kUntouched, r.msg);
    EXPECT_EQ(text(c.cred_written ? own_cred() : kCallersCred), text(r.cred));
    EXPECT_GE(elapsed, c.min_ms);
    EXPECT_LT(elapsed, c.max_ms);
  }
}

// Return value 0 covers both an orderly end and a failed read, so the caller cannot tell them
// apart by it.
TEST(Cred, EndedConnectionOrReadErrorIsZero) {
  const std::vector<uint8_t> wire = wire_message(sendable_header(10), pattern_bytes(10));
  struct Case {
    const char *name;
    size_t sent;
    int fd_kind;  // 0: the socket, 1: a closed descriptor, 2: -1
    bool cred_written;
  };
  const Case cases[] = {
      {"peer closed before anything", 0, 0, false},
      {"peer closed after 3 payload bytes", 47, 0, true},
      {"descriptor not open", 0, 1, false},
      {"negative descriptor", 0, 2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    CredPair sp;
    // Bytes queued before the close stay readable. With 47 sent, the header and its credentials
    // are received before the payload meets the end of the stream.
    write_bytes(sp.a, wire.data(), c.sent);
    close(sp.a);
    sp.a = -1;
    int fd = sp.b;
    if (c.fd_kind == 1) fd = quor_test::closed_descriptor();
    if (c.fd_kind == 2) fd = -1;
    const Received r = receive(fd);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ("", r.log);
    EXPECT_EQ(kUntouched, r.msg);
    EXPECT_EQ(text(c.cred_written ? own_cred() : kCallersCred), text(r.cred));
  }
}

TEST(Cred, NullPointersAreMinus11AndNothingIsRead) {
  CredPair sp;
  const std::vector<uint8_t> wire = wire_message(sendable_header(0), {});
  // One message serves the three cases, since each must leave all of its 44 bytes in the queue.
  send_raw(sp.a, wire);
  struct Case {
    const char *name;
    bool null_out, null_cred;
  };
  for (const Case c :
       {Case{"NULL out", true, false}, Case{"NULL cred", false, true}, Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    quor_message_header_t *msg = kUntouched;
    struct ucred cred = kCallersCred;
    StdoutCapture out;
    EXPECT_EQ(-11, recv_message_cred(sp.b, c.null_out ? nullptr : &msg, c.null_cred ? nullptr : &cred));
    EXPECT_EQ(log_line("ERROR: ", "<recv_message_cred> incoming ptr is NULL"), out.stop());
    EXPECT_EQ(kUntouched, msg);
    EXPECT_EQ(text(kCallersCred), text(cred));
    EXPECT_EQ(static_cast<int>(wire.size()), pending_bytes(sp.b));
  }
}

// Each case on a thread of its own, so that the first request is the thread's first.
TEST(Cred, BufferFailureIsMinus10) {
  for (const quor_test::BufferFault &f : quor_test::kBufferFaults) {
    SCOPED_TRACE(f.name);
    // Joined at the end of the statement, so the reference to `f` stays valid for the life of the
    // thread.
    std::thread([&f] {
      CredPair sp;
      quor_test::AllocFaultScope faults;
      // The callable lets the helper run a receive of its own while it sets up the fault; the
      // receive below is the one being checked.
      quor_test::arm_buffer_fault(sp.a, f, [&] { return receive(sp.b).rc; });
      const Received r = receive(sp.b);
      EXPECT_EQ(-10, r.rc);
      EXPECT_EQ(alloc_failure_line(), r.log);
      EXPECT_EQ(kUntouched, r.msg);
      // A buffer that fails to grow does so after the header was read, so the sender is already
      // recorded. In the other cases the caller's record keeps its old values.
      EXPECT_EQ(text(f.growth ? own_cred() : kCallersCred), text(r.cred));
      EXPECT_EQ(f.left_unread, pending_bytes(sp.b));
    }).join();
  }
}

TEST(Cred, MarkingSwitchesTheOptionAndFailsSilentlyOnNonSockets) {
  SocketPair sp;
  int pipe_fds[2];
  ASSERT_EQ(0, pipe(pipe_fds));
  // Taken after the pair and the pipe were opened, so neither of them can be given this number.
  const int closed = quor_test::closed_descriptor();
  struct Case {
    const char *name;
    int fd, on, expected, expected_errno;
  };
  // The three socket rows run on the same descriptor in this order, on, off, on, so each one has
  // to change what the row before it set.
  const Case cases[] = {
      {"socket, on", sp.a, 1, 0, 0},           {"socket, off", sp.a, 0, 0, 0},
      {"socket, any non-zero", sp.a, 7, 0, 0}, {"pipe", pipe_fds[0], 1, -1, ENOTSOCK},
      {"not open", closed, 1, -1, EBADF},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StdoutCapture out;
    // Cleared first, so that a successful call has to leave it at 0 and a failing one has to set
    // the expected cause.
    errno = 0;
    EXPECT_EQ(c.expected, mark_socket_for_cred(c.fd, c.on));
    EXPECT_EQ(c.expected_errno, errno);
    EXPECT_EQ("", out.stop());
    if (c.expected == 0) {
      // The option is read back from the kernel and compared as a truth value, because 7 need not
      // come back as 7.
      int value = -1;
      socklen_t size = sizeof value;
      ASSERT_EQ(0, getsockopt(c.fd, SOL_SOCKET, SO_PASSCRED, &value, &size));
      EXPECT_EQ(c.on != 0, value != 0);
    }
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}
