// The decoder: payload bytes to a JSON value by the model, with what does not match beside it.
#include <math.h>
#include <string.h>

#include <algorithm>

#include "schema/codec.h"

namespace quor_tool::schema {

namespace {

// Walks a layout over the payload with one cursor and builds a JSON value, collecting mismatches
// as problems instead of failing. The whole-payload forms are handled in decode; the rest goes to
// a Decoder, whose fields, value, array and run call each other down the type tree and move the
// same pos_. Some problems are only noted and decoding goes on, while a payload cut short also
// sets stopped_, which makes the loops unwind with what was decoded so far. Reading a scalar with
// take checks nothing, so the bytes left must be checked before it.
std::string at(const std::string &path, const std::string &name) {
  return path.empty() ? name : path + "." + name;
}

// A 64-bit value as a decimal string, anything narrower as a number.
Json integer_json(const Scalar &s, uint64_t bits) {
  if (s.is_signed) {
    // Moving the value's top bit up to bit 63 and back extends the sign: with size 1, 0xFE goes up
    // by 56 and comes back as -2.
    const int64_t v = s.size == 8 ? static_cast<int64_t>(bits)
                                  : static_cast<int64_t>(bits << (64 - 8 * s.size)) >> (64 - 8 * s.size);
    return s.size == 8 ? Json(std::to_string(v)) : Json(v);
  }
  // Many JSON readers hold numbers as doubles, exact only up to 2^53, so the string keeps every
  // digit of a 64-bit value.
  return s.size == 8 ? Json(std::to_string(bits)) : Json(bits);
}

Json float_json(double d) {
  // JSON has no number for NaN or the infinities, so they become strings.
  if (isnan(d)) return "NaN";
  if (isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return d;
}

// "1 byte", "2 bytes"; "1 entry", "2 entries".
std::string plural(uint64_t n, const char *noun) {
  std::string s = std::to_string(n) + " " + noun;
  if (n == 1) return s;
  return s.ends_with("y") ? s.substr(0, s.size() - 1) + "ies" : s + "s";
}

class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> data) : data_(data) {}

  Json fields(const std::vector<Field> &list, const std::string &path, bool top);
  size_t pos() const { return pos_; }
  std::vector<DecodeProblem> &problems() { return problems_; }
  bool stopped() const { return stopped_; }

