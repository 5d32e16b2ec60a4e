// Client connections: connecting, the acceptance byte, and the in-progress paths.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal.h"
#include "listener.h"
#include "support.h"

namespace {

using quor_test::as_sockaddr;
using quor_test::Clock;
using quor_test::Family;
using quor_test::kBothFamilies;
using quor_test::Listener;
using quor_test::ms_since;
using quor_test::StdoutCapture;
using quor_test::TempDir;

using ConnectFn = int (*)(int fd, const sockaddr *addr);

// Gives socket_connect_timeo the two-argument shape of ConnectFn so that it can sit in the same
// table as the other calls. The limit of 5000 ms is far above the one-second waits tested here, so
// it does not decide the outcome of the shared cases.
int connect_timeo_5s(int fd, const sockaddr *addr) { return socket_connect_timeo(fd, addr, 5000); }

struct Entry {
  const char *name;  // the name its own log lines carry
  ConnectFn call;
  // True when the call itself reads the acceptance byte, so nothing is left on the socket after
  // success. False when the byte 01 is still there for the caller to read.
  bool waits_for_acceptance;
};
// The row for connect_timeo_5s carries the name "socket_connect" because its log lines appear
// under that name. Tests that compare logs rely on this.
constexpr Entry kEntries[] = {{"socket_connect", socket_connect, true},
                              {"socket_connect", connect_timeo_5s, true},
                              {"socket_connect2", socket_connect2, false}};
// Two rows share one name, so the function pointer is what tells them apart in a failure trace.
const char *entry_label(const Entry &e) {
  return e.call == connect_timeo_5s ? "socket_connect_timeo" : e.name;
}

// A client socket closed at the end of the scope.
struct Client {
  // Takes ownership of the descriptor. A negative value is allowed and is simply not closed.
  explicit Client(int fd) : fd(fd) {}
  ~Client() {
    if (fd >= 0) close(fd);
  }
  // A copy would close the same descriptor a second time, possibly after the number had been given
  // to another socket.
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  int fd;
};

// A loopback listener whose accept queue is full, so that the kernel drops
// further SYNs and a non-blocking connect stays in progress until the queue
// drains (the client retransmits its SYN after about a second).
struct StuckLoopback {
  // The order of these members matters: the listener is built with the directory, and the filler
  // gets its socket from the listener. Destruction runs in reverse, so the filler closes first and
  // the directory goes last.
  TempDir dir;
  // With a backlog of 0 Linux still queues one finished connection. The filler takes that single
  // place, and later clients find the queue full.
  Listener server{Family::kLoopback, dir, 0};
  Client filler{server.client_socket()};

