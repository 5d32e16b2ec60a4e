// Numbers and hex bytes as the command line gives them.
#ifndef QUOR_TOOL_NUMBERS_H
#define QUOR_TOOL_NUMBERS_H

#include <stdint.h>

#include "message.h"

namespace quor_tool {

// Decimal or 0x-prefixed hexadecimal, no sign, at most `max`.
bool parse_number(const char *text, uint64_t max, uint64_t *out);
// The value of a numeric option, or exit 2 naming the command and the option.
uint64_t number_option(const char *command, const char *option, const char *text, uint64_t max);
// The same for an option whose smallest value is `min`.
uint64_t number_option(const char *command, const char *option, const char *text, uint64_t min, uint64_t max);
// Hex digits, optionally separated by blanks or colons, into bytes.
bool parse_hex(const char *text, Bytes *out);

}  // namespace quor_tool

#endif  // QUOR_TOOL_NUMBERS_H
