// Option parsing for every command.
#include "options.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "errors.h"
#include "exit_status.h"
#include "print.h"
#include "text.h"

namespace quor_tool {

bool output_option(int opt) {
  switch (opt) {
    case kOptJson: g_output.json = true; return true;
    case kOptQuiet: g_output.quiet = true; return true;
    case kOptHexdump: g_output.hexdump = true; return true;
    default: return false;
  }
}

void usage_error(const char *command, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  fail(kExitUsage, "%s: %s", command, text.c_str());
}

int parse_options(const char *command, int argc, char **argv, const char *usage,
                  const std::vector<struct option> &options,
                  const std::function<void(int opt, const char *arg)> &handle) {
  std::vector<struct option> all = options;
  all.push_back({"json", no_argument, nullptr, kOptJson});
  all.push_back({"quiet", no_argument, nullptr, kOptQuiet});
  all.push_back({"hexdump", no_argument, nullptr, kOptHexdump});
  all.push_back({"help", no_argument, nullptr, 'h'});
  all.push_back({nullptr, 0, nullptr, 0});
  opterr = 0;  // our own one-line messages instead of getopt's
  // An option whose value is a letter has that letter as its short form too.
  std::string short_options = ":h";
  for (const struct option &o : options)
    if (o.val > 0 && o.val < 128 && isalpha(o.val)) {
      short_options += static_cast<char>(o.val);
      if (o.has_arg == required_argument) short_options += ':';
    }
  int opt;
  while ((opt = getopt_long(argc, argv, short_options.c_str(), all.data(), nullptr)) != -1) {
    if (output_option(opt)) continue;
    switch (opt) {
      case 'h': write_stdout(usage); exit(finish_output(kExitOk));
      case '?':
        if (optopt != 0) usage_error(command, "unknown option '-%c' (see 'quor %s --help')", optopt, command);
        usage_error(command, "unknown option '%s' (see 'quor %s --help')", argv[optind - 1], command);
      case ':': usage_error(command, "option '%s' needs a value", argv[optind - 1]);
      default: handle(opt, optarg);
    }
  }
  return optind;
}

}  // namespace quor_tool
