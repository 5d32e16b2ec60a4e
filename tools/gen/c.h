// `quor schema c`: C99 structs with encoders and decoders, and library call helpers, for a description.
#ifndef QUOR_TOOL_GEN_C_H
#define QUOR_TOOL_GEN_C_H

#include <string>
#include <vector>

#include "gen/output.h"
#include "schema/model.h"

namespace quor_tool::gen {

// NAME.h and NAME.c for `service`, with identifiers starting with `prefix`
// (lowercase; macros in uppercase). False with `*error` as one line naming
// the field when a field has no C form (a variable length without a max).
bool generate_c(const schema::Service &service, const std::string &name, const std::string &prefix,
                const std::string &source, std::vector<GeneratedFile> *files, std::string *error);

}  // namespace quor_tool::gen

#endif  // QUOR_TOOL_GEN_C_H