 private:
  void problem(const std::string &path, size_t offset, const std::string &reason) {
    problems_.push_back({path, offset, reason});
  }
  // Whether `n` more bytes are there; if not, the payload is cut short here and decoding stops.
  bool need(uint64_t n, const std::string &path) {
    // Comparing with what is left, rather than adding n to pos_, keeps a huge length from the
    // payload from overflowing.
    if (n <= left()) return true;
    problem(path, pos_,
            "needs " + plural(n, "byte") + ", the payload has " + plural(left(), "byte") + " left");
    stopped_ = true;
    return false;
  }
  // The cursor must never pass the end of data_, or this would wrap to a huge count.
  size_t left() const { return data_.size() - pos_; }
  uint64_t take(const Scalar &s);
  Json value(const Type &type, const std::string &path, uint64_t length);
  Json run(const Type &type, const std::string &path, uint64_t length);
  Json array(const Type &type, const std::string &path, uint64_t count);
  Json flags(const Type &type, uint64_t bits);

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool stopped_ = false;
  std::vector<DecodeProblem> problems_;
};

uint64_t Decoder::take(const Scalar &s) {
  uint64_t v = 0;
  for (size_t i = 0; i < s.size; ++i) {
    // Little order puts byte i at bit 8 * i, and otherwise the first byte is the highest: bytes 12
    // 34 give 0x3412 or 0x1234.
    const size_t shift = 8 * (s.order == Order::kLittle ? i : s.size - 1 - i);
    v |= uint64_t(data_[pos_ + i]) << shift;
  }
  pos_ += s.size;
  return v;
}

Json Decoder::flags(const Type &type, uint64_t bits) {
  Json list = Json::array();
  // Each named bit is cleared once listed, so what remains has no name: with a at bit 0 and b at
  // bit 2, the value 13 gives ["a", "b", 8].
  for (const auto &[name, bit] : type.names) {
    if (!(bits >> bit & 1)) continue;
    list.push_back(name);
    bits &= ~(uint64_t(1) << bit);
  }
  // Bits without a name stay, as one number.
  if (bits != 0) list.push_back(integer_json(type.scalar, bits));
  return list;
}

// A byte run or a string of `length` bytes (its whole size when fixed).
Json Decoder::run(const Type &type, const std::string &path, uint64_t length) {
  // Exceeding the maximum is only noted; the bytes are still decoded when they are there.
  if (type.max && length > *type.max)
    problem(path, pos_, plural(length, "byte") + ", more than its maximum " + std::to_string(*type.max));
  if (!need(length, path)) return Json();
  std::span<const uint8_t> bytes = data_.subspan(pos_, length);
  pos_ += length;
  if (type.kind == Kind::kBytes) return hex_text(bytes);
  // Only the NULs at the end are taken as padding. One in the middle stays and is escaped, so
  // "ab", NUL, "c", NUL, NUL becomes ab\x00c.
  if (type.extent == Extent::kFixed)
    while (!bytes.empty() && bytes.back() == 0) bytes = bytes.first(bytes.size() - 1);
  return escape_bytes(bytes);
}

Json Decoder::array(const Type &type, const std::string &path, uint64_t count) {
  Json list = Json::array();
  const bool to_end = type.extent == Extent::kRest;
  if (type.max && !to_end && count > *type.max)
    problem(path, pos_, plural(count, "entry") + ", more than its maximum " + std::to_string(*type.max));
  // Every item takes at least a byte (the checker sees to it), so this loop
  // ends within the payload however large the count.
  for (uint64_t i = 0; to_end ? left() > 0 : i < count; ++i) {
    // Running out between items is reported once for the array: a count of 5 over four bytes of
    // u16 stops "after 2 entries". An item that starts but is cut short reports its own problem.
    if (!to_end && left() == 0) {
      problem(
          path, pos_,
          "count " + std::to_string(count) + " runs past the end of the payload after " + plural(i, "entry"));
      stopped_ = true;
      break;
    }
    Json item = value(*type.items, path + "[" + std::to_string(i) + "]", 0);
    // A scalar cut short comes back null and is left out, while a struct cut short keeps the
    // fields it did decode.
    if (!item.is_null() || !stopped_) list.push_back(std::move(item));
    if (stopped_) break;
  }
  // An array that runs to the end has no count beforehand, so its maximum can be checked only now.
  if (type.max && to_end && list.size() > *type.max)
    problem(path, pos_,
            plural(list.size(), "entry") + ", more than its maximum " + std::to_string(*type.max));
  return list;
}

// `length`: for a run or array whose length another field gives, that field's value.
Json Decoder::value(const Type &type, const std::string &path, uint64_t length) {
  // Kept because the cursor has moved on by the time some problems are found, and they should
  // point at the value's first byte.
  const size_t start = pos_;
  switch (type.kind) {
    case Kind::kInt:
      if (!need(type.scalar.size, path)) return Json();
      return integer_json(type.scalar, take(type.scalar));
    case Kind::kFloat: {
      if (!need(type.scalar.size, path)) return Json();
      const uint64_t bits = take(type.scalar);
      if (type.scalar.size == 8) {
        double d;
        memcpy(&d, &bits, 8);
        return float_json(d);
      }
      // The four bytes sit in the low half of bits; narrowing first makes the copy right on hosts
      // of either byte order.
      const uint32_t narrow = static_cast<uint32_t>(bits);
      float f;
      memcpy(&f, &narrow, 4);
      return float_json(f);
    }
    case Kind::kBool: {
      if (!need(1, path)) return Json();
      const uint8_t b = data_[pos_++];
      // Another value is reported but kept as its number, so the reader still sees what was sent.
      if (b <= 1) return b == 1;
      problem(path, start, std::to_string(b) + " is neither 0 (false) nor 1 (true)");
      return b;
    }
    case Kind::kEnum: {
      if (!need(type.scalar.size, path)) return Json();
      const uint64_t bits = take(type.scalar);
      const Json number = integer_json(type.scalar, bits);
      // Both sides go through integer_json to agree on sign and width: in a signed one-byte enum,
      // a raw 0xFF and a listed -1 both become -1. A value without a name is returned as it is.
      for (const auto &[name, v] : type.names)
        if (integer_json(type.scalar, static_cast<uint64_t>(v)) == number) return name;
      return number;
    }
    case Kind::kFlags:
      if (!need(type.scalar.size, path)) return Json();
      return flags(type, take(type.scalar));
    case Kind::kBytes:
    case Kind::kString:
      switch (type.extent) {
        case Extent::kFixed: return run(type, path, type.size);
        case Extent::kField: return run(type, path, length);
        case Extent::kRest: return run(type, path, left());
        case Extent::kPrefix:
          if (!need(type.prefix.size, path)) return Json();
          return run(type, path, take(type.prefix));
      }
      return Json();
    case Kind::kCString: {
      const std::span<const uint8_t> rest = data_.subspan(pos_);
      const auto nul = std::find(rest.begin(), rest.end(), 0);
      const size_t n = static_cast<size_t>(nul - rest.begin());
      Json text = escape_bytes(rest.first(n));
      pos_ += n;
      // Without a NUL the text so far is kept, but the end of the string is unknown, so nothing
      // can follow it.
      if (nul == rest.end()) {
        problem(path, start, "no NUL before the end of the payload");
        stopped_ = true;
        return text;
      }
      ++pos_;
      if (type.max && n > *type.max)
        problem(path, start, plural(n, "byte") + ", more than its maximum " + std::to_string(*type.max));
      return text;
    }
    case Kind::kArray: return array(type, path, type.extent == Extent::kFixed ? type.size : length);
    case Kind::kStruct: return fields(type.fields, path, false);
    case Kind::kPad:
      if (need(type.size, path)) pos_ += type.size;
      return Json();
  }
  return Json();
}

Json Decoder::fields(const std::vector<Field> &list, const std::string &path, bool top) {
  Json object = Json::object();
  // The raw values of count fields, by index in this list. A count must come before the field it
  // measures, which would otherwise see 0.
  std::vector<uint64_t> numbers(list.size(), 0);
  for (size_t i = 0; i < list.size() && !stopped_; ++i) {
    const Field &f = list[i];
    // An older sender stops before its optional fields.
    if (top && f.optional && left() == 0) break;
    const std::string f_path = at(path, f.name);
    const uint64_t length = f.type->extent == Extent::kField ? numbers[f.type->extent_field] : 0;
    // Reads the count ahead and rewinds, so that value decodes the same bytes again as an ordinary
    // field. When too few bytes are left nothing is noted here, because value reports it.
    if (f.counts && left() >= f.type->scalar.size) {
      const size_t start = pos_;
      numbers[i] = take(f.type->scalar);
      pos_ = start;
    }
    Json v = value(*f.type, f_path, length);
    // Padding moves the cursor but leaves no key, and neither does a field cut short before it
    // gave a value.
    if (f.type->kind == Kind::kPad || (v.is_null() && stopped_)) continue;
    object[f.name] = std::move(v);
  }
  return object;
}

}  // namespace

