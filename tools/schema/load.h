// Reading a description file into the model, with every problem found in it.
#ifndef QUOR_TOOL_SCHEMA_LOAD_H
#define QUOR_TOOL_SCHEMA_LOAD_H

#include <memory>
#include <string>
#include <vector>

#include "schema/model.h"

namespace quor_tool::schema {

// Descriptions larger than this are refused unread.
inline constexpr size_t kMaxFileSize = 4u << 20;
// Types nest at most this deep, named types included.
inline constexpr int kMaxDepth = 32;

// One thing wrong with a description: where (a path such as
// "$.commands.0x0201.request[2].count", or empty for the file as a whole) and why.
struct Problem {
  std::string path;
  std::string reason;
};

struct LoadResult {
  std::shared_ptr<const Service> service;  // null when there are problems
  std::vector<Problem> problems;
};

LoadResult load_text(const std::string &text);
// The file is read to at most kMaxFileSize bytes.
LoadResult load_file(const std::string &path);

// A JSON text given as a value (a request on a command line, a file of one),
// read as strictly as descriptions: a key given twice is an error too. False
// with `*why` ("not JSON: parse error at line 1, column 9: ...", "band: duplicate key").
bool parse_json_text(const std::string &text, Json *out, std::string *why);

// The checks on a parsed description (load_text's second half).
LoadResult check(const Json &root);

// Paths into a description: "$.commands" and "0x0201" make "$.commands.0x0201",
// a key of other characters is written ["..."]; "$.request" and 2 make "$.request[2]".
std::string member_path(const std::string &path, const std::string &key);
std::string element_path(const std::string &path, size_t index);

// "PATH: REASON", or REASON alone for the file as a whole.
std::string problem_text(const Problem &problem);

}  // namespace quor_tool::schema

#endif  // QUOR_TOOL_SCHEMA_LOAD_H
