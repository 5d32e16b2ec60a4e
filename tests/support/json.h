// The tool's JSON output read back in the tests, by nlohmann-json: a document
// whose values are found by dotted paths ("errors.total", "slo.conditions.0.met"),
// and --json output as what it is, one value per line, so that a test names the
// members it checks instead of matching text in key order.
#ifndef QUOR_TEST_JSON_H
#define QUOR_TEST_JSON_H

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quor_test {

class Json {
 public:
  // Anything but one whole document fails the test.
  explicit Json(const std::string &text) : doc_(nlohmann::json::parse(text, nullptr, false)) {
    EXPECT_FALSE(doc_.is_discarded()) << "not one JSON document: " << text;
  }
  bool ok() const { return !doc_.is_discarded(); }
  bool has(const std::string &path) const { return ok() && doc_.contains(pointer(path)); }
  // The value at `path`; null, and a failure of the test, where there is none.
  const nlohmann::json &at(const std::string &path) const {
    static const nlohmann::json kNone;
    EXPECT_TRUE(has(path)) << "no " << path << " in " << (ok() ? doc_.dump() : "(no document)");
    return has(path) ? doc_.at(pointer(path)) : kNone;
  }
  double number(const std::string &path) const {
    const nlohmann::json &v = at(path);
    EXPECT_TRUE(v.is_number()) << path << " is " << v.dump() << ", not a number";
    return v.is_number() ? v.get<double>() : 0;
  }
  std::string text(const std::string &path) const {
    const nlohmann::json &v = at(path);
    EXPECT_TRUE(v.is_string()) << path << " is " << v.dump() << ", not a string";
    return v.is_string() ? v.get<std::string>() : "";
  }
  bool flag(const std::string &path) const {
    const nlohmann::json &v = at(path);
    EXPECT_TRUE(v.is_boolean()) << path << " is " << v.dump() << ", not true or false";
    return v.is_boolean() && v.get<bool>();
  }

 private:
  static nlohmann::json::json_pointer pointer(std::string path) {
    for (char &c : path) c = c == '.' ? '/' : c;
    return nlohmann::json::json_pointer("/" + path);
  }

  nlohmann::json doc_;
};

using JsonValue = nlohmann::json;

// Every non-empty line of `text`, parsed; a line that is not JSON fails the test
// and is left out.
inline std::vector<JsonValue> json_lines(const std::string &text) {
  std::vector<JsonValue> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    JsonValue value = JsonValue::parse(line, nullptr, false);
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
JsonValue first_with(const std::vector<JsonValue> &lines, const std::string &key, const T &value) {
  for (const JsonValue &j : lines) {
    if (j.is_object() && j.contains(key) && j[key] == value) return j;
  }
  return JsonValue();
}

}  // namespace quor_test

#endif  // QUOR_TEST_JSON_H
