// Payload descriptions: the loader's checks and the JSON mapping against the golden cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "schema/codec.h"
#include "schema/load.h"

namespace {

namespace fs = std::filesystem;
using namespace quor_tool::schema;
using quor_tool::Bytes;

// Checks the description loader and the conversion between JSON values and payload bytes, mostly
// against case files under tests/vectors/schema. The parameterised tests run once for each case
// file: the fixture loads the cases and the description they name, and each test picks a command's
// layout and compares encoded bytes, decoded values or error texts exactly. The remaining tests
// load descriptions from inline text or files and look at the reported problems or the resulting
// model. Paths start from this source's location, so the source tree has to be present at run
// time.
fs::path source_root() { return fs::path(__FILE__).parent_path().parent_path(); }
fs::path vectors() { return source_root() / "tests" / "vectors" / "schema"; }

Json read_json(const fs::path &path) {
  std::ifstream in(path);
  return Json::parse(in);
}

// Each problem is recorded as a failure with its text, but the function still returns, possibly
// with a null service. Callers have to check the pointer before using it.
std::shared_ptr<const Service> load_description(const std::string &name) {
  LoadResult r = load_file(source_root() / name);
  for (const Problem &p : r.problems) ADD_FAILURE() << name << ": " << problem_text(p);
  return r.service;
}

// The result refers into the service, which must outlive it. Any direction other than "request"
// selects the reply.
const Layout &layout_of(const Service &service, const Json &c) {
  const Command *command = service.find(c["command"].get<std::string>());
  EXPECT_NE(command, nullptr) << c["command"];
  // An unknown command still needs something to refer to. The static empty layout outlives the
  // call, so the test can go on after the recorded failure.
  static const Layout none;
  if (command == nullptr) return none;
  return c["direction"] == "request" ? command->request : command->reply;
}

// Bad hex is recorded as a failure but does not stop the test; the caller gets whatever the parser
// left in the buffer.
Bytes from_hex(const std::string &hex) {
  Bytes b;
  EXPECT_TRUE(parse_hex_text(hex, &b)) << hex;
  return b;
}

// Each problem becomes "at OFFSET: text", the form in which the case files list them, so whole
// lists can be compared.
std::vector<std::string> problem_lines(const Decoded &d) {
  std::vector<std::string> lines;
  for (const DecodeProblem &p : d.problems)
    lines.push_back("at " + std::to_string(p.offset) + ": " + decode_problem_text(p));
  return lines;
}

// Each golden case file, with the description it is written against.
class Golden : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    cases_ = read_json(vectors() / "cases" / GetParam());
    service_ = load_description(cases_["description"].get<std::string>());
    // A fatal failure in SetUp keeps the test body from running, which is why the tests can
    // dereference the service without checking it again.
    ASSERT_NE(service_, nullptr);
  }
  Json cases_;
  std::shared_ptr<const Service> service_;
};

TEST_P(Golden, RoundTripsEncodeToTheBytesAndDecodeToTheJson) {
  for (const Json &c : cases_["round_trip"]) {
    SCOPED_TRACE(c.dump());
    const Layout &layout = layout_of(*service_, c);
    Bytes out;
    std::string error;
    // Decoding starts from the golden bytes and not from this output, so an encoder and a decoder
    // that are wrong in the same way cannot hide each other.
    ASSERT_TRUE(encode(layout, c["json"], &out, &error)) << error;
    EXPECT_EQ(hex_text(out), c["hex"].get<std::string>());
    const Bytes payload = from_hex(c["hex"]);
    Decoded d = decode(layout, payload);
    EXPECT_EQ(d.value, c["json"]) << d.value.dump();
    EXPECT_EQ(problem_lines(d), std::vector<std::string>{});
    // The end must be the payload's size: equal values alone would not show that every byte was
    // used.
    EXPECT_EQ(d.end, payload.size());
  }
}

TEST_P(Golden, OtherSpellingsEncodeToTheSameBytes) {
  // These cases go one way only. Their JSON is another way of writing a value, so decoding the
  // bytes need not give the same JSON back.
  for (const Json &c : cases_["encode"]) {
    SCOPED_TRACE(c.dump());
    Bytes out;
    std::string error;
    ASSERT_TRUE(encode(layout_of(*service_, c), c["json"], &out, &error)) << error;
    EXPECT_EQ(hex_text(out), c["hex"].get<std::string>());
  }
}

