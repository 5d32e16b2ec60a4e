// Captures as the tool reads them, run as users run it: TCP captures begun late or
// cut short, files too large or endless, raw directories that break the rule, and
// quor pcap when its output cannot be written.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support.h"
#include "tool_run.h"
#include "wire.h"

namespace {

using quor_test::Background;
using quor_test::contains;
using quor_test::lines;
using quor_test::read_file;
using quor_test::Result;
using quor_test::run;
using quor_test::TempDir;
using quor_test::write_file;

constexpr uint16_t kCmd = 0x10;

std::string message(uint32_t id, const std::string &payload, uint32_t len_on_wire = 0) {
  quor_message_header_t h{};
  h.cmd = kCmd;
  h.len = len_on_wire != 0 ? len_on_wire : static_cast<uint32_t>(payload.size());
  h.id = id;
  h.magic = QUOR_MESSAGE_MAGIC;
  h.flags = 0x3;  // what the library sets when a sender leaves them to it
  const std::vector<uint8_t> wire = quor_wire::wire_image(h);
  return std::string(wire.begin(), wire.end()) + payload;
}

void put_le(std::string &out, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) out += static_cast<char>(v >> (8 * i));
}
void put_be(std::string &out, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) out += static_cast<char>(v >> (8 * (width - 1 - i)));
}

// A little-endian pcap file of raw IPv4 packets (link type 101), each TCP
// segment with its sequence number; checksums are left zero, as the tool's
// reader does not check them.
class PcapFile {
 public:
  PcapFile() {
    put_le(bytes_, 0xA1B2C3D4, 4);
    put_le(bytes_, 2, 2);
    put_le(bytes_, 4, 2);
    put_le(bytes_, 0, 8);
    put_le(bytes_, 262144, 4);
    put_le(bytes_, 101, 4);
  }
  // `cut`: bytes of `data` the capture left out (its snapshot length).
  void segment(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint32_t seq, uint8_t flags,
               const std::string &data, size_t cut = 0) {
    std::string p;
    put_be(p, 0x4500, 2);
    put_be(p, 40 + data.size(), 2);
    put_be(p, 0x4000, 4);  // id 0, don't fragment
    put_be(p, 0x4006, 2);  // ttl 64, TCP
    put_be(p, 0, 2);
    put_be(p, src, 4);
    put_be(p, dst, 4);
    put_be(p, sport, 2);
    put_be(p, dport, 2);
    put_be(p, seq, 4);
    put_be(p, 0, 4);
    p += static_cast<char>(5 << 4);
    p += static_cast<char>(flags);
    put_be(p, 65535, 2);
    put_be(p, 0, 4);
    p += data.substr(0, data.size() - cut);
    ++packets_;
    put_le(bytes_, 1700000000, 4);
    put_le(bytes_, packets_ * 1000, 4);
    put_le(bytes_, p.size(), 4);
    put_le(bytes_, p.size() + cut, 4);
    bytes_ += p;
  }
  const std::string &bytes() const { return bytes_; }

 private:
  std::string bytes_;
  uint32_t packets_ = 0;
};

constexpr uint8_t kPush = 0x18;  // PSH, ACK
constexpr uint8_t kFin = 0x11;   // FIN, ACK

// One connection's segments, each side's sequence numbers counted on.
struct Conversation {
  PcapFile &file;
  uint32_t client_ip, server_ip;
  uint16_t client_port, server_port;
  uint32_t seq[2] = {1000, 900000};
  void send(bool from_client, const std::string &data, size_t cut = 0) {
    if (from_client) {
      file.segment(client_ip, client_port, server_ip, server_port, seq[0], kPush, data, cut);
    } else {
      file.segment(server_ip, server_port, client_ip, client_port, seq[1], kPush, data, cut);
    }
    seq[from_client ? 0 : 1] += static_cast<uint32_t>(data.size());
  }
  void fin(bool from_client) {
    if (from_client) {
      file.segment(client_ip, client_port, server_ip, server_port, seq[0]++, kFin, "");
    } else {
      file.segment(server_ip, server_port, client_ip, client_port, seq[1]++, kFin, "");
    }
  }
};