Decoded decode(const Layout &layout, std::span<const uint8_t> payload) {
  Decoded d;
  switch (layout.form) {
    case Layout::kJson: {
      // Deep nesting would overflow the stack of whoever prints the value.
      d.value = Json::parse(payload.begin(), payload.end(), nullptr, false);
      const bool too_deep = !d.value.is_discarded() && nested_deeper_than(d.value, kMaxJsonDepth);
      if (d.value.is_discarded() || too_deep) {
        d.value = escape_bytes(payload);
        d.problems.push_back(
            {"", 0,
             too_deep ? "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels" : "not JSON"});
      }
      d.end = payload.size();
      return d;
    }
    case Layout::kText:
      d.value = escape_bytes(payload);
      d.end = payload.size();
      return d;
    // An OK notice and a missing reply take the same walk as fields, so that leftover bytes are
    // reported below in their own words.
    case Layout::kOkNotice:
    case Layout::kNoReply:
    case Layout::kFields: break;
  }
  Decoder decoder(payload);
  d.value = decoder.fields(layout.fields, "", true);
  d.problems = std::move(decoder.problems());
  d.end = decoder.pos();
  // After a stop the leftover bytes follow from a problem already noted. Otherwise, fields that
  // take 3 of 5 bytes leave end at 3 and report "2 bytes past the end of the fields".
  if (!decoder.stopped() && d.end < payload.size()) {
    const char *what = layout.form == Layout::kOkNotice  ? " in an OK notice, which has no payload"
                       : layout.form == Layout::kNoReply ? " in a reply to a command that has none"
                                                         : " past the end of the fields";
    d.problems.push_back({"", d.end, plural(payload.size() - d.end, "byte") + what});
  }
  return d;
}

}  // namespace quor_tool::schema
