// Command-line parsing shared by the commands: the output options, --help, and
// one-line usage errors.
#ifndef QUOR_TOOL_OPTIONS_H
#define QUOR_TOOL_OPTIONS_H

#include <getopt.h>

#include <functional>
#include <vector>

namespace quor_tool {

// Option values for the output options, accepted before and after the command.
enum OutputOption { kOptJson = 900, kOptQuiet, kOptHexdump };
// Sets the output option `opt`; false when `opt` is not one of them.
bool output_option(int opt);

// Parses the command's options with getopt_long; the output options and --help
// are handled here. `handle` gets every other option.
// Returns the index of the first operand, or exits (0 after --help, 2 on error).
int parse_options(const char *command, int argc, char **argv, const char *usage,
                  const std::vector<struct option> &options,
                  const std::function<void(int opt, const char *arg)> &handle);
// "quor: COMMAND: TEXT" and exit 2.
[[noreturn]] void usage_error(const char *command, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace quor_tool

#endif  // QUOR_TOOL_OPTIONS_H
