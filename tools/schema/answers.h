// Answers that a description makes for `quor serve --schema`: --answer NAME=FILE.json
// encoded once as a command's reply, and requests shown decoded.
#ifndef QUOR_TOOL_SCHEMA_ANSWERS_H
#define QUOR_TOOL_SCHEMA_ANSWERS_H

#include <stdint.h>

#include <map>
#include <optional>
#include <span>
#include <string>

#include "message.h"
#include "schema/catalog.h"

namespace quor_tool::schema {

// What a command is answered with.
struct Answer {
  enum class Kind { kReply, kOk, kError } kind = Kind::kReply;
  Bytes payload;       // kReply: the encoded reply
  uint8_t status = 0;  // kError
};

class Answers {
 public:
  // `--answer NAME=VALUE`: NAME a command of the catalog (name or cmd number),
  // VALUE a file holding the reply as JSON, "ok" or "error:STATUS" (a status's
  // name or number). Anything that does not fit the command's reply is one line
  // naming the option, the command and the field, and exit 2.
  void add_or_exit(const char *tool_command, const Catalog &catalog, const std::string &arg);
  bool empty() const { return by_cmd_.empty(); }
  // The answer to requests with command `cmd`, or null.
  const Answer *find(uint16_t cmd) const;

 private:
  std::map<uint16_t, Answer> by_cmd_;
};

// A request's payload decoded by its command's request layout, as one text line
// ("    wifi.scan request {"band":"5g","passive":false}") or one JSON line, with
// what did not decode; nothing when its command is not described.
std::optional<std::string> decoded_request_line(const Catalog &catalog, int conn,
                                                const quor_message_header_t &hdr,
                                                std::span<const uint8_t> payload, bool json);

}  // namespace quor_tool::schema

#endif  // QUOR_TOOL_SCHEMA_ANSWERS_H
