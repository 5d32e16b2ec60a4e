// replay, serve and bench with --schema, run as users run them, against the
// example description and a server of our own written on the library.
#include <gtest/gtest.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json.h"
#include "listener.h"
#include "peer.h"
#include "support.h"
#include "tool_run.h"
#include "wire.h"

namespace {

using quor_test::contains;
using quor_test::first_with;
using quor_test::json_lines;
using quor_test::JsonValue;
using quor_test::Result;
using quor_test::run;
using quor_test::TempDir;
using quor_test::write_file;

namespace fs = std::filesystem;

// Runs the command-line tool as a child command and checks its exit status and printed text when
// it is given a payload description. The replay tests write a recording of one connection to a
// temporary directory, start an in-process server that answers with chosen payload bytes, and
// compare the reported field differences. The serve tests turn this round: the tool is the server,
// and its own call command sends the requests. The bench tests let the in-process server note what
// arrives. Payloads are built by hand, byte by byte, so expected offsets and values can be worked
// out from the builders below.
constexpr uint16_t kScan = 0x0201;
constexpr uint8_t kBusy = 1;  // BUSY in the example's statuses

// The path is derived from where this source was compiled: up from the tests directory to the
// root, then into examples. The source tree must therefore still be there when the test runs.
std::string example() {
  return (fs::path(__FILE__).parent_path().parent_path() / "examples" / "wifi.json").string();
}

using Bytes = std::vector<uint8_t>;

// Fields not set here, the status among them, stay zero from the value initialisation. A reply
// made by copying such a header therefore starts with status 0.
quor_message_header_t header(uint16_t cmd, uint32_t id, size_t len) {
  quor_message_header_t h{};
  h.cmd = cmd;
  h.src = 2;
  h.dst = 1;
  h.id = id;
  h.len = static_cast<uint32_t>(len);
  h.magic = QUOR_MESSAGE_MAGIC;
  h.flags = 3;
  return h;
}

// Header and payload are joined as they would travel on a connection. The length in the header is
// taken from the payload, so the two cannot disagree. The result is a string because it goes
// straight into a file and may hold zero bytes.
std::string message(uint16_t cmd, uint32_t id, const Bytes &payload) {
  const Bytes wire = quor_wire::wire_message(header(cmd, id, payload.size()), payload);
  return std::string(wire.begin(), wire.end());
}

// One network of a scan reply, byte by byte as the example lays it out: bssid,
// channel (u16 big-endian), rssi (i8), band, security (u16 flags), ssid (u8 length, then bytes).
Bytes bss(uint8_t mac_last, uint16_t channel, int8_t rssi, const std::string &ssid) {
  Bytes b = {0x00, 0x11, 0x22, 0x33, 0x44, mac_last};
  // The high byte goes first: channel 40 becomes 0x00 0x28, so changing 36 to 40 alters only the
  // second of the two bytes.
  b.push_back(static_cast<uint8_t>(channel >> 8));
  b.push_back(static_cast<uint8_t>(channel));
  // The cast keeps the two's complement byte, so -61 is written as 0xC3.
  b.push_back(static_cast<uint8_t>(rssi));
  b.push_back(2);                   // 5g
  b.insert(b.end(), {0x00, 0x06});  // wpa2, wpa3
  // The length has a single byte, so an ssid must stay within 255 bytes or the count would wrap
  // and no longer match the bytes after it.
  b.push_back(static_cast<uint8_t>(ssid.size()));
  b.insert(b.end(), ssid.begin(), ssid.end());
  return b;
}

// A scan reply with two networks; the second one's channel and rssi as given.
Bytes scan_reply(uint16_t channel, int8_t rssi) {
  // The leading count must equal the number of entries appended below. With "home" and "office"
  // the payload is 1 + 17 + 19 = 37 bytes. The second entry starts at offset 18, its channel is at
  // 24 and 25, its rssi at 26 and its ssid text at 31. Several expected messages depend on these
  // offsets, so a changed name length means changing them too.
  Bytes p = {2};
  for (const Bytes &b : {bss(0x55, 36, -61, "home"), bss(0x66, channel, rssi, "office")})
    p.insert(p.end(), b.begin(), b.end());
  return p;
}

// A recording of one connection: a 5 GHz scan and the reply with `recorded` as its payload.
std::string recording(const TempDir &dir, const Bytes &recorded) {
  // The directory holds one file for each direction of connection 1. Both messages carry id 1,
  // which ties the recorded reply to its request. The request payload is band 2 with passive off.
  const std::string path = dir.file("recorded");
  fs::create_directory(path);
  write_file(path + "/conn-1.c2s", message(kScan, 1, {2, 0}));
  write_file(path + "/conn-1.s2c", "\x01" + message(kScan, 1, recorded));
  return path;
}

// A server on the library that answers each request with what `answer` makes of
// the number of the connection (0 for the first), one connection after another.
class ScanServer {
 public:
  using Answer =
      std::function<void(int fd, const quor_message_header_t &req, const Bytes &payload, int conn)>;
  // The thread is started in the constructor body, after every member has been initialised,
  // because it uses them through this. The callback runs on that thread, so whatever it captures
  // by reference must be declared before the server in the test and must be locked if the test
  // also reads it while the server lives.
  ScanServer(const TempDir &dir, Answer answer)
      : listener_(quor_test::Family::kUnix, dir), answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      // The connection number grows only after a client has been accepted and served. An accept
      // that ends without a client goes back to the stop check and leaves the number alone, so
      // waiting time does not shift the numbering.
      for (int conn = 0; !stop_;) {
        const int fd = listener_.accept_client(0, 100);
        if (fd < 0) continue;
        quor_test::serve_requests(
            fd, 100,
            [&](int c, const quor_message_header_t &req, const Bytes &payload) {
              answer_(c, req, payload, conn);
            },
            2000);
        close(fd);
        ++conn;
      }
    });
  }
  // The flag is set before the join, or the loop would never end. Joining here, while the listener
  // and the callback still exist, keeps the thread from using destroyed members. A connection
  // being served is finished first.
  ~ScanServer() {
    stop_ = true;
    thread_.join();
  }
  // The cast to a Unix socket address holds because the constructor always asks for a listener of
  // that family.
  std::string address() const {
    return "unix:" + std::string(reinterpret_cast<const sockaddr_un *>(listener_.address())->sun_path);
  }

 private:
  quor_test::Listener listener_;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The reply header is a copy of the request's, so cmd and id come back unchanged; only the length
