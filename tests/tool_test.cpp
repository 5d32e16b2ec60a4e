// The quor tool, run as its users run it: serve, call, monitor and decode against each other.
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "tool_run.h"
#include "wire.h"

namespace {

using quor_test::Background;
using quor_test::Clock;
using quor_test::contains;
using quor_test::lines;
using quor_test::ms_since;
using quor_test::read_file;
using quor_test::Result;
using quor_test::run;
using quor_test::TempDir;
using quor_test::Tool;
using quor_test::write_file;

// A frame from the tests' own wire encoder, independent of the library and the tool.
std::string frame(uint16_t cmd, uint32_t id, const std::string &payload, uint32_t magic = QUOR_MESSAGE_MAGIC,
                  uint32_t flags = 3) {
  quor_message_header_t h;
  // The fields not set below must go out as zeros: the decode test expects dest=0, status=0,
  // thread 0x0 and fourteen zero app bytes.
  memset(&h, 0, sizeof h);
  h.cmd = cmd;
  h.src = 1;
  h.dst = 2;
  // The length is the payload's real size, so a frame is well formed unless the caller passes
  // another magic or cuts the returned string.
  h.len = static_cast<uint32_t>(payload.size());
  h.id = id;
  h.magic = magic;
  h.flags = flags;
  // The header stays in host order up to here, and wire_message turns the wide fields big-endian.
  // A payload of 5 bytes gives a frame of 44 + 5 = 49 bytes.
  std::vector<uint8_t> bytes =
      quor_wire::wire_message(h, std::vector<uint8_t>(payload.begin(), payload.end()));
  return std::string(bytes.begin(), bytes.end());
}

// Short bounds for runs that must end at once: a tool that goes on running there
// is the fault, and the test should not wait the full limit for it.
constexpr int kPromptExitMs = 5000;

// A raw client socket connected to what the tool printed as its address
// ("unix:PATH" or "tcp:A.B.C.D:PORT"), blocking; -1 on failure.
int connect_raw(const std::string &address) {
  int fd = -1;
  // Looking backwards from position 0 can match only at the start, so this is a prefix test.
  if (address.rfind("unix:", 0) == 0) {
    sockaddr_un un = quor_test::unix_address(address.substr(5));
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On success the descriptor passes to the caller, who has to close it.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&un), sizeof un) == 0) return fd;
  } else {
    uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    sockaddr_in in = quor_test::loopback_address(port);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof in) == 0) return fd;
  }
  // The message reads errno before the close below, which could overwrite it. The test is marked
  // failed but goes on, so callers check the descriptor themselves.
  ADD_FAILURE() << "cannot connect to " << address << ": " << strerror(errno);
  if (fd >= 0) close(fd);
  return -1;
}

// A loopback port with nobody listening: bound (so that no one else takes it)
// but never listened on, so connections to it are refused. Closed on destruction.
struct RefusingPort {
  RefusingPort() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port, and bound_port then finds out which one it was.
    sockaddr_in in = quor_test::loopback_address(0);
    // An ASSERT would not compile here, because it returns from the function and a constructor
    // cannot return a value.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&in), sizeof in), 0) << strerror(errno);
    port = quor_test::bound_port(fd);
  }
  // Closing gives the port number back to the system, so the object has to outlive the runs that
  // count on being refused.
  ~RefusingPort() { close(fd); }
  std::string address() const { return "tcp:127.0.0.1:" + std::to_string(port); }
  int fd = -1;
  uint16_t port = 0;
};

// Every case gets a server of its own on each of the two transports, and the client is pointed at
// the address that server reports.
TEST(ToolServe, AnswersEchoOkErrorAndSilentOverUnixAndTcp) {
  TempDir dir;
  struct Case {
    std::string reply;
    std::vector<std::string> call_args;
    int status;
    std::vector<std::string> shown;  // on the client's standard output or error
  };
  // A reply that arrives is a success for the caller whatever status it carries, so "error:7"
  // still exits with 0. The "ok" case sends status 9 and must get 0 back, which shows that this
  // mode does not echo the request's status. With no reply within the time limit the exit status
  // is 4.
  const Case cases[] = {
      {"echo",
       {"--cmd", "0x0102", "--src", "1", "--dst", "2", "--data", "hello"},
       0,
       {"<- cmd=0x0102 src=1 dst=2 dest=0 status=0 len=5 ", " flags=0x3 \"hello\"\n"}},
      {"echo",
       {"--hex", "00 01 fe ff", "--repeat", "5"},
       0,
       {"len=4 ", "hex 00 01 fe ff\n", "latency: count=5 "}},
      {"ok", {"--data", "x", "--status", "9"}, 0, {"status=0 len=0 "}},
      {"error:7", {"--data", "x"}, 0, {"status=7 len=0 "}},
      {"silent",
       {"--data", "x", "--timeout", "200"},
       4,
       {"quor: call: no reply within 200 ms (send_message_to_server returned -3)\n"}},
  };
  // TCP port 0 is chosen when the server starts, so the client must use server.address() and not
  // this text.
  for (const std::string &where : {dir.file("s.sock"), std::string("tcp:127.0.0.1:0")}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(where + " --reply " + c.reply);
      Background server(dir, {"serve", where, "--reply", c.reply});
      std::vector<std::string> args = {"call", server.address()};
      args.insert(args.end(), c.call_args.begin(), c.call_args.end());
      Result r = run(dir, args);
      EXPECT_EQ(r.status, c.status) << r.err;
      // The two outputs are searched as one text, because the timeout message is an error while
      // the reply lines are normal output.
      for (const std::string &text : c.shown)
        EXPECT_TRUE(contains(r.out + r.err, text)) << text << "\n" << r.out << r.err;
    }
  }
}

