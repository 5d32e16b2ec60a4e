// The JSON mapping of payloads: JSON values to payload bytes and back, by the model.
#ifndef QUOR_TOOL_SCHEMA_CODEC_H
#define QUOR_TOOL_SCHEMA_CODEC_H

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "message.h"
#include "schema/model.h"

namespace quor_tool::schema {

// Encodes `value` as the payload of `layout` into `*out`. On an error, false
// with `*error` as one line naming the field: "bss[1].channel: 70000 does not
// fit u16" (the path is left out for the value as a whole).
bool encode(const Layout &layout, const Json &value, Bytes *out, std::string *error);

// Something in a payload that does not match its layout, found while decoding.
struct DecodeProblem {
  std::string path;  // the field, or empty for the payload as a whole
  size_t offset;     // where in the payload
  std::string reason;
};

struct Decoded {
  Json value;  // every field that decoded, in the layout's order
  std::vector<DecodeProblem> problems;
  size_t end = 0;  // bytes decoded; the payload's bytes from here on are not in `value`
};

// Decodes a payload; never fails: whatever does not match is a problem beside what did decode.
Decoded decode(const Layout &layout, std::span<const uint8_t> payload);

// Why `value` cannot be encoded as `type` (for a description's defaults), or nothing.
std::optional<std::string> check_value(const Type &type, const Json &value);
// Whether the integer `value` fits `scalar`.
bool check_value_fits(const Scalar &scalar, const Json &value);

// "PATH: REASON" or REASON alone.
std::string decode_problem_text(const DecodeProblem &problem);

// Text of the mapping shared by the encoder and the decoder.
// Bytes as a JSON string: UTF-8 as it is, a backslash as two, and a NUL or a
// byte that is not part of valid UTF-8 as \xNN (lowercase).
std::string escape_bytes(std::span<const uint8_t> bytes);
// The reverse; false with `*error` on a backslash that starts no escape.
bool unescape_bytes(const std::string &text, Bytes *out, std::string *error);
// What a JSON value is, for messages ("an array", "an integer"): never the
// value itself, which may be huge.
std::string json_kind(const Json &j);
// How many levels of arrays and objects a JSON payload may nest: deeper, it
// is refused when encoding and a problem when decoding, since printing or
// copying it recurses that deep.
inline constexpr int kMaxJsonDepth = 256;
// Whether `j` nests more than `max` levels of arrays and objects, found
// without recursion ("[]" is one level).
bool nested_deeper_than(const Json &j, int max);
// Lowercase hex digits, no separators.
std::string hex_text(std::span<const uint8_t> bytes);
// Hex digits of either case, two a byte, nothing between them.
bool parse_hex_text(const std::string &text, Bytes *out);

}  // namespace quor_tool::schema

#endif  // QUOR_TOOL_SCHEMA_CODEC_H