// is replaced to fit the new payload.
void send_payload(int fd, const quor_message_header_t &req, const Bytes &payload) {
  quor_message_header_t reply = req;
  reply.len = static_cast<uint32_t>(payload.size());
  send_message_to_client(fd, &reply, payload.data());
}

// ---- replay ----

TEST(ToolReplaySchema, ADiffNamesTheFieldAndMasksTakeFieldPaths) {
  TempDir dir;
  // Recorded and replayed replies differ in one entry only: channel 36 against 40 and rssi -61
  // against -70. As bytes these are offsets 25 and 26, hence "2 bytes differ, the first at offset
  // 25" when no description is given.
  const std::string rec = recording(dir, scan_reply(36, -61));
  ScanServer server(dir, [](int fd, const quor_message_header_t &req, const Bytes &, int) {
    send_payload(fd, req, scan_reply(40, -70));
  });
  const std::vector<std::string> base = {"replay", rec, "--to", server.address()};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return run(dir, args);
  };
  // The expected status is 1 while a difference remains and 0 once the options hide them all. The
  // strings in not_shown check that masked fields, equal entries and the plain byte report stay
  // out of the output.
  struct Case {
    std::string name;
    std::vector<std::string> options;
    int status;
    std::vector<std::string> shown, not_shown;
  };
  const Case cases[] = {
      {"without a description, the bytes",
       {},
       1,
       {"    payload: 2 bytes differ, the first at offset 25\n"},
       {"channel"}},
      {"with it, the fields",
       {"--schema", example()},
       1,
       {"    payload (wifi.scan reply): 2 fields differ\n",
        "      bss[1].channel: recorded 36, replayed 40\n",
        "      bss[1].rssi: recorded -61, replayed -70\n"},
       {"bytes differ", "bss[0]"}},
      {"one field masked for any entry",
       {"--schema", example(), "--mask", "wifi.scan.reply.bss[].rssi"},
       1,
       {"    payload (wifi.scan reply): 1 field differs\n", "bss[1].channel: recorded 36, replayed 40\n"},
       {"rssi"}},
      {"the entry ignored, by the cmd number",
       {"--schema", example(), "--ignore", "0x0201.reply.bss[1]"},
       0,
       {},
       {}},
      {"both fields masked by path, and the header's len ignored",
       {"--schema", example(), "--mask", "wifi.scan.reply.bss[].rssi", "--ignore",
        "len,wifi.scan.reply.bss[1].channel"},
       0,
       {},
       {}},
      // A service found by its name on the search path.
      {"the description by name",
       {"--schema", "wifi"},
       1,
       {"bss[1].channel: recorded 36, replayed 40\n"},
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = base;
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The search path is set for every case, though only the one that names the description "wifi"
    // instead of giving a file depends on it.
    Result r =
        run(dir, args, "/dev/null", {"QUOR_SCHEMA_PATH=" + fs::path(example()).parent_path().string()});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string &text : c.shown) EXPECT_TRUE(contains(r.out, text)) << text << "\n" << r.out;
    for (const std::string &text : c.not_shown) EXPECT_FALSE(contains(r.out, text)) << text << "\n" << r.out;
  }

  Result j = with({"--schema", example(), "--json"});
  const std::vector<JsonValue> lines = json_lines(j.out);
  const JsonValue diff = first_with(lines, "result", "DIFF");
  // This stops the test if no DIFF line was found, before the list of differences is looked up in
  // it.
  ASSERT_TRUE(diff.is_object()) << j.out;
  const JsonValue want =
      JsonValue::parse(R"([{"field":"payload","path":"bss[1].channel","recorded":36,"replayed":40},
      {"field":"payload","path":"bss[1].rssi","recorded":-61,"replayed":-70}])");
  // The whole list is compared, so an extra difference, another order or a value given as a string
  // instead of a number fails too.
  EXPECT_EQ(diff["diffs"], want) << j.out;
}

