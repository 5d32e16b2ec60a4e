// Requests named on a command line: operands to an address and a command, JSON to a payload.
#include "schema/request.h"

#include <string.h>

#include "options.h"
#include "schema/codec.h"
#include "schema/load.h"

namespace quor_tool::schema {

namespace {

// JSON values start so; no address does.
bool starts_json(const std::string &text) { return !text.empty() && strchr("{[\"", text[0]) != nullptr; }

// JSON is ruled out first because an object such as {"a":1} contains a ':' and would pass for an
// address.
bool looks_like_address(const std::string &text) {
  if (starts_json(text)) return false;
  return text.starts_with("unix:") || text.starts_with("tcp:") ||
         text.find_first_of("/:") != std::string::npos;
}

}  // namespace

Bytes encode_request_or_exit(const char *tool_command, const Command &command, const char *json) {
  // A layout of fields starts from an empty object, so that encoding still runs without JSON and
  // the defaults can apply. The other forms start from null and return early below when no JSON is
  // given.
  Json value = command.request.form == Layout::kFields ? Json::object() : Json();
  std::string why;
  if (json != nullptr && !parse_json_text(json, &value, &why))
    usage_error(tool_command, "%s request: %s", command.name.c_str(), why.c_str());
  Bytes payload;
  // A request of JSON or text that is not given is an empty payload.
  if (json == nullptr && command.request.form != Layout::kFields) return payload;
  if (!encode(command.request, value, &payload, &why))
    usage_error(tool_command, "%s request: %s", command.name.c_str(), why.c_str());
  return payload;
}

NamedRequest named_request_or_exit(const char *tool_command, const Catalog &catalog,
                                   const std::vector<std::string> &operands, std::optional<uint16_t> cmd) {
  // `next` moves past each operand as it is used: "tcp:host:1", "wifi.scan", "{}" fill address,
  // command and JSON in turn. Whatever is left at the end is an error.
  NamedRequest r;
  size_t next = 0;
  if (next < operands.size() && looks_like_address(operands[next])) {
    r.address = operands[next++];
  } else {
    r.address = catalog.default_address();
    if (r.address.empty())
      usage_error(tool_command, "expected an address: no description gives a default one");
  }
  if (cmd) {
    // A number no description has is accepted here and leaves `found` empty; it is refused only if
    // JSON follows.
    r.found = catalog.find(*cmd);
  } else {
    if (next == operands.size())
      usage_error(tool_command,
                  "expected a command's name or number (quor describe --schema FILE lists them)");
    r.found = catalog.find_or_exit(tool_command, operands[next++]);
  }
  // An empty `found` can only come from the number branch, since the lookup by name exits on
  // failure, so `*cmd` is set in the message.
  if (next < operands.size()) {
    if (!r.found)
      usage_error(tool_command, "cmd 0x%04X is in no description: a JSON request needs a described command",
                  *cmd);
    // Kept as text and not parsed here; encode_request_or_exit reads it against the command's
    // layout.
    r.json = operands[next++];
  }
  if (next < operands.size()) usage_error(tool_command, "unexpected argument '%s'", operands[next].c_str());
  return r;
}

}  // namespace quor_tool::schema