// Runs `command` through sh, for the limits a shell sets (ulimit, trap); its
// exit status, 128 + the signal for a signal.
int shell(const std::string &command) {
  const int status = system(command.c_str());
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Sanitizers (ASan, TSan) reserve far more address space than any ulimit -v we would set,
// and an emulator cannot be run from sh the way the tool is.
bool can_limit_memory() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  return std::string(QUOR_TOOL_EMULATOR).empty();
#endif
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A capture begun while the connection was already up has no SYN and, mostly, no
// acceptance byte. The sides come from the bytes: the acceptance byte where it
// is there, else which side's messages come back as replies by id; the ports
// (here the client's is the lower) only break a tie. The acceptance the capture
// never saw is not compared.
TEST(CaptureRead, ASideWithoutItsOpeningIsToldByItsBytes) {
  TempDir dir;
  Background server(dir, {"serve", "--quiet", dir.file("server.sock")});
  const struct {
    const char *name;
    uint16_t client_port, server_port;
    bool acceptance;
  } cases[] = {
      {"ports-as-usual", 50000, 20821, false},
      {"client-on-the-lower-port", 1000, 60000, false},
      {"acceptance-byte-captured", 1000, 60000, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    PcapFile file;
    Conversation conv{file, 0x7F000002, 0x7F000001, c.client_port, c.server_port};
    // The server's packet first, as a capture begun between two transactions may see it.
    if (c.acceptance) conv.send(false, "\x01");
    for (uint32_t id : {7u, 8u}) {
      const std::string request = message(id, "request " + std::to_string(id));
      conv.send(true, request);
      conv.send(false, request);  // quor serve echoes
    }
    conv.fin(true);
    conv.fin(false);
    const std::string path = dir.file(std::string(c.name) + ".pcap");
    write_file(path, file.bytes());
    Result r = run(dir, {"replay", path, "--to", server.address()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "MATCH conn 1 req 2 cmd=0x0010 id=0x00000008")) << r.out;
    EXPECT_FALSE(contains(r.out, "UNEXPECTED conn")) << r.out;
  }
}

// A capture cut short (a full disk, a copy broken off) is no whole baseline:
// its readable part is replayed and compared, and the run fails, saying why,
// so that a CI job cannot pass on half a recording.
TEST(CaptureRead, ADamagedCaptureReplaysItsReadablePartAndFails) {
  TempDir dir;
  Background server(dir, {"serve", "--quiet", dir.file("server.sock")});
  PcapFile file;
  Conversation conv{file, 0x7F000002, 0x7F000001, 50000, 20821};
  const std::string request = message(7, "request 7");
  conv.send(true, request);
  conv.send(false, request);  // quor serve echoes
  conv.send(true, message(8, "request 8"));
  // The last record is cut off in the middle of its packet.
  const std::string whole = file.bytes();
  write_file(dir.file("cut.pcap"), whole.substr(0, whole.size() - 20));
  Result r = run(
      dir, {"replay", dir.file("cut.pcap"), "--to", server.address(), "--update", dir.file("new.pcapng")});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "MATCH conn 1 req 1 cmd=0x0010 id=0x00000007")) << r.out;
  EXPECT_TRUE(contains(r.err, "replay: " + dir.file("cut.pcap") + " is damaged")) << r.err;
  // A damaged baseline is not made the new one.
  EXPECT_FALSE(exists(dir.file("new.pcapng")));
}