TEST(ToolReplaySchema, ShortRepliesErrorNoticesAndTrailingBytesAreReportedBesideTheFields) {
  TempDir dir;
  const Bytes recorded = scan_reply(36, -61);
  const std::string rec = recording(dir, recorded);
  // Three bytes fewer leave 34. The second ssid still announces 6 bytes at offset 30, but only 3
  // follow from offset 31, which gives the "needs 6 bytes" message.
  Bytes cut(recorded.begin(), recorded.end() - 3);  // the second ssid cut short
  Bytes longer = recorded;
  // The four bytes are read high byte first: 0x04B0 is 1200. They sit after the 37 recorded bytes,
  // so the recording itself lacks the field.
  longer.insert(longer.end(), {0x00, 0x00, 0x04, 0xB0});  // a newer daemon's scan_ms: 1200
  Bytes trailing = longer;
  // The reply is now 42 bytes, 5 more than recorded: four belong to scan_ms and one is left over.
  // That is why the byte report says 5 bytes differ from offset 37 while the field report counts 1
  // byte past the end.
  trailing.push_back(0xEE);  // a byte no description knows
  const std::vector<Bytes> replies = {cut, longer, trailing};
  ScanServer server(dir, [&](int fd, const quor_message_header_t &req, const Bytes &, int conn) {
    // The connection number selects the reply: 0 to 2 take the list in order and 3 gets the error
    // notice. This relies on each replay below making exactly one connection, since one more would
    // shift all later cases.
    if (conn == static_cast<int>(replies.size())) {
      send_error_to_client(fd, &req, kBusy);
    } else {
      send_payload(fd, req, replies[static_cast<size_t>(conn)]);
    }
  });
  // Entry i belongs to connection i, so this list must stay one longer than the replies, with the
  // error notice last.
  const std::vector<std::vector<std::string>> shown = {
      {"      bss[1].ssid: recorded \"office\", replayed absent\n",
       "      replayed: bss[1].ssid: needs 6 bytes, the payload has 3 bytes left\n"},
      {"    payload (wifi.scan reply): 1 field differs\n", "      scan_ms: recorded absent, replayed 1200\n"},
      {"      scan_ms: recorded absent, replayed 1200\n",
       "      replayed: 1 byte past the end of the fields\n", "the bytes past the fields differ\n",
       "    payload: 5 bytes differ, the first at offset 37\n"},
      // An error notice carries no reply: the header says what differs, the status by name.
      {"    status: recorded 0 OK, replayed 1 BUSY\n",
       "    payload: 37 bytes differ, the first at offset 0\n"},
  };
  for (size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(i);
    Result r = run(dir, {"replay", rec, "--to", server.address(), "--schema", example()});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    for (const std::string &text : shown[i]) EXPECT_TRUE(contains(r.out, text)) << text << "\n" << r.out;
  }
}