  StuckLoopback() {
    EXPECT_TRUE(server.ok());
    // This connect blocks, so the place in the queue is taken before the constructor returns and
    // before a stuck client can start.
    EXPECT_EQ(connect(filler.fd, server.address(), server.address_size()), 0) << strerror(errno);
  }
  // A non-blocking client, and whether its own connect() reported EINPROGRESS.
  int stuck_client(bool start_connect) const {
    // The caller owns the returned descriptor; the tests wrap it in a Client.
    int fd = server.client_socket();
    set_socket_nonblocking(fd);
    // With false, the call under test issues the first connect() and meets EINPROGRESS itself.
    // With true, that step is already done here, so the call under test meets EALREADY instead.
    if (start_connect) {
      int rc = connect(fd, server.address(), server.address_size());
      // Saved at once, because the checks that follow may change errno.
      int err = errno;
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(err, EINPROGRESS) << strerror(err);
    }
    return fd;
  }
};

// Runs `call` under a stdout capture and checks its result, its log, and that
// it lasted about `expected_ms` (where that wait is the behaviour under test).
void expect_timed_result(const std::function<int()> &call, int result, const std::string &log,
                         double expected_ms) {
  StdoutCapture out;
  auto start = Clock::now();
  int rc = call();
  // Measured before the capture is stopped, so the time spent collecting output does not count as
  // waiting.
  double waited = ms_since(start);
  EXPECT_EQ(out.stop(), log);
  EXPECT_EQ(rc, result);
  // The lower bound allows 10 ms for timer rounding: an expected 1000 passes from 990 up. The
  // upper bound grows by the slack, since a loaded machine can only make the wait longer.
  EXPECT_GE(waited, expected_ms - 10);
  EXPECT_LE(waited, expected_ms + quor_test::timing_slack_ms());
}

TEST(Connect, AcceptedClientHasNothingLeftToRead) {
  for (Family family : kBothFamilies) {
    for (const Entry &e : kEntries) {
      SCOPED_TRACE(testing::Message() << quor_test::family_name(family) << " " << entry_label(e));
      TempDir dir;
      Listener server(family, dir);
      ASSERT_TRUE(server.ok());
      // Starts at -1 so that an accepter that gets no connection fails the check below.
      int kept = -1;
      // Accepting needs a thread of its own, because the calls that wait for acceptance do not
      // return until the server has answered.
      std::thread accepter([&] { kept = server.accept_client(); });
      Client client(server.client_socket());
      StdoutCapture out;
      EXPECT_EQ(e.call(client.fd, server.address()), 0);
      EXPECT_EQ(out.stop(), "");
      // The accepter writes `kept` without a lock, so it may be read only after the join.
      accepter.join();
      EXPECT_GT(kept, 0);
      if (e.waits_for_acceptance) {
        EXPECT_EQ(quor_test::pending_bytes(client.fd), 0);
      } else {
        // Left unread: it is the first byte the caller gets.
        EXPECT_EQ(quor_test::read_bytes(client.fd, 1), quor_test::hex_bytes("01"));
      }
      if (kept > 0) close(kept);
    }
  }
}

TEST(Connect, RejectedClientSeesMinus3) {
  for (Family family : kBothFamilies) {
    SCOPED_TRACE(quor_test::family_name(family));
    TempDir dir;
    Listener server(family, dir);
    ASSERT_TRUE(server.ok());
    // A rejecting accept_client returns 0, so starting at -1 shows whether the rejection really
    // took place.
    int rejected = -1;
    std::thread accepter([&] { rejected = server.accept_client(1); });
    Client client(server.client_socket());
    StdoutCapture out;
    // The same result as for an end of stream in the AcceptanceRead test below.
    EXPECT_EQ(socket_connect(client.fd, server.address()), -3);
    EXPECT_EQ(out.stop(), "");
    accepter.join();
    EXPECT_EQ(rejected, 0);
  }
}

TEST(Connect, ServerBytesAfterAcceptanceStayReadable) {
  TempDir dir;
  Listener server(Family::kUnix, dir);
  ASSERT_TRUE(server.ok());
  int kept = -1;
  // The server writes "hello" right behind the acceptance byte, so both may already be queued when
  // the client reads. Taking more than one byte in socket_connect would lose the start of the
  // message.
  std::thread accepter([&] {
    kept = server.accept_client();
    if (kept > 0) quor_test::write_bytes(kept, "hello", 5);
  });
  Client client(server.client_socket());
  EXPECT_EQ(socket_connect(client.fd, server.address()), 0);
  accepter.join();
  EXPECT_EQ(quor_test::read_bytes(client.fd, 5), std::vector<uint8_t>({'h', 'e', 'l', 'l', 'o'}));
  if (kept > 0) close(kept);
}

TEST(AcceptanceRead, TakesOneByteOfWhateverArrives) {
  struct Case {
    const char *what;
    const char *sent;  // hex; nullptr: the server end is closed
    int result;
    const char *left;  // hex, what the caller still reads
  } cases[] = {{"acceptance byte and more", "01 61 62 63", 0, "616263"},
               {"any value counts as acceptance", "07", 0, ""},
               {"end of stream is a rejection", nullptr, -3, ""}};
  // For the first case four bytes are queued, one is consumed, and 61 62 63 must remain. The value
  // of the consumed byte does not matter; only its arrival does.
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    quor_test::SocketPair pair;
    if (c.sent != nullptr) {
      auto bytes = quor_test::hex_bytes(c.sent);
      quor_test::write_bytes(pair.b, bytes.data(), bytes.size());
    } else {
      close(pair.b);
      // The pair must not keep a number that the kernel may already have handed out again.
      pair.b = -1;
    }
    EXPECT_EQ(quor::detail::get_acc_code(pair.a), c.result);
    auto left = quor_test::hex_bytes(c.left);
    // Asks for one byte more than expected, so that a surplus byte would show up. The first case
    // requests four bytes and must get exactly three.
    EXPECT_EQ(quor_test::read_bytes(pair.a, left.size() + 1, 100), left);
  }
  // A descriptor that is not open fails the wait.
  int closed = dup(1);
  close(closed);
  EXPECT_EQ(quor::detail::get_acc_code(closed), -5);
}

