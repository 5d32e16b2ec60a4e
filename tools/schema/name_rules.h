// What the names and keys of a description may be made of, checked a
// character at a time. (std::regex matched them by recursion, a level per
// character, so one long name in a file overflowed the stack.)
#pragma once

#include <string_view>

namespace quor_tool::schema {

constexpr bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_word(char c) { return is_letter(c) || is_digit(c); }
constexpr bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Whether `s` is a first character `first` allows followed by any `rest` allows.
template <typename First, typename Rest>
constexpr bool spelled(std::string_view s, First first, Rest rest) {
  if (s.empty() || !first(s[0])) return false;
  for (char c : s.substr(1))
    if (!rest(c)) return false;
  return true;
}

// A letter or _, then letters, digits or _: a type or field name.
constexpr bool is_identifier(std::string_view s) { return spelled(s, is_letter, is_word); }

// Identifiers joined by single dots: a command name.
constexpr bool is_dotted_name(std::string_view s) {
  for (;;) {
    const size_t dot = s.find('.');
    if (!is_identifier(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

// A name of a value or bit: a letter, digit or _, then those or . + -
constexpr bool is_label(std::string_view s) {
  return spelled(s, is_word, [](char c) { return is_word(c) || c == '.' || c == '+' || c == '-'; });
}

// A service name: a letter or _, then letters, digits or _ . -
constexpr bool is_service_name(std::string_view s) {
  return spelled(s, is_letter, [](char c) { return is_word(c) || c == '.' || c == '-'; });
}

// Digits, or 0x and hexadecimal digits.
constexpr bool is_number_key(std::string_view s) {
  if (s.size() > 2 && s.starts_with("0x")) return spelled(s.substr(2), is_hex_digit, is_hex_digit);
  return spelled(s, is_digit, is_digit);
}

// Letters, digits and _ only: a key a path can show after a dot.
constexpr bool is_plain_key(std::string_view s) { return spelled(s, is_word, is_word); }

}  // namespace quor_tool::schema
