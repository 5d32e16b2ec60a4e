// Server sockets: binding, listening, and accepting or turning away clients.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "listener.h"
#include "support.h"

namespace {

using quor_test::as_sockaddr;
using quor_test::Family;
using quor_test::kBothFamilies;
using quor_test::Listener;
using quor_test::open_descriptor_count;
using quor_test::StdoutCapture;
using quor_test::TempDir;

// Size of the path array in a Unix address, 108 bytes on Linux. A path of exactly this length
// leaves no room for a terminating NUL, which is the case the whole-field test builds.
constexpr size_t kPathField = sizeof(sockaddr_un::sun_path);

// F_GETFD reads the descriptor flags without changing anything, and it fails when the number is
// not open.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A timeout (0) and a poll error (-1) both give false. End of file counts as readable too, so a
// true result does not promise any data; on a listener it means a connection is waiting.
bool wait_readable(int fd, int timeout_ms = 5000) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

// The complete output expected from socket_init when bind fails. Tests compare it with everything
// captured, so a second line or a missing newline fails them as well.
std::string bind_line(int err) { return std::string("ERROR: <socket_init> bind: ") + strerror(err) + "\n"; }

// What a forked child found wrong, one line per complaint.
struct Complaints {
  // A failed EXPECT inside a forked child would be recorded only in the child's copy of the test
  // state. Checks made there are collected as text instead, and the parent expects the text to be
  // empty.
  std::string text;
  void check(bool ok, const std::string &what) {
    if (!ok) text += what + "\n";
  }
};

// Runs `body` in a forked child, so that closing descriptor 0 or changing a
// signal's disposition cannot reach the other tests; returns its complaints.
template <class Body>
std::string in_child(Body body) {
  int ends[2];
  if (pipe(ends) != 0) return "pipe failed";
  // Keep the report pipe above 0..2, which the children close and reuse.
  int rd = fcntl(ends[0], F_DUPFD_CLOEXEC, 3);
  // F_DUPFD_CLOEXEC takes the lowest free number that is at least 3, so a body that closes
  // descriptor 0 cannot hit the report pipe, and the next descriptor opened there really does get
  // 0.
  int wr = fcntl(ends[1], F_DUPFD_CLOEXEC, 3);
  close(ends[0]);
  close(ends[1]);
  // Text still buffered at the fork would exist in both processes and could be printed twice.
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(rd);
    std::string complaints = body();
    // _exit skips exit handlers, stdio flushing and the destructors of objects in the parent's
    // frames, such as a TempDir captured by reference. An empty report writes zero bytes, which is
    // not an error.
    if (write(wr, complaints.data(), complaints.size()) < 0) _exit(2);
    _exit(0);
  }
  // The parent's own write end has to be closed first, or the read loop would never see end of
  // file. Reading to the end before waitpid also keeps a child with a report larger than the
  // pipe's capacity from blocking forever.
  close(wr);
  std::string report;
  char buf[256];
  ssize_t n;
  while ((n = read(rd, buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  close(rd);
  // After a failed fork the loop above has already ended, because no write end was left open.
  if (pid < 0) return "fork failed";
  int status = 0;
  waitpid(pid, &status, 0);
  // Catches a body that crashed or was killed before it could report. The number added is the raw
  // wait status: exit code 2 shows as 512, death by SIGPIPE as 13.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    report += "child did not exit normally, status " + std::to_string(status) + "\n";
  return report;
}

// Gives -1 when the option cannot be read, so a bad descriptor fails a comparison with 0 as well
// as one with 1.
int socket_flag(int fd, int option) {
  int value = -1;
  socklen_t size = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0) return -1;
  return value;
}

TEST(SocketInit, ReplacesStaleSocketFile) {
  TempDir dir;
  sockaddr_un addr = quor_test::unix_address(dir.file("server.sock"));
  const sockaddr *sa = reinterpret_cast<const sockaddr *>(&addr);
  int old = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(old, sa, sizeof addr), 0);
  close(old);  // the socket file stays behind, as after a crash

  int fd = socket_init(sa);
  ASSERT_GT(fd, 0);
  ASSERT_EQ(socket_listen(fd, 4), 0);
  // A client reaching a listener proves the stale file was replaced by a live socket.
  int client = socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(connect(client, sa, sizeof addr), 0) << strerror(errno);
  close(client);
  close(fd);
}

TEST(SocketInit, BindFailureGivesMinus2WithOneLineAndNoDescriptor) {
  enum class Occupant { kRegularFile, kDirectory, kLoopbackPortInUse };
  struct Case {
    const char *what;
    Occupant occupant;
  } cases[] = {{"regular file at the path", Occupant::kRegularFile},
               {"directory at the path", Occupant::kDirectory},
               {"loopback port in use", Occupant::kLoopbackPortInUse}};
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.file("server.sock");
    sockaddr_storage addr = quor_test::server_address(Family::kUnix, dir);
    std::unique_ptr<Listener> occupant;
    if (c.occupant == Occupant::kRegularFile) {
      int f = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_GE(f, 0);
      // The four bytes let the size check at the end tell an untouched file from one that was
      // truncated or recreated.
      quor_test::write_bytes(f, "keep", 4);
      close(f);
    } else if (c.occupant == Occupant::kDirectory) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else {
      // Held by the unique_ptr until the end of this iteration, so the port stays taken while
      // socket_init tries to bind it.
      occupant = std::make_unique<Listener>(Family::kLoopback, dir);
      ASSERT_TRUE(occupant->ok());
      // Overwrites the Unix address prepared above, family included, so the bind goes to the
      // occupied port.
      memcpy(&addr, occupant->address(), sizeof(sockaddr_in));
    }

    // Counted before the capture starts and again after it stops, so descriptors held only while
    // capturing do not disturb the comparison.
    int before = open_descriptor_count();
    StdoutCapture out;
    int fd = socket_init(as_sockaddr(addr));
    // Saved at once, since stopping the capture may change errno.
    int err = errno;
    EXPECT_EQ(out.stop(), bind_line(EADDRINUSE));
    EXPECT_EQ(fd, -2);
    EXPECT_EQ(err, EADDRINUSE);
    EXPECT_EQ(open_descriptor_count(), before);

    struct stat st;
    // What occupied the path must survive the failed bind. lstat looks at the entry itself, so a
    // symbolic link put in its place would not pass for the original. The port case has nothing on
    // disk to check.
    if (c.occupant == Occupant::kRegularFile) {
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_size, 4);
    } else if (c.occupant == Occupant::kDirectory) {
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
  }
}