TEST(ToolServe, MisbehavingRepliesGiveClientsTheirErrors) {
  TempDir dir;
  struct Case {
    std::string reply;
    int status;
    std::string client_text;
  };
  // The exit status tells the faults apart: 5 for a reply that cannot be accepted or received
  // whole, 6 for a connection that ended first. The long stall pauses for 600 ms, well inside the
  // 3000 ms the call allows, and still must end as a receive error and not as the timeout status
  // 4.
  const Case cases[] = {
      {"stale", 0, "\"abc\""},  // the stale reply is skipped, the right one taken
      {"future", 5, "a message with a greater id arrived"},
      {"bad-magic", 5, "receiving the reply failed"},
      {"truncate", 6, "the connection was closed before the reply arrived"},
      {"stall:600", 5, "receiving the reply failed"},  // the client gives up after 50 ms
      {"stall:0", 0, "\"abc\""},                       // a frame written in two pieces
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reply);
    Background server(dir, {"serve", dir.file("m.sock"), "--reply", c.reply});
    Result r = run(dir, {"call", server.address(), "--data", "abc", "--timeout", "3000"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(contains(r.out + r.err, c.client_text)) << r.out << r.err;
    // A failing call explains itself in exactly one line on standard error. The cases that succeed
    // are not held to this.
    if (c.status != 0) { EXPECT_EQ(lines(r.err), 1) << r.err; }
    if (c.reply == "bad-magic") {
      // The library's own line goes to standard output, the tool's to standard error.
      EXPECT_TRUE(contains(r.out, "ERROR: <recv_message> recv_header->magic 87654321 != 12345678\n"))
          << r.out;
    }
  }
}

TEST(ToolServe, RejectedOrNeverAcceptedClientsExitWith3) {
  TempDir dir;
  // Both cases fail before any request is sent, so they share status 3, and the text alone tells a
  // refusal from an acceptance byte that does not come.
  const std::pair<std::string, std::string> cases[] = {
      {"--reject", "the server rejected the connection (socket_connect_timeo returned -3)"},
      {"--no-accept", "no acceptance byte within 1 s"},
  };
  for (const auto &[option, text] : cases) {
    SCOPED_TRACE(option);
    Background server(dir, {"serve", "tcp:127.0.0.1:0", option});
    Result r = run(dir, {"call", server.address(), "--data", "x"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.err, "quor: connect: " + server.address() + ": " + text)) << r.err;
    EXPECT_EQ(lines(r.err), 1) << r.err;
  }
  // No server is started for this path, so the connect itself fails because the socket file does
  // not exist. That gives the same status 3.
  Result nobody = run(dir, {"call", dir.file("nobody.sock")});
  EXPECT_EQ(nobody.status, 3);
  EXPECT_TRUE(contains(nobody.err, "cannot connect: No such file or directory")) << nobody.err;
}

TEST(ToolServe, CredShowsTheCallersIdsAndCountEndsTheServer) {
  TempDir dir;
  // The --json option stands before the command here, while the decode test gives it after the
  // command, so both places are covered.
  Background server(dir, {"--json", "serve", dir.file("c.sock"), "--cred", "--count", "1"});
  write_file(dir.file("who"), "who");
  // A Tool object is used instead of run() because the test needs the child's process id to
  // compare with the credentials the server prints. With "--file -" the payload comes from
  // standard input, which is the file written above.
  Tool call(dir, {"call", server.address(), "--file", "-"}, dir.file("who"));
  const pid_t caller = call.pid();
  EXPECT_EQ(call.wait(), 0) << call.err();
  // The count of 1 makes the server end on its own, so the test waits for it without sending a
  // signal. Its output is read after that, when nothing more can be added.
  EXPECT_EQ(server.tool().wait(), 0) << server.tool().err();
  std::string out = server.tool().out();
  // Caller and server are both children of this test process, so the user and group ids expected
  // here are the test's own.
  std::string cred = "\"cred\":{\"pid\":" + std::to_string(caller) + ",\"uid\":" + std::to_string(getuid()) +
                     ",\"gid\":" + std::to_string(getgid()) + "}";
  EXPECT_TRUE(contains(out, "{\"conn\":1,\"dir\":\"<-\",\"cmd\":0,")) << out;
  EXPECT_TRUE(contains(out, cred)) << out;
  // The payload is shown in hex: "who" is the bytes 77 68 6f.
  EXPECT_TRUE(contains(out, "\"payload\":\"77686f\"}\n")) << out;
  struct stat st;
  // A stat that fails is the wanted result: a server that ends normally removes its socket file.
  EXPECT_NE(stat(dir.file("c.sock").c_str(), &st), 0) << "the server left its socket behind";
}

TEST(ToolServe, CountCountsRequestsReceivedAnsweredOrNot) {
  TempDir dir;
  struct Case {
    std::vector<std::string> mode;
    int statuses[2];  // of the two calls
  };
  // A silent server's request counts as it arrives, and its last caller sees the
  // server end; an answer due later is still sent before the exit.
  const Case cases[] = {{{"--reply", "silent"}, {4, 6}}, {{"--delay", "300"}, {0, 0}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode[0]);
    std::vector<std::string> args = {"serve", dir.file("n.sock"), "--count", "2"};
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    Background server(dir, args);
    for (int status : c.statuses)
      EXPECT_EQ(run(dir, {"call", server.address(), "--timeout", "1000"}).status, status);
    // The bounded wait turns a server that miscounts and keeps running into a failure after 5 s.
    EXPECT_EQ(server.tool().wait(kPromptExitMs), 0) << server.tool().err();
  }
  Result help = run(dir, {"serve", "--help"});
  EXPECT_TRUE(contains(help.out, "--count N      exit after N requests (1 or more) have been received"))
      << help.out;
}

TEST(ToolServe, DelayHoldsTheAnswerBack) {
  TempDir dir;
  Background server(dir, {"serve", dir.file("d.sock"), "--delay", "300"});
  // The clock starts once the server is up, so its start-up is not counted. The client's own start
  // is included, which can only lengthen the time. For that reason there is a lower bound and no
  // upper one.
  const Clock::time_point start = Clock::now();
  Result r = run(dir, {"call", server.address(), "--data", "late"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(ms_since(start), 300.0);
  EXPECT_TRUE(contains(r.out, "\"late\"")) << r.out;
}

// Sends `request` over and over for `ms` without reading anything back: a
// client that pipelines and never takes its answers.
void flood_without_reading(int fd, const std::string &request, int ms) {
  // The position in the request is kept from one send to the next, so the server receives an
  // unbroken row of whole frames even when the socket takes part of one. If 40000 bytes of a
  // 60044-byte frame go out, the next send starts at byte 40000, and after the last byte the
  // position wraps to 0.
  const Clock::time_point start = Clock::now();
  size_t at = 0;
  while (ms_since(start) < ms) {
    // MSG_DONTWAIT keeps a full socket from blocking past the time limit. MSG_NOSIGNAL turns a
    // connection closed by the server into an error, where SIGPIPE would end the whole test
    // program.
    ssize_t n = send(fd, request.data() + at, request.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      at = (at + static_cast<size_t>(n)) % request.size();
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Waiting up to 10 ms for room avoids a busy loop and still lets the time limit be checked
      // often.
      pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, 10);
    } else {
      return;  // dropped by the server
    }
  }
}

TEST(ToolServe, AClientThatDoesNotReadIsDroppedWithoutHoldingUpTheOthers) {
  TempDir dir;
  // A recorded server whose reply is large, so that unread answers soon fill the socket.
  const std::string big(60000, 'r');
  ASSERT_EQ(mkdir(dir.file("cap").c_str(), 0755), 0);
  write_file(dir.file("cap/conn-1.c2s"), frame(0x0101, 1, "x"));
  // A recorded server stream begins with the acceptance byte, so it is put in front of the first
  // frame. The client's stream has no such byte.
  write_file(dir.file("cap/conn-1.s2c"), "\x01" + frame(0x0101, 1, big));
  const std::vector<std::string> servers[] = {
      {"serve", dir.file("plain.sock")},
      {"serve", dir.file("replay.sock"), "--replay", dir.file("cap")},
  };
  for (const std::vector<std::string> &args : servers) {
    SCOPED_TRACE(args.back());
    Background server(dir, args);
    int hog = connect_raw(server.address());
    ASSERT_GE(hog, 0);
    // Reading the acceptance byte first makes sure that the hog is an accepted connection before
    // it starts to flood. It is the server's first client, hence "conn 1" below.
    EXPECT_EQ(quor_test::read_bytes(hog, 1), std::vector<uint8_t>{0x01});
    // Plain serve echoes, so its hog sends the large requests itself.
    flood_without_reading(hog, frame(0x0101, 7, args.size() == 2 ? big : "x"), 300);
    // The hog is still open with its answers unread at this point. A server that blocked while
    // sending to it could not answer this call within 2000 ms.
    Result other =
        run(dir, {"call", server.address(), "--cmd", "0x0101", "--data", "x", "--timeout", "2000"});
    EXPECT_EQ(other.status, 0) << other.err;
    // The hog is closed after this line has appeared, because closing it earlier could end the
    // connection for a reason other than the failed send.
    server.tool().wait_for_stdout("conn 1 -- closed after a failed send");
    close(hog);
  }
}

TEST(ToolMonitor, ForwardsEveryByteAndPrintsBothDirections) {
  TempDir dir;
  std::string payload;
  // As 7 is odd, i * 7 modulo 256 runs through all 256 byte values before it repeats. The payload
  // therefore holds zero bytes, newlines and bytes above 0x7F, which a path that treats it as text
  // would damage.
  for (int i = 0; i < 5000; ++i) payload += static_cast<char>((i * 7) & 0xFF);
  write_file(dir.file("payload"), payload);
  Background server(dir, {"serve", dir.file("real.sock")});
  // The client is given the monitor's address and the monitor the server's, so the bytes have to
  // pass through the monitor both ways.
  Background monitor(
      dir, {"monitor", "--listen", "tcp:127.0.0.1:0", "--to", server.address(), "--capture", dir.path()});
  Result r = run(dir, {"call", monitor.address(), "--file", dir.file("payload"), "--out", dir.file("back"),
                       "--cmd", "0x77"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("back")), payload);
  // The client can exit before the monitor has noted the end of the connection, so the output is
  // read after this line has been seen.
  monitor.tool().wait_for_stdout("closed by client");
  std::string out = monitor.tool().out();
  EXPECT_TRUE(contains(out, " conn 1 s->c -- acceptance byte 0x01\n")) << out;
  EXPECT_TRUE(contains(out, " conn 1 c->s cmd=0x0077 src=0 dst=0 dest=0 status=0 len=5000 ")) << out;
  EXPECT_TRUE(contains(out, " conn 1 s->c cmd=0x0077 src=0 dst=0 dest=0 status=0 len=5000 ")) << out;
  // The client sent 44 header bytes and 5000 payload bytes, 5044 in all. The server's side has one
  // more, the acceptance byte.
  EXPECT_TRUE(contains(out, "closed by client (5044 bytes c->s, 5045 bytes s->c)")) << out;
  // The capture is the raw stream: it decodes to the same message.
  Result decoded = run(dir, {"decode", dir.file("conn-1.s2c")});
  EXPECT_EQ(decoded.status, 0) << decoded.err;
  // The acceptance byte takes offset 0, which puts the first message at offset 1.
  EXPECT_TRUE(contains(decoded.out, "@0 -- acceptance byte 0x01\n@1 cmd=0x0077 ")) << decoded.out;
}

TEST(ToolMonitor, EndOfEitherSideEndsTheOther) {
  TempDir dir;
  // The number is the status the client must exit with, the same 6 and 3 it gives when it talks to
  // such a server directly.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"--reply", "truncate"}, 6},  // the server closes mid-reply: the client is closed too
      {{"--reject"}, 3},             // the rejection reaches the client as a rejection
  };
  for (const auto &[server_args, status] : cases) {
    SCOPED_TRACE(server_args[0]);
    std::vector<std::string> args = {"serve", dir.file("t.sock")};
    args.insert(args.end(), server_args.begin(), server_args.end());
    Background server(dir, args);
    Background monitor(dir, {"monitor", "--listen", dir.file("mon.sock"), "--to", server.address()});
    Result r = run(dir, {"call", monitor.address(), "--data", "abcdefgh", "--timeout", "3000"});
    EXPECT_EQ(r.status, status) << r.err;
    // The line has to name the server as the side that ended the connection, not the client that
    // was closed as a result.
    monitor.tool().wait_for_stdout("closed by server");
  }
}

TEST(ToolDecode, ReportsBadMagicAndTruncationWithOffsets) {
  TempDir dir;
  const std::string hello = frame(0x0102, 0x4D201, "hello");  // 49 bytes
  const std::string empty = frame(0x0103, 0x4D202, "");       // 44 bytes
  const std::string broken = frame(0x0104, 0x4D203, "xyz", 0xDEADBEEF);
  struct Case {
    std::string name;
    std::string stream;
    int status;
    std::vector<std::string> out;
    std::vector<std::string> err;
  };
  // The expected offsets follow from the frame sizes. After the acceptance byte and 49 bytes of
  // hello the next frame is at 50. The broken frame starts at 49 and has 44 + 3 = 47 bytes, so the
  // search finds the next one at 96. Cutting hello to 46 bytes leaves the header whole but the
  // payload short, while 20 bytes do not even fill a header. Any such problem gives status 5,
  // though the good messages are still printed.
  const Case cases[] = {
      {"server side",
       "\x01" + hello + empty,
       0,
       {"@0 -- acceptance byte 0x01\n",
        "@1 cmd=0x0102 src=1 dst=2 dest=0 status=0 len=5 id=0x0004D201 flags=0x3 \"hello\"\n",
        "@50 cmd=0x0103 src=1 dst=2 dest=0 status=0 len=0 id=0x0004D202 flags=0x3\n"},
       {}},
      {"bad magic",
       hello + broken + empty,
       5,
       {"@0 cmd=0x0102", "@96 cmd=0x0103"},
       {"quor: decode: bad magic 0xDEADBEEF (expected 0x12345678) at offset 49; looking for the next frame\n",
        "quor: decode: next frame found at offset 96 after skipping 47 bytes\n",
        "quor: decode: 2 messages, 1 problem\n"}},
      {"cut payload",
       hello + hello.substr(0, 46),
       5,
       {"@0 cmd=0x0102"},
       {"quor: decode: truncated frame at offset 49: the stream ends after 46 of 49 bytes (len 5)\n",
        "quor: decode: 1 message, 1 problem\n"}},
      {"cut header",
       empty + empty.substr(0, 20),
       5,
       {"@0 cmd=0x0103"},
       {"quor: decode: truncated frame at offset 44: the stream ends after 20 of 44 header bytes\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("stream"), c.stream);
    // The same bytes go in once as a named file and once through standard input, and both runs are
    // held to the same output, errors and status.
    Result from_file = run(dir, {"decode", dir.file("stream")});
    Result from_stdin = run(dir, {"decode", "-"}, dir.file("stream"));
    for (const Result &r : {from_file, from_stdin}) {
      EXPECT_EQ(r.status, c.status) << r.err;
      for (const std::string &s : c.out) EXPECT_TRUE(contains(r.out, s)) << r.out;
      for (const std::string &s : c.err) EXPECT_TRUE(contains(r.err, s)) << r.err;
      if (c.status == 0) { EXPECT_EQ(r.err, ""); }
    }
  }
  write_file(dir.file("stream"), hello);
  Result json = run(dir, {"decode", "--json", dir.file("stream")});
  // The numbers are the decimal forms of what went in: 258 is 0x0102, 315905 is 0x4D201 and
  // 305419896 is 0x12345678. The whole output is compared, so a field added, dropped or moved in
  // the JSON line fails here.
  EXPECT_EQ(json.out,
            "{\"offset\":0,\"cmd\":258,\"src\":1,\"dst\":2,\"dest\":0,\"status\":0,\"len\":5,\"id\":315905,"
            "\"thread\":\"0x0\",\"magic\":305419896,\"flags\":3,\"app\":\"0000000000000000000000000000\","
            "\"payload\":\"68656c6c6f\"}\n");
  Result dump = run(dir, {"--hexdump", "decode", dir.file("stream")});
  // The dump starts on a new line after the flags, where the normal form has the quoted text.
  EXPECT_TRUE(contains(dump.out, "flags=0x3\n    000000  68 65 6c 6c 6f ")) << dump.out;
  EXPECT_TRUE(contains(dump.out, "  |hello|\n")) << dump.out;
}

TEST(ToolErrors, BadInputExitsWith2WithOneLineThatSaysWhy) {
  TempDir dir;
  // 0xFFFD5 is 1048533, one byte more than the largest payload of 1048532.
  write_file(dir.file("big"), std::string(0xFFFD5, 'x'));
  // No server listens on this path. A call that tried to connect before it checked its arguments
  // would exit with 3, so status 2 also proves the order of the checks.
  const std::string sock = dir.file("never.sock");
  // Several cases sit right at a limit: port 65536, status 256 in a one-byte field, a count of 0,
  // and three hex digits that do not make whole bytes. The values "-1" check that a text with a
  // leading dash is taken as the option's value and not as another option.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"call", sock, "--cmd", "70000"}, "call: invalid value '70000' for --cmd (a number from 0 to 65535"},
      {{"call", sock, "--src", "-1"}, "invalid value '-1' for --src"},
      {{"call", sock, "--flags", "0x1g"}, "invalid value '0x1g' for --flags"},
      {{"call", sock, "--timeout", "99999999999"}, "invalid value '99999999999' for --timeout"},
      {{"call", sock, "--hex", "0g"}, "call: invalid hex payload '0g'"},
      {{"call", sock, "--hex", "123"}, "call: invalid hex payload '123'"},
      {{"call", sock, "--file", dir.file("missing")},
       "cannot read payload file '" + dir.file("missing") + "': No such file or directory"},
      {{"call", sock, "--file", dir.file("big")},
       "a payload of 1048533 bytes is over the limit of 1048532 bytes"},
      {{"call", sock, "--data", "a", "--hex", "00"}, "give at most one of --data, --hex and --file"},
      {{"call", "nowhere"}, "call: cannot use address 'nowhere': use unix:PATH"},
      {{"call", "tcp:127.0.0.1:65536"}, "invalid port '65536'"},
      {{"call", "no.such.host.invalid:80"}, "cannot resolve host 'no.such.host.invalid'"},
      {{"call", "unix:/" + std::string(120, 'p')}, "the Unix socket path is longer than 107 bytes"},
      {{"call", sock, "--timeout"}, "call: option '--timeout' needs a value"},
      {{"call", sock, "--bogus"}, "call: unknown option '--bogus'"},
      {{"call"}, "call: expected one address"},
      {{"serve", sock, "--reply", "maybe"}, "serve: unknown --reply mode 'maybe'"},
      {{"serve", sock, "--reply", "error:256"}, "invalid value '256' for --reply error:N"},
      {{"serve", sock, "--count", "0"}, "invalid value '0' for --count (a number from 1 to "},
      {{"call", sock, "--repeat", "-1"}, "invalid value '-1' for --repeat (a number from 1 to 10000000,"},
      {{"serve", sock, "--reject", "--no-accept"}, "serve: give at most one of --reject and --no-accept"},
      {{"decode", dir.path()}, "decode: cannot read '" + dir.path() + "': Is a directory"},
      {{"monitor", "--listen", sock}, "monitor: both --listen ADDR and --to ADDR are needed"},
      {{"decode", dir.file("missing")}, "decode: cannot open '" + dir.file("missing") + "'"},
      {{"pcap", dir.path(), "-"}, "pcap: no conn-N.c2s and conn-N.s2c files in '" + dir.path() + "'"},
      {{"pcap", dir.file("missing"), "-"}, "pcap: cannot read the directory '" + dir.file("missing") + "'"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"--frob"}, "unknown option '--frob'"},
  };
  for (const auto &[args, text] : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args.back() : std::string()));
    Result r = run(dir, args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, text)) << r.err;
    EXPECT_EQ(lines(r.err), 1) << r.err;
    // Nothing may reach standard output on bad input, where a script could take it for a result.
    EXPECT_EQ(r.out, "");
  }
  // The run without arguments stands outside the table because the loop reads args[0]. It answers
  // with the usage text, on standard error as the other errors do.
  Result bare = run(dir, {});
  EXPECT_EQ(bare.status, 2);
  EXPECT_TRUE(contains(bare.err, "Usage: quor")) << bare.err;
}

