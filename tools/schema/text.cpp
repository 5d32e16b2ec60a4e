// The text forms of the JSON mapping: escaped strings and hex.
#include "schema/codec.h"

namespace quor_tool::schema {

namespace {

// Converts payload bytes to printable text and back, as escaped UTF-8 strings or as plain hex
// pairs. Escaping keeps valid UTF-8 readable, doubles backslashes and spells other bytes as \xNN,
// and the parser reverses exactly these forms, so bytes survive a round trip. The parsers return
// false on malformed input. The remaining helpers measure the nesting of a JSON value and word the
// messages about bad ones.
constexpr char kHexDigits[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence at `p` (never 0 for a NUL: that is escaped), or 0.
size_t utf8_length(const uint8_t *p, size_t left) {
  const uint8_t b = p[0];
  if (b >= 0x01 && b <= 0x7F) return 1;
  size_t n;
  uint8_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    // E0 80 80 would be an overlong spelling, so the second byte starts at A0; F0 gets the same
    // treatment below.
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    // Reached by NUL, stray continuation bytes, the overlong leads C0 and C1, and F5 upward, which
    // would pass U+10FFFF.
    return 0;
  }
  // The length is tested first, so p[1] is read only when it exists.
  if (left < n || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string escape_bytes(std::span<const uint8_t> bytes) {
  std::string s;
  s.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    // Doubled so that a literal \x41 in the data is not read back as the letter A.
    if (bytes[i] == '\\') {
      s += "\\\\";
      ++i;
      continue;
    }
    size_t n = utf8_length(bytes.data() + i, bytes.size() - i);
    if (n == 0) {
      s += "\\x";
      s += kHexDigits[bytes[i] >> 4];
      s += kHexDigits[bytes[i] & 0xF];
      // Only one byte is consumed, so scanning resumes inside a broken sequence: E2 82 41 becomes
      // \xe2\x82A.
      ++i;
      continue;
    }
    s.append(reinterpret_cast<const char *>(bytes.data() + i), n);
    i += n;
  }
  return s;
}

bool unescape_bytes(const std::string &text, Bytes *out, std::string *error) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out->push_back(static_cast<uint8_t>(text[i]));
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out->push_back('\\');
      ++i;
      continue;
    }
    // All four characters must fit: for \x4 alone, 0 + 3 < 3 fails, high is -1 and text[i + 3] is
    // not read.
    int high = i + 3 < text.size() && text[i + 1] == 'x' ? hex_value(text[i + 2]) : -1;
    int low = high >= 0 ? hex_value(text[i + 3]) : -1;
    if (low < 0) {
      *error = "a backslash at character " + std::to_string(i) + " starts neither \\\\ nor \\xNN";
      return false;
    }
    out->push_back(static_cast<uint8_t>(high << 4 | low));
    // The loop's own ++i steps over the fourth character.
    i += 3;
  }
  return true;
}

std::string hex_text(std::span<const uint8_t> bytes) {
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s += kHexDigits[b >> 4];
    s += kHexDigits[b & 0xF];
  }
  return s;
}

bool parse_hex_text(const std::string &text, Bytes *out) {
  // An odd length leaves `out` untouched, while a bad digit further on leaves the bytes parsed so
  // far.
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]), low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return true;
}

// Uses its own stack instead of recursion, so deep input cannot exhaust the call stack. The root
// has depth 0: with max 1, [1] passes and [[1]] is too deep.
bool nested_deeper_than(const Json &j, int max) {
  std::vector<std::pair<const Json *, int>> todo{{&j, 0}};
  while (!todo.empty()) {
    const auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    if (depth == max) return true;
    for (const Json &child : *v) todo.push_back({&child, depth + 1});
  }
  return false;
}

std::string json_kind(const Json &j) {
  if (j.is_object()) return "an object";
  if (j.is_array()) return "an array";
  if (j.is_string()) return "a string";
  if (j.is_boolean()) return "a boolean";
  if (j.is_null()) return "null";
  return j.is_number_integer() ? "an integer" : "a fraction";
}

std::string decode_problem_text(const DecodeProblem &problem) {
  return problem.path.empty() ? problem.reason : problem.path + ": " + problem.reason;
}

}  // namespace quor_tool::schema
