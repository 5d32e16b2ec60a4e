// Names and sizes for the C generator.
#include "gen/c_names.h"

#include <algorithm>

namespace quor_tool::gen::c {

using schema::Extent;
using schema::Kind;
using schema::Type;

// Turns schema commands, types and values into C identifiers, constants and size bounds, and
// builds indented code text. A command name goes through command_word, which drops the service's
// own prefix, and then layout_name puts the generator's prefix in front; service and prefix must
// therefore be set first. path_id numbers each new path by its index in paths, so paths and
// path_ids have to grow together. The max_size overloads call each other to walk nested types,
// with UINT64_MAX standing for "no bound".
int Names::path_id(const std::string &path) {
  auto it = path_ids.find(path);
  if (it != path_ids.end()) return it->second;
  const int id = static_cast<int>(paths.size());
  paths.push_back(path);
  path_ids.emplace(path, id);
  return id;
}

std::string Names::command_word(const schema::Command &cmd) const {
  std::string name = cmd.name;
  const std::string own = service->name + ".";
  // The prefix goes only when something follows it: in service wifi, "wifi.scan" becomes "scan",
  // but a bare "wifi." stays and comes out as "wifi_".
  if (name.compare(0, own.size(), own) == 0 && name.size() > own.size()) name.erase(0, own.size());
  return word(name);
}

std::string Names::layout_name(const schema::Command &cmd, Direction d) const {
  return prefix + "_" + command_word(cmd) + (d == Direction::kRequest ? "_request" : "_reply");
}

std::string Names::layout_label(const schema::Command &cmd, Direction d) {
  return cmd.name + (d == Direction::kRequest ? " request" : " reply");
}

std::string Names::struct_name(const Type &type, const std::string &owner, const std::string &field) const {
  // A named type gives the same struct name wherever it is used; an unnamed one is told apart by
  // its owner and field, as in "wifi_scan_reply_bss".
  return type.name.empty() ? owner + "_" + word(field) : prefix + "_" + word(type.name);
}

std::string word(const std::string &name) {
  std::string w;
  for (char c : name) {
    // Plain ASCII ranges keep the result independent of the locale; each byte of a multibyte
    // character becomes its own "_".
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    w += ok ? c : '_';
  }
  return w;
}

std::string upper_word(const std::string &name) {
  std::string w = word(name);
  for (char &c : w)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return w;
}

std::string scalar_ctype(const schema::Scalar &s) {
  if (s.is_float) return s.size == 4 ? "float" : "double";
  return std::string(s.is_signed ? "int" : "uint") + std::to_string(s.size * 8) + "_t";
}

std::string scalar_helper(const schema::Scalar &s) {
  std::string h = std::string(s.is_float ? "f" : s.is_signed ? "i" : "u") + std::to_string(s.size * 8);
  // A single byte has no order, so "u8" gets no suffix while a two-byte little-endian value gives
  // "u16le".
  if (s.size > 1) h += s.order == schema::Order::kLittle ? "le" : "be";
  return h;
}

namespace {

// The test comes before the addition, so the sum cannot wrap and an unbounded part keeps the whole
// total unbounded.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  // Zero is handled first to avoid dividing by it, and so that an array of no items takes 0 bytes
  // even when its items are unbounded.
  if (a == 0 || b == 0) return 0;
  return a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

}  // namespace

uint64_t max_size(const Type &t) {
  switch (t.kind) {
    case Kind::kInt:
    case Kind::kFloat:
    case Kind::kBool:
    case Kind::kEnum:
    case Kind::kFlags: return t.scalar.size;
    case Kind::kPad: return t.size;
    // The extra byte is the terminating NUL, which max does not count.
    case Kind::kCString: return t.max ? saturating_add(*t.max, 1) : UINT64_MAX;
    case Kind::kBytes:
    case Kind::kString:
      if (t.extent == Extent::kFixed) return t.size;
      if (!t.max) return UINT64_MAX;
      // A length prefix takes room too: max 32 with a two-byte prefix gives 34.
      return t.extent == Extent::kPrefix ? saturating_add(*t.max, t.prefix.size) : *t.max;
    case Kind::kArray: {
      const uint64_t count = t.extent == Extent::kFixed ? t.size : t.max.value_or(UINT64_MAX);
      return saturating_mul(count, max_size(*t.items));
    }
    case Kind::kStruct: return max_size(t.fields);
  }
  return UINT64_MAX;
}

uint64_t max_size(const std::vector<schema::Field> &fields) {
  uint64_t total = 0;
  for (const schema::Field &f : fields) total = saturating_add(total, max_size(*f.type));
  return total;
}

bool has_struct(const schema::Layout &layout) {
  if (layout.form != schema::Layout::kFields) return false;
  return std::any_of(layout.fields.begin(), layout.fields.end(),
                     [](const schema::Field &f) { return f.type->kind != Kind::kPad; });
}

std::string int_literal(const schema::Scalar &s, int64_t value) {
  // C has no negative constants: 9223372036854775808 would not fit int64_t before the minus
  // applied, so the minimum is written as a subtraction.
  if (s.size == 8 && s.is_signed && value == INT64_MIN) return "(-INT64_C(9223372036854775807) - 1)";
  if (s.size == 8) return std::string(s.is_signed ? "INT64_C(" : "UINT64_C(") + std::to_string(value) + ")";
  return std::to_string(value) + (s.is_signed || s.size < 4 ? "" : "u");
}

Code &Code::line(const std::string &text) {
  // Empty text gives a truly blank line, without trailing spaces.
  if (!text.empty()) out_ << std::string(static_cast<size_t>(depth_) * 4, ' ') << text;
  out_ << '\n';
  return *this;
}

Code &Code::open(const std::string &text) {
  line(text.empty() ? "{" : text + " {");
  ++depth_;
  return *this;
}

Code &Code::middle(const std::string &text) {
  --depth_;
  line(text);
  ++depth_;
  return *this;
}

Code &Code::close(const std::string &text) {
  // Needs an earlier open: line casts depth_ to size_t, so it must not fall below zero.
  --depth_;
  return line(text);
}

}  // namespace quor_tool::gen::c