TEST(ToolCli, HelpAndVersion) {
  TempDir dir;
  // The version is matched up to "quor 1." so that a new minor version does not break the test.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, "Exit status:\n  0  success\n"},
      {{"--version"}, "quor 1."},
      {{"serve", "--help"}, "--reply MODE"},
      {{"call", "--help"}, "acceptance byte is the library's own, 1 s"},
      {{"monitor", "--help"}, "that reads credentials sees the monitor's, not the client's"},
      {{"decode", "--help"}, "Usage: quor decode"},
      {{"demo", "--help"}, "Usage: quor demo"},
      {{"replay", "--help"}, "Usage: quor replay [OPTIONS] CAPTURE --to ADDR"},
  };
  for (const auto &[args, text] : cases) {
    SCOPED_TRACE(args[0]);
    Result r = run(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, text)) << r.out;
    // Help that was asked for is a normal result: it goes to standard output with status 0, unlike
    // the usage text after a run without arguments.
    EXPECT_EQ(r.err, "");
  }
}

TEST(ToolDemo, RunsTheTourAndRemovesWhatItCreated) {
  TempDir dir;
  TempDir scratch;  // the demo's TMPDIR: empty again afterwards
  // TMPDIR points the demo at a directory of its own, so whatever it leaves there can be counted
  // afterwards.
  Result r = run(dir, {"demo"}, "/dev/null", {"TMPDIR=" + scratch.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char *part :
       {"server conn 1 <- cmd=0x0101 src=1 dst=2 ", "\"hello, quor\"", "\"HELLO, QUOR\"", "status=42 len=0",
        "cred pid=", "watchdog: tick 1 at", "send_message_to_server_wd returned -3",
        "latency unix: count=200", "latency tcp: count=200"}) {
    EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
  }
  DIR *d = opendir(scratch.path().c_str());
  // Without this stop a null directory stream would go on to readdir below.
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (dirent *e = readdir(d)) entries += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
  closedir(d);
  // The names "." and ".." are listed even for an empty directory and are left out of the count,
  // so 0 means that nothing remained.
  EXPECT_EQ(entries, 0);
}

TEST(ToolListen, AUnixPathALiveServerHoldsIsRefusedUnlessReplaced) {
  TempDir dir;
  const std::string sock = dir.file("live.sock");
  Background first(dir, {"serve", sock});
  const std::string in_use = "unix:" + sock + " is in use by a running server";
  // The monitor's target need not exist, because the run must already fail at its own listening
  // address.
  const std::vector<std::string> second_runs[] = {
      {"serve", sock},
      {"monitor", "--listen", sock, "--to", "tcp:127.0.0.1:1"},
  };
  for (const std::vector<std::string> &args : second_runs) {
    SCOPED_TRACE(args[0]);
    // The wait is bounded because a second server that wrongly managed to start would run on
    // without end.
    Tool second(dir, args);
    EXPECT_EQ(second.wait(kPromptExitMs), 1) << second.err();
    EXPECT_TRUE(contains(second.err(), in_use)) << second.err();
    EXPECT_EQ(lines(second.err()), 1) << second.err();
  }
  // The first server is still the one clients reach.
  Result r = run(dir, {"call", sock, "--data", "still here"});
  EXPECT_EQ(r.status, 0) << r.err;
  first.tool().wait_for_stdout("\"still here\"");

  // --replace takes the path over: new clients reach the second server.
  {
    // The block ends the replacing server before the stale-socket part begins. The first server
    // keeps running until the test returns.
    Background replacing(dir, {"serve", sock, "--replace"});
    EXPECT_EQ(run(dir, {"call", sock, "--data", "to the new one"}).status, 0);
    replacing.tool().wait_for_stdout("\"to the new one\"");
  }
  // A stale socket (its server killed, the file left behind) is no obstacle.
  const std::string stale = dir.file("stale.sock");
  {
    Background crashed(dir, {"serve", stale});
    // SIGKILL cannot be caught, so the server gets no chance to remove its socket file, which is
    // how a stale one comes about.
    kill(crashed.tool().pid(), SIGKILL);
    // The wait makes sure that the process is gone, so nothing holds the socket when the path is
    // tried again.
    crashed.tool().wait();
  }
  struct stat st;
  // This checks the set-up: if the file were gone, the start below would succeed without showing
  // anything about stale sockets.
  ASSERT_EQ(stat(stale.c_str(), &st), 0) << "a killed server leaves its socket behind";
  Background after_crash(dir, {"serve", stale});
  EXPECT_EQ(run(dir, {"call", stale, "--data", "x"}).status, 0);
}

TEST(ToolPayload, AFileIsReadNoFurtherThanOneBytePastTheLimit) {
  TempDir dir;
  signal(SIGPIPE, SIG_IGN);  // the writer's end breaks when the tool stops reading
  const std::string fifo = dir.file("endless");
  // A FIFO has no size that could be looked up in advance, so the limit can be found only by
  // reading.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
  // The message says "more than" because the tool stops one byte past the limit and cannot know
  // the full size. For a regular file the exact size is named instead.
  const std::string too_large =
      "a payload of more than 1048532 bytes is over the limit of 1048532 bytes (len)";
  // The FIFO is read once as a named file and once as standard input, and also by bench, so the
  // bound is checked on each of these ways in.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"call", dir.file("never.sock"), "--file", fifo}, "/dev/null"},
      {{"call", dir.file("never.sock"), "--file", "-"}, fifo},
      {{"bench", dir.file("never.sock"), "--requests", "1", "--file", fifo}, "/dev/null"},
  };
  for (const auto &[args, stdin_path] : cases) {
    SCOPED_TRACE(args[0] + " " + args.back());
    // A writer with eight times the largest payload that keeps the pipe open
    // until the tool has ended: the tool must stop on its own. The writer's end
    // is opened (read-write, which never waits for a partner) before the tool
    // starts, so the tool's open of the FIFO finds a writer at once: a spawn
    // that waits for the child's exec (as under valgrind) cannot deadlock with
    // a writer thread that waits for the child's open.
    std::atomic<bool> tool_done{false};
    // O_NONBLOCK also matters for the writes: with the pipe full they return at once, and the
    // writer thread can go on checking whether the tool has ended.
    const int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::thread writer([&] {
      const std::string chunk(65536, 'z');
      size_t sent = 0;
      const Clock::time_point start = Clock::now();
      // The loop has three ends: the tool is done, 128 chunks of 65536 bytes (8388608) have gone
      // out, or 10 s have passed. The last one keeps a tool that stops reading but does not exit
      // from holding the thread for good.
      while (!tool_done && sent < 128 * chunk.size() && ms_since(start) < 2 * kPromptExitMs) {
        pollfd out = {fd, POLLOUT, 0};
        if (poll(&out, 1, 10) != 1) continue;
        const ssize_t n = write(fd, chunk.data(), chunk.size());
        // A write may take part of the chunk. The next one can start at the front again, since all
        // the bytes are the same and the total alone matters.
        if (n > 0) sent += static_cast<size_t>(n);
      }
    });
    Tool tool(dir, args, stdin_path);
    const int status = tool.wait(kPromptExitMs);
    // The flag is set before the join, or the thread could run on until its own time limit. The
    // descriptor is closed after the join because the thread still uses it. Between the start of
    // the thread and the join there must be no early return, as destroying a thread that has not
    // been joined ends the program.
    tool_done = true;
    writer.join();
    close(fd);
    EXPECT_EQ(status, 2) << tool.err();
    EXPECT_TRUE(contains(tool.err(), "quor: " + args[0] + ": " + too_large)) << tool.err();
    EXPECT_EQ(lines(tool.err()), 1) << tool.err();
  }
}

