// serve --schema: replies encoded from JSON files once, before the first client, and requests decoded.
#include "schema/answers.h"

#include <string.h>

#include "input.h"
#include "numbers.h"
#include "options.h"
#include "schema/codec.h"
#include "schema/load.h"
#include "text.h"

namespace quor_tool::schema {

namespace {

// A reply's JSON may well be longer than its payload, but not without bound.
constexpr size_t kMaxAnswerFile = 16u << 20;

// The status `text` names: a name of the service's statuses, or a number.
bool status_named(const Service &service, const std::string &text, uint8_t *out) {
  uint64_t n;
  if (parse_number(text.c_str(), 255, &n)) {
    *out = static_cast<uint8_t>(n);
    return true;
  }
  for (const auto &[value, name] : service.status) {
    if (name == text) {
      *out = value;
      return true;
    }
  }
  return false;
}

}  // namespace

void Answers::add_or_exit(const char *tool_command, const Catalog &catalog, const std::string &arg) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size())
    usage_error(tool_command, "--answer needs NAME=FILE.json, NAME=ok or NAME=error:STATUS, not '%s'",
                arg.c_str());
  const std::string key = arg.substr(0, eq), value = arg.substr(eq + 1);
  const Found found = catalog.find_or_exit(tool_command, key);
  const Command &c = *found.command;
  const char *name = c.name.c_str();
  if (by_cmd_.count(c.cmd) != 0) usage_error(tool_command, "--answer: %s is answered twice", name);
  Answer a;
  if (value == "ok") {
    a.kind = Answer::Kind::kOk;
  } else if (value.rfind("error:", 0) == 0) {
    a.kind = Answer::Kind::kError;
    if (!status_named(*found.service, value.substr(6), &a.status) || a.status == 0)
      usage_error(tool_command,
                  "--answer %s: '%s' is no error status of %s (a name of its statuses, or 1 to 255)",
                  arg.c_str(), value.substr(6).c_str(), found.service->name.c_str());
  } else if (c.reply.form == Layout::kNoReply) {
    usage_error(tool_command, "--answer %s: %s is never answered (its reply is \"none\")", arg.c_str(), name);
  } else if (c.reply.form == Layout::kOkNotice) {
    usage_error(tool_command, "--answer %s: %s answers with an OK notice: give %s=ok", arg.c_str(), name,
                name);
  } else {
    Input in;
    std::string why;
    if (!read_input(value.c_str(), kMaxAnswerFile, &in, &why))
      usage_error(tool_command, "--answer %s: cannot read %s: %s", arg.c_str(), value.c_str(), why.c_str());
    if (in.over_limit)
      usage_error(tool_command, "--answer %s: longer than %zu bytes", arg.c_str(), kMaxAnswerFile);
    // Read as every JSON argument of the tool is: a key given twice is refused.
    Json reply;
    if (!parse_json_text(std::string(in.data.begin(), in.data.end()), &reply, &why))
      usage_error(tool_command, "--answer %s: %s is not JSON: %s", arg.c_str(), value.c_str(), why.c_str());
    if (!encode(c.reply, reply, &a.payload, &why))
      usage_error(tool_command, "--answer %s: %s reply: %s", arg.c_str(), name, why.c_str());
  }
  by_cmd_[c.cmd] = std::move(a);
}

const Answer *Answers::find(uint16_t cmd) const {
  auto it = by_cmd_.find(cmd);
  return it == by_cmd_.end() ? nullptr : &it->second;
}

}  // namespace quor_tool::schema
