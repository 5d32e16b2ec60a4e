// The tool's --json output read as what it is, one JSON value per line, so a
// test names the members it checks instead of matching text in key order.
#ifndef QUOR_TEST_JSON_LINES_H
#define QUOR_TEST_JSON_LINES_H

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quor_test {

using Json = nlohmann::json;

// Every non-empty line of `text`, parsed; a line that is not JSON fails the test
// and is left out.
inline std::vector<Json> json_lines(const std::string &text) {
  std::vector<Json> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    Json value = Json::parse(line, nullptr, false);
    if (value.is_discarded()) {
      ADD_FAILURE() << "not a JSON line: " << line;
      continue;
    }
    out.push_back(std::move(value));
  }
  return out;
}

// The first object of `lines` whose member `key` is `value`; null when none is.
template <typename T>
Json first_with(const std::vector<Json> &lines, const std::string &key, const T &value) {
  for (const Json &j : lines) {
    if (j.is_object() && j.contains(key) && j[key] == value) return j;
  }
  return Json();
}

}  // namespace quor_test

#endif  // QUOR_TEST_JSON_LINES_H