TEST(ToolCall, RepeatThatFailsPartWaySummarisesWhatCompleted) {
  TempDir dir;
  // The server leaves after two requests, so the third transaction of five finds the connection
  // closed. That gives status 6, and the summary still covers the two that completed.
  Background server(dir, {"serve", dir.file("two.sock"), "--count", "2"});
  Result r = run(dir, {"call", server.address(), "--data", "x", "--repeat", "5"});
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_TRUE(contains(r.err, "in transaction 3 of 5")) << r.err;
  EXPECT_TRUE(contains(r.out, "latency: count=2 ")) << r.out;
}

TEST(ToolConnect, ARefusedConnectionIsReportedAsRefused) {
  TempDir dir;
  // The port stays bound for the whole test, so both the direct call and the monitor are refused
  // by the same address.
  RefusingPort nobody;
  Result direct = run(dir, {"call", nobody.address(), "--data", "x"});
  EXPECT_EQ(direct.status, 3);
  EXPECT_TRUE(
      contains(direct.err, "quor: connect: " + nobody.address() + ": cannot connect: Connection refused"))
      << direct.err;

  // Through the monitor the client sees a server that turned it away; the
  // monitor names the cause, with no left-over errno.
  Background monitor(dir, {"monitor", "--listen", dir.file("m.sock"), "--to", nobody.address()});
  Result proxied = run(dir, {"call", monitor.address(), "--data", "x"});
  EXPECT_EQ(proxied.status, 3);
  EXPECT_TRUE(contains(proxied.err, "the server rejected the connection")) << proxied.err;
  // The client may finish before the monitor has written its report, so its standard error is read
  // after this line.
  monitor.tool().wait_for_stdout("server unreachable");
  const std::string err = monitor.tool().err();
  EXPECT_TRUE(contains(err, "cannot connect to " + nobody.address() + ": cannot connect: Connection refused"))
      << err;
  // A connect that does not block first reports "Operation now in progress". That passing state
  // must not be shown in place of the final refusal.
  EXPECT_FALSE(contains(err, "in progress")) << err;
}