TEST(ToolReplaySchema, NoiseLearningMasksTheFieldsThatMoveByName) {
  TempDir dir;
  const std::string rec = recording(dir, scan_reply(36, -61));
  // The signal moves from run to run; the channel stays as recorded.
  ScanServer server(dir, [](int fd, const quor_message_header_t &req, const Bytes &, int conn) {
    // The number runs on across both tool runs below, so each connection gets another rssi: -60,
    // -61, -62 and so on. Had it restarted or repeated, the learning runs could agree and find no
    // noise.
    send_payload(fd, req, scan_reply(36, static_cast<int8_t>(-60 - conn)));
  });
  Result r = run(dir, {"replay", rec, "--to", server.address(), "--schema", example(), "--learn-noise", "3"});
  // Status 0 shows that the learned mask was also applied to the comparison, because the rssi sent
  // generally differs from the recorded -61.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The learned mask is written for any entry, bss[], although only the second entry's rssi moves
  // here.
  EXPECT_TRUE(contains(r.out, "noise: --mask wifi.scan.reply.bss[].rssi (differs between 3 runs)\n"))
      << r.out;
  // With a description the noise has to be named by its field path, so no mask that begins with
  // the command number may appear.
  EXPECT_FALSE(contains(r.out, "noise: --mask 0x0201:")) << r.out;

  Result j = run(
      dir, {"replay", rec, "--to", server.address(), "--schema", example(), "--learn-noise", "2", "--json"});
  EXPECT_EQ(j.status, 0) << j.out << j.err;
  const JsonValue summary = first_with(json_lines(j.out), "summary", "replay");
  EXPECT_EQ(summary["masks"], JsonValue::parse(R"(["wifi.scan.reply.bss[].rssi"])")) << j.out;
}

TEST(ToolReplaySchema, FieldPathsThatNameNoFieldExitWith2) {
  TempDir dir;
  const std::string rec = recording(dir, scan_reply(36, -61));
  // Each case pairs the options with a part of the expected message. The second one puts a valid
  // header field before the bad path, so the message must single out the bad item of the
  // comma-separated list.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--mask", "wifi.scan.reply.bss[].foo"},
       "--mask: 'wifi.scan.reply.bss[].foo': no field 'foo' in bss[]\n"},
      {{"--ignore", "cmd,wifi.scan.reply.count[]"},
       "--ignore: 'wifi.scan.reply.count[]': count is not an array\n"},
      {{"--mask", "wifi.scan.reply.bss[x]"}, "'[x]' is neither [] (any entry) nor an entry's number\n"},
      {{"--mask", "wifi.join.reply.ssid"}, "'wifi.join.reply.ssid': the reply of wifi.join has no fields\n"},
      {{"--mask", "wifi.nothing.reply.x"}, "'wifi.nothing.reply.x' is no COMMAND.reply.FIELD of a command"},
  };
  for (const auto &[options, why] : cases) {
    SCOPED_TRACE(why);
    // No server is started at this socket path. The options have to be refused for what they say,
    // not because a connection failed.
    std::vector<std::string> args = {"replay",   rec,      "--to", "unix:" + dir.file("none.sock"),
                                     "--schema", example()};
    args.insert(args.end(), options.begin(), options.end());
    Result r = run(dir, args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    // The message must name the option that was at fault, which is the first string of each case.
    EXPECT_TRUE(contains(r.err, "quor: replay: " + options[0] + ": ")) << r.err;
    EXPECT_TRUE(contains(r.err, why)) << r.err;
    EXPECT_EQ(quor_test::lines(r.err), 1) << r.err;
  }
  // The path itself is a real field, but without --schema there is nothing to look it up in, so
  // the tool has to ask for the description.
  Result r =
      run(dir, {"replay", rec, "--to", "unix:" + dir.file("none.sock"), "--mask", "wifi.scan.reply.bss"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "it needs the description, --schema FILE")) << r.err;
}

// ---- serve ----

