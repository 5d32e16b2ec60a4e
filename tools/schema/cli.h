// What the commands share for --schema: a description loaded, or one error line and exit 2.
#ifndef QUOR_TOOL_SCHEMA_CLI_H
#define QUOR_TOOL_SCHEMA_CLI_H

#include <memory>

#include "schema/model.h"

namespace quor_tool::schema {

// The description in `path`; on a problem "quor: COMMAND: PATH: ...: REASON"
// (the first problem, and how many more there are) and exit 2.
std::shared_ptr<const Service> load_or_exit(const char *command, const char *path);

// The command `key` names: a cmd number (decimal or 0x) or a command name;
// exit 2 naming `command` when there is none.
const Command &find_or_exit(const char *command, const Service &service, const char *key);

}  // namespace quor_tool::schema

#endif  // QUOR_TOOL_SCHEMA_CLI_H
