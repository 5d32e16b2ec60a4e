// The quor tool, run as its users run it: serve, call, monitor and decode against each other.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "tool_run.h"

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

// A frame built byte by byte, independent of the library and the tool.
std::string frame(uint16_t cmd, uint32_t id, const std::string &payload, uint32_t magic = 0x12345678) {
  std::string f(44, '\0');
  auto put32 = [&f](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  f[0] = static_cast<char>(cmd >> 8);
  f[1] = static_cast<char>(cmd);
  f[3] = 1;  // src
  f[5] = 2;  // dst
  put32(20, static_cast<uint32_t>(payload.size()));
  put32(24, id);
  put32(36, magic);
  put32(40, 3);
  return f + payload;
}

TEST(ToolServe, AnswersEchoOkErrorAndSilentOverUnixAndTcp) {
  TempDir dir;
  struct Case {
    std::string reply;
    std::vector<std::string> call_args;
    int status;
    std::vector<std::string> shown;  // on the client's standard output or error
  };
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
  for (const std::string &where : {dir.file("s.sock"), std::string("tcp:127.0.0.1:0")}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(where + " --reply " + c.reply);
      Background server(dir, {"serve", where, "--reply", c.reply});
      std::vector<std::string> args = {"call", server.address()};
      args.insert(args.end(), c.call_args.begin(), c.call_args.end());
      Result r = run(dir, args);
      EXPECT_EQ(r.status, c.status) << r.err;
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
  Result nobody = run(dir, {"call", dir.file("nobody.sock")});
  EXPECT_EQ(nobody.status, 3);
  EXPECT_TRUE(contains(nobody.err, "cannot connect: No such file or directory")) << nobody.err;
}

TEST(ToolServe, CredShowsTheCallersIdsAndCountEndsTheServer) {
  TempDir dir;
  Background server(dir, {"--json", "serve", dir.file("c.sock"), "--cred", "--count", "1"});
  write_file(dir.file("who"), "who");
  Tool call(dir, {"call", server.address(), "--file", "-"}, dir.file("who"));
  const pid_t caller = call.pid();
  EXPECT_EQ(call.wait(), 0) << call.err();
  EXPECT_EQ(server.tool().wait(), 0) << server.tool().err();
  std::string out = server.tool().out();
  std::string cred = "\"cred\":{\"pid\":" + std::to_string(caller) + ",\"uid\":" + std::to_string(getuid()) +
                     ",\"gid\":" + std::to_string(getgid()) + "}";
  EXPECT_TRUE(contains(out, "{\"conn\":1,\"dir\":\"<-\",\"cmd\":0,")) << out;
  EXPECT_TRUE(contains(out, cred)) << out;
  EXPECT_TRUE(contains(out, "\"payload\":\"77686f\"}\n")) << out;
  struct stat st;
  EXPECT_NE(stat(dir.file("c.sock").c_str(), &st), 0) << "the server left its socket behind";
}

TEST(ToolServe, DelayHoldsTheAnswerBack) {
  TempDir dir;
  Background server(dir, {"serve", dir.file("d.sock"), "--delay", "300"});
  const Clock::time_point start = Clock::now();
  Result r = run(dir, {"call", server.address(), "--data", "late"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(ms_since(start), 300.0);
  EXPECT_TRUE(contains(r.out, "\"late\"")) << r.out;
}

TEST(ToolMonitor, ForwardsEveryByteAndPrintsBothDirections) {
  TempDir dir;
  std::string payload;
  for (int i = 0; i < 5000; ++i) payload += static_cast<char>((i * 7) & 0xFF);
  write_file(dir.file("payload"), payload);
  Background server(dir, {"serve", dir.file("real.sock")});
  Background monitor(
      dir, {"monitor", "--listen", "tcp:127.0.0.1:0", "--to", server.address(), "--capture", dir.path()});
  Result r = run(dir, {"call", monitor.address(), "--file", dir.file("payload"), "--out", dir.file("back"),
                       "--cmd", "0x77"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.file("back")), payload);
  monitor.tool().wait_for_stdout("closed by client");
  std::string out = monitor.tool().out();
  EXPECT_TRUE(contains(out, " conn 1 s->c -- acceptance byte 0x01\n")) << out;
  EXPECT_TRUE(contains(out, " conn 1 c->s cmd=0x0077 src=0 dst=0 dest=0 status=0 len=5000 ")) << out;
  EXPECT_TRUE(contains(out, " conn 1 s->c cmd=0x0077 src=0 dst=0 dest=0 status=0 len=5000 ")) << out;
  EXPECT_TRUE(contains(out, "closed by client (5044 bytes c->s, 5045 bytes s->c)")) << out;
  // The capture is the raw stream: it decodes to the same message.
  Result decoded = run(dir, {"decode", dir.file("conn-1.s2c")});
  EXPECT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_TRUE(contains(decoded.out, "@0 -- acceptance byte 0x01\n@1 cmd=0x0077 ")) << decoded.out;
}

TEST(ToolMonitor, EndOfEitherSideEndsTheOther) {
  TempDir dir;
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
        "quor: decode: next frame found at offset 96 after skipping 47 bytes\n"}},
      {"cut payload",
       hello + hello.substr(0, 46),
       5,
       {"@0 cmd=0x0102"},
       {"quor: decode: truncated frame at offset 49: the stream ends after 46 of 49 bytes (len 5)\n"}},
      {"cut header",
       empty + empty.substr(0, 20),
       5,
       {"@0 cmd=0x0103"},
       {"quor: decode: truncated frame at offset 44: the stream ends after 20 of 44 header bytes\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("stream"), c.stream);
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
  EXPECT_EQ(json.out,
            "{\"offset\":0,\"cmd\":258,\"src\":1,\"dst\":2,\"dest\":0,\"status\":0,\"len\":5,\"id\":315905,"
            "\"thread\":\"0x0\",\"magic\":305419896,\"flags\":3,\"app\":\"0000000000000000000000000000\","
            "\"payload\":\"68656c6c6f\"}\n");
  Result dump = run(dir, {"--hexdump", "decode", dir.file("stream")});
  EXPECT_TRUE(contains(dump.out, "flags=0x3\n    000000  68 65 6c 6c 6f ")) << dump.out;
  EXPECT_TRUE(contains(dump.out, "  |hello|\n")) << dump.out;
}

TEST(ToolErrors, BadInputExitsWith2WithOneLineThatSaysWhy) {
  TempDir dir;
  write_file(dir.file("big"), std::string(0xFFFD5, 'x'));
  const std::string sock = dir.file("never.sock");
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
      {{"serve", sock, "--count", "0"}, "--count needs at least 1 request"},
      {{"monitor", "--listen", sock}, "monitor: both --listen ADDR and --to ADDR are needed"},
      {{"decode", dir.file("missing")}, "decode: cannot open '" + dir.file("missing") + "'"},
      {{"monitor", "--listen", sock, "--to", dir.file("s"), "--pcap", dir.file("no/such/dir")},
       "monitor: cannot create '" + dir.file("no/such/dir") + "'"},
      {{"pcap", dir.path(), "-"}, "pcap: no conn-N.c2s files in '" + dir.path() + "'"},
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
    EXPECT_EQ(r.out, "");
  }
  Result bare = run(dir, {});
  EXPECT_EQ(bare.status, 2);
  EXPECT_TRUE(contains(bare.err, "Usage: quor")) << bare.err;
}

TEST(ToolCli, HelpAndVersion) {
  TempDir dir;
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--help"}, "Exit status:\n  0  success\n"}, {{"--version"}, "quor 1."},
      {{"serve", "--help"}, "--reply MODE"},        {{"call", "--help"}, "--timeout MS"},
      {{"monitor", "--help"}, "--listen ADDR"},     {{"decode", "--help"}, "Usage: quor decode"},
      {{"demo", "--help"}, "Usage: quor demo"},
      {{"replay", "--help"}, "Usage: quor replay [OPTIONS] CAPTURE --to ADDR"},
  };
  for (const auto &[args, text] : cases) {
    SCOPED_TRACE(args[0]);
    Result r = run(dir, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, text)) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(ToolDemo, RunsTheTourAndRemovesWhatItCreated) {
  TempDir dir;
  TempDir scratch;  // the demo's TMPDIR: empty again afterwards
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
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (dirent *e = readdir(d)) entries += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
  closedir(d);
  EXPECT_EQ(entries, 0);
}

}  // namespace
