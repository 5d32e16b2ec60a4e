// The encoder: a JSON value to payload bytes, strictly, by the model.
#include <math.h>
#include <string.h>

#include <algorithm>

#include "schema/codec.h"

namespace quor_tool::schema {

namespace {

// The quiet NaN of IEEE 754-2008, which the golden cases and every peer write.
constexpr uint32_t kQuietNan32 = 0x7FC00000u;
constexpr uint64_t kQuietNan64 = 0x7FF8000000000000ull;

// The top level has an empty path, so its fields read as "name" and nested ones as "outer.inner".
std::string at(const std::string &path, const std::string &name) {
  return path.empty() ? name : path + "." + name;
}

// A number for a message: small values in full, others only by their kind.
std::string shown(const Json &j) {
  if (j.is_number() || j.is_boolean() || j.is_null() ||
      (j.is_string() && j.get_ref<const std::string &>().size() <= 40))
    return j.dump();
  // Lists, objects and strings over 40 bytes end up here, so an error line stays short whatever
  // the caller sent.
  return json_kind(j);
}

// An integer as JSON gives it, kept as sign and magnitude: 32-bit targets have
// no 128-bit type, and a JSON integer needs 65 bits.
struct Integer {
  bool negative = false;
  // The absolute value. The string "-0" gives a magnitude of 0 with negative still set, so it fits
  // signed types only.
  uint64_t magnitude = 0;
  // Once this is set the magnitude has wrapped and means nothing, so fits() and equals() both
  // refuse such a value.
  bool huge = false;  // a decimal string past 64 bits

  bool fits(const Scalar &s) const {
    const unsigned bits = s.size * 8u;
    if (huge) return false;
    // The negative side reaches one further than the positive: an i8 takes magnitude 128 for -128,
    // but at most 127 without the sign.
    if (negative) return s.is_signed && magnitude <= uint64_t(1) << (bits - 1);
    // Full-width unsigned needs its own case because shifting a 64-bit value by 64 is undefined.
    // For a u8 the last case gives (1 << 8) - 1 = 255.
    const uint64_t max = s.is_signed  ? (uint64_t(1) << (bits - 1)) - 1
                         : bits == 64 ? UINT64_MAX
                                      : (uint64_t(1) << bits) - 1;
    return magnitude <= max;
  }
  // The two's-complement bits of a value that fits.
  uint64_t bits() const { return negative ? 0 - magnitude : magnitude; }
  bool equals(uint64_t n) const { return !negative && !huge && magnitude == n; }
};

// A number, or for 64-bit types also a decimal string.
std::optional<Integer> integer_of(const Json &j, bool allow_string) {
  // Tested first because the JSON library also calls an unsigned number an integer, and reading
  // one above INT64_MAX as int64_t would turn it negative.
  if (j.is_number_unsigned()) return Integer{false, j.get<uint64_t>()};
  if (j.is_number_integer()) {
    const int64_t v = j.get<int64_t>();
    // Negating after the cast to unsigned keeps INT64_MIN defined, as its magnitude 2^63 has no
    // int64_t form.
    return Integer{v < 0, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v)};
  }
  // A number with a fraction or exponent, even 1.0, is held as floating point, so it matches
  // neither test above and is refused here.
  if (!allow_string || !j.is_string()) return std::nullopt;
  const std::string &s = j.get_ref<const std::string &>();
  size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  // At least one digit is needed, so "" and "-" are refused. UINT64_MAX has 20 digits, so a longer
  // string is refused even if it only has leading zeros.
  if (i == s.size() || s.size() - i > 20) return std::nullopt;
  Integer v{i == 1, 0};
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(s[k] - '0');
    // Tested before the multiplication, which would wrap. For 18446744073709551616 the last step
    // has magnitude 1844674407370955161 and digit 6; (UINT64_MAX - 6) / 10 is 1844674407370955160,
    // so the value is huge. With a last digit of 5 the limit is equal and the value still fits.
    if (v.magnitude > (UINT64_MAX - digit) / 10) v.huge = true;
    v.magnitude = v.magnitude * 10 + digit;
  }
  return v;
}

// Appends the low s.size bytes of `bits` and drops the rest, so a negative value comes out right
// in every width: -2 as an i16 is FFFE. The value 0x0102 as a u16 is written 02 01 in little order
// and 01 02 otherwise. For a single byte the shift is 0 either way.
void put(Bytes &out, const Scalar &s, uint64_t bits) {
  for (size_t i = 0; i < s.size; ++i) {
    const size_t shift = 8 * (s.order == Order::kLittle ? i : s.size - 1 - i);
    out.push_back(static_cast<uint8_t>(bits >> shift));
  }
}

