// A request named on a command line: the address, the command by name or number, and its JSON encoded.
#ifndef QUOR_TOOL_SCHEMA_REQUEST_H
#define QUOR_TOOL_SCHEMA_REQUEST_H

#include <optional>
#include <string>
#include <vector>

#include "message.h"
#include "schema/catalog.h"

namespace quor_tool::schema {

// The request payload of `command` from the JSON text `json`, or from the
// layout's defaults when there is none. A text that is no JSON or does not fit
// the layout is one line naming `tool_command`, the command and the field
// ("call: wifi.scan request: band: \"7g\" is not a name of band") and exit 2.
Bytes encode_request_or_exit(const char *tool_command, const Command &command, const char *json);

// What a command line's operands say with descriptions: [ADDR] NAME [JSON], or
// [ADDR] [JSON] when the cmd is given by number.
struct NamedRequest {
  std::string address;  // the operand, or the description's default address
  Found found;          // the command, if a description has it
  std::optional<std::string> json;
};
// The first operand is ADDR when it looks like an address (unix:, tcp:, or with
// a '/' or ':', and no JSON); without it, the default address of the
// descriptions. `cmd`: the number --cmd gave, or empty when a NAME is to come.
// Operands that do not fit are one line and exit 2.
NamedRequest named_request_or_exit(const char *tool_command, const Catalog &catalog,
                                   const std::vector<std::string> &operands, std::optional<uint16_t> cmd);

}  // namespace quor_tool::schema

#endif  // QUOR_TOOL_SCHEMA_REQUEST_H
