// Error lines: "quor: TEXT" on standard error, one line, one write.
#ifndef QUOR_TOOL_ERRORS_H
#define QUOR_TOOL_ERRORS_H

#include <stdarg.h>

#include <string>

namespace quor_tool {

void error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The error line, then exit with `status` (standard output flushed first).
[[noreturn]] void fail(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
// strerror, thread-safe.
std::string errno_text(int err);
// "quor: " and the formatted text as one line on standard error; what error()
// and the status lines write through.
void write_stderr_line(const char *format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace quor_tool

#endif  // QUOR_TOOL_ERRORS_H
