// Comparing a replayed reply with the recorded one, field by field and byte by byte.
#include "replay/compare.h"

#include <algorithm>

#include "replay/fields.h"
#include "text.h"

namespace quor_tool::replay {

namespace {

// Compares replies by header field and by payload byte, and renders payload differences as hex
// rows. diff_payload asks Rules::masked about each differing byte before counting it. NoiseLearner
// works in two steps: compare collects what moved between paired replies, by field where a
// description applies and by byte elsewhere, and apply turns the collection into masks and ignored
// fields in a Rules. Those masks then feed the same checks that masks given by hand go through, so
// call compare for all pairs before apply.
constexpr size_t kRow = 16;
constexpr size_t kMaxDiffRows = 8;
constexpr size_t kNoiseWord = 8;

// Covers the numeric fields only. kApp and kPayload fall to 0, so same_field and field_text must
// handle kApp before coming here.
uint64_t field_value(const quor_message_header_t &h, Field f) {
  switch (f) {
    case kCmd: return h.cmd;
    case kSrc: return h.src;
    case kDst: return h.dst;
    case kDest: return h.dest;
    case kStatus: return h.status;
    case kLen: return h.len;
    case kFlags: return h.flags;
    default: return 0;
  }
}

std::string hex(std::span<const uint8_t> bytes) {
  std::string s;
  for (uint8_t c : bytes) append_format(s, "%02x", c);
  return s;
}

// `at` may lie past the end of bytes, as when one payload is a row shorter; the row then shows
// blanks and an empty text column.
std::string row_text(char sign, size_t at, std::span<const uint8_t> bytes) {
  std::string s = format("%c %06zx ", sign, at);
  const size_t end = std::min(bytes.size(), at + kRow);
  for (size_t i = at; i < at + kRow; ++i) {
    if (i < end) {
      append_format(s, " %02x", bytes[i]);
    } else {
      s += "   ";
    }
  }
  s += "  |";
  for (size_t i = at; i < end; ++i)
    s += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
  return s + "|";
}

}  // namespace

// find_if returns the end when nothing matches, and its distance from the start is kFieldCount,
// the value for an unknown name. This needs kFieldNames in the order of the enum.
Field field_named(const std::string &name) {
  auto it =
      std::find_if(std::begin(kFieldNames), std::end(kFieldNames), [&](const char *n) { return name == n; });
  return static_cast<Field>(it - std::begin(kFieldNames));
}

std::string Mask::text() const {
  return any_cmd ? format("*:%u:%u", offset, length) : format("0x%04X:%u:%u", cmd, offset, length);
}

bool Rules::masked(uint16_t cmd, size_t offset) const {
  return std::any_of(masks.begin(), masks.end(), [&](const Mask &m) {
    // Subtracts instead of adding offset and length, whose 32-bit sum could wrap. A mask 16:8
    // covers bytes 16 to 23.
    return (m.any_cmd || m.cmd == cmd) && offset >= m.offset && offset - m.offset < m.length;
  });
}

bool same_field(const quor_message_header_t &a, const quor_message_header_t &b, Field f) {
  return f == kApp ? app_bytes(a) == app_bytes(b) : field_value(a, f) == field_value(b, f);
}

std::string field_text(const quor_message_header_t &h, Field f) {
  switch (f) {
    case kCmd: return format("0x%04X", h.cmd);
    case kFlags: return format("0x%X", static_cast<unsigned>(h.flags));
    case kApp: return hex(app_bytes(h));
    default: return std::to_string(field_value(h, f));
  }
}

PayloadDiff diff_payload(uint16_t cmd, std::span<const uint8_t> want, std::span<const uint8_t> got,
                         const Rules &rules) {
  PayloadDiff d;
  // Runs to the longer payload, so unmasked bytes that only one side has count as differing. With
  // 20 bytes against 24, bytes 20 to 23 differ and first is 20.
  const size_t size = std::max(want.size(), got.size());
  std::vector<bool> differs(size);
  for (size_t i = 0; i < size; ++i) {
    const bool same = i < want.size() && i < got.size() && want[i] == got[i];
    if (same || rules.masked(cmd, i)) continue;
    differs[i] = true;
    // first is set by the first difference alone; while differing is 0 it means nothing.
    if (d.differing++ == 0) d.first = i;
  }
  if (d.differing == 0) return d;
  // Each row with a difference, and the row before and after it as context.
  const size_t rows = (size + kRow - 1) / kRow;
  std::vector<bool> shown(rows), hit(rows);
  for (size_t i = 0; i < size; ++i) {
    if (differs[i]) hit[i / kRow] = true;
  }
  size_t hits = 0;
  for (size_t r = 0; r < rows && hits < kMaxDiffRows; ++r) {
    if (!hit[r]) continue;
    ++hits;
    // Stays within the first and last row; overlapping context is shown once because shown is a
    // flag per row.
    for (size_t c = r == 0 ? 0 : r - 1; c <= std::min(rows - 1, r + 1); ++c) shown[c] = true;
  }
  size_t last = SIZE_MAX;  // no row shown yet
  for (size_t r = 0; r < rows; ++r) {
    if (!shown[r]) continue;
    if (last != SIZE_MAX && r != last + 1) d.rows.push_back("  ...");
    last = r;
    const size_t at = r * kRow;
    if (!hit[r]) {
      // Nothing unmasked differs here, so one side is enough: the recorded one, or the replayed
      // one where the recording has already ended.
      d.rows.push_back(row_text(' ', at, at < want.size() ? want : got));
      continue;
    }
    d.rows.push_back(row_text('-', at, want));
    d.rows.push_back(row_text('+', at, got));
    // Nine columns for the sign, a space, six offset digits and a space; then three per byte, as
    // row_text prints them.
    std::string marks(9, ' ');
    for (size_t i = at; i < std::min(size, at + kRow); ++i) marks += differs[i] ? " ^^" : "   ";
    while (!marks.empty() && marks.back() == ' ') marks.pop_back();
    d.rows.push_back(marks);
  }
  // Counted anew because hits stops at 8, while a ninth differing row can be shown as the
  // neighbour of the eighth. If rows 0 to 9 all differ, 0 to 8 are shown and one more is reported.
  size_t shown_hits = 0;
  for (size_t r = 0; r < rows; ++r) shown_hits += hit[r] && shown[r] ? 1 : 0;
  const size_t all_hits = static_cast<size_t>(std::count(hit.begin(), hit.end(), true));
  if (all_hits > shown_hits)
    d.rows.push_back("  ... " + std::to_string(all_hits - shown_hits) + " more rows differ");
  return d;
}

void NoiseLearner::compare(uint16_t cmd, const CapturedMessage &a, const CapturedMessage &b) {
  // Stops before kPayload, which is handled below by described field or by byte.
  for (int i = 0; i < kPayload; ++i) {
    if (!same_field(a.hdr, b.hdr, static_cast<Field>(i))) fields_.insert({cmd, i});
  }
  if (const schema::Command *c = described_reply(schema_, cmd, a.hdr, b.hdr)) {
    // The bytes past the fields, when they moved, are masked as bytes.
    if (moved_fields(*c, a.payload(), b.payload(), &moved_fields_[cmd])) return;
  }
  compare_bytes(cmd, a.payload(), b.payload());
}

void NoiseLearner::compare_bytes(uint16_t cmd, std::span<const uint8_t> x, std::span<const uint8_t> y) {
  std::vector<bool> &m = moved_[cmd];
  // Only grows, so marks from earlier, longer replies survive.
  m.resize(std::max({m.size(), x.size(), y.size()}));
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    if (i >= x.size() || i >= y.size() || x[i] != y[i]) m[i] = true;
  }
}