TEST(ToolServe, TheSentLineShowsTheIdAndFlagsOnTheWire) {
  TempDir dir;
  for (const char *reply : {"echo", "ok", "error:7"}) {
    SCOPED_TRACE(reply);
    Background server(dir, {"serve", dir.file("id.sock"), "--reply", reply});
    int fd = connect_raw(server.address());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(quor_test::read_bytes(fd, 1), std::vector<uint8_t>{0x01});
    // Sending zero for both values makes it visible when the answer carries something else, and
    // the server's line has to show what was really sent, not what the request held.
    const std::string request = frame(0x0201, 0, "hi", QUOR_MESSAGE_MAGIC, 0);  // id 0, flags 0
    quor_test::write_bytes(fd, request.data(), request.size());
    // The header alone is enough, since id and flags are both in it, and its size is the same in
    // the three reply modes although their payloads may differ.
    std::vector<uint8_t> wire = quor_test::read_bytes(fd, quor_wire::kHeaderSize);
    close(fd);
    ASSERT_EQ(wire.size(), quor_wire::kHeaderSize);
    const quor_message_header_t sent = quor_wire::header_from_wire(wire.data());
    // The request had id 0, so an id other than zero must have been given on the server's side.
    EXPECT_NE(sent.id, 0u);
    char shown[64];
    // The text is built from the bytes read off the socket, with the id as eight hex digits. Its
    // longest form is 31 characters, so the buffer of 64 cannot cut it.
    snprintf(shown, sizeof shown, " id=0x%08X flags=0x%X", static_cast<unsigned>(sent.id),
             static_cast<unsigned>(sent.flags));
    std::string line = server.tool().wait_for_stdout("conn 1 -> ");
    EXPECT_TRUE(contains(line, shown)) << line << "\nthe wire carried" << shown;
  }
}