// Overwrites bytes already written. The whole scalar must lie inside `out`, which holds because
// fields() first writes a zero of the same type at this offset.
void patch(Bytes &out, size_t offset, const Scalar &s, uint64_t bits) {
  Bytes b;
  put(b, s, bits);
  memcpy(out.data() + offset, b.data(), b.size());
}

// Walks a type and a value side by side, appending to the caller's buffer. The first failure ends
// the walk with its message in error_, and the buffer then holds whatever was written before it.
// The recursion follows the type, whose nesting the loader limits, and not the value's own depth.
class Encoder {
 public:
  explicit Encoder(Bytes &out) : out_(out) {}
  const std::string &error() const { return error_; }

  bool fields(const std::vector<Field> &list, const Json &value, const std::string &path, bool top);
  // `length` is set only for arrays and for byte runs or strings without a fixed size. Other kinds
  // leave it as it was.
  bool value(const Type &type, const Json &value, const std::string &path, uint64_t *length);

 private:
  // Returns false so that callers can write `return fail(...)`. They return at once, so the
  // innermost message, which has the most exact path, is the one kept.
  bool fail(const std::string &path, const std::string &reason) {
    error_ = path.empty() ? reason : path + ": " + reason;
    return false;
  }
  // Runs after the bytes are added, so the buffer may pass the limit by one piece before the walk
  // stops. Numbers do not call it; array() checks for them after each entry, and encode() checks
  // the total.
  bool room(const std::string &path) {
    return out_.size() <= kMaxPayload || fail(path, "the payload grows past " + std::to_string(kMaxPayload) +
                                                        " bytes, more than a payload holds");
  }
  bool integer(const Scalar &s, const Json &j, const std::string &path, const char *label = nullptr);
  bool named_value(const Type &type, const Json &j, const std::string &path);
  bool flags(const Type &type, const Json &j, const std::string &path);
  bool run(const Type &type, const Bytes &bytes, const std::string &path, uint64_t *length);
  bool array(const Type &type, const Json &j, const std::string &path, uint64_t *length);

  Bytes &out_;
  std::string error_;
};

bool Encoder::integer(const Scalar &s, const Json &j, const std::string &path, const char *label) {
  // Only 8-byte types take a decimal string; for a u32, "5" is an error and 5 is not.
  std::optional<Integer> v = integer_of(j, s.size == 8);
  if (!v)
    return fail(path, std::string("expected ") +
                          (s.size == 8 ? "an integer or a decimal string" : "an integer") + ", got " +
                          shown(j));
  if (!v->fits(s)) return fail(path, shown(j) + " does not fit " + (label ? label : scalar_label(s)));
  put(out_, s, v->bits());
  return true;
}

std::string names_list(const Type &type) {
  std::string list;
  for (const auto &[name, v] : type.names) list += (list.empty() ? "" : ", ") + name;
  return list;
}

bool Encoder::named_value(const Type &type, const Json &j, const std::string &path) {
  // A number needs no name in the enum, it only has to fit the base type. A string is looked up as
  // a name only, so "5" is not read as a number here, even for a 64-bit base.
  if (!j.is_string()) return integer(type.scalar, j, path);
  for (const auto &[name, v] : type.names)
    if (j == name) {
      // Names are held as int64_t, with large unsigned values as their bit pattern, so the cast
      // gives back the right bits.
      put(out_, type.scalar, static_cast<uint64_t>(v));
      return true;
    }
  return fail(path, shown(j) + " is not a value of " + type_label(type) + " (" + names_list(type) + ")");
}

