// Logging to standard output and the two library-wide settings.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "internal.h"

namespace quor::detail {
namespace {

// Held for the applications; the library itself never consults it.
int syslog_use = 1;

const char *level_prefix(int level) {
  switch (level) {
    case 3: return "ERROR: ";
    case 4: return "WARNING: ";
    case 6: return "INFO: ";
    case 7: return "DEBUG: ";
    default: return "DEFAULT: ";
  }
}

// strerror_r comes in two flavours: GNU returns the text, XSI fills the buffer.
[[maybe_unused]] const char *pick_error_text(char *text, char (&)[kErrorTextSize]) { return text; }
[[maybe_unused]] const char *pick_error_text(int rc, char (&buf)[kErrorTextSize]) {
  return rc == 0 ? buf : "Unknown error";
}

}  // namespace

const char *error_text(int err, char (&buf)[kErrorTextSize]) {
  buf[0] = '\0';
  return pick_error_text(strerror_r(err, buf, sizeof buf), buf);
}

ErrnoSaver::ErrnoSaver() : saved_(errno) {}
ErrnoSaver::~ErrnoSaver() { errno = saved_; }

int log_emit(int level, const char *format, va_list args) {
  // One lock over the three pieces keeps lines of concurrent threads whole.
  flockfile(stdout);
  fputs_unlocked(level_prefix(level), stdout);
  vfprintf(stdout, format, args);
  int rc = putc_unlocked('\n', stdout) == EOF ? -1 : 1;
  funlockfile(stdout);
  return rc;
}

}  // namespace quor::detail

using namespace quor::detail;

extern "C" {
__attribute__((visibility("default"))) int quor_board_state = 0;
}

QUOR_EXPORT int log_add(int level, const char *format, ...) {
  ErrnoSaver keep_errno;
  va_list args;
  va_start(args, format);
  int rc = log_emit(level, format, args);
  va_end(args);
  return rc;
}

QUOR_EXPORT int quor_syslog_use_get(void) { return syslog_use; }