TEST(SocketInit, PathFillingTheWholeFieldIsBoundWithoutReadingPastIt) {
  TempDir dir;
  std::string path = dir.path() + "/";
  // At least one byte must remain for the file name. With a 20-character directory the path is 21
  // bytes with its slash, and 87 letters fill it to 108.
  if (path.size() >= kPathField) GTEST_SKIP() << "scratch directory path too long: " << path;
  path.append(kPathField - path.size(), 'p');

  // The address ends where an inaccessible page begins, so any read past the
  // field faults instead of passing unnoticed.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char *base = static_cast<char *>(map);
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  // sun_path is the last member, so its final byte is the last one of the readable page. With
  // 4096-byte pages and a 110-byte structure the address starts at offset 3986.
  auto *addr = reinterpret_cast<sockaddr_un *>(base + page - sizeof(sockaddr_un));
  addr->sun_family = AF_UNIX;
  // Copies exactly the field's size, so no NUL follows the path; code that looks for one without a
  // bound runs into the protected page.
  memcpy(addr->sun_path, path.data(), kPathField);
  const sockaddr *sa = reinterpret_cast<const sockaddr *>(addr);

  int fd = socket_init(sa);
  ASSERT_GT(fd, 0);
  struct stat st;
  // Finding the socket under the complete name shows that the last byte of the path was not cut
  // off.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  // The connecting side computes the same length from the same field.
  ASSERT_EQ(socket_listen(fd, 4), 0);
  int client = socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(socket_connect2(client, sa), 0);
  close(client);
  close(fd);

  // Binding again finds the socket file left at the full-length path and replaces it.
  fd = socket_init(sa);
  // A non-fatal check, so that the mapping is still released when the second bind fails.
  EXPECT_GT(fd, 0);
  if (fd > 0) close(fd);
  munmap(map, 2 * page);
}

TEST(SocketInit, EmptyPathBindsWithLengthTwo) {
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  int fd = socket_init(reinterpret_cast<const sockaddr *>(&addr));
  ASSERT_GT(fd, 0);
  // Linux answers a bare family field with an autobound abstract name; the
  // whole zeroed field would instead have bound a 107-byte abstract name.
  sockaddr_un bound;
  // The filler is not zero, so the leading NUL checked below must have been written by
  // getsockname.
  memset(&bound, 0x55, sizeof bound);
  socklen_t len = sizeof bound;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len), 0);
  // Two bytes of family and the leading NUL make 3, so a greater length means that a name was
  // assigned. Linux picks five hex digits, which gives 8, well under the 110 of the whole
  // structure.
  EXPECT_GT(len, offsetof(sockaddr_un, sun_path) + 1);
  EXPECT_LT(len, sizeof(sockaddr_un));
  EXPECT_EQ(bound.sun_path[0], '\0');
  close(fd);
}