// Takes a list that mixes names and numbers, or one integer for the whole mask. With read at bit 0
// and write at bit 2, ["read", "write"] gives 1 | 4 = 5. Repeats change nothing and an empty list
// writes 0.
bool Encoder::flags(const Type &type, const Json &j, const std::string &path) {
  if (!j.is_array()) {
    if (!j.is_number() && !j.is_string()) return fail(path, "expected a list of flags, got " + json_kind(j));
    return integer(type.scalar, j, path);
  }
  uint64_t bits = 0;
  for (size_t i = 0; i < j.size(); ++i) {
    const Json &e = j[i];
    const std::string e_path = path + "[" + std::to_string(i) + "]";
    // For 64-bit flags a string of digits is taken as a number before any name is tried, so "5"
    // means bits 0 and 2 even if a flag has that name.
    if (e.is_string() && !integer_of(e, type.scalar.size == 8)) {
      bool found = false;
      for (const auto &[name, bit] : type.names)
        if (e == name) {
          // The model holds a bit's position, not its mask. The loader keeps it below the base
          // type's width, so the shift is defined.
          bits |= uint64_t(1) << bit;
          found = true;
        }
      if (!found)
        return fail(e_path,
                    shown(e) + " is not a flag of " + type_label(type) + " (" + names_list(type) + ")");
      continue;
    }
    // Bits without a name, as a number.
    std::optional<Integer> v = integer_of(e, type.scalar.size == 8);
    if (!v || !v->fits(type.scalar))
      return fail(e_path,
                  shown(e) + " is neither a flag's name nor a value that fits " + scalar_label(type.scalar));
    bits |= v->bits();
  }
  put(out_, type.scalar, bits);
  return true;
}

// A byte run or string's bytes, with whatever tells its length.
bool Encoder::run(const Type &type, const Bytes &bytes, const std::string &path, uint64_t *length) {
  const char *unit = type.kind == Kind::kBytes ? " bytes" : " bytes of text";
  // A fixed byte run must match its size exactly, but a string may be shorter and is filled up
  // with zeros: "abc" in a size of 8 gets five. The size checks come first, so the subtraction
  // below cannot wrap.
  if (type.extent == Extent::kFixed) {
    if (type.kind == Kind::kBytes && bytes.size() != type.size)
      return fail(path,
                  "expected " + std::to_string(type.size) + " bytes, got " + std::to_string(bytes.size()));
    if (bytes.size() > type.size)
      return fail(path,
                  std::to_string(bytes.size()) + unit + ", more than its size " + std::to_string(type.size));
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    out_.resize(out_.size() + (type.size - bytes.size()), 0);
    return room(path);
  }
  if (type.max && bytes.size() > *type.max)
    return fail(path,
                std::to_string(bytes.size()) + unit + ", more than its maximum " + std::to_string(*type.max));
  // The prefix counts only the bytes after it, not itself. When an earlier field holds the length
  // instead, nothing is written here and fields() fills it in from `length`.
  if (type.extent == Extent::kPrefix) {
    if (type.prefix.size < 8 && bytes.size() >> (type.prefix.size * 8) != 0)
      return fail(path, std::to_string(bytes.size()) + unit + " do not fit its " + scalar_label(type.prefix) +
                            " length");
    put(out_, type.prefix, bytes.size());
  }
  *length = bytes.size();
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return room(path);
}

bool Encoder::array(const Type &type, const Json &j, const std::string &path, uint64_t *length) {
  if (!j.is_array()) return fail(path, "expected an array, got " + json_kind(j));
  // Unlike a string, a fixed array is never filled up: too few entries is an error.
  if (type.extent == Extent::kFixed && j.size() != type.size)
    return fail(path, "expected " + std::to_string(type.size) + " entries, got " + std::to_string(j.size()));
  if (type.max && j.size() > *type.max)
    return fail(path,
                std::to_string(j.size()) + " entries, more than its maximum " + std::to_string(*type.max));
  for (size_t i = 0; i < j.size(); ++i) {
    uint64_t unused;
    // Checked after each entry, so a long list stops soon after the limit and not only once all of
    // it is written.
    if (!value(*type.items, j[i], path + "[" + std::to_string(i) + "]", &unused) || !room(path)) return false;
  }
  *length = j.size();
  // The length handed back counts entries, not bytes.
  return true;
}