TEST(Connect, ServerThatNeverAcceptsGivesMinus4AfterOneSecond) {
  TempDir dir;
  Listener server(Family::kUnix, dir);
  ASSERT_TRUE(server.ok());
  Client client(server.client_socket());
  // A Unix connection is complete once it is queued, even if nobody accepts it. The whole second
  // is therefore spent waiting for the acceptance byte, and running out of time logs nothing.
  expect_timed_result([&] { return socket_connect(client.fd, server.address()); }, -4, "", 1000);
}

TEST(Connect, NoServerGivesMinus2Silently) {
  TempDir dir;
  // A socket file nobody listens on any more, and a loopback port just given back.
  sockaddr_un stale = quor_test::unix_address(dir.file("stale.sock"));
  {
    // bind() creates the socket file and closing the socket does not remove it. The path still
    // exists after this block but has no listener, hence ECONNREFUSED and not ENOENT.
    Client old(socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_EQ(bind(old.fd, reinterpret_cast<sockaddr *>(&stale), sizeof stale), 0);
  }
  sockaddr_in freed = quor_test::loopback_address(0);
  {
    Listener gone(Family::kLoopback, dir);
    ASSERT_TRUE(gone.ok());
    // The address has to be copied while the listener is alive. Its port is released at the end of
    // this block.
    memcpy(&freed, gone.address(), sizeof freed);
  }
  sockaddr_un missing = quor_test::unix_address(dir.file("missing.sock"));
  struct Case {
    const char *what;
    const sockaddr *addr;
    int family;
    int err;
  } cases[] = {{"missing path", reinterpret_cast<sockaddr *>(&missing), AF_UNIX, ENOENT},
               {"stale socket file", reinterpret_cast<sockaddr *>(&stale), AF_UNIX, ECONNREFUSED},
               {"closed loopback port", reinterpret_cast<sockaddr *>(&freed), AF_INET, ECONNREFUSED}};
  for (auto c : cases) {
    for (const Entry &e : kEntries) {
      SCOPED_TRACE(testing::Message() << c.what << " " << entry_label(e));
      // Each attempt gets a new socket, because the state of a socket after a failed connect() is
      // not something to build on.
      Client client(socket(c.family, SOCK_STREAM, 0));
      StdoutCapture out;
      int rc = e.call(client.fd, c.addr);
      // The caller is meant to find the cause in errno, so it is read before stopping the capture
      // can overwrite it.
      int err = errno;
      EXPECT_EQ(out.stop(), "");
      EXPECT_EQ(rc, -2);
      EXPECT_EQ(err, c.err) << strerror(err);
    }
  }
}

TEST(Connect, NullAndUnsupportedAddressesGiveMinus1) {
  // An IPv6 address stands for the unsupported families. It is fully filled in, so the family is
  // the only reason to refuse it.
  sockaddr_in6 six;
  memset(&six, 0, sizeof six);
  six.sin6_family = AF_INET6;
  six.sin6_addr = in6addr_loopback;
  for (const Entry &e : kEntries) {
    SCOPED_TRACE(entry_label(e));
    Client client(socket(AF_INET, SOCK_STREAM, 0));
    {
      StdoutCapture out;
      EXPECT_EQ(e.call(client.fd, nullptr), -1);
      // The expected line uses the name from the table, so the call with a time limit is expected
      // to log as socket_connect.
      EXPECT_EQ(out.stop(), std::string("ERROR: <") + e.name + "> incoming ptr is NULL\n");
    }
    {
      StdoutCapture out;
      // A marker value that must survive the call. It shows that an unsupported family is refused
      // before errno is touched.
      errno = EXDEV;
      int rc = e.call(client.fd, reinterpret_cast<sockaddr *>(&six));
      int err = errno;
      EXPECT_EQ(out.stop(), "");
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(err, EXDEV);  // connect() would have cleared it first
    }
  }
}

TEST(Connect, NonBlockingLoopbackConnectCompletesThroughTheWait) {
  for (const Entry &e : kEntries) {
    SCOPED_TRACE(entry_label(e));
    TempDir dir;
    Listener server(Family::kLoopback, dir);
    ASSERT_TRUE(server.ok());
    int kept = -1;
    std::thread accepter([&] { kept = server.accept_client(); });
    Client client(server.client_socket());
    // With a non-blocking TCP socket connect() can return before the handshake is done, so the
    // call has to wait for the connection first and, for two of the entries, for the acceptance
    // byte after that.
    ASSERT_EQ(set_socket_nonblocking(client.fd), 0);
    StdoutCapture out;
    EXPECT_EQ(e.call(client.fd, server.address()), 0);
    EXPECT_EQ(out.stop(), "");
    accepter.join();
    EXPECT_GT(kept, 0);
    if (!e.waits_for_acceptance) {
      EXPECT_EQ(quor_test::read_bytes(client.fd, 1), quor_test::hex_bytes("01"));
    }
    if (kept > 0) close(kept);
  }
}

// Unlike TCP, a non-blocking Unix connect to a full queue fails with EAGAIN and leaves nothing in
// progress. There is nothing to wait for, so the call reports a plain connection failure.
TEST(Connect, NonBlockingUnixConnectToFullBacklogGivesMinus2) {
  TempDir dir;
  Listener server(Family::kUnix, dir, 0);
  ASSERT_TRUE(server.ok());
  std::vector<std::unique_ptr<Client>> fillers;
  // With a backlog of 0 on Linux the first filler is queued and the second fails, which ends the
  // loop. The bound of 64 only stops it from running on. The vector keeps the fillers open while
  // the entries are tried.
  for (int i = 0; i < 64; ++i) {
    fillers.push_back(std::make_unique<Client>(server.client_socket()));
    set_socket_nonblocking(fillers.back()->fd);
    if (connect(fillers.back()->fd, server.address(), server.address_size()) != 0) break;
  }
  // Reads errno as the failed connect() left it, so nothing that may change it can go between the
  // loop and this check.
  ASSERT_EQ(errno, EAGAIN) << "the backlog never filled";
  for (const Entry &e : kEntries) {
    SCOPED_TRACE(entry_label(e));
    Client client(server.client_socket());
    set_socket_nonblocking(client.fd);
    StdoutCapture out;
    int rc = e.call(client.fd, server.address());
    int err = errno;
    EXPECT_EQ(out.stop(), "");
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(err, EAGAIN) << strerror(err);
  }
}

TEST(ConnectInProgress, UnfinishedConnectionGivesMinus11AfterOneSecond) {
  StuckLoopback stuck;
  for (ConnectFn call : {socket_connect, socket_connect2}) {
    const char *name = call == socket_connect ? "socket_connect" : "socket_connect2";
    SCOPED_TRACE(name);
    // A new client for each call, with no connect() started. The call starts one, finds it in
    // progress and gives up after a second.
    Client client(stuck.stuck_client(false));
    expect_timed_result([&] { return call(client.fd, stuck.server.address()); }, -11,
                        std::string("ERROR: <") + name + "> wait_for_connect_result failed\n", 1000);
  }
}

TEST(ConnectInProgress, ConnectStillUnderWayGivesMinus10) {
  StuckLoopback stuck;
  // One client serves both calls: nobody drains the queue, so its connect stays under way and each
  // further connect() on it reports EALREADY.
  Client client(stuck.stuck_client(true));
  for (ConnectFn call : {socket_connect, socket_connect2}) {
    const char *name = call == socket_connect ? "socket_connect" : "socket_connect2";
    SCOPED_TRACE(name);
    StdoutCapture out;
    int rc = call(client.fd, stuck.server.address());
    int err = errno;
    EXPECT_EQ(out.stop(), std::string("ERROR: <") + name + "> EALREADY\n");
    EXPECT_EQ(rc, -10);
    EXPECT_EQ(err, EALREADY);
  }
}

TEST(ConnectTimeo, GivesMinus11WhenNothingArrivesWithinTheLimit) {
  StuckLoopback stuck;
  Client client(stuck.stuck_client(true));
  // The logged line comes from a first attempt through socket_connect, which finds the earlier
  // connect still running. The call then goes on waiting until its own limit of 300 ms.
  expect_timed_result([&] { return socket_connect_timeo(client.fd, stuck.server.address(), 300); }, -11,
                      "ERROR: <socket_connect> EALREADY\n", 300);
}

TEST(ConnectTimeo, SucceedsWhenAcceptanceArrivesDuringItsWait) {
  StuckLoopback stuck;
  Client client(stuck.stuck_client(true));
  // Two accepts are needed, because the filler is ahead of the client in the queue.
  int filler_kept = -1, kept = -1;
  std::thread server([&] {
    // Let the client settle into its wait, then drain the queue; the client's
    // next SYN gets through and is accepted.
    usleep(200 * 1000);
    filler_kept = stuck.server.accept_client();
    // This accept gets a long limit: the client's SYN was dropped and comes again only with a
    // retransmission, about a second after the first.
    kept = stuck.server.accept_client(0, 10000);
  });
  StdoutCapture out;
  // The limit has to cover the 200 ms pause and the delay until the SYN is repeated, so 10000
  // leaves ample room.
  EXPECT_EQ(socket_connect_timeo(client.fd, stuck.server.address(), 10000), 0);
  // The line of the first attempt stays, though the call succeeded.
  EXPECT_EQ(out.stop(), "ERROR: <socket_connect> EALREADY\n");
  server.join();
  EXPECT_GT(filler_kept, 0);
  EXPECT_GT(kept, 0);
  EXPECT_EQ(quor_test::pending_bytes(client.fd), 0);
  if (filler_kept > 0) close(filler_kept);
  if (kept > 0) close(kept);
}

// Does nothing, but has to exist: the default action of SIGUSR1 would end the process, while a
// handler makes a blocked system call return with EINTR.
void note_signal(int) {}

// Each wait ends at the first signal that interrupts it, without a retry.
TEST(Connect, InterruptedWaitsAreNotRepeated) {
  TempDir dir;
  Listener idle(Family::kUnix, dir);  // listens, never accepts
  ASSERT_TRUE(idle.ok());
  StuckLoopback stuck;
  Client already(stuck.stuck_client(true));

  struct sigaction action, previous;
  memset(&action, 0, sizeof action);
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  struct Case {
    const char *what;
    // The first two calls open their own client inside the lambda and close it on return. The
    // third uses `already`, whose connect was started beforehand.
    std::function<int()> call;
    int result;
    std::string line;
  } cases[] = {
      {"acceptance wait",
       [&] {
         Client client(idle.client_socket());
         return socket_connect(client.fd, idle.address());
       },
       -5, ""},
      {"connection wait",
       [&] {
         Client client(stuck.stuck_client(false));
         return socket_connect(client.fd, stuck.server.address());
       },
       -11, "ERROR: <socket_connect> wait_for_connect_result failed\n"},
      {"poll of socket_connect_timeo",
       [&] { return socket_connect_timeo(already.fd, stuck.server.address(), 5000); }, -5,
       "ERROR: <socket_connect> EALREADY\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Atomic because the signalling loop reads it while the caller runs. `result` and `waited` are
    // plain variables and are read only after the join.
    std::atomic<bool> done{false};
    int result = 0;
    double waited = 0;
    StdoutCapture out;
    // The call runs on a second thread so that pthread_kill can aim the signal at exactly the
    // thread that waits.
    std::thread caller([&] {
      auto start = Clock::now();
      result = c.call();
      waited = ms_since(start);
      done = true;
    });
    // Signals until the call returns: one that lands before the wait begins
    // is simply followed by the next.
    for (int i = 0; i < 250 && !done; ++i) {
      pthread_kill(caller.native_handle(), SIGUSR1);
      usleep(20 * 1000);
    }
    caller.join();
    EXPECT_EQ(out.stop(), c.line);
    EXPECT_EQ(result, c.result);
    EXPECT_LT(waited, 900);  // a full wait would take a second or more
  }
  // Restored only after the callers have been joined, so no signal from the loops can meet the
  // default action.
  sigaction(SIGUSR1, &previous, nullptr);
}

TEST(Connection, MessageTravelsBothWaysAfterSocketConnect) {
  for (Family family : kBothFamilies) {
    SCOPED_TRACE(quor_test::family_name(family));
    TempDir dir;
    Listener server(family, dir);
    ASSERT_TRUE(server.ok());
    // Filled in by the peer thread and compared only after the join.
    uint32_t request_id = 0;
    std::string request_text;
    std::thread peer([&] {
      // Closing the connection on every path ends the client's receive too.
      Client kept(server.accept_client());
      ASSERT_GT(kept.fd, 0);
      quor_message_header_t *msg = nullptr;
      int n = recv_message(kept.fd, &msg);
      // The return value counts header and payload together: 44 + 4 = 48.
      ASSERT_EQ(n, static_cast<int>(sizeof(quor_message_header_t) + 4));
      request_id = msg->id;
      // The payload starts directly behind the header and has no terminator, so its length must
      // come from `len`.
      request_text.assign(reinterpret_cast<const char *>(msg + 1), msg->len);
      // Copying the request header carries its `cmd` and `id` over to the reply, which the client
      // checks at the end.
      quor_message_header_t reply = *msg;
      reply.len = 4;
      EXPECT_EQ(send_message_to_client(kept.fd, &reply, "pong"), 0);
    });

    Client client(server.client_socket());
    quor_message_header_t *reply = nullptr;
    EXPECT_EQ(socket_connect(client.fd, server.address()), 0);
    quor_message_header_t request;
    // The request goes in with `id` 0, yet a non-zero id is expected back, equal to the one the
    // peer saw. The id is therefore assigned on the way out.
    memset(&request, 0, sizeof request);
    request.cmd = 0x4242;
    request.len = 4;
    EXPECT_EQ(send_message_to_client(client.fd, &request, "ping"), 0);
    EXPECT_EQ(recv_message(client.fd, &reply), static_cast<int>(sizeof(quor_message_header_t) + 4));
    peer.join();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(request_text, "ping");
    EXPECT_EQ(reply->cmd, 0x4242);
    EXPECT_NE(reply->id, 0u);
    EXPECT_EQ(reply->id, request_id);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(reply + 1), reply->len), "pong");
  }
}

}  // namespace