TEST(ToolMonitor, RefusesListenAndToThatNameOneSocket) {
  TempDir dir;
  // The directory has to exist, because a path such as "sub/.." can be resolved only through a
  // real "sub".
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir.path().c_str(), dir.file("link").c_str()), 0);
  RefusingPort port;  // a port number nobody else uses meanwhile
  const std::string p = std::to_string(port.port);
  const std::pair<std::string, std::string> cases[] = {
      {dir.file("m.sock"), dir.file("sub/../m.sock")},
      {dir.file("m.sock"), dir.file("link/m.sock")},
      {"unix:" + dir.file("m.sock"), dir.path() + "//m.sock"},
      {"tcp:0.0.0.0:" + p, "127.0.0.1:" + p},
      {"127.0.0.1:" + p, "tcp:0.0.0.0:" + p},
  };
  for (const auto &[listen, to] : cases) {
    SCOPED_TRACE(listen + " / " + to);
    Tool monitor(dir, {"monitor", "--listen", listen, "--to", to});
    // Naming one address twice counts as bad input, hence 2. A monitor that accepted it would keep
    // running and might connect to itself, so the wait is bounded.
    EXPECT_EQ(monitor.wait(kPromptExitMs), 2) << monitor.err();
    EXPECT_TRUE(contains(monitor.err(), "monitor: --listen and --to name the same address")) << monitor.err();
  }
}

