// `quor schema wireshark`: a Lua 5.2 subdissector of the quor.cmd table for a description.
#ifndef QUOR_TOOL_GEN_WIRESHARK_H
#define QUOR_TOOL_GEN_WIRESHARK_H

#include <string>
#include <vector>

#include "gen/output.h"
#include "schema/model.h"

namespace quor_tool::gen {

// NAME (the Lua file) for `service`, its protocol and field names starting with `proto`.
void generate_wireshark(const schema::Service &service, const std::string &name, const std::string &proto,
                        const std::string &source, std::vector<GeneratedFile> *files);

}  // namespace quor_tool::gen

#endif  // QUOR_TOOL_GEN_WIRESHARK_H