TEST(SocketInit, RefusesNullAndOtherFamilies) {
  struct Case {
    const char *what;
    int family;  // -1: NULL address
    std::string line;
  } cases[] = {{"NULL", -1, "ERROR: <socket_init> incoming ptr is NULL\n"},
               {"AF_INET6", AF_INET6, ""},
               {"AF_UNSPEC", AF_UNSPEC, ""},
               {"AF_NETLINK", AF_NETLINK, ""},
               {"family 0xFFFF", 0xFFFF, ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    sockaddr_storage addr;
    memset(&addr, 0, sizeof addr);
    // For the NULL case -1 turns into 0xFFFF here, but that address is never passed on.
    addr.ss_family = static_cast<sa_family_t>(c.family);
    int before = open_descriptor_count();
    StdoutCapture out;
    int fd = socket_init(c.family < 0 ? nullptr : as_sockaddr(addr));
    // The NULL address is reported with a line, while an unsupported family is refused silently.
    // Both give -1, distinct from the -2 of a failed bind.
    EXPECT_EQ(out.stop(), c.line);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(open_descriptor_count(), before);
  }
}

TEST(SocketInit, BindsOnlyAndListenMakesANonBlockingListener) {
  for (Family family : kBothFamilies) {
    SCOPED_TRACE(quor_test::family_name(family));
    TempDir dir;
    sockaddr_storage addr = quor_test::server_address(family, dir);
    int fd = socket_init(as_sockaddr(addr));
    ASSERT_GT(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
    // socket_init leaves the socket blocking and not yet listening; socket_listen changes both, as
    // the second half checks.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(socket_flag(fd, SO_ACCEPTCONN), 0);
    // No address-reuse option is set on the way.
    EXPECT_EQ(socket_flag(fd, SO_REUSEADDR), 0);

    EXPECT_EQ(socket_listen(fd, 4), 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(socket_flag(fd, SO_ACCEPTCONN), 1);
    close(fd);
  }
}

TEST(SocketInit, NeverReturnsDescriptorZeroAndLeavesItFree) {
  for (Family family : kBothFamilies) {
    SCOPED_TRACE(quor_test::family_name(family));
    TempDir dir;
    sockaddr_storage addr = quor_test::server_address(family, dir);
    std::string complaints = in_child([&] {
      Complaints c;
      // The kernel hands out the lowest free number, so the next socket created would be 0.
      // socket_init must return a higher one and also give 0 back.
      close(0);
      int fd = socket_init(as_sockaddr(addr));
      c.check(fd > 0, "socket_init gave " + std::to_string(fd));
      c.check(!is_open(0), "descriptor 0 is taken after socket_init");
      return c.text;
    });
    EXPECT_EQ(complaints, "");
  }
}

TEST(SocketListen, FailuresBeforeAndAtListen) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Duplicating and closing yields a number that was valid a moment ago and is now unused. The
  // cases below rely on nothing opening a descriptor in between.
  int closed = dup(pipe_fds[0]);
  close(closed);
  struct Case {
    const char *what;
    int fd;
    int result;
  } cases[] = {{"negative descriptor", -1, -2},
               {"descriptor not open", closed, -3},
               {"not a socket", pipe_fds[0], -1}};
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    // A marker value that the calls under test are not expected to set; if it survives, no failing
    // call has touched errno.
    errno = EXDEV;
    EXPECT_EQ(socket_listen(c.fd, 4), c.result);
    if (c.result == -2) {
      EXPECT_EQ(errno, EXDEV);  // nothing was called
    }
    if (c.result == -1) {
      EXPECT_EQ(errno, ENOTSOCK);
      // The pipe end has become non-blocking although listen failed, which shows that the flag is
      // set before listen is called and is not undone.
      EXPECT_NE(fcntl(c.fd, F_GETFL) & O_NONBLOCK, 0);  // left non-blocking
    }
  }
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST(SetSocketNonblocking, AddsNonBlockingToOtherFlagsOrFailsOnClosedDescriptor) {
  TempDir dir;
  // F_SETFL replaces the status flags as a whole, so O_APPEND would be lost if the function set
  // O_NONBLOCK without first reading the existing flags.
  int fd = open(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(set_socket_nonblocking(fd), 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND | O_NONBLOCK);
  close(fd);

  errno = 0;
  EXPECT_EQ(set_socket_nonblocking(fd), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(SocketAccept, NoClientWaitingFailsAtOnce) {
  TempDir dir;
  Listener server(Family::kUnix, dir);
  ASSERT_TRUE(server.ok());
  auto start = quor_test::Clock::now();
  EXPECT_EQ(socket_accept(server.fd(), nullptr, nullptr, 0), -1);
  // POSIX allows either code for an empty queue, and the two need not be equal on every platform.
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
  EXPECT_LT(quor_test::ms_since(start), quor_test::timing_slack_ms());
}

TEST(SocketAccept, KeptClientIsCloseOnExecBlockingAndGetsOneAcceptanceByte) {
  for (Family family : kBothFamilies) {
    SCOPED_TRACE(quor_test::family_name(family));
    TempDir dir;
    Listener server(family, dir);
    ASSERT_TRUE(server.ok());
    int client = server.client_socket();
    ASSERT_EQ(connect(client, server.address(), server.address_size()), 0) << strerror(errno);
    // The listener does not block, so accepting before the connection is queued would fail instead
    // of waiting.
    ASSERT_TRUE(wait_readable(server.fd()));

    sockaddr_storage peer;
    socklen_t peer_len = sizeof peer;
    int kept = socket_accept(server.fd(), reinterpret_cast<sockaddr *>(&peer), &peer_len, 0);
    ASSERT_GT(kept, 0);
    EXPECT_EQ(fcntl(kept, F_GETFD), FD_CLOEXEC);
    EXPECT_EQ(fcntl(kept, F_GETFL) & O_NONBLOCK, 0);
    // Only the loopback client has an address worth comparing; the Unix client never bound one.
    if (family == Family::kLoopback) {
      // The client's address came back through the caller's arguments.
      ASSERT_EQ(peer_len, sizeof(sockaddr_in));
      EXPECT_EQ(reinterpret_cast<sockaddr_in &>(peer).sin_port, htons(quor_test::bound_port(client)));
    }
    // Asks for two bytes although one is expected, so that a second acceptance byte would show up
    // in the comparison.
    EXPECT_EQ(quor_test::read_bytes(client, 2, 100), quor_test::hex_bytes("01"));
    close(kept);
    close(client);
  }
}

TEST(SocketAccept, RejectedClientSeesEndWithoutData) {
  TempDir dir;
  Listener server(Family::kUnix, dir);
  ASSERT_TRUE(server.ok());
  int client = server.client_socket();
  ASSERT_EQ(connect(client, server.address(), server.address_size()), 0);
  int before = open_descriptor_count();
  EXPECT_EQ(socket_accept(server.fd(), nullptr, nullptr, 1), 0);
  // The count is unchanged only if the accepted descriptor was closed within the call.
  EXPECT_EQ(open_descriptor_count(), before);
  ASSERT_TRUE(wait_readable(client));
  char byte;
  // Zero means end of file with nothing before it; an acceptance byte sent by mistake would give
  // 1.
  EXPECT_EQ(read(client, &byte, 1), 0);
  close(client);
}

TEST(SocketAccept, KeptClientNeverGetsDescriptorZero) {
  TempDir dir;
  sockaddr_storage addr = quor_test::server_address(Family::kUnix, dir);
  std::string complaints = in_child([&] {
    Complaints c;
    // Created before descriptor 0 is closed, or the client itself would take that number and
    // accept would never be offered it.
    int client = socket(AF_UNIX, SOCK_STREAM, 0);
    close(0);
    int server = socket_init(as_sockaddr(addr));
    c.check(server > 0 && socket_listen(server, 4) == 0, "no listener");
    c.check(connect(client, as_sockaddr(addr), sizeof(sockaddr_un)) == 0, "connect failed");
    c.check(!is_open(0), "descriptor 0 is taken before accepting");
    int kept = socket_accept(server, nullptr, nullptr, 0);
    c.check(kept > 0, "socket_accept gave " + std::to_string(kept));
    c.check(!is_open(0), "descriptor 0 is taken after accepting");
    // Close-on-exec belongs to the descriptor and is not copied by a plain duplicate, so moving
    // the client away from 0 has to set it again.
    c.check(fcntl(kept, F_GETFD) == FD_CLOEXEC, "moved descriptor is not close-on-exec");
    unsigned char byte = 0;
    c.check(read(client, &byte, 1) == 1 && byte == 0x01, "no acceptance byte");
    return c.text;
  });
  EXPECT_EQ(complaints, "");
}

TEST(SocketAccept, ClientGoneBeforeAcceptFailsTheAcceptanceWrite) {
  TempDir dir;
  const std::string line = std::string("ERROR: <socket_accept> write return -1 '") + strerror(EPIPE) + "'\n";
  // The default disposition would end the process if SIGPIPE got through.
  std::string complaints = in_child([&] {
    Complaints c;
    // Dispositions and the signal mask are inherited across fork, so both are put into a known
    // state here. If SIGPIPE were delivered, the child would die and in_child would report its
    // status.
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);

    Listener server(Family::kUnix, dir);
    c.check(server.ok(), "no listener");
    int client = server.client_socket();
    c.check(connect(client, server.address(), server.address_size()) == 0, "connect failed");
    // The connection is already queued, so accepting it still succeeds; the failure comes when the
    // acceptance byte is written.
    close(client);

    int before = open_descriptor_count();
    StdoutCapture out;
    int rc = socket_accept(server.fd(), nullptr, nullptr, 0);
    int err = errno;
    std::string log = out.stop();
    c.check(rc == -3, "socket_accept gave " + std::to_string(rc));
    c.check(err == EPIPE, std::string("errno ") + strerror(err));
    c.check(log == line, "log: " + log);
    c.check(open_descriptor_count() == before, "accepted descriptor left open");

    sigset_t mask, pending;
    // With a null set the first argument is ignored and the call only reads the current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigpending(&pending);
    c.check(!sigismember(&mask, SIGPIPE), "SIGPIPE left blocked");
    c.check(!sigismember(&pending, SIGPIPE), "SIGPIPE left pending");
    return c.text;
  });
  EXPECT_EQ(complaints, "");
}

TEST(SocketAccept, LeavesThreadSignalMaskAsFound) {
  TempDir dir;
  Listener server(Family::kUnix, dir);
  ASSERT_TRUE(server.ok());
  enum class Path { kNoClient, kRejected, kKept, kClientGone };
  // Covers SIGPIPE blocked and unblocked by the caller, each with and without an unrelated signal.
  // Together with the four paths this makes 16 combinations.
  const std::vector<std::vector<int>> masks = {{}, {SIGPIPE}, {SIGUSR2}, {SIGPIPE, SIGUSR2}};
  // Its own thread, so that the masks tried here cannot leak into other tests.
  std::thread([&] {
    for (const auto &blocked : masks) {
      for (Path path : {Path::kNoClient, Path::kRejected, Path::kKept, Path::kClientGone}) {
        SCOPED_TRACE(testing::Message()
                     << "path " << static_cast<int>(path) << ", blocked " << testing::PrintToString(blocked));
        sigset_t before;
        sigemptyset(&before);
        for (int s : blocked) sigaddset(&before, s);
        // Sets the whole mask, not just additions, so each combination starts from exactly the
        // listed signals whatever the previous one left.
        ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);

        int client = -1;
        if (path != Path::kNoClient) {
          client = server.client_socket();
          ASSERT_EQ(connect(client, server.address(), server.address_size()), 0);
          // Closing the client before the accept makes the acceptance write fail; -1 then keeps
          // the cleanup below from closing the number a second time.
          if (path == Path::kClientGone) {
            close(client);
            client = -1;
          }
        }
        StdoutCapture out;
        // The comparison passes 1 for the rejected path and 0 for the others.
        int rc = socket_accept(server.fd(), nullptr, nullptr, path == Path::kRejected);
        out.stop();
        switch (path) {
          case Path::kNoClient: EXPECT_EQ(rc, -1); break;
          case Path::kRejected: EXPECT_EQ(rc, 0); break;
          case Path::kKept: EXPECT_GT(rc, 0); break;
          case Path::kClientGone: EXPECT_EQ(rc, -3); break;
        }
        if (rc > 0) close(rc);
        if (client >= 0) close(client);

        sigset_t after, pending;
        pthread_sigmask(SIG_SETMASK, nullptr, &after);
        // Compares signal by signal, because sigset_t has no equality operator and its raw bytes
        // may include unused bits. NSIG is one past the highest signal number.
        for (int s = 1; s < NSIG; ++s)
          EXPECT_EQ(sigismember(&after, s), sigismember(&before, s)) << "signal " << s;
        sigpending(&pending);
        // Matters most when the caller already blocks SIGPIPE and the client is gone: the failed
        // write must not leave a signal waiting that would strike once the caller unblocks it.
        EXPECT_FALSE(sigismember(&pending, SIGPIPE));
      }
    }
  }).join();
}

}  // namespace