// A round-trip golden case of the example description: its JSON and its bytes.
struct Golden {
  JsonValue json;
  std::string hex;
};
// The first case that matches both command and direction is returned as a copy, so callers may
// change its JSON. If none matches, the failure is recorded without ending the test and an empty
// case is returned.
Golden golden(const std::string &command, const std::string &direction) {
  const std::string path =
      (fs::path(__FILE__).parent_path() / "vectors" / "schema" / "cases" / "example.json").string();
  const JsonValue cases = JsonValue::parse(quor_test::read_file(path));
  for (const JsonValue &c : cases["round_trip"]) {
    if (c["command"] == command && c["direction"] == direction) return {c["json"], c["hex"]};
  }
  ADD_FAILURE() << "no golden " << command << " " << direction << " in " << path;
  return {};
}

// One `quor call --json` of `cmd` with the payload `hex`: the reply's line.
JsonValue call(const TempDir &dir, const std::string &address, const std::string &cmd,
               const std::string &hex) {
  std::vector<std::string> args = {"--json", "call", address, "--cmd", cmd};
  // An empty hex string leaves the option out altogether, which is how a request without payload
  // is sent.
  if (!hex.empty()) args.insert(args.end(), {"--hex", hex});
  Result r = run(dir, args);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<JsonValue> lines = json_lines(r.out);
  // The last line of output is taken as the reply. With no output a null value is returned, so the
  // index is never out of range.
  return lines.empty() ? JsonValue() : lines.back();
}

TEST(ToolServeSchema, AnswersACommandWithItsEncodedReplyAndShowsRequestsDecoded) {
  TempDir dir;
  const Golden reply = golden("wifi.scan", "reply"), request = golden("wifi.scan", "request");
  // The server is given the golden JSON and must answer with the golden bytes, so the check
  // further down covers reading the file, encoding and sending in one go.
  write_file(dir.file("scan.json"), reply.json.dump());
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    // Each mode gets a socket of its own, so the second server does not depend on the first one's
    // path being free again.
    std::vector<std::string> args = {"serve",    "unix:" + dir.file(json ? "j.sock" : "t.sock"),
                                     "--schema", example(),
                                     "--answer", "wifi.scan=" + dir.file("scan.json"),
                                     "--answer", "wifi.join=error:BAD_KEY",
                                     "--answer", "0x0203=ok"};
    // The option goes in front of the subcommand, as it does in the call helper.
    if (json) args.insert(args.begin(), "--json");
    quor_test::Background server(dir, args);
    const JsonValue scan = call(dir, server.address(), "0x0201", request.hex);
    // The fallback values, an empty string and -1, differ from what is expected, so a missing key
    // shows up as a failed comparison.
    EXPECT_EQ(scan.value("payload", ""), reply.hex) << scan.dump();
    EXPECT_EQ(scan.value("status", -1), 0) << scan.dump();
    const JsonValue join = call(dir, server.address(), "0x0202", golden("wifi.join", "request").hex);
    EXPECT_EQ(join.value("status", -1), 3) << join.dump();  // BAD_KEY
    const JsonValue stats = call(dir, server.address(), "0x0203", "");
    // An answer of "ok" carries no payload, so the length is 0 even though this command's
    // description has reply fields.
    EXPECT_EQ(stats.value("len", -1), 0) << stats.dump();
    // Not answered by the description: as --reply says, an echo.
    const JsonValue other = call(dir, server.address(), "0x0300", "abcd");
    EXPECT_EQ(other.value("payload", ""), "abcd") << other.dump();

    // The output is read after all four calls have returned, so that the requests to be looked for
    // have been handled.
    const std::string out = server.tool().out();
    if (json) {
      const JsonValue shown = first_with(json_lines(out), "command", "wifi.scan");
      EXPECT_EQ(shown["decoded"], request.json) << out;
      EXPECT_EQ(shown["problems"], JsonValue::array()) << out;
    } else {
      // The server prints the decoded request as compact JSON on one line, which is why it can be
      // compared with the dump of the golden value. The stats request had no payload and shows as
      // an empty object.
      EXPECT_TRUE(contains(out, "\n    wifi.scan request " + request.json.dump() + "\n")) << out;
      EXPECT_TRUE(contains(out, "\n    wifi.stats request {}\n")) << out;
    }
  }
}

