// `quor monitor --fault`: raw peers of the tests' own on both sides, and the library's client, through the
// monitor.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "json.h"
#include "support.h"
#include "tool_run.h"
#include "wire.h"

using namespace quor_test;
using Bytes = std::vector<uint8_t>;

namespace {

// Value-initialising the header leaves the fields not set here, such as status and dest, at zero,
// so the bytes are the same on each run. The len always matches the payload, and a test that needs
// a wrong one has to change it afterwards.
Bytes msg(uint16_t cmd, uint32_t id, const std::string &payload) {
  quor_message_header_t h{};
  h.cmd = cmd;
  h.id = id;
  h.len = static_cast<uint32_t>(payload.size());
  h.magic = QUOR_MESSAGE_MAGIC;
  h.flags = 3;
  h.src = 1;
  h.dst = 2;
  return quor_wire::wire_message(h, Bytes(payload.begin(), payload.end()));
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// How a connection looks to a reader once the bytes it expected are in.
enum class Ending { kOpen, kEnded, kReset };
// Names rather than enum values, so that a failed comparison of two endings prints readable words.
const char *ending_name(Ending e) {
  return e == Ending::kOpen ? "open" : e == Ending::kEnded ? "ended" : "reset";
}

// Nothing more within `quiet_ms`: open; else EOF (ended) or ECONNRESET (reset).
Ending ending(int fd, int quiet_ms = 150) {
  pollfd p = {fd, POLLIN, 0};
  // The wait ends as soon as something happens, so the full quiet_ms is spent only on a link that
  // stays open. poll reports a hang-up or an error even though only POLLIN was asked for.
  if (poll(&p, 1, quiet_ms) == 0) return Ending::kOpen;
  uint8_t byte;
  ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
  if (n == 0) return Ending::kEnded;
  if (n < 0 && errno == ECONNRESET) return Ending::kReset;
  // A data byte, or an error other than ECONNRESET, lands here. The test fails whatever ending it
  // expected, and kOpen is only a value to return.
  ADD_FAILURE() << "more bytes than expected (" << n << ")";
  return Ending::kOpen;
}

void send_all(int fd, const Bytes &bytes) { write_bytes(fd, bytes.data(), bytes.size()); }

// A raw server of the test's own, the monitor in front of it, and clients.
class Rig {
 public:
  // The order matters: the server socket is bound and listening before the monitor starts, because
  // its final address is part of the monitor's command line. The caller's fault rules go before
  // the other options.
  Rig(const TempDir &dir, bool tcp, const std::vector<std::string> &fault_args,
      std::vector<std::string> more = {})
      : tcp_(tcp) {
    listen_fd_ = socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string to;
    if (tcp) {
      // Port 0 lets the kernel choose a free port, and bound_port reads the choice back for the
      // --to argument.
      sockaddr_in a = loopback_address(0);
      EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
      to = "tcp:127.0.0.1:" + std::to_string(bound_port(listen_fd_));
    } else {
      sockaddr_un a = unix_address(dir.file("s.sock"));
      EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
      to = dir.file("s.sock");
    }
    EXPECT_EQ(listen(listen_fd_, 16), 0);
    std::vector<std::string> args = {"monitor", "--listen", tcp ? "tcp:127.0.0.1:0" : dir.file("m.sock"),
                                     "--to", to};
    args.insert(args.end(), fault_args.begin(), fault_args.end());
    args.insert(args.end(), more.begin(), more.end());
    monitor_ = std::make_unique<Background>(dir, args);
  }
  // Members are destroyed after this body, so unless stop() ran earlier the monitor is still
  // running while the test's descriptors are closed.
  ~Rig() {
    for (int fd : fds_) close(fd);
    close(listen_fd_);
  }
  Tool &monitor() { return monitor_->tool(); }
  // Ends the monitor by destroying its Background. Neither monitor() nor connect() may be used
  // afterwards, as both go through the pointer that is now null, so a test copies the output it
  // needs first.
  void stop() { monitor_.reset(); }

  // The two outer ends of one connection, with the monitor between them. The descriptors stay in
  // the Rig's list and its destructor closes them, so a test may simply drop a Link.
  struct Link {
    int client = -1, server = -1;
  };
  // A client through the monitor and the server's end of it, the acceptance byte passed.
  Link connect() {
    Link link;
    link.client = socket(tcp_ ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fds_.push_back(link.client);
    const std::string &address = monitor_->address();
    int rc;
    if (tcp_) {
      sockaddr_in a =
          loopback_address(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
      // The leading :: is needed, since inside the class the plain name means this member
      // function.
      rc = ::connect(link.client, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
      // The path is what follows the first colon. Without a colon, npos + 1 wraps to 0 and the
      // whole address is taken as the path.
      sockaddr_un a = unix_address(address.substr(address.find(':') + 1));
      rc = ::connect(link.client, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    EXPECT_EQ(rc, 0) << strerror(errno);
    // The connection accepted here is the monitor's own towards the server, not the client's, so
    // it may arrive a little after the client's connect has returned.
    pollfd p = {listen_fd_, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, kStartTimeoutMs), 1);
    link.server = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    fds_.push_back(link.server);
    EXPECT_GE(link.server, 0);
    // Taking this byte off the client's end here means that later reads on both ends start at a
    // message boundary.
    const uint8_t accepted = 0x01;
    write_bytes(link.server, &accepted, 1);
    EXPECT_EQ(read_bytes(link.client, 1), Bytes{0x01});
    return link;
  }

 private:
  bool tcp_;
  int listen_fd_ = -1;
  // Both ends of each link made by connect(), kept until the destructor closes them.
  std::vector<int> fds_;
  std::unique_ptr<Background> monitor_;
};

// The cmd values differ so that a rule with cmd=2 picks the middle message alone, with a neighbour
// on each side to show what happens before and after it. With a 44-byte header, one and two take
// 47 bytes each and three takes 49.
const Bytes kOne = msg(1, 0x101, "one"), kTwo = msg(2, 0x102, "two"), kThree = msg(3, 0x103, "three");
// Its cmd is none of the three above, and its payload of five bytes makes it 49 bytes long.
const Bytes kReply = msg(9, 0x901, "reply");

// Same cmd and id as kTwo. With a three-byte payload the header is identical too, so only the
// payload differs from the original message.
Bytes with_payload(const std::string &payload) { return msg(2, 0x102, payload); }

// Runs each action on the middle of three messages, over both transports and in both directions.
// Each of the 44 combinations gets its own directory, monitor and connection, so a link ended by
// one case cannot affect the next.
TEST(ToolFault, EachActionDeliversWhatItsRuleSays) {
  struct Case {
    std::string action;
    Bytes received;  // what the receiver gets of one, two, three
    Ending receiver_end;
  };
  // kTwo has 47 bytes: 46 loses only the last payload byte, while 10 stops inside the header.
  const Bytes two_cut(kTwo.begin(), kTwo.begin() + 46), two_head(kTwo.begin(), kTwo.begin() + 10);
  // Payload bytes are given in hex from an index: 5859 at index 1 turns "two" into "tXY". Writing
  // 58595a at index 2 has room for one byte only, so the result is "twX" and the length stays 3. A
  // truncate of 1000 exceeds the 47 bytes, so the message passes whole, but the link still ends
  // after it and three is lost.
  const Case cases[] = {
      {"drop", cat({kOne, kThree}), Ending::kOpen},
      {"duplicate", cat({kOne, kTwo, kTwo, kThree}), Ending::kOpen},
      {"set payload[1]=5859", cat({kOne, with_payload("tXY"), kThree}), Ending::kOpen},
      {"set payload[2]=58595a", cat({kOne, with_payload("twX"), kThree}), Ending::kOpen},
      {"delay 20", cat({kOne, kTwo, kThree}), Ending::kOpen},
      {"stall 20 20", cat({kOne, kTwo, kThree}), Ending::kOpen},
      {"truncate 46", cat({kOne, two_cut}), Ending::kEnded},
      {"truncate 10", cat({kOne, two_head}), Ending::kEnded},
      {"truncate 1000", cat({kOne, kTwo}), Ending::kEnded},
      {"close", kOne, Ending::kEnded},
      {"reset", kOne, Ending::kReset},
  };
  for (bool tcp : {false, true}) {
    for (const char *dir_name : {"c2s", "s2c"}) {
      for (const Case &c : cases) {
        SCOPED_TRACE(std::string(tcp ? "tcp " : "unix ") + dir_name + " " + c.action);
        TempDir dir;
        Rig rig(dir, tcp, {"--fault", std::string(dir_name) + " cmd=2 " + c.action});
        Rig::Link link = rig.connect();
        const bool c2s = std::string(dir_name) == "c2s";
        const int from = c2s ? link.client : link.server, to = c2s ? link.server : link.client;
        // The three messages are handed over as one buffer, so the monitor has to find the
        // boundaries between them itself.
        send_all(from, cat({kOne, kTwo, kThree}));
        EXPECT_EQ(read_bytes(to, c.received.size()), c.received);
        // Over Unix-domain sockets a close never resets: the end is an end.
        const Ending expected = !tcp && c.receiver_end == Ending::kReset ? Ending::kEnded : c.receiver_end;
        EXPECT_STREQ(ending_name(ending(to)), ending_name(expected));
        if (expected == Ending::kOpen) {
          // The other direction is not touched by the rule.
          send_all(to, kReply);
          EXPECT_EQ(read_bytes(from, kReply.size()), kReply);
        } else {
          // The sender's side must end as well, but whether it sees an end or a reset is left
          // open.
          EXPECT_NE(ending(from), Ending::kOpen);
        }
      }
    }
  }
}

// Gives each header field its own rule and its own message, all on one connection. The expected
// bytes come from applying the same change in C++ and encoding the header again, so an unwanted
// change to any other byte shows up in the comparison.
TEST(ToolFault, RewritesEachHeaderFieldAndNothingElse) {
  struct Case {
    const char *assignment;
    // Makes on the decoded header the change that the assignment text asks of the monitor.
    void (*change)(quor_message_header_t &);
  };
  const Case cases[] = {
      {"status=200", [](quor_message_header_t &h) { h.status = 200; }},
      {"id=0xA1B2C3D4", [](quor_message_header_t &h) { h.id = 0xA1B2C3D4; }},
      {"len=7", [](quor_message_header_t &h) { h.len = 7; }},
      {"flags=0x10", [](quor_message_header_t &h) { h.flags = 0x10; }},
      {"magic=0xDEADBEEF", [](quor_message_header_t &h) { h.magic = 0xDEADBEEF; }},
      {"src=11", [](quor_message_header_t &h) { h.src = 11; }},
      {"dst=12", [](quor_message_header_t &h) { h.dst = 12; }},
      {"dest=13", [](quor_message_header_t &h) { h.dest = 13; }},
  };
  std::vector<std::string> args;
  // Rule i matches cmd i + 1, so each message meets exactly one rule: the first is "c2s cmd=1 set
  // status=200", the third "c2s cmd=3 set len=7".
  for (size_t i = 0; i < std::size(cases); ++i)
    args.insert(args.end(), {"--fault", "c2s cmd=" + std::to_string(i + 1) + " set " + cases[i].assignment});
  TempDir dir;
  Rig rig(dir, true, args);
  Rig::Link link = rig.connect();
  Bytes sent, expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The text "payload" is 7 bytes long, so the len=7 case keeps a length that fits the bytes
    // behind the header.
    const Bytes m = msg(static_cast<uint16_t>(i + 1), static_cast<uint32_t>(0x500 + i), "payload");
    quor_message_header_t h = quor_wire::header_from_wire(m.data());
    cases[i].change(h);
    // The payload starts at byte 44, right after the header on the wire.
    const Bytes changed = quor_wire::wire_message(h, Bytes(m.begin() + 44, m.end()));
    sent.insert(sent.end(), m.begin(), m.end());
    expected.insert(expected.end(), changed.begin(), changed.end());
  }
  // The rules cover cmd 1 to 8, so this one matches none. Its unchanged arrival shows that the
  // monitor still finds message boundaries after sending out rewritten magic and len values.
  const Bytes untouched = msg(100, 0x600, "last");
  sent.insert(sent.end(), untouched.begin(), untouched.end());
  expected.insert(expected.end(), untouched.begin(), untouched.end());
  send_all(link.client, sent);
  EXPECT_EQ(read_bytes(link.server, expected.size()), expected);
  EXPECT_EQ(ending(link.server), Ending::kOpen);
}

TEST(ToolFault, DelayAndStallHoldOnlyTheirDirectionAndConnection) {
  for (const char *action : {"delay 600", "stall 20 600"}) {
    SCOPED_TRACE(action);
    TempDir dir;
    // conn=1 and nth=1 limit the rule to the first message of the first connection, which is why
    // the link opened later is not held.
    Rig rig(dir, false, {"--fault", std::string("c2s conn=1 nth=1 ") + action});
    Rig::Link held = rig.connect();
    const bool stall = std::string(action).rfind("stall", 0) == 0;
    // Taken before the send, so the measured time includes the whole hold.
    const Clock::time_point start = Clock::now();
    // Two matches no rule itself but must wait behind one, since the bytes of a direction stay in
    // order.
    send_all(held.client, cat({kOne, kTwo}));
    // Meanwhile the other direction and another connection go on.
    send_all(held.server, kReply);
    EXPECT_EQ(read_bytes(held.client, kReply.size()), kReply);
    Rig::Link other = rig.connect();
    send_all(other.client, kOne);
    EXPECT_EQ(read_bytes(other.server, kOne.size()), kOne);
    // A stall lets the message's first 20 bytes through at once.
    const size_t early = stall ? 20 : 0;
    if (stall) { EXPECT_EQ(read_bytes(held.server, early), Bytes(kOne.begin(), kOne.begin() + 20)); }
    // An empty result after 100 ms without a byte shows that the hold is still on, well before its
    // 600 ms are over.
    EXPECT_TRUE(read_bytes(held.server, 1, 100).empty()) << "the held bytes came early";
    const Bytes all = cat({kOne, kTwo});
    // A delay leaves all 94 bytes to come, a stall the last 74.
    EXPECT_EQ(read_bytes(held.server, all.size() - early),
              Bytes(all.begin() + static_cast<long>(early), all.end()));
    // The lower bound allows 50 ms of timing error. The upper one grows with the machine's slack,
    // so that a slow run does not fail.
    EXPECT_GE(ms_since(start), 550);
    EXPECT_LT(ms_since(start), 600 + timing_slack_ms() * 3);
  }
}

// Bytes that are no message stream go on as they come: a rule needs frames.
TEST(ToolFault, AStreamThatIsNoLongerMessagesIsForwardedAsItComes) {
  TempDir dir;
  // With no condition the rule matches each message, so whatever still arrives was not treated as
  // one.
  Rig rig(dir, false, {"--fault", "c2s drop"});
  Rig::Link link = rig.connect();
  quor_message_header_t bad{};
  bad.magic = 0xDEADBEEF;
  const Bytes junk = quor_wire::wire_image(bad);
  // One is dropped as a message. The header with the wrong magic ends the framing, and two then
  // passes although it is well formed, because the monitor does not look for messages again on
  // this stream.
  send_all(link.client, cat({kOne, junk, kTwo}));
  EXPECT_EQ(read_bytes(link.server, junk.size() + kTwo.size()), cat({junk, kTwo}));
  EXPECT_EQ(ending(link.server), Ending::kOpen);
}

// A cut that waits behind a hold comes when the hold ends, not at the next byte.
TEST(ToolFault, CutBehindAHoldEndsTheLinkWhenTheHoldEnds) {
  TempDir dir;
  // One pauses after 10 bytes for 300 ms, and two is cut to 20 bytes while it waits behind that
  // pause. The receiver should get 47 + 20 bytes and then the end.
  Rig rig(dir, false, {"--fault", "c2s nth=1 stall 10 300", "--fault", "c2s nth=2 truncate 20"});
  Rig::Link link = rig.connect();
  const Clock::time_point start = Clock::now();
  send_all(link.client, cat({kOne, kTwo}));
  const Bytes expected = cat({kOne, Bytes(kTwo.begin(), kTwo.begin() + 20)});
  EXPECT_EQ(read_bytes(link.server, expected.size()), expected);
  // The long limit costs nothing when the end comes on time. Nothing more is sent, so an end that
  // needed another byte to set it off would show as open.
  EXPECT_EQ(ending(link.server, 2000), Ending::kEnded);
  EXPECT_GE(ms_since(start), 250);
  EXPECT_LT(ms_since(start), 300 + timing_slack_ms() * 3);
}

// Only text closed by a newline is parsed, so a last line still being written is left out. A
// complete line that is not valid JSON makes parse throw.
std::vector<nlohmann::json> json_lines(const std::string &text) {
  std::vector<nlohmann::json> out;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    out.push_back(nlohmann::json::parse(text.substr(at, end - at)));
  return out;
}

TEST(ToolFault, EachFaultIsOneJsonObjectAndOneLogLineAndTheCaptureKeepsWhatWasSent) {
  TempDir dir;
  Rig rig(dir, false, {"--fault", "c2s nth=2 drop", "--fault", "s2c cmd=9 set status=3"},
          {"--json", "--fault-log", dir.file("faults.log"), "--capture", dir.file("raw")});
  Rig::Link link = rig.connect();
  send_all(link.client, cat({kOne, kTwo, kThree}));
  EXPECT_EQ(read_bytes(link.server, kOne.size() + kThree.size()), cat({kOne, kThree}));
  send_all(link.server, kReply);
  // Byte 14 of the header on the wire holds the status value that the second rule set.
  EXPECT_EQ(read_bytes(link.client, kReply.size())[14], 3);
  close(link.client);
  // Both faults happen before the close, so the output is read only once the monitor has reported
  // the closing.
  rig.monitor().wait_for_stdout("closed by client");
  const std::string out = rig.monitor().out();
  const std::string log = read_file(dir.file("faults.log"));
  rig.stop();
  std::vector<nlohmann::json> faults;
  // The output carries other events too, and the default value covers objects without an event
  // key.
  for (const nlohmann::json &j : json_lines(out))
    if (j.value("event", "") == "fault") faults.push_back(j);
  // An assertion rather than an expectation, because the lines below index both entries.
  ASSERT_EQ(faults.size(), 2u) << out;
  EXPECT_EQ(faults[0]["conn"], 1);
  EXPECT_EQ(faults[0]["dir"], "c->s");
  EXPECT_EQ(faults[0]["cmd"], 2);
  EXPECT_EQ(faults[0]["id"], 0x102);
  EXPECT_EQ(faults[0]["rule"], "c2s nth=2 drop");
  EXPECT_EQ(faults[1]["dir"], "s->c");
  EXPECT_EQ(faults[1]["id"], 0x901);
  EXPECT_EQ(faults[1]["rule"], "s2c cmd=9 set status=3");
  const std::vector<nlohmann::json> logged = json_lines(log);
  ASSERT_EQ(logged.size(), 2u) << log;
  for (size_t i = 0; i < 2; ++i) {
    for (const char *key : {"conn", "dir", "cmd", "id", "rule"})
      EXPECT_EQ(logged[i][key], faults[i][key]) << key;
  }
  // The raw capture is what each side sent, the dropped message included.
  const Bytes sent = cat({kOne, kTwo, kThree});
  EXPECT_EQ(read_file(dir.file("raw/conn-1.c2s")), std::string(sent.begin(), sent.end()));
}

// The ids of 40 messages that a p= rule with `seed` lets through.
std::set<uint32_t> let_through(uint64_t seed, std::set<uint32_t> *logged) {
  // Sends ids 1 to 40 and gathers the ones that arrive, while the dropped ones are added to
  // *logged from the fault log. As no id repeats, the sizes of the two sets count messages.
  TempDir dir;
  Rig rig(dir, false,
          {"--fault", "c2s p=0.5 drop", "--seed", std::to_string(seed), "--fault-log", dir.file("log")});
  Rig::Link link = rig.connect();
  Bytes all;
  for (uint32_t id = 1; id <= 40; ++id) {
    const Bytes m = msg(1, id, "x");
    all.insert(all.end(), m.begin(), m.end());
  }
  send_all(link.client, all);
  // Closing only the sending half lets the end of the stream follow the last message, so the read
  // loop below stops without knowing how many were dropped.
  shutdown(link.client, SHUT_WR);
  std::set<uint32_t> ids;
  for (int i = 0; i < 40; ++i) {
    // Each message is 44 header bytes and one payload byte. A shorter read means the stream has
    // ended.
    const Bytes m = read_bytes(link.server, 45);
    if (m.size() < 45) break;
    ids.insert(quor_wire::header_from_wire(m.data()).id);
  }
  // Ends the other direction too, after which the monitor reports the connection closed. The log
  // is read only then.
  shutdown(link.server, SHUT_WR);
  rig.monitor().wait_for_stdout("closed by");
  for (const nlohmann::json &j : json_lines(read_file(dir.file("log"))))
    logged->insert(j["id"].get<uint32_t>());
  return ids;
}

TEST(ToolFault, SeededChanceRepeatsWithTheSeedAndChangesWithAnother) {
  std::set<uint32_t> logged1, logged2, logged3;
  const std::set<uint32_t> first = let_through(11, &logged1);
  EXPECT_EQ(let_through(11, &logged2), first);
  EXPECT_NE(let_through(12, &logged3), first);
  EXPECT_EQ(logged1, logged2);
  // The log names exactly the messages that did not arrive.
  EXPECT_EQ(first.size() + logged1.size(), 40u);
  for (uint32_t id : logged1) EXPECT_EQ(first.count(id), 0u) << id;
  // If the rule dropped everything or nothing, the sum and overlap checks above would still hold,
  // so both sets must have members.
  EXPECT_FALSE(logged1.empty());
  EXPECT_FALSE(first.empty());
}

TEST(ToolFault, BadRulesEndTheRunInOneLineBeforeListening) {
  TempDir dir;
  write_file(dir.file("rules"), "# good, then bad\nc2s drop\ns2c nth=x drop\n");
  // Each entry pairs the extra arguments with the text expected after "quor: ". The last one has
  // no fault rule at all, which makes --seed itself the error.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--fault", "c2s cmd=1-0 drop"},
       "monitor: fault rule 'c2s cmd=1-0 drop': cmd: the range '1-0' ends below its start"},
      {{"--fault", "s2c explode"}, "monitor: fault rule 's2c explode': unknown word 'explode'"},
      {{"--faults", dir.file("rules")},
       "monitor: " + dir.file("rules") + ":3: fault rule 's2c nth=x drop': nth: 'x' is not a count"},
      {{"--faults", dir.file("none")}, "monitor: cannot read the --faults file '" + dir.file("none") + "'"},
      {{"--fault", "p=0.1 drop", "--seed", "-3"}, "monitor: --seed: '-3' is not a number"},
      {{"--seed", "3"}, "monitor: --seed and --fault-log go with fault rules"},
  };
  for (const auto &[args, expected] : cases) {
    SCOPED_TRACE(expected);
    std::vector<std::string> all = {"monitor", "--listen", dir.file("m.sock"), "--to", dir.file("s.sock")};
    all.insert(all.end(), args.begin(), args.end());
    Result r = run(dir, all);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_TRUE(contains(r.err, "quor: " + expected)) << r.err;
    // Together with the single line of error output, this shows that the run stopped before the
    // monitor announced an address.
    EXPECT_FALSE(contains(r.err, "listening")) << r.err;
  }
  // A log that cannot be created is an output that failed.
  Result r = run(dir, {"monitor", "--listen", dir.file("m.sock"), "--to", dir.file("s.sock"), "--fault",
                       "drop", "--fault-log", dir.file("no/dir/log")});
  // The rule here is valid, so the result is 8 for the failed output and not the 2 of a bad
  // command line.
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, "quor: monitor: cannot create the --fault-log '" + dir.file("no/dir/log") +
                       "': No such file or directory\n");
}

std::string wifi_description() {
  // Goes from this source file up to the directory above tests, so the example must still be there
  // in the source tree when the test runs.
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "examples" / "wifi.json").string();
}

TEST(ToolFault, CmdNamesComeFromTheDescriptionAndAnUndescribedCmdIsAWarning) {
  TempDir dir;
  Rig rig(
      dir, false,
      {"--schema", wifi_description(), "--fault", "c2s cmd=wifi.scan drop", "--fault", "cmd=0x7777 drop"});
  // A number that no command has only draws a warning. The monitor still starts, and the rest of
  // the test uses it.
  EXPECT_TRUE(contains(rig.monitor().err(),
                       "quor: monitor: warning: fault rule 'cmd=0x7777 drop' can never "
                       "match: no command of the description has its cmd\n"))
      << rig.monitor().err();
  Rig::Link link = rig.connect();
  // The description gives wifi.scan the cmd 0x0201, so both scans are dropped and only the message
  // between them arrives.
  const Bytes scan = msg(0x0201, 0x201, "s"), other = msg(0x0202, 0x202, "j");
  send_all(link.client, cat({scan, other, scan}));
  EXPECT_EQ(read_bytes(link.server, other.size()), other);
  EXPECT_EQ(ending(link.server), Ending::kOpen);

  // A name that cannot be resolved has no cmd to match, so unlike the unknown number above it ends
  // the run.
  Result r = run(dir, {"monitor", "--listen", dir.file("x.sock"), "--to", dir.file("s.sock"), "--schema",
                       wifi_description(), "--fault", "cmd=wifi.nope drop"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "quor: monitor: fault rule 'cmd=wifi.nope drop': cmd: no command 'wifi.nope' in wifi (quor "
            "describe --schema FILE lists them)\n");
}

// Here both ends are the tool's own serve and call commands, so what is checked is the exit status
// and text a user gets when the monitor disturbs the exchange.
TEST(ToolFault, LibraryClientSeesTheDocumentedResult) {
  struct Case {
    std::string rule;
    std::vector<std::string> call;
    int status;
    std::string seen;  // on the call's standard output or error
  };
  // A missing or late reply exits with 4, and a link that breaks before the whole reply has come
  // exits with 6. A changed status in the reply is still an answer, so that call exits with 0 and
  // prints it.
  const Case cases[] = {
      {"c2s nth=1 drop", {"--timeout", "300"}, 4, "no reply within 300 ms"},
      {"s2c nth=1 set status=16", {}, 0, " status=16 "},
      {"s2c nth=1 truncate 30", {}, 6, "call: "},
      {"s2c nth=1 close", {}, 6, "call: "},
      {"s2c nth=1 reset", {}, 6, "call: "},
      // The library waits for a reply in cycles of up to a second: a 300 ms
      // deadline fires after about one.
      {"s2c nth=1 delay 2500", {"--timeout", "300"}, 4, "no reply within 300 ms"},
      // The second reply to the first call comes before the second call's: the
      // client skips it by its id.
      {"s2c nth=1 duplicate", {"--repeat", "3"}, 0, "count=3"},
  };
  for (bool tcp : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(tcp ? "tcp " : "unix ") + c.rule);
      TempDir dir;
      // The server comes first because the monitor needs its address, and the call in turn needs
      // the monitor's.
      Background server(dir, {"serve", tcp ? "tcp:127.0.0.1:0" : dir.file("s.sock")});
      Background monitor(dir, {"monitor", "--listen", tcp ? "tcp:127.0.0.1:0" : dir.file("m.sock"), "--to",
                               server.address(), "--fault", c.rule});
      std::vector<std::string> args = {"call", monitor.address(), "--data", "hello"};
      args.insert(args.end(), c.call.begin(), c.call.end());
      Result r = run(dir, args);
      EXPECT_EQ(r.status, c.status) << r.out << r.err << monitor.tool().out() << monitor.tool().err();
      EXPECT_TRUE(contains(r.out + r.err, c.seen)) << r.out << r.err;
      // Waits for the monitor to report the fault, so a case cannot pass without its rule having
      // been applied.
      monitor.tool().wait_for_stdout("fault: ");
    }
  }
}

}  // namespace
