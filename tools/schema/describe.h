// A description shown to people and programs: the command list and one command's layouts.
#ifndef QUOR_TOOL_SCHEMA_DESCRIBE_H
#define QUOR_TOOL_SCHEMA_DESCRIBE_H

#include <string>

#include "schema/model.h"

namespace quor_tool::schema {

// The service and its commands, one a line: number, name, doc.
std::string list_text(const Service &service);
Json list_json(const Service &service);

// One command: doc, timeout, statuses, and each layout field by field with offsets.
std::string command_text(const Service &service, const Command &command);
Json command_json(const Service &service, const Command &command);

}  // namespace quor_tool::schema

#endif  // QUOR_TOOL_SCHEMA_DESCRIBE_H
