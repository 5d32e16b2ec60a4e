// A message decoded for printing: names for its header's values, and its payload by the description.
#ifndef QUOR_TOOL_SCHEMA_SHOW_H
#define QUOR_TOOL_SCHEMA_SHOW_H

#include <span>
#include <string>

#include "message.h"
#include "schema/catalog.h"
#include "schema/codec.h"
#include "text.h"

namespace quor_tool::schema {

struct Shown {
  Found found;  // the command the cmd stands for, if a description has it
  // The names the descriptions give the header's values; empty where none does.
  std::string src, dst, dest, status;
  // What the message is: "request", "reply", "OK notice", "error notice", or
  // empty when its role is unknown or its command is not described.
  std::string role;
  bool decoded = false;  // whether `payload` holds the payload decoded (an OK notice's too: {})
  Decoded payload;
};

// What the catalog says of a message. A reply whose status is not 0 is an error
// notice: its payload is not the command's reply, and is left undecoded.
Shown show(const Catalog &catalog, const quor_message_header_t &hdr, std::span<const uint8_t> payload,
           Role role);

// The decoded value as one line of compact JSON.
std::string value_line(const Json &value);
// The decoded value as an indented field list, a line for each field, each line
// starting with `indent`; nested structs and arrays one level further in.
std::string field_list(const Json &value, const std::string &indent);
// The problems of a decoded payload, each as "at OFFSET: PATH: REASON".
std::vector<std::string> problem_lines(const Decoded &decoded);

// Adds the members a JSON line of the message gains: "command", "role",
// "src_name", "dst_name", "dest_name", "status_name" where known, then
// "decoded" and "problems" when the payload was decoded.
void add_json_members(JsonObject &line, const Shown &shown);

}  // namespace quor_tool::schema

#endif  // QUOR_TOOL_SCHEMA_SHOW_H
