// The comparison behind quor replay on its own: the payload's hex diff (masks,
// context rows, the cut after eight rows) and the noise masks learned from two
// runs, against diffs written out by hand.
#include "replay/compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quor_tool::Bytes;
using quor_tool::CapturedMessage;
using quor_tool::kHeaderSize;
using namespace quor_tool::replay;

// Compares payloads with diff_payload and pairs of replies with NoiseLearner, and checks the
// results against text and offsets written out by hand. In the diff tests one payload stands for
// the recorded side, an altered copy for the replayed one, and Rules says which bytes to leave
// out. In the noise test the path is compare(), which collects what moved between two replies,
// then apply(), which puts it into Rules as masks or ignored fields. The command links the two
// halves, since a mask or an ignored field can be limited to one command.
constexpr uint16_t kCommand = 0x10;

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Only the masks are set; the other rules keep their defaults, so no field is ignored.
Rules masked(std::vector<Mask> masks) {
  Rules r;
  r.masks = std::move(masks);
  return r;
}

const std::string kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";  // 40 bytes: rows 0, 1 and a short 2

// Works on its own copy, so the shared alphabet stays as it is. The positions must lie within the
// string, as nothing checks them.
std::string changed(std::string s, std::vector<size_t> at, char to = '*') {
  for (size_t i : at) s[i] = to;
  return s;
}