TEST(ToolServeSchema, ServeAndReplayUseTheDescriptionsAddressWhenNoneIsGiven) {
  TempDir dir;
  std::string text = quor_test::read_file(example());
  const std::string from = "unix:/tmp/wifid.sock";
  // The address must be found before it is replaced: replacing at npos would throw instead of
  // giving a readable failure.
  ASSERT_NE(text.find(from), std::string::npos);
  // The copy points to a socket in the temporary directory, so the test does not touch the address
  // written in the example.
  text.replace(text.find(from), from.size(), "unix:" + dir.file("wifid.sock"));
  write_file(dir.file("wifi.json"), text);
  quor_test::Background server(dir, {"serve", "--schema", dir.file("wifi.json"), "--answer", "wifi.join=ok"});
  EXPECT_EQ(server.address(), "unix:" + dir.file("wifid.sock"));
  // Only wifi.join has an answer configured, so this scan request is echoed: the two bytes sent
  // come back.
  EXPECT_EQ(call(dir, server.address(), "0x0201", "0200").value("payload", ""), "0200");
  // And a replay goes there without --to: the echo is no scan reply.
  Result r = run(dir, {"replay", recording(dir, scan_reply(36, -61)), "--schema", dir.file("wifi.json")});
  // The echo returns 2 bytes where the recording holds 37, so the replay must report a difference.
  // Getting as far as a DIFF line shows that it reached the server through the address in the
  // description.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "DIFF conn 1 req 1 ")) << r.out;
}

TEST(ToolServeSchema, AnAnswerThatDoesNotFitExitsWith2InOneLine) {
  TempDir dir;
  JsonValue wide = golden("wifi.scan", "reply").json;
  // A u16 ends at 65535, so 70000 is the one value in an otherwise valid reply that cannot be
  // encoded. The expected message must lead to it by its path.
  wide["bss"][0]["channel"] = 70000;
  write_file(dir.file("wide.json"), wide.dump());
  // The text stops after a key, so it fails as JSON before any field is looked at.
  write_file(dir.file("broken.json"), "{\"count\": ");
  // The cases cover bad files, bad names, answers of the wrong kind and options that exclude each
  // other. In the one answered twice, the same command is given once by name and once as 0x0202,
  // so duplicates must be found by command and not by spelling.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--answer", "wifi.scan=" + dir.file("wide.json")},
       "wifi.scan reply: bss[0].channel: 70000 does not fit u16"},
      {{"--answer", "wifi.scan=" + dir.file("broken.json")}, "broken.json is not JSON"},
      {{"--answer", "wifi.scan=" + dir.file("none.json")}, "cannot read " + dir.file("none.json")},
      {{"--answer", "wifi.join=error:NOPE"}, "'NOPE' is no error status of wifi"},
      {{"--answer", "wifi.radio=" + dir.file("wide.json")}, "wifi.radio is never answered"},
      {{"--answer", "wifi.join=" + dir.file("wide.json")},
       "wifi.join answers with an OK notice: give wifi.join=ok"},
      {{"--answer", "wifi.nothing=ok"}, "no command 'wifi.nothing' in wifi"},
      {{"--answer", "wifi.scan"}, "--answer needs NAME=FILE.json, NAME=ok or NAME=error:STATUS"},
      {{"--answer", "wifi.join=ok", "--answer", "0x0202=ok"}, "wifi.join is answered twice"},
      {{"--answer", "wifi.join=ok", "--replay", dir.path()}, "give either --answer or --replay, not both"},
  };
  for (const auto &[options, why] : cases) {
    SCOPED_TRACE(why);
    std::vector<std::string> args = {"serve", "unix:" + dir.file("s.sock"), "--schema", example()};
    args.insert(args.end(), options.begin(), options.end());
    Result r = run(dir, args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "quor: serve: ")) << r.err;
    EXPECT_TRUE(contains(r.err, why)) << r.err;
    EXPECT_EQ(quor_test::lines(r.err), 1) << r.err;
  }
  // Without --schema the name wifi.join has no meaning, so even a well-formed answer is refused.
  Result r = run(dir, {"serve", "unix:" + dir.file("s.sock"), "--answer", "wifi.join=ok"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "--answer needs a description: --schema FILE")) << r.err;
}

// ---- bench ----

