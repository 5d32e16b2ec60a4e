// The model's small helpers: scalar names, type labels, sizes, lookups.
#include "schema/model.h"

#include <stdio.h>

namespace quor_tool::schema {

namespace {

// The test comes before the addition because an unsigned sum wraps: with b = 2, any a above
// UINT64_MAX - 2 gives UINT64_MAX instead of a tiny total.
uint64_t add_capped(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t multiply_capped(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

}  // namespace

// Commands are searched in order and the first match wins. The pointer points into `commands`, so
// it lasts only as long as the Service and that vector stay unchanged.
const Command *Service::find(uint16_t cmd) const {
  for (const Command &c : commands)
    if (c.cmd == cmd) return &c;
  return nullptr;
}

const Command *Service::find(const std::string &command_name) const {
  for (const Command &c : commands)
    if (c.name == command_name) return &c;
  return nullptr;
}

std::string cmd_text(uint16_t cmd) {
  // Six characters and the terminating zero fit, since a uint16_t has at most four hexadecimal
  // digits.
  char text[8];
  snprintf(text, sizeof text, "0x%04x", cmd);
  return text;
}

std::string scalar_label(const Scalar &scalar) {
  return (scalar.is_float ? "f" : scalar.is_signed ? "i" : "u") + std::to_string(scalar.size * 8);
}

// The name is taken apart from the end: "u16be" loses "be", which replaces `order`, then "u" gives
// the signedness and "16" the size. A plain "u16" keeps the caller's `order`, and with kNone it is
// still returned, but with `*lacks_order` set, so callers must look at both results.
std::optional<Scalar> parse_scalar(const std::string &name, Order order, bool *lacks_order) {
  *lacks_order = false;
  std::string stem = name;
  if (stem.size() > 2 && (stem.ends_with("be") || stem.ends_with("le"))) {
    order = stem.ends_with("be") ? Order::kBig : Order::kLittle;
    stem.resize(stem.size() - 2);
  }
  Scalar s;
  if (stem.empty() || (stem[0] != 'u' && stem[0] != 'i' && stem[0] != 'f')) return std::nullopt;
  s.is_float = stem[0] == 'f';
  // Floats count as signed too, so code that tells the kinds apart has to test is_float first, as
  // scalar_label does.
  s.is_signed = stem[0] != 'u';
  const std::string bits = stem.substr(1);
  if (bits == "8" && !s.is_float) {
    // A single byte has no order; "u8be" is no type.
    if (stem.size() != name.size()) return std::nullopt;
    s.size = 1;
    return s;
  }
  // "f8" and "f16" match no branch and end as no scalar, while "f32" and "f64" share the integer
  // sizes.
  if (bits == "16" && !s.is_float) {
    s.size = 2;
  } else if (bits == "32") {
    s.size = 4;
  } else if (bits == "64") {
    s.size = 8;
  } else {
    return std::nullopt;
  }
  s.order = order;
  *lacks_order = order == Order::kNone;
  return s;
}

std::string type_label(const Type &type) {
  if (!type.name.empty()) return type.name;
  switch (type.kind) {
    case Kind::kInt:
    case Kind::kFloat: return scalar_label(type.scalar);
    case Kind::kBool: return "bool";
    case Kind::kEnum: return "enum";
    case Kind::kFlags: return "flags";
    case Kind::kBytes: return "bytes";
    case Kind::kString: return "string";
    case Kind::kCString: return "cstring";
    case Kind::kArray: return "array";
    case Kind::kStruct: return "struct";
    case Kind::kPad: return "pad";
  }
  return "?";
}

// This is a lower bound: lengths known only from the payload count as zero items or bytes, so a
// prefixed string needs just its prefix. `max` plays no part.
uint64_t min_size(const Type &type) {
  switch (type.kind) {
    case Kind::kInt:
    case Kind::kFloat:
    case Kind::kBool:
    case Kind::kEnum:
    case Kind::kFlags: return type.scalar.size;
    case Kind::kPad: return type.size;
    case Kind::kCString: return 1;
    case Kind::kBytes:
    case Kind::kString:
      return type.extent == Extent::kFixed    ? type.size
             : type.extent == Extent::kPrefix ? type.prefix.size
                                              : 0;
    case Kind::kArray:
      // Three items of at least 5 bytes need 15. The product is capped because a large count of
      // large items, or arrays nested in arrays, could pass 64 bits.
      return type.extent == Extent::kFixed && type.items ? multiply_capped(type.size, min_size(*type.items))
                                                         : 0;
    case Kind::kStruct: return min_size(type.fields);
  }
  return 0;
}

// Recurses through min_size(Type) for nested structs. A field without a type adds nothing, just
// like an optional one.
uint64_t min_size(const std::vector<Field> &fields) {
  uint64_t total = 0;
  for (const Field &f : fields)
    if (!f.optional && f.type) total = add_capped(total, min_size(*f.type));
  return total;
}

}  // namespace quor_tool::schema