bool Encoder::value(const Type &type, const Json &j, const std::string &path, uint64_t *length) {
  switch (type.kind) {
    case Kind::kInt: return integer(type.scalar, j, path);
    case Kind::kFloat: {
      double d;
      if (j.is_number()) {
        // An integer is accepted as well, but a double is exact only up to 2^53, so a larger one
        // may be rounded.
        d = j.get<double>();
      } else if (j == "NaN" || j == "Infinity" || j == "-Infinity") {
        // JSON has no literal for these three, so they come as strings.
        d = j == "NaN" ? NAN : j == "Infinity" ? INFINITY : -INFINITY;
      } else {
        return fail(path, "expected a number, got " + shown(j));
      }
      // A NaN is written as the IEEE quiet NaN, whatever the host's own is: the
      // MIPS and PA-RISC of old give NaN the other quiet bit.
      if (type.scalar.size == 4) {
        const float f = static_cast<float>(d);
        // Tells a finite number too large for an f32, such as 1e39, from an infinity that was
        // asked for.
        if (isinf(f) && !isinf(d)) return fail(path, shown(j) + " does not fit f32");
        uint32_t bits = kQuietNan32;
        // Copies the float's bits as they are, so 1.0 gives 0x3F800000. A NaN skips the copy and
        // keeps the constant.
        if (!isnan(f)) memcpy(&bits, &f, 4);
        put(out_, type.scalar, bits);
      } else {
        uint64_t bits = kQuietNan64;
        if (!isnan(d)) memcpy(&bits, &d, 8);
        put(out_, type.scalar, bits);
      }
      return true;
    }
    case Kind::kBool:
      if (!j.is_boolean()) return fail(path, "expected true or false, got " + shown(j));
      out_.push_back(j.get<bool>() ? 1 : 0);
      return true;
    case Kind::kEnum: return named_value(type, j, path);
    case Kind::kFlags: return flags(type, j, path);
    case Kind::kBytes: {
      Bytes bytes;
      if (!j.is_string() || !parse_hex_text(j.get_ref<const std::string &>(), &bytes))
        return fail(path, "expected hex digits, two a byte, got " + shown(j));
      return run(type, bytes, path, length);
    }
    case Kind::kString:
    case Kind::kCString: {
      if (!j.is_string()) return fail(path, "expected a string, got " + shown(j));
      Bytes bytes;
      std::string why;
      if (!unescape_bytes(j.get_ref<const std::string &>(), &bytes, &why)) return fail(path, why);
      if (type.kind == Kind::kString) return run(type, bytes, path, length);
      // A reader stops at the first NUL, so one inside the text would cut it short and shift every
      // field after it. The test is on the decoded bytes, not on the JSON text.
      if (std::find(bytes.begin(), bytes.end(), 0) != bytes.end())
        return fail(path, "a NUL inside a NUL-terminated string");
      // The maximum leaves out the terminator: a maximum of 4 allows 5 bytes of output.
      if (type.max && bytes.size() > *type.max)
        return fail(path, std::to_string(bytes.size()) + " bytes of text, more than its maximum " +
                              std::to_string(*type.max));
      out_.insert(out_.end(), bytes.begin(), bytes.end());
      out_.push_back(0);
      return room(path);
    }
    case Kind::kArray: return array(type, j, path, length);
    // A nested struct passes false for `top`, so none of its fields may be left out unless it has
    // a default or is filled in as a length.
    case Kind::kStruct: return fields(type.fields, j, path, false);
    case Kind::kPad: out_.resize(out_.size() + type.size, 0); return room(path);
  }
  return false;
}