TEST_P(Golden, PayloadsThatDoNotMatchDecodeWhatTheyCanAndSayWhereTheRestWentWrong) {
  for (const Json &c : cases_["decode"]) {
    SCOPED_TRACE(c.dump());
    // A payload that does not match still yields a value. Both the part that was decoded and the
    // full list of problems with their offsets have to agree.
    Decoded d = decode(layout_of(*service_, c), from_hex(c["hex"]));
    EXPECT_EQ(d.value, c["json"]) << d.value.dump();
    EXPECT_EQ(problem_lines(d), c["problems"].get<std::vector<std::string>>());
  }
}

TEST_P(Golden, BadValuesAreRefusedInOneLineNamingTheField) {
  for (const Json &c : cases_["encode_errors"]) {
    SCOPED_TRACE(c.dump());
    Bytes out;
    std::string error;
    // Only the refusal and its message are checked; nothing is expected of the output buffer after
    // a failure.
    EXPECT_FALSE(encode(layout_of(*service_, c), c["json"], &out, &error));
    EXPECT_EQ(error, c["error"].get<std::string>());
  }
}

// The directory is listed instead of naming the files here, so a new case file is tested without a
// change to this code. Sorting matters because directory iteration has no defined order.
std::vector<std::string> case_files() {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(vectors() / "cases"))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The test name is the file name up to its first dot, as in "example" for example.json, because a
// dot is not allowed in a test name. What remains must be letters, digits or underscores and
// differ between files.
INSTANTIATE_TEST_SUITE_P(Cases, Golden, testing::ValuesIn(case_files()),
                         [](const auto &info) { return info.param.substr(0, info.param.find('.')); });

// Load problems carry no byte offset, so unlike the overload for decoded payloads this one adds
// nothing to the text.
std::vector<std::string> problem_lines(const LoadResult &r) {
  std::vector<std::string> lines;
  for (const Problem &p : r.problems) lines.push_back(problem_text(p));
  return lines;
}

TEST(SchemaLoad, BadDescriptionsAreReportedWithThePathAndTheReason) {
  for (const Json &c : read_json(vectors() / "bad_descriptions.json")) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // A case gives either raw text, which can hold something that is not valid JSON, or a
    // description as JSON that is written out again before loading.
    const std::string text = c.contains("text") ? c["text"].get<std::string>() : c["description"].dump();
    LoadResult r = load_text(text);
    EXPECT_EQ(r.service, nullptr);
    EXPECT_EQ(problem_lines(r), c["problems"].get<std::vector<std::string>>());
  }
}

// Every place a description names something takes a name of a hundred thousand
// characters as it takes a short one: accepted, or refused in one line.
TEST(SchemaLoad, LongNamesAreCheckedAsShortOnesAre) {
  const struct {
    const char *place;
    const char *text;    // the description, NAME where the name goes
    const char *reason;  // the end of the problem line for a bad name
  } places[] = {
      {"service", R"({"quor_schema": 1, "service": "NAME", "commands": {}})",
       "not a service name (letters, digits, _ . -)"},
      {"type", R"({"quor_schema": 1, "service": "s", "types": {"NAME": {"type": "u8"}}, "commands": {}})",
       "not a type name (a letter or _, then letters, digits or _)"},
      {"command", R"({"quor_schema": 1, "service": "s", "commands": {"1": {"name": "NAME"}}})",
       "not a command name (words of letters, digits and _ joined by dots)"},
      {"field",
       R"({"quor_schema": 1, "service": "s", "commands": {"1": {"name": "c", "request": [{"name": "NAME", "type": "u8"}]}}})",
       "not a field name (a letter or _, then letters, digits or _)"},
      {"enum value",
       R"({"quor_schema": 1, "service": "s", "types": {"e": {"type": "enum", "base": "u8", "values": {"NAME": 1}}}, "commands": {}})",
       "not a name (letters, digits, _ . + -)"},
      {"status name",
       R"({"quor_schema": 1, "service": "s", "names": {"status": {"1": "NAME"}}, "commands": {}})",
       "expected a name (letters, digits, _ . + -)"},
  };
  // A run of the letter a is valid in all six places and an added "!" in none, so the same pair of
  // names serves every row.
  const std::string word(100000, 'a');
  for (const auto &p : places) {
    SCOPED_TRACE(p.place);
    auto with = [&p](const std::string &name) {
      std::string text = p.text;
      // Only the first NAME is replaced. The search is case-sensitive, so the "name" keys in the
      // descriptions are left alone.
      text.replace(text.find("NAME"), 4, name);
      return load_text(text);
    };
    LoadResult good = with(word);
    EXPECT_NE(good.service, nullptr);
    EXPECT_EQ(problem_lines(good), std::vector<std::string>{});
    LoadResult bad = with(word + "!");
    EXPECT_EQ(bad.service, nullptr);
    const std::vector<std::string> lines = problem_lines(bad);
    ASSERT_EQ(lines.size(), 1u);
    // Only the end of the line is compared, and a failure prints at most its last 200 characters,
    // because the line may contain the very long name.
    EXPECT_TRUE(lines[0].ends_with(p.reason))
        << lines[0].substr(lines[0].size() > 200 ? lines[0].size() - 200 : 0);
  }
}

