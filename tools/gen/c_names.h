// What the C generator's two halves share: the names it gives and the sizes it works out.
#ifndef QUOR_TOOL_GEN_C_NAMES_H
#define QUOR_TOOL_GEN_C_NAMES_H

#include <stdint.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "schema/model.h"

namespace quor_tool::gen::c {

// A payload can hold no more than this.
inline constexpr uint64_t kPayloadMax = 1048532;
// Client and server helpers keep a request or reply this large on the stack;
// a larger one is encoded into a buffer the caller passes.
inline constexpr uint64_t kStackBufferMax = 8192;

// A size or count as the generated C spells it.
inline std::string num(uint64_t v) { return std::to_string(v); }

// Which of a request or reply, as names and messages spell it.
enum class Direction { kRequest, kReply };

struct Names {
  const schema::Service *service = nullptr;
  std::string prefix;  // lowercase, for functions and types
  std::string macro;   // the same in uppercase, for macros and constants
  // The field paths that error results name, by their number.
  std::vector<std::string> paths;
  std::map<std::string, int> path_ids;
  // The byte helpers the code calls ("put_u16be", "get_i8", "text_length").
  std::set<std::string> helpers;

  // The number of a path ("wifi.scan reply: bss[].ssid"), given at first use.
  int path_id(const std::string &path);
  // "scan" for wifi.scan in the service wifi, "other_thing" for other.thing.
  std::string command_word(const schema::Command &cmd) const;
  // "wifi_scan_reply": the struct and the functions of a request or reply.
  std::string layout_name(const schema::Command &cmd, Direction d) const;
  // "wifi.scan reply": how error paths name a request or reply.
  static std::string layout_label(const schema::Command &cmd, Direction d);
  // The struct a struct type is declared as: its own name, or its field's.
  std::string struct_name(const schema::Type &type, const std::string &owner, const std::string &field) const;
};

// Letters, digits and "_" in uppercase: "2g" gives "2G".
std::string upper_word(const std::string &name);
// Letters, digits and "_": other characters become "_".
std::string word(const std::string &name);

// "uint16_t", "int8_t", "float": the host type of a number.
std::string scalar_ctype(const schema::Scalar &s);
// "u16be", "i8", "f32le": the suffix of the generated put and get helpers.
std::string scalar_helper(const schema::Scalar &s);
// The most bytes a value of the type can take, UINT64_MAX when unbounded.
uint64_t max_size(const schema::Type &type);
uint64_t max_size(const std::vector<schema::Field> &fields);
// A request or reply has a struct when it is a list of at least one field.
bool has_struct(const schema::Layout &layout);
// The decimal text of a C integer constant of the scalar's type.
std::string int_literal(const schema::Scalar &s, int64_t value);

// Code text with indentation.
class Code {
 public:
  Code &line(const std::string &text);
  Code &open(const std::string &text);    // "text {" and one level in
  Code &middle(const std::string &text);  // "} else {": one level out for a line
  Code &close(const std::string &text = "}");
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
  int depth_ = 0;
};

// The encoder and decoder functions of a request or reply.
void emit_codec(Names &names, const schema::Command &cmd, Direction d, Code &out);

}  // namespace quor_tool::gen::c

#endif  // QUOR_TOOL_GEN_C_NAMES_H