// Packets cut by a small snapshot length: what was cut off is a hole, not zeros
// to fill it with, so a small file stays small in memory; and when nothing of
// ours is left, the error says why.
TEST(CaptureRead, PacketsCutByTheSnapshotLengthAreHolesAndSaidSo) {
  TempDir dir;
  PcapFile file;
  constexpr uint32_t kPayload = 60000;
  // 400 connections of 40 requests, each request cut to its header and 10
  // bytes: 1.5 MB of file, 960 MB of payload had the reader made it whole.
  for (uint16_t n = 0; n < 400; ++n) {
    Conversation conv{file, 0x0A000000u + n, 0x7F000001, static_cast<uint16_t>(40000 + n), 20821};
    for (uint32_t id = 1; id <= 40; ++id) {
      conv.send(true, message(id, std::string(kPayload, 'x')), kPayload - 10);
    }
  }
  write_file(dir.file("cut.pcap"), file.bytes());
  // Through the emulator where there is one (the limit is set only where there is none).
  std::string args;
  for (const std::string &part :
       quor_test::tool_argv({"replay", dir.file("cut.pcap"), "--to", "unix:" + dir.file("nobody.sock")})) {
    args += part + " ";
  }
  args += "2>" + dir.file("err");
  // Far below what filling the holes would take.
  const int status = shell(can_limit_memory() ? "ulimit -v 400000; exec " + args : args);
  const std::string err = read_file(dir.file("err"));
  EXPECT_EQ(status, 2) << err;
  EXPECT_TRUE(contains(err,
                       "holds no connection that carries messages (packets cut short by the capture's "
                       "snapshot length: the bytes cut off are holes"))
      << err;
  EXPECT_EQ(lines(err), 1) << err;
}

// A capture is read within a stated bound: what does not start like one is
// refused at once (an endless /dev/zero included), what is larger than the
// bound before it is read.
TEST(CaptureRead, InputIsBoundedAndAnEndlessFileEndsAtOnce) {
  TempDir dir;
  write_file(dir.file("large.pcap"), PcapFile().bytes());
  ASSERT_EQ(truncate(dir.file("large.pcap").c_str(), (512 << 20) + 1), 0);
  const std::string nobody = "unix:" + dir.file("nobody.sock");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"replay", "/dev/zero", "--to", nobody}, "'/dev/zero' is neither a pcapng nor a pcap file"},
      {{"replay", dir.file("large.pcap"), "--to", nobody},
       "is larger than 512 MiB, the most a capture may hold"},
      {{"serve", dir.file("s.sock"), "--replay", dir.file("large.pcap")}, "is larger than 512 MiB"},
  };
  for (const auto &[args, text] : cases) {
    SCOPED_TRACE(args[1]);
    Result r = run(dir, args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, text)) << r.err;
    EXPECT_EQ(lines(r.err), 1) << r.err;
  }
}

// Memory running out is one line and exit 1, not an abort, and quor pcap
// leaves nothing behind.
TEST(CaptureRead, OutOfMemoryIsOneLineAndExit1) {
  if (!can_limit_memory()) GTEST_SKIP() << "SKIPPED: no address-space limit under sanitizers or an emulator";
  TempDir dir;
  const std::string raw = dir.file("raw");
  mkdir(raw.c_str(), 0755);
  write_file(raw + "/conn-1.c2s", "");
  write_file(raw + "/conn-1.s2c", "");
  ASSERT_EQ(truncate((raw + "/conn-1.c2s").c_str(), 400 << 20), 0);  // sparse: no disk taken
  const int status = shell("ulimit -v 300000; exec " + std::string(QUOR_TOOL_PATH) + " pcap " + raw + " " +
                           dir.file("out.pcapng") + " 2>" + dir.file("err"));
  const std::string err = read_file(dir.file("err"));
  EXPECT_EQ(status, 1) << err;
  EXPECT_EQ(err, "quor: pcap: out of memory\n");
  EXPECT_FALSE(exists(dir.file("out.pcapng")));
}

