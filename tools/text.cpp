// Formatting, escaping and list splitting for every command's text.
#include "text.h"

#include <math.h>
#include <stdio.h>

namespace quor_tool {

// Builds output text: printf formatting into strings, JSON and XML escaping, figures, comma lists
// and JSON objects. The formatter prints into a small buffer and prints again only when the result
// did not fit; the variadic functions wrap it. JsonObject holds its body without the closing
// brace, so members can still be added after str() has been called.
std::string vformat(const char *fmt, va_list args) {
  char small[256];
  va_list again;
  // The first vsnprintf uses up `args`, so a second pass needs its own copy, which each path must
  // end.
  va_copy(again, args);
  const int n = vsnprintf(small, sizeof small, fmt, args);
  std::string s;
  if (n < 0) {
    va_end(again);
    return s;
  }
  // n leaves out the terminating NUL: 255 characters fit here, 256 take the second pass.
  if (static_cast<size_t>(n) < sizeof small) {
    s.assign(small, static_cast<size_t>(n));
  } else {
    // One extra byte for the NUL that vsnprintf writes, cut off again afterwards.
    s.resize(static_cast<size_t>(n) + 1);
    vsnprintf(s.data(), s.size(), fmt, again);
    s.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return s;
}

std::string format(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = vformat(fmt, args);
  va_end(args);
  return s;
}

void append_format(std::string &s, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  s += vformat(fmt, args);
  va_end(args);
}

void append_json_string(std::string &s, const std::string &text) {
  s += '"';
  // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get escaped as
  // control characters.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c < 0x20) {
      append_format(s, "\\u%04x", c);
    } else {
      s += static_cast<char>(c);
    }
  }
  s += '"';
}

std::string json_string(const std::string &text) {
  std::string s;
  append_json_string(s, text);
  return s;
}

std::string xml_escape(const std::string &text) {
  std::string s;
  for (unsigned char c : text) {
    switch (c) {
      case '<': s += "&lt;"; break;
      case '>': s += "&gt;"; break;
      case '&': s += "&amp;"; break;
      case '"': s += "&quot;"; break;
      default: s += c < 0x20 && c != '\n' && c != '\t' ? '?' : static_cast<char>(c);
    }
  }
  return s;
}

std::string figure_text(double value, int digits) {
  // NaN fails the equality and infinity the bound, so both go to the second format.
  if (value == floor(value) && fabs(value) < 1e15) return format("%.0f", value);
  return format("%.*f", digits, value);
}

std::vector<std::string> split_list(const std::string &text) {
  std::vector<std::string> items;
  for (size_t at = 0;;) {
    const size_t comma = text.find(',', at);
    items.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    // The last item is pushed before this test, so "" gives one empty item and "a," gives "a" and
    // an empty one.
    if (comma == std::string::npos) return items;
    at = comma + 1;
  }
}

void JsonObject::name(const char *name) {
  // The body starts as "{", so a size above 1 means a member is already there and needs a comma
  // after it.
  if (body_.size() > 1) body_ += ',';
  append_json_string(body_, name);
  body_ += ':';
}

JsonObject &JsonObject::text(const char *name, const std::string &value) {
  // The parameter hides the member function of the same name, hence this->.
  this->name(name);
  append_json_string(body_, value);
  return *this;
}

JsonObject &JsonObject::number(const char *name, uint64_t value) {
  this->name(name);
  body_ += std::to_string(value);
  return *this;
}

JsonObject &JsonObject::fixed(const char *name, double value, int digits) {
  this->name(name);
  append_format(body_, "%.*f", digits, value);
  return *this;
}

JsonObject &JsonObject::figure(const char *name, double value, int digits) {
  return raw(name, figure_text(value, digits));
}

JsonObject &JsonObject::boolean(const char *name, bool value) { return raw(name, value ? "true" : "false"); }

JsonObject &JsonObject::null(const char *name) { return raw(name, "null"); }

JsonObject &JsonObject::raw(const char *name, const std::string &json) {
  this->name(name);
  body_ += json;
  return *this;
}

std::string json_array(const std::vector<std::string> &values) {
  std::string s = "[";
  for (size_t i = 0; i < values.size(); ++i) s += (i > 0 ? "," : "") + values[i];
  return s + "]";
}

}  // namespace quor_tool