// A default is kept as a copy, and a copy recurses as deep as the value
// nests: one nested past any field's value is refused before it is copied.
TEST(SchemaLoad, ADefaultNestedPastAnyFieldsValueIsRefused) {
  // The brackets balance, so the text is well-formed JSON and has to be refused for its depth, not
  // its syntax.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  LoadResult r = load_text(
      R"({"quor_schema": 1, "service": "s", "commands": {"1": {"name": "c", "request": [{"name": "x", "type": "u8", "optional": true, "default": )" +
      deep + "}]}}}");
  EXPECT_EQ(r.service, nullptr);
  EXPECT_EQ(problem_lines(r),
            std::vector<std::string>{"$.commands.1.request[0].default: nested deeper than any "
                                     "value of a field can be"});
}

TEST(SchemaLoad, TheModelHoldsWhatTheFileSays) {
  std::shared_ptr<const Service> s = load_description("tests/vectors/schema/descriptions/station.json");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->name, "station");
  EXPECT_EQ(s->address, "unix:/run/stationd.sock");
  EXPECT_EQ(s->status.at(0x10), "NO_SUCH_NETWORK");
  EXPECT_EQ(s->src.at(2), "ui");
  // The explicit uint16_t selects the lookup by command number; the lookups further down go by
  // name.
  const Command *join = s->find(uint16_t{0x0202});
  ASSERT_NE(join, nullptr);
  EXPECT_EQ(join->name, "wifi.join");
  // The comparison includes the order: 0x10 stays ahead of 3, so the statuses are not sorted by
  // value.
  EXPECT_EQ(join->statuses, (std::vector<uint8_t>{0x10, 3}));
  EXPECT_EQ(join->reply.form, Layout::kOkNotice);
  EXPECT_EQ(s->find("wifi.scan")->timeout_ms, 3000);
  EXPECT_EQ(s->find("wifi.reset")->reply.form, Layout::kNoReply);
  // Commands are kept in cmd order whatever the file's order.
  for (size_t i = 1; i < s->commands.size(); ++i) EXPECT_LT(s->commands[i - 1].cmd, s->commands[i].cmd);
}

TEST(SchemaLoad, FilesThatCannotBeReadSayWhy) {
  EXPECT_EQ(problem_lines(load_file("/nonexistent/x.json")),
            std::vector<std::string>{"cannot open: No such file or directory"});
}

// A count far past the payload costs no more than the payload: the decoder
// stops at its end instead of reserving the count's worth.
TEST(SchemaDecode, HugeCountsStopAtTheEndOfThePayload) {
  LoadResult r = load_text(R"({"quor_schema": 1, "service": "s", "commands": {"1": {"name": "c", "reply": [
      {"name": "n", "type": "u32be"},
      {"name": "v", "type": "array", "count": "n", "items": {"type": "array", "count": 4000000000, "items": "u8"}}]}}})");
  // The inner array alone is over the limit.
  ASSERT_EQ(r.service, nullptr);
  // Here the items are strings with a length of their own, so the description sets no fixed size
  // and loads. The limit has to come from the payload while decoding.
  r = load_text(R"({"quor_schema": 1, "service": "s", "commands": {"1": {"name": "c", "reply": [
      {"name": "n", "type": "u32be"},
      {"name": "v", "type": "array", "count": "n", "items": {"type": "string", "length": "u32be"}}]}}})");
  ASSERT_NE(r.service, nullptr);
  // The first four bytes give n = 4294967295 and the next four a string length of 0xFFFFFFF0 =
  // 4294967280. Only the "x" at offset 8 is left for it.
  Bytes payload = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 'x'};
  Decoded d = decode(r.service->commands[0].reply, payload);
  // The string that was cut short is not added, so v stays empty. The single problem expected
  // below shows that decoding stops at the first bad item instead of going through the other four
  // billion.
  EXPECT_EQ(d.value.dump(), R"({"n":4294967295,"v":[]})");
  EXPECT_EQ(problem_lines(d),
            std::vector<std::string>{"at 8: v[0]: needs 4294967280 bytes, the payload has 1 byte left"});
}

}  // namespace
