// Numbers and hex bytes from the command line.
#include "numbers.h"

#include "options.h"

namespace quor_tool {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool parse_number(const char *text, uint64_t max, uint64_t *out) {
  if (text == nullptr || *text == '\0') return false;
  int base = 10;
  const char *p = text;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
    if (*p == '\0') return false;
  }
  uint64_t value = 0;
  for (; *p != '\0'; ++p) {
    int d = base == 16 ? hex_digit(*p) : (*p >= '0' && *p <= '9' ? *p - '0' : -1);
    if (d < 0) return false;
    if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (value > max) return false;
  *out = value;
  return true;
}

uint64_t number_option(const char *command, const char *option, const char *text, uint64_t max) {
  return number_option(command, option, text, 0, max);
}

uint64_t number_option(const char *command, const char *option, const char *text, uint64_t min,
                       uint64_t max) {
  uint64_t value = 0;
  if (!parse_number(text, max, &value) || value < min) {
    usage_error(command, "invalid value '%s' for %s (a number from %llu to %llu, decimal or 0x hex)", text,
                option, static_cast<unsigned long long>(min), static_cast<unsigned long long>(max));
  }
  return value;
}

bool parse_hex(const char *text, Bytes *out) {
  Bytes bytes;
  int high = -1;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p == ' ' || *p == ':' || *p == '\t' || *p == '\n') {
      if (high >= 0) return false;  // a byte is always two digits
      continue;
    }
    int d = hex_digit(*p);
    if (d < 0) return false;
    if (high < 0) {
      high = d;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) return false;
  *out = std::move(bytes);
  return true;
}

}  // namespace quor_tool