// Carets stand under the hex digits: nine columns of row label, then three per byte.
TEST(ReplayDiff, RowsMasksAndContextAsWrittenOut) {
  // Context rows start with two spaces where changed rows have a minus or plus. A short row is
  // padded in its hex part, so its text column lines up with the full rows.
  const std::string row0 = "  000000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|";
  const std::string row2 = "  000020  67 68 69 6a 6b 6c 6d 6e                          |ghijklmn|";
  struct Case {
    const char *name;
    std::string got;
    // A mask is written as any-command flag, command, offset and length: {true, 0, 32, 8} covers
    // bytes 32 to 39 whatever the command.
    Rules rules;
    // Both leave masked bytes out: with 14 to 17 masked and 20 changed, the count is 1 and the
    // first offset 20.
    size_t differing, first;
    std::vector<std::string> rows;
  };
  // Byte 20 is byte 4 of row 000010: 9 + 4 * 3 = 21 columns come before it, then a space, so its
  // carets follow 22 spaces. Masked bytes are printed as they arrived but get no carets, and a row
  // that differs only under a mask counts as context.
  const Case cases[] = {
      {"the same bytes", kAlphabet, {}, 0, 0, {}},
      {"one byte in the middle row: the rows around it as context",
       changed(kAlphabet, {20}, '#'),
       {},
       1,
       20,
       {row0, "- 000010  51 52 53 54 55 56 57 58 59 5a 61 62 63 64 65 66  |QRSTUVWXYZabcdef|",
        "+ 000010  51 52 53 54 23 56 57 58 59 5a 61 62 63 64 65 66  |QRST#VWXYZabcdef|",
        "                      ^^", row2}},
      // A mask from 14 to 17 lies across the edge of rows 0 and 1: all four bytes are left out.
      {"a mask straddling a row edge",
       changed(changed(kAlphabet, {14, 15, 16, 17}), {20}, '#'),
       masked({{false, kCommand, 14, 4}}),
       1,
       20,
       {row0, "- 000010  51 52 53 54 55 56 57 58 59 5a 61 62 63 64 65 66  |QRSTUVWXYZabcdef|",
        "+ 000010  2a 2a 53 54 23 56 57 58 59 5a 61 62 63 64 65 66  |**ST#VWXYZabcdef|",
        "                      ^^", row2}},
      {"the same without the mask",
       changed(kAlphabet, {14, 15, 16, 17}),
       {},
       4,
       14,
       {"- 000000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|",
        "+ 000000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 2a 2a  |ABCDEFGHIJKLMN**|",
        "                                                    ^^ ^^",
        "- 000010  51 52 53 54 55 56 57 58 59 5a 61 62 63 64 65 66  |QRSTUVWXYZabcdef|",
        "+ 000010  2a 2a 53 54 55 56 57 58 59 5a 61 62 63 64 65 66  |**STUVWXYZabcdef|", "          ^^ ^^",
        row2}},
      {"a mask for another command leaves the byte in",
       changed(kAlphabet, {39}),
       masked({{false, 0x11, 0, 40}}),
       1,
       39,
       {"  000010  51 52 53 54 55 56 57 58 59 5a 61 62 63 64 65 66  |QRSTUVWXYZabcdef|",
        "- 000020  67 68 69 6a 6b 6c 6d 6e                          |ghijklmn|",
        "+ 000020  67 68 69 6a 6b 6c 6d 2a                          |ghijklm*|",
        "                               ^^"}},
      {"a mask for any command", changed(kAlphabet, {39}), masked({{true, 0, 32, 8}}), 0, 0, {}},
      // The replayed payload is longer: its extra bytes differ, shown against nothing.
      {"a longer reply",
       kAlphabet + "!!",
       {},
       2,
       40,
       {"  000010  51 52 53 54 55 56 57 58 59 5a 61 62 63 64 65 66  |QRSTUVWXYZabcdef|",
        "- 000020  67 68 69 6a 6b 6c 6d 6e                          |ghijklmn|",
        "+ 000020  67 68 69 6a 6b 6c 6d 6e 21 21                    |ghijklmn!!|",
        "                                  ^^ ^^"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const PayloadDiff d = diff_payload(kCommand, bytes(kAlphabet), bytes(c.got), c.rules);
    EXPECT_EQ(d.differing, c.differing);
    // When nothing differs there is no first offset to compare.
    if (c.differing > 0) { EXPECT_EQ(d.first, c.first); }
    EXPECT_EQ(d.rows, c.rows);
  }
}

TEST(ReplayDiff, RowsFarApartAreSeparatedAndPastEightRowsTheRestIsCounted) {
  const Bytes want(16 * 40, 'a');
  // Rows 3 and 30 differ: each with its neighbours, and a gap between them.
  Bytes two = want;
  // Byte 49 lies in the row labelled 000030, and byte 495 below in the row labelled 0001e0.
  two[3 * 16 + 1] = 'b';
  two[30 * 16 + 15] = 'b';
  const PayloadDiff apart = diff_payload(kCommand, want, two, {});
  // Each place takes five lines: context, minus, plus, carets, context. Two of them and the gap
  // line make 11.
  ASSERT_EQ(apart.rows.size(), 11u);
  EXPECT_EQ(apart.rows[0].substr(0, 9), "  000020 ");
  EXPECT_EQ(apart.rows[1].substr(0, 9), "- 000030 ");
  EXPECT_EQ(apart.rows[5], "  ...");
  EXPECT_EQ(apart.rows[6].substr(0, 9), "  0001d0 ");
  EXPECT_EQ(apart.rows[7].substr(0, 9), "- 0001e0 ");
  EXPECT_EQ(apart.rows[10].substr(0, 9), "  0001f0 ");

  // Every other row of 40 differs: eight are shown, the other twelve counted.
  Bytes many = want;
  // Rows 0, 2 and so on to 38 make 20 differing rows, with a single equal row between neighbours.
  for (size_t r = 0; r < 40; r += 2) many[r * 16] = 'b';
  const PayloadDiff cut = diff_payload(kCommand, want, many, {});
  EXPECT_EQ(cut.differing, 20u);
  size_t shown = 0;
  // A differing row has exactly one minus line, so counting those counts rows without carets and
  // context.
  for (const std::string &row : cut.rows) shown += row[0] == '-' ? 1 : 0;
  EXPECT_EQ(shown, 8u);
  EXPECT_EQ(cut.rows.back(), "  ... 12 more rows differ");
}

CapturedMessage reply(const std::string &payload, uint8_t status = 0) {
  CapturedMessage m;
  m.hdr.cmd = kCommand;
  m.hdr.status = status;
  // The header part of the frame stays zero and the status is set only in `hdr`, so two replies
  // with different statuses still have equal frames when their payloads match.
  m.frame = Bytes(kHeaderSize);
  m.frame.insert(m.frame.end(), payload.begin(), payload.end());
  return m;
}

TEST(ReplayNoise, MovedBytesAreWidenedToTheirAlignedWordsAndMovedFieldsIgnored) {
  const std::string base(20, '.');
  struct Case {
    const char *name;
    std::vector<size_t> moved;
    std::vector<std::string> masks;
  };
  // Words are 8 bytes long. Bytes 9 and 10 lie in the word at 8; bytes 7 and 8 touch the words at
  // 0 and 8, which join into one mask of 16. The word at 16 would reach 24, but the payload has 20
  // bytes, so its mask is 4 long.
  const Case cases[] = {
      {"inside one word", {9, 10}, {"0x0010:8:8"}},
      {"across a word edge", {7, 8}, {"0x0010:0:16"}},
      {"two words apart", {1, 17}, {"0x0010:0:8", "0x0010:16:4"}},  // the last word ends with the payload
      {"nothing moved", {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new learner for each case, so that bytes moved in one case cannot widen the masks of the
    // next.
    NoiseLearner learner;
    learner.compare(kCommand, reply(base), reply(changed(base, c.moved)));
    Rules rules;
    learner.apply(rules);
    std::vector<std::string> masks;
    for (const Mask &m : rules.masks) masks.push_back(m.text());
    EXPECT_EQ(masks, c.masks);
    // Moved bytes become masks only; the payload as a whole must still be compared.
    EXPECT_TRUE(rules.ignored_for_cmd.empty());
  }
  NoiseLearner learner;
  // Equal payloads with status 0 and 7: what is learned here is a field to skip, and only for this
  // command.
  learner.compare(kCommand, reply(base, 0), reply(base, 7));
  Rules rules;
  learner.apply(rules);
  EXPECT_TRUE(rules.skips(kCommand, kStatus));
  EXPECT_FALSE(rules.skips(kCommand, kLen));
  EXPECT_FALSE(rules.skips(0x11, kStatus));
}

TEST(ReplayFields, IgnoreTakesTheComparedFieldsByName) {
  // kFieldCount is the answer for a name that is not compared. That includes the header's own id
  // and thread, the empty name, and "Cmd", because case matters.
  const std::pair<const char *, Field> cases[] = {
      {"cmd", kCmd},         {"src", kSrc},       {"dst", kDst},           {"dest", kDest},
      {"status", kStatus},   {"len", kLen},       {"flags", kFlags},       {"app", kApp},
      {"payload", kPayload}, {"id", kFieldCount}, {"thread", kFieldCount}, {"", kFieldCount},
      {"Cmd", kFieldCount},
  };
  for (const auto &[name, field] : cases) EXPECT_EQ(field_named(name), field) << name;
}

}  // namespace
