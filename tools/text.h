// Text the tool builds: printf-style formatting into strings, JSON and XML
// escaping, a small JSON object writer, and comma-separated option lists.
#ifndef QUOR_TOOL_TEXT_H
#define QUOR_TOOL_TEXT_H

#include <stdarg.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace quor_tool {

// printf into a string, of any length.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char *fmt, va_list args) __attribute__((format(printf, 1, 0)));
// printf appended to `s`.
void append_format(std::string &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// `text` as a JSON string, quotes included, appended to `s`.
void append_json_string(std::string &s, const std::string &text);
std::string json_string(const std::string &text);
// `text` for XML character data or an attribute value. XML 1.0 has no place
// for control characters other than tab and newline: each becomes '?'.
std::string xml_escape(const std::string &text);

// A measured figure as text: a whole number without a point (up to 1e15),
// any other with `digits` decimals, e.g. 5000, 0.064, 31096.800.
std::string figure_text(double value, int digits = 3);

// The items of a comma-separated list, empty ones included ("a,,b" has three).
std::vector<std::string> split_list(const std::string &text);

// One JSON object, its members in the order they are added: the writer places
// the commas. fixed() writes `digits` decimals always, figure() as figure_text().
class JsonObject {
 public:
  JsonObject &text(const char *name, const std::string &value);
  JsonObject &number(const char *name, uint64_t value);
  JsonObject &fixed(const char *name, double value, int digits = 3);
  JsonObject &figure(const char *name, double value, int digits = 3);
  JsonObject &boolean(const char *name, bool value);
  JsonObject &null(const char *name);
  // A value that is JSON already: an object, an array, a literal.
  JsonObject &raw(const char *name, const std::string &json);
  std::string str() const { return body_ + "}"; }

 private:
  void name(const char *name);
  std::string body_ = "{";
};

// A JSON array of the given JSON values.
std::string json_array(const std::vector<std::string> &values);

}  // namespace quor_tool

#endif  // QUOR_TOOL_TEXT_H
