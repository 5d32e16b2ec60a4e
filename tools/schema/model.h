// The model of a payload description: a service, its commands and the types of their fields.
#ifndef QUOR_TOOL_SCHEMA_MODEL_H
#define QUOR_TOOL_SCHEMA_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quor_tool::schema {

using Json = nlohmann::ordered_json;

// The version of the description format this tool reads ("quor_schema").
inline constexpr int kFormatVersion = 1;

enum class Order { kNone, kBig, kLittle };

// A fixed-width number as it lies in the payload.
struct Scalar {
  uint8_t size = 1;  // bytes: 1, 2, 4 or 8
  bool is_signed = false;
  bool is_float = false;
  Order order = Order::kNone;  // kNone only for single bytes
};

enum class Kind { kInt, kFloat, kBool, kEnum, kFlags, kBytes, kString, kCString, kArray, kStruct, kPad };

// How a byte run, string or array knows where it ends.
enum class Extent {
  kFixed,   // `size` bytes, or `size` items for an array
  kField,   // the value of the earlier field `extent_field` of the same struct
  kPrefix,  // a number of type `prefix` right before it (byte runs and strings)
  kRest,    // to the end of the payload
};

struct Type;
using TypeRef = std::shared_ptr<const Type>;

struct Field {
  std::string name;  // empty for padding
  std::string doc;
  TypeRef type;
  bool optional = false;  // may be absent at the end of the payload
  std::optional<Json> default_value;
  // Set on a number field that an array, byte run or string of the same
  // struct takes its length from: the index of that field.
  std::optional<size_t> counts;
};

struct Type {
  Kind kind = Kind::kInt;
  std::string name;  // the named type this is, or empty
  Scalar scalar;     // numbers, bool, and the base of enums and flags
  // Enums: name and value; flags: name and bit number. In the description's order.
  std::vector<std::pair<std::string, int64_t>> names;
  Extent extent = Extent::kFixed;
  uint64_t size = 0;            // kFixed: bytes or items
  size_t extent_field = 0;      // kField: the index of the field in the struct
  Scalar prefix;                // kPrefix
  std::optional<uint64_t> max;  // bytes, characters or items
  TypeRef items;                // arrays
  std::vector<Field> fields;    // structs
  int nesting = 0;              // levels of arrays and structs inside, this one included
};

// What a request or reply payload holds.
struct Layout {
  enum Form { kFields, kJson, kText, kOkNotice, kNoReply } form = kFields;
  std::vector<Field> fields;  // kFields
};

struct Command {
  uint16_t cmd = 0;
  std::string name;
  std::string doc;
  std::optional<int> timeout_ms;
  std::vector<uint8_t> statuses;
  Layout request;
  Layout reply;
};

// Names for the values of one header byte.
using ValueNames = std::map<uint8_t, std::string>;

struct Service {
  std::string name;
  std::string doc;
  std::string address;
  ValueNames src, dst, dest, status;
  std::vector<Command> commands;  // in cmd order
  std::map<std::string, TypeRef> types;

  const Command *find(uint16_t cmd) const;
  const Command *find(const std::string &name) const;
};

// The text a type is written as in messages and listings: "u16", "bss", "string".
std::string type_label(const Type &type);
// A cmd number as descriptions and listings show it: "0x0201".
std::string cmd_text(uint16_t cmd);
// "u16", "i8", "f32": a number's type without its byte order.
std::string scalar_label(const Scalar &scalar);
// The scalar a name such as "u16be", "i8" or "f64le" stands for; a name
// without an order takes `order`, and `*lacks_order` is set when that is kNone
// for a type of more than one byte. Empty when the name is no scalar's.
std::optional<Scalar> parse_scalar(const std::string &name, Order order, bool *lacks_order);
// The fewest bytes a value of the type can take (at most UINT64_MAX).
uint64_t min_size(const Type &type);
// The same for a list of fields, optional fields not counted.
uint64_t min_size(const std::vector<Field> &fields);

}  // namespace quor_tool::schema

#endif  // QUOR_TOOL_SCHEMA_MODEL_H