// One rule of what a capture directory is, for every command: both files of
// every connection, named as the monitor names them. A failing command leaves
// no output.
TEST(CaptureRaw, ADirectoryThatBreaksTheRuleIsRefusedNamingTheFile) {
  TempDir dir;
  const std::string lone = dir.file("lone"), twice = dir.file("twice");
  mkdir(lone.c_str(), 0755);
  mkdir(twice.c_str(), 0755);
  write_file(lone + "/conn-1.c2s", message(1, "x"));
  for (const char *name : {"conn-1.c2s", "conn-1.s2c", "conn-01.c2s", "conn-01.s2c"}) {
    write_file(twice + "/" + name, message(1, "x"));
  }
  const std::pair<std::string, std::string> cases[] = {
      {lone, "'" + lone + "/conn-1.s2c' is missing"},
      {twice, "'" + twice + "/conn-01.c2s' is not named as quor monitor --capture names its files"},
  };
  for (const auto &[path, text] : cases) {
    SCOPED_TRACE(path);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"pcap", path, dir.file("out.pcapng")},
          std::vector<std::string>{"replay", path, "--to", "unix:" + dir.file("nobody.sock")}}) {
      Result r = run(dir, args);
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_TRUE(contains(r.err, text)) << r.err;
      EXPECT_EQ(lines(r.err), 1) << r.err;
    }
    EXPECT_FALSE(exists(dir.file("out.pcapng")));
  }
}

// A raw directory's connections keep the numbers of their files.
TEST(CaptureRaw, ConnectionsKeepTheirFileNumbers) {
  TempDir dir;
  Background server(dir, {"serve", "--quiet", dir.file("server.sock")});
  const std::string raw = dir.file("raw");
  mkdir(raw.c_str(), 0755);
  const std::string request = message(5, "only the second");
  write_file(raw + "/conn-2.c2s", request);
  write_file(raw + "/conn-2.s2c", "\x01" + request);
  Result r = run(dir, {"replay", raw, "--to", server.address()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "MATCH conn 2 req 1 cmd=0x0010 id=0x00000005")) << r.out;
}

// The raw directory keeps a connection whose server could not be reached, as
// the pcapng does: two empty files.
TEST(CaptureRaw, MonitorKeepsAConnectionWhoseServerWasUnreachable) {
  TempDir dir;
  const std::string raw = dir.file("raw");
  {
    Background monitor(dir, {"monitor", "--quiet", "--listen", dir.file("monitor.sock"), "--to",
                             dir.file("nobody.sock"), "--capture", raw});
    Result call = run(dir, {"call", monitor.address(), "--cmd", "0x10"});
    EXPECT_NE(call.status, 0);
    monitor.tool().wait_for_stderr("conn 1: cannot connect to");
  }
  for (const char *name : {"/conn-1.c2s", "/conn-1.s2c"}) {
    EXPECT_TRUE(exists(raw + name)) << name;
    EXPECT_EQ(read_file(raw + name), "") << name;
  }
}

// quor pcap writes its output whole or not at all; a reader that goes away is
// exit 1 with one line, not death by SIGPIPE.
TEST(CapturePcap, AnOutputThatCannotBeWrittenWholeIsRemovedOrReported) {
  if (!std::string(QUOR_TOOL_EMULATOR).empty()) GTEST_SKIP() << "SKIPPED: runs the tool from sh";
  TempDir dir;
  const std::string raw = dir.file("raw");
  mkdir(raw.c_str(), 0755);
  std::string requests;
  for (uint32_t id = 1; id <= 64; ++id) requests += message(id, std::string(16000, 'p'));
  write_file(raw + "/conn-1.c2s", requests);
  write_file(raw + "/conn-1.s2c", "\x01" + requests);
  const std::string tool = QUOR_TOOL_PATH;

  // A file size limit of 64 KiB; SIGXFSZ ignored, so that the write fails.
  int status = shell("trap '' XFSZ; ulimit -f 64; exec " + tool + " pcap " + raw + " " +
                     dir.file("out.pcapng") + " 2>" + dir.file("err"));
  std::string err = read_file(dir.file("err"));
  EXPECT_EQ(status, 8) << err;
  EXPECT_EQ(err, "quor: pcap: writing the capture failed: File too large\n");
  EXPECT_FALSE(exists(dir.file("out.pcapng")));

  shell("(" + tool + " pcap " + raw + " - 2>" + dir.file("err2") + "; echo $? >" + dir.file("status") +
        ") | head -c 10 >/dev/null");
  err = read_file(dir.file("err2"));
  EXPECT_EQ(read_file(dir.file("status")), "1\n") << err;
  EXPECT_EQ(err, "quor: pcap: the reader of the capture has gone\n");
}

}  // namespace