void NoiseLearner::apply(Rules &rules) const {
  rules.ignored_for_cmd.insert(fields_.begin(), fields_.end());
  for (const auto &[cmd, paths] : moved_fields_) {
    // The command is known to exist: moved_fields_ gains an entry only after described_reply found
    // it in the same catalog.
    const schema::Found found = schema_->find(cmd);
    for (const std::string &path : paths) {
      // A field within one already masked adds nothing.
      if (std::any_of(paths.begin(), paths.end(),
                      [&](const std::string &p) { return p != path && path_within(path, p); }))
        continue;
      rules.field_masks.push_back({cmd, found.command->name, path});
    }
  }
  for (const auto &[cmd, m] : moved_) {
    for (size_t i = 0; i < m.size();) {
      if (!m[i]) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < m.size() && m[j]) ++j;
      // A time or a counter moves its low bytes between runs a moment apart
      // and its higher ones over the hours since the recording: the mask
      // covers the aligned 8-byte word around what moved.
      i = i / kNoiseWord * kNoiseWord;
      // If only byte 19 moved, i becomes 16 and j 24, giving the mask 16:8; were the longest
      // payload seen 21 bytes, j would stop at 21 and the length be 5. Going on from j keeps the
      // masks from overlapping.
      j = std::min(m.size(), (j + kNoiseWord - 1) / kNoiseWord * kNoiseWord);
      Mask mask;
      mask.cmd = cmd;
      mask.offset = static_cast<uint32_t>(i);
      mask.length = static_cast<uint32_t>(j - i);
      rules.masks.push_back(mask);
      i = j;
    }
  }
}

}  // namespace quor_tool::replay
