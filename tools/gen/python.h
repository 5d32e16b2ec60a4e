// `quor schema python`: a module of typed dataclasses over the package's own description runtime.
#ifndef QUOR_TOOL_GEN_PYTHON_H
#define QUOR_TOOL_GEN_PYTHON_H

#include <string>
#include <vector>

#include "gen/output.h"
#include "schema/model.h"

namespace quor_tool::gen {

// NAME (the module) for `service`; `text` is the description file's text, which the module carries.
void generate_python(const schema::Service &service, const std::string &name, const std::string &source,
                     const std::string &text, std::vector<GeneratedFile> *files);

}  // namespace quor_tool::gen

#endif  // QUOR_TOOL_GEN_PYTHON_H
