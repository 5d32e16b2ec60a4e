// The quor tool's text helpers on their own: option lists, JSON and XML
// escaping, the JSON object writer, and formatting past any fixed buffer.
#include "text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quor_tool;

// The cases follow one rule: n commas give n + 1 items. "a,,b" has two commas and gives "a", ""
// and "b", and the empty text, with no comma, still gives one empty item and not an empty list.
TEST(TextList, ItemsAreSplitAtEveryCommaEmptyOnesKept) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"len", {"len"}},
      {"app,payload", {"app", "payload"}},
      {"", {""}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
      {",a", {"", "a"}},
      {"cmd, src", {"cmd", " src"}},  // no trimming: " src" is no field name
  };
  for (const auto &[text, items] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(split_list(text), items);
  }
}

TEST(TextEscape, JsonAndXmlTextsHoldAnyByte) {
  // The control bytes all take the six-character form, newline and tab included, so a shorter
  // escape for newline would fail here even though JSON allows it.
  const std::pair<std::string, std::string> json[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\n\t\x01\x1f", 4), "\"\\u000a\\u0009\\u0001\\u001f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // UTF-8 goes through as it is
  };
  for (const auto &[in, out] : json) EXPECT_EQ(json_string(in), out) << in;
  // XML 1.0 cannot carry the bytes 0x01 and 0x1b even as character references, so each becomes one
  // question mark. Tab and newline are legal and stay. The length 14 counts twelve ordinary bytes
  // and those two.
  const std::pair<std::string, std::string> xml[] = {
      {"<a & \"b\">", "&lt;a &amp; &quot;b&quot;&gt;"},
      {std::string("tab\tnew\nline\x01\x1b", 14), std::string("tab\tnew\nline??")},
  };
  for (const auto &[in, out] : xml) EXPECT_EQ(xml_escape(in), out) << in;
}

TEST(TextJson, TheObjectWriterPlacesCommasAndKeepsTheOrder) {
  EXPECT_EQ(JsonObject().str(), "{}");
  EXPECT_EQ(JsonObject().number("n", 7).str(), "{\"n\":7}");
  // UINT64_MAX must come out with all its 20 digits, which a detour through a double would round.
  // Without a digit count, fixed keeps three digits, so 1.23456 gives 1.235. What raw is given
  // goes in unquoted, so json_string supplies the quotes around "a".
  EXPECT_EQ(JsonObject()
                .text("s", "x\"y")
                .number("big", UINT64_MAX)
                .fixed("ms", 1.23456)
                .fixed("one", 2.5, 1)
                .figure("whole", 5000)
                .figure("part", 1.5)
                .boolean("t", true)
                .null("none")
                .raw("list", json_array({"1", json_string("a")}))
                .str(),
            "{\"s\":\"x\\\"y\",\"big\":18446744073709551615,\"ms\":1.235,\"one\":2.5,\"whole\":5000,\"part\":"
            "1.500,\"t\":true,\"none\":null,"
            "\"list\":[1,\"a\"]}");
  EXPECT_EQ(json_array({}), "[]");
}

TEST(TextFormat, FiguresDropThePointOnlyWhenWhole) {
  const struct {
    double value;
    int digits;
    const char *text;
  } cases[] = {
      {0, 3, "0"},
      {5000, 3, "5000"},
      {-2, 3, "-2"},
      {0.064, 3, "0.064"},
      {31096.8, 3, "31096.800"},
      {-0.5, 3, "-0.500"},
      {2.3, 1, "2.3"},
      {999999999999999, 3, "999999999999999"},
      // From 1e15 on, every double is whole: the point says it is no count.
      {1e15, 3, "1000000000000000.000"},
  };
  // The digit count matters only when a point is printed: 5000 with three digits stays "5000",
  // while -0.5 becomes "-0.500".
  for (const auto &c : cases) EXPECT_EQ(figure_text(c.value, c.digits), c.text) << c.value;
}

TEST(TextFormat, LongTextsAreNotCut) {
  const std::string long_text(5000, 'x');
  EXPECT_EQ(format("<%s>", long_text.c_str()), "<" + long_text + ">");
  // The text already in the string must stay in front of what is appended.
  std::string s = "a";
  append_format(s, "%d-%s", 42, "b");
  EXPECT_EQ(s, "a42-b");
}

}  // namespace