TEST(ToolMonitor, CaptureDirectoryIsCreatedAndNeverOverwritten) {
  TempDir dir;
  const std::string captures = dir.file("new");
  Background server(dir, {"serve", dir.file("real.sock")});
  {
    // The block ends this first monitor before its capture is read and the directory is offered to
    // another run.
    Background monitor(
        dir, {"monitor", "--listen", dir.file("m.sock"), "--to", server.address(), "--capture", captures});
    ASSERT_EQ(run(dir, {"call", monitor.address(), "--data", "abc"}).status, 0);
    monitor.tool().wait_for_stdout("closed by client");
  }
  const std::string first_run = read_file(captures + "/conn-1.c2s");
  // The client's stream is one frame: 44 header bytes and the three of "abc".
  EXPECT_EQ(first_run.size(), 47u);

  write_file(dir.file("plain"), "not a directory");
  const std::pair<std::string, std::string> refused[] = {
      {captures, "the --capture directory '" + captures + "' holds captures of an earlier run (conn-1."},
      {dir.file("plain"), "--capture '" + dir.file("plain") + "' is not a directory"},
  };
  for (const auto &[where, text] : refused) {
    SCOPED_TRACE(where);
    // This monitor gets a socket path of its own, so that the capture directory is the one thing
    // left to refuse. Status 8 marks an output that cannot be used.
    Tool monitor(dir,
                 {"monitor", "--listen", dir.file("m2.sock"), "--to", server.address(), "--capture", where});
    EXPECT_EQ(monitor.wait(kPromptExitMs), 8) << monitor.err();
    EXPECT_TRUE(contains(monitor.err(), text)) << monitor.err();
  }
  // Being refused is not enough: the earlier capture must still hold the same bytes.
  EXPECT_EQ(read_file(captures + "/conn-1.c2s"), first_run);
}

TEST(ToolMonitor, PassesAHalfCloseOnAndTheReplyBack) {
  TempDir dir;
  Background server(dir, {"serve", dir.file("real.sock")});
  Background monitor(dir, {"monitor", "--listen", dir.file("m.sock"), "--to", server.address()});
  const std::string request = frame(0x0301, 0x51, "half");
  // The server is tried directly first, then through the monitor. If both fail, the fault is not
  // the monitor's.
  for (const std::string &where : {server.address(), monitor.address()}) {
    SCOPED_TRACE(where);
    int fd = connect_raw(where);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(quor_test::read_bytes(fd, 1), std::vector<uint8_t>{0x01});
    quor_test::write_bytes(fd, request.data(), request.size());
    // This ends the sending side and leaves the receiving side open. The server sees the end of
    // the input while the answer is still on its way, and the monitor has to pass on that half and
    // not close both.
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    // The echo, then the end of the connection.
    std::vector<uint8_t> back = quor_test::read_bytes(fd, request.size() + 1);
    close(fd);
    ASSERT_EQ(back.size(), request.size());
    const quor_message_header_t reply = quor_wire::header_from_wire(back.data());
    EXPECT_EQ(reply.cmd, 0x0301);
    EXPECT_EQ(reply.id, 0x51u);
    EXPECT_EQ(std::string(back.begin() + quor_wire::kHeaderSize, back.end()), "half");
  }
  // The request has 44 + 4 = 48 bytes, and the way back has the acceptance byte as well.
  monitor.tool().wait_for_stdout("closed by client (48 bytes c->s, 49 bytes s->c)");
}

// A file the user named for output that cannot be written has one status in
// every command (8), apart from bad input (2) and from what a command finds
// (replay's 1 for a reply that differs); checked before anything is sent or
// forwarded, and in one line.
TEST(ToolOutput, AnOutputFileThatCannotBeWrittenIsStatus8Everywhere) {
  TempDir dir;
  Background server(dir, {"serve", dir.file("s.sock")});
  write_file(dir.file("exists"), "an earlier capture");
  // This is a complete recording of one exchange, so pcap and replay have good input and can fail
  // on nothing but their output file.
  mkdir(dir.file("raw").c_str(), 0755);
  write_file(dir.file("raw/conn-1.c2s"), frame(0x0102, 1, "hello"));
  write_file(dir.file("raw/conn-1.s2c"), "\x01" + frame(0x0102, 1, "hello"));
  // The directories above this name do not exist, so creating the file has to fail.
  const std::string missing = dir.file("no/such/dir");
  // The server is up and the other arguments are right, which leaves the output as the one cause.
  // The file "exists" serves two purposes: as a capture that must not be overwritten and as a
  // plain file where a directory is needed.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"call", server.address(), "--out", missing}, "call: cannot open --out file '" + missing + "'"},
      {{"monitor", "--listen", dir.file("m.sock"), "--to", server.address(), "--pcap", missing},
       "monitor: cannot create '" + missing + "'"},
      {{"monitor", "--listen", dir.file("m.sock"), "--to", server.address(), "--pcap", dir.file("exists")},
       "monitor: '" + dir.file("exists") + "' exists; a capture is never overwritten"},
      {{"monitor", "--listen", dir.file("m.sock"), "--to", server.address(), "--capture", dir.file("exists")},
       "--capture '" + dir.file("exists") + "' is not a directory"},
      {{"pcap", dir.file("raw"), dir.file("exists")},
       "pcap: '" + dir.file("exists") + "' exists; a capture is never overwritten"},
      {{"replay", dir.file("raw"), "--to", server.address(), "--junit", missing},
       "replay: --junit: cannot write '" + missing + "'"},
      {{"bench", server.address(), "--requests", "1", "--histogram", missing},
       "bench: cannot open --histogram file '" + missing + "'"},
  };
  for (const auto &[args, text] : cases) {
    SCOPED_TRACE(args[0] + " " + args.back());
    Result r = run(dir, args);
    EXPECT_EQ(r.status, 8) << r.err;
    EXPECT_TRUE(contains(r.err, text)) << r.err;
    EXPECT_EQ(lines(r.err), 1) << r.err;
  }
  // After all the refusals the file must still have its first content, so no command may have
  // emptied it while opening it.
  EXPECT_EQ(read_file(dir.file("exists")), "an earlier capture");
}

TEST(ToolOutput, AFailedWriteExitsWith1AndOneLine) {
  TempDir dir;
  Background server(dir, {"serve", dir.file("s.sock")});
  write_file(dir.file("stream"), frame(0x0102, 1, "hello"));
  struct Case {
    std::vector<std::string> args;
    std::string out;  // where standard output goes
    std::string text;
  };
  // On Linux /dev/full opens normally and then fails each write with "No space left on device", so
  // the fault shows up at the write and not at the open.
  const std::string full = "quor: cannot write to standard output: No space left on device\n";
  const Case cases[] = {
      {{"call", server.address(), "--data", "x"}, "/dev/full", full},
      {{"call", server.address(), "--data", "x", "--repeat", "3"}, "/dev/full", full},
      {{"decode", dir.file("stream")}, "/dev/full", full},
      {{"--help"}, "/dev/full", full},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    Tool tool(dir, c.args, "/dev/null", {}, c.out);
    EXPECT_EQ(tool.wait(), 1);
    // The whole of standard error is compared, so a second message fails the test too, for
    // instance one for each of the three repeated calls.
    EXPECT_EQ(tool.err(), c.text);
  }
  // A server whose lines cannot be written stops instead of losing them.
  Tool lost(dir, {"serve", dir.file("lost.sock")}, "/dev/null", {}, "/dev/full");
  std::string where = "unix:" + dir.file("lost.sock");
  // Standard output leads nowhere here, so the sign that the server is ready has to come from
  // standard error.
  lost.wait_for_stderr("listening on ");
  // The result of this call is ignored, because the server may stop before it answers. The call is
  // there to make the server print a line.
  run(dir, {"call", where, "--data", "x"});
  EXPECT_EQ(lost.wait(kPromptExitMs), 1);
  EXPECT_TRUE(contains(lost.err(), full)) << lost.err();
}