// Unknown keys are refused first, then the end of the list is settled, and only then are bytes
// written. `top` is true only for a request's or reply's own fields.
bool Encoder::fields(const std::vector<Field> &list, const Json &j, const std::string &path, bool top) {
  if (!j.is_object()) return fail(path, "expected an object, got " + json_kind(j));
  for (const auto &[key, v] : j.items()) {
    (void)v;
    bool known = false;
    // A nameless field is padding, and the test for an empty name keeps a "" key from matching it.
    for (const Field &f : list) known = known || (!f.name.empty() && f.name == key);
    if (!known) return fail(at(path, key), "unknown field");
  }
  // Optional fields at the end are left out from the first one not given.
  size_t end = list.size();
  // With fields a, b and c, the last two optional, {a} stops after a. {a, c} must also write b, so
  // b needs a default. An optional field cut from the end is left out even if it has a default.
  if (top) {
    while (end > 0 && list[end - 1].optional && !j.contains(list[end - 1].name)) --end;
    for (size_t i = 0; i < end; ++i)
      if (list[i].optional && !j.contains(list[i].name) && !list[i].default_value)
        return fail(at(path, list[i].name), "missing, and an optional field after it is given");
  }
  // Where each length field lies, filled in once its array or run is written.
  std::vector<size_t> offsets(end);
  for (size_t i = 0; i < end; ++i) {
    const Field &f = list[i];
    const std::string f_path = at(path, f.name);
    // Counted from the start of the whole payload, not of this struct, so patch() also works in
    // nested structs.
    offsets[i] = out_.size();
    if (f.counts) {
      // Holds the place at the right width, since the length is known only after a later field is
      // encoded. A value the caller gave is compared then.
      put(out_, f.type->scalar, 0);
      continue;
    }
    const Json *v = nullptr;
    if (f.type->kind != Kind::kPad) {
      if (j.contains(f.name)) {
        v = &j[f.name];
      } else if (f.default_value) {
        v = &*f.default_value;
      } else {
        return fail(f_path, "missing");
      }
    }
    uint64_t length = 0;
    // A reference either way: `v ? *v : Json()` would copy the value, and a
    // copy recurses as deep as the value nests, which its sender chooses.
    static const Json kAbsent;
    if (!value(*f.type, v != nullptr ? *v : kAbsent, f_path, &length)) return false;
    // Goes on only for a run or array whose length an earlier field holds.
    if (f.type->extent != Extent::kField || f.type->kind == Kind::kPad || f.type->kind == Kind::kStruct)
      continue;
    // The loader accepts only an earlier field as the counter, so its offset is already recorded.
    const Field &counter = list[f.type->extent_field];
    const std::string c_path = at(path, counter.name);
    // With a u8 counter, 256 >> 8 is 1 and fails, while 255 gives 0. An 8-byte counter is left out
    // because a shift by 64 is undefined, and it holds any length.
    if (counter.type->scalar.size < 8 && length >> (counter.type->scalar.size * 8) != 0)
      return fail(c_path, std::to_string(length) + " (the length of " + f.name + ") does not fit " +
                              scalar_label(counter.type->scalar));
    // The caller may leave the counter out, but one that is given must agree with the real length.
    if (j.contains(counter.name)) {
      std::optional<Integer> given = integer_of(j[counter.name], counter.type->scalar.size == 8);
      if (!given || !given->equals(length))
        return fail(c_path, shown(j[counter.name]) + " but " + f.name + " has " + std::to_string(length) +
                                (f.type->kind == Kind::kArray ? " entries" : " bytes"));
    }
    // A big-endian u16 counter before three bytes turns from 00 00 into 00 03.
    patch(out_, offsets[f.type->extent_field], counter.type->scalar, length);
  }
  return true;
}

}  // namespace

// Lets the loader test an enum's values by the same range rules as the encoder.
bool check_value_fits(const Scalar &scalar, const Json &value) {
  std::optional<Integer> v = integer_of(value, scalar.size == 8);
  return v && v->fits(scalar);
}

// Encodes into a buffer that is thrown away, so a value passes exactly when encode() would take it
// inside a field. An empty result means it fits. The path starts empty, so the caller adds its
// own.
std::optional<std::string> check_value(const Type &type, const Json &value) {
  Bytes scratch;
  Encoder e(scratch);
  uint64_t length;
  if (e.value(type, value, "", &length)) return std::nullopt;
  return e.error();
}

// Clears `out` first. On false, `error` has the reason and `out` may hold part of a payload, so it
// must not be used.
bool encode(const Layout &layout, const Json &value, Bytes *out, std::string *error) {
  out->clear();
  switch (layout.form) {
    case Layout::kNoReply: *error = "there is no reply to encode"; return false;
    case Layout::kOkNotice:
      if (!value.is_null() && value != Json::object()) {
        *error = "an OK notice has no payload: expected {} or null";
        return false;
      }
      return true;
    case Layout::kJson: {
      // Comes before dump(), which recurses once per level of nesting.
      if (nested_deeper_than(value, kMaxJsonDepth)) {
        *error = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
        return false;
      }
      // Written without spaces or line breaks. Bytes that are not valid UTF-8 become U+FFFD, where
      // the default handler would throw.
      const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
      out->assign(text.begin(), text.end());
      break;
    }
    case Layout::kText: {
      if (!value.is_string()) {
        *error = "expected a string, got " + json_kind(value);
        return false;
      }
      if (!unescape_bytes(value.get_ref<const std::string &>(), out, error)) return false;
      break;
    }
    case Layout::kFields: {
      Encoder e(*out);
      if (!e.fields(layout.fields, value, "", true)) {
        *error = e.error();
        return false;
      }
    }
  }
  // The JSON and text forms have had no size check until here, nor have numbers at the end of a
  // field list.
  if (out->size() > kMaxPayload) {
    *error = "the payload takes " + std::to_string(out->size()) + " bytes, more than a payload holds (" +
             std::to_string(kMaxPayload) + ")";
    return false;
  }
  return true;
}

}  // namespace quor_tool::schema