TEST(ToolBenchSchema, RequestsAreBuiltFromJsonLinesTakenInTurn) {
  TempDir dir;
  // The lock and both lists are declared before the server. Locals are destroyed in reverse order,
  // so the server's thread has been joined before they go away.
  std::mutex lock;
  std::vector<Bytes> seen;
  std::vector<uint16_t> cmds;
  ScanServer server(dir, [&](int fd, const quor_message_header_t &req, const Bytes &payload, int) {
    {
      // The lock covers only the two appends, which keeps the lists the same length, and is
      // released before the reply is sent.
      std::lock_guard<std::mutex> hold(lock);
      seen.push_back(payload);
      cmds.push_back(req.cmd);
    }
    send_payload(fd, req, payload);
  });
  // A name, a default left out, a blank line, an enum by its number.
  write_file(dir.file("scans.jsonl"),
             "{\"band\": \"2g\"}\n{\"band\": \"5g\", \"passive\": true}\n\n{\"band\": 3}\n");
  // Six requests over three usable lines make two full rounds: the blank line must be skipped, not
  // sent as an empty request. The server echoes each payload, which --verify has to accept.
  Result r = run(dir, {"bench", server.address(), "--requests", "6", "--schema", example(), "--command",
                       "wifi.scan", "--json-lines", dir.file("scans.jsonl"), "--verify"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "requests    6 sent, 6 answered, 0 errors")) << r.out;
  // The bytes are band, then passive. The first and third lines leave passive out and get 0, and
  // band 3 is taken as a number without a name.
  const std::vector<Bytes> turn = {{1, 0}, {2, 1}, {3, 0}};
  // The server is still running here, so reading the lists needs the lock. It is released before
  // the server's destructor joins the thread, as it was declared later.
  std::lock_guard<std::mutex> hold(lock);
  // The count is checked first because the loop indexes the commands by the same position.
  ASSERT_EQ(seen.size(), 6u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], turn[i % turn.size()]) << i;
    EXPECT_EQ(cmds[i], kScan) << i;
  }
}

TEST(ToolBenchSchema, ALineThatDoesNotFitExitsWith2NamingTheLineAndField) {
  TempDir dir;
  // In both this file and the next the first line is valid, so the ":2:" in the expected message
  // shows that lines are counted from 1 and that the later one is blamed.
  write_file(dir.file("bad.jsonl"), "{\"band\": \"2g\"}\n{\"band\": \"7g\"}\n");
  write_file(dir.file("broken.jsonl"), "{\"band\": \"2g\"}\n{\"band\":\n");
  // Blank lines are skipped, so a file of nothing else must be refused instead of leaving bench
  // with no request to take.
  write_file(dir.file("empty.jsonl"), "\n\n");
  // Nothing listens on this path, so each error has to come from checking the options and lines.
  const std::string addr = "unix:" + dir.file("none.sock");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--command", "wifi.scan", "--json-lines", dir.file("bad.jsonl")},
       dir.file("bad.jsonl") + ":2: wifi.scan request: band: \"7g\" is not a value of band"},
      {{"--command", "wifi.scan", "--json-lines", dir.file("broken.jsonl")},
       dir.file("broken.jsonl") + ":2: not JSON"},
      {{"--command", "wifi.scan", "--json-lines", dir.file("empty.jsonl")},
       "--json-lines " + dir.file("empty.jsonl") + " holds no request"},
      {{"--command", "wifi.join"}, "wifi.join request: ssid: missing (--json-lines FILE gives the requests)"},
      {{"--command", "wifi.scan", "--cmd", "1"}, "give either --command or --cmd, not both"},
      {{"--command", "wifi.scan", "--size", "3"}, "--command makes the payload: not with --size"},
      {{"--json-lines", dir.file("bad.jsonl")}, "--json-lines needs --command NAME"},
      {{"--command", "wifi.nothing"}, "no command 'wifi.nothing' in wifi"},
  };
  for (const auto &[options, why] : cases) {
    SCOPED_TRACE(why);
    std::vector<std::string> args = {"bench", addr, "--requests", "1", "--schema", example()};
    args.insert(args.end(), options.begin(), options.end());
    Result r = run(dir, args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    // The reason must follow the prefix directly, a stricter check than finding it somewhere in
    // the line.
    EXPECT_TRUE(contains(r.err, "quor: bench: " + why)) << r.err;
    EXPECT_EQ(quor_test::lines(r.err), 1) << r.err;
  }
}

}  // namespace