// Standard output into a pipe whose reader has gone, as `quor ... | head` leaves
// it: a FIFO whose read end is held open until the tool has opened the other.
class GoneReader {
 public:
  // The running number gives each FIFO its own name, so several readers can share one directory.
  explicit GoneReader(const TempDir &dir) : path_(dir.file("fifo-" + std::to_string(++serial_))) {
    EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0) << strerror(errno);
    // With O_NONBLOCK the read end opens at once although there is no writer yet. It has to be
    // open before the tool starts, or opening the other end for writing would wait for a reader.
    fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~GoneReader() { go(); }
  const std::string &path() const { return path_; }
  // May be called more than once: the descriptor is set to -1 after the close, so the destructor
  // does not close a number that may belong to another file by then.
  void go() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  static inline int serial_ = 0;
  std::string path_;
  int fd_ = -1;
};

TEST(ToolOutput, AReaderThatGoesAwayIsAFailedWriteNotASignal) {
  TempDir dir;
  Background server(dir, {"serve", dir.file("s.sock")});
  // More than a pipe holds, so that writes go on after the reader has gone.
  write_file(dir.file("big"), frame(0x0102, 1, std::string(200000, 'b')));
  const std::string broken = "quor: cannot write to standard output: Broken pipe\n";
  const std::vector<std::string> commands[] = {
      {"--hexdump", "decode", dir.file("big")},
      {"call", server.address(), "--repeat", "2000"},
  };
  for (const std::vector<std::string> &args : commands) {
    SCOPED_TRACE(args[1]);
    // The order of the next three lines matters: the reader is there first, the tool opens its
    // output, and then the reader goes. If it went earlier, the tool could not open the FIFO for
    // writing in the normal way.
    GoneReader reader(dir);
    Tool tool(dir, args, "/dev/null", {}, reader.path());
    reader.go();
    // Status 1 shows that the tool saw the failed write and exited by itself. Death by SIGPIPE
    // would leave no message on standard error.
    EXPECT_EQ(tool.wait(), 1);
    EXPECT_EQ(tool.err(), broken);
  }
  // A server whose reader has gone stops at its first line.
  GoneReader reader(dir);
  Tool lost(dir, {"serve", dir.file("lost.sock")}, "/dev/null", {}, reader.path());
  reader.go();
  // The server is up before the call is made. The request makes it write a line, and that write
  // finds the pipe broken.
  lost.wait_for_stderr("listening on ");
  run(dir, {"call", "unix:" + dir.file("lost.sock"), "--data", "x"});
  EXPECT_EQ(lost.wait(kPromptExitMs), 1);
  EXPECT_TRUE(contains(lost.err(), broken)) << lost.err();
}

TEST(ToolCli, HelpAndTheManualListTheSameExitStatuses) {
  TempDir dir;
  Result help = run(dir, {"--help"});
  ASSERT_EQ(help.status, 0);
  // --help: "  N  text", continued on lines indented by five blanks.
  std::map<int, std::string> from_help;
  // The search starts at the heading, so numbers in the option list above it are not taken for
  // statuses.
  std::istringstream lines_in(help.out.substr(help.out.find("Exit status:\n")));
  // This holds the status whose text is being read. While it is -1, indented lines belong to no
  // entry and are skipped.
  int last = -1;
  for (std::string line; std::getline(lines_in, line);) {
    // In "  0  success" the digit is at index 2 and the text starts at index 5. The size check
    // makes sure that the text is not empty, which the change of its first letter below relies on.
    if (line.size() > 5 && line.compare(0, 2, "  ") == 0 && isdigit(static_cast<unsigned char>(line[2]))) {
      last = line[2] - '0';
      from_help[last] = line.substr(5);
    } else if (last >= 0 && line.compare(0, 5, "     ") == 0) {
      // The line break becomes one blank, because the manual has the whole text on a single line.
      from_help[last] += " " + line.substr(5);
    }
  }
  // quor(1), found from this file's path: ".B N", then the entry, whose first line is the same text.
  const std::string page = read_file(
      (std::filesystem::path(__FILE__).parent_path().parent_path() / "docs" / "man" / "quor.1").string());
  const size_t section = page.find(".SH EXIT STATUS\n");
  ASSERT_NE(section, std::string::npos);
  // The search for the next heading starts one past this one, or it would find the same heading
  // again. If this is the last section, the count is so large that substr takes the rest of the
  // page.
  std::istringstream page_in(page.substr(section, page.find(".SH ", section + 1) - section));
  std::map<int, std::string> from_page;
  std::string previous;
  last = -1;
  for (std::string line; std::getline(page_in, line); previous = line) {
    // Four characters are ".B " and a single digit, so bold text of another kind is passed over.
    // The entry is the line right after it, which is why the previous line is kept.
    if (previous.rfind(".B ", 0) == 0 && previous.size() == 4 &&
        isdigit(static_cast<unsigned char>(previous[3]))) {
      // The manual's source writes a hyphen as a backslash and a minus sign, and the help text has
      // the plain sign.
      from_page[previous[3] - '0'] = std::regex_replace(line, std::regex(R"(\\-)"), "-");
    }
  }
  // Two empty maps would compare as equal, so a change of layout that made the parsing find
  // nothing would go unseen without this lower bound.
  ASSERT_GE(from_help.size(), 7u) << help.out;
  ASSERT_EQ(from_page.size(), from_help.size()) << page;
  for (const auto &[status, text] : from_help) {
    SCOPED_TRACE(status);
    std::string expected = text;
    // The help text has a small first letter and no full stop, while the manual has whole
    // sentences: "success" has to match "Success."
    expected[0] = static_cast<char>(toupper(static_cast<unsigned char>(expected[0])));
    // A status the manual lacks gives an empty text here, so it shows up as a difference. With the
    // sizes checked as equal above, a status found in the manual alone is noticed as well.
    EXPECT_EQ(from_page[status], expected + ".");
  }
}

}  // namespace
