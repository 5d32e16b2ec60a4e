// The quor command: global options, the command table, and option parsing for every command.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tool.h"

#ifndef QUOR_VERSION
#define QUOR_VERSION "unknown"
#endif

namespace quor_tool {

namespace {

constexpr const char *kUsage =
    "Usage: quor [--json] [--quiet] [--hexdump] COMMAND [OPTIONS] [ARGS]\n"
    "\n"
    "Talk to libquor servers and clients by hand: call a service, watch what two\n"
    "processes say to each other, fake a server.\n"
    "\n"
    "Commands:\n"
    "  demo                            a short tour of the library, self-contained\n"
    "  serve ADDR                      answer requests on ADDR (also badly, on purpose)\n"
    "  call ADDR                       send one request and print the reply\n"
    "  monitor --listen ADDR --to ADDR forward clients to a server, printing every message\n"
    "  decode [FILE|-]                 print the messages in a raw byte stream\n"
    "\n"
    "Addresses: unix:PATH, a path containing '/', tcp:HOST:PORT or HOST:PORT.\n"
    "\n"
    "Options (before or after the command):\n"
    "  --json         one JSON object per line instead of text (payload as hex)\n"
    "  --quiet        do not print decoded messages\n"
    "  --hexdump      dump every payload in full\n"
    "  -h, --help     this help; 'quor COMMAND --help' for a command\n"
    "  -V, --version  the version\n"
    "\n"
    "Output: decoded messages go to standard output, errors to standard error as one\n"
    "line each. The library's own log lines (\"ERROR: <function> ...\", \"DEBUG: ...\")\n"
    "also appear on standard output, each on a line of its own between the tool's lines.\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  a system call or an I/O operation failed\n"
    "  2  bad usage or bad input (options, numbers, addresses, files, payload size)\n"
    "  3  could not connect, or the server rejected the client or never accepted it\n"
    "  4  no reply within the deadline\n"
    "  5  protocol error: bad magic, len over the limit, a stalled or cut-off frame,\n"
    "     a reply with an unexpected id\n"
    "  6  the connection was closed or broke during a transaction\n";

struct Command {
  const char *name;
  int (*run)(int argc, char **argv);
};

constexpr Command kCommands[] = {
    {"demo", cmd_demo}, {"serve", cmd_serve}, {"call", cmd_call}, {"monitor", cmd_monitor}, {"decode", cmd_decode},
};

enum { kJson = 900, kQuiet, kHexdump };

// The output options are accepted everywhere; true when `arg` was one of them.
bool output_option(int opt) {
  switch (opt) {
    case kJson: g_output.json = true; return true;
    case kQuiet: g_output.quiet = true; return true;
    case kHexdump: g_output.hexdump = true; return true;
    default: return false;
  }
}

}  // namespace

void usage_error(const char *command, const char *format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fail(kExitUsage, "%s: %s", command, text);
}

int parse_options(const char *command, int argc, char **argv, const char *usage,
                  const std::vector<struct option> &options,
                  const std::function<void(int opt, const char *arg)> &handle) {
  std::vector<struct option> all = options;
  all.push_back({"json", no_argument, nullptr, kJson});
  all.push_back({"quiet", no_argument, nullptr, kQuiet});
  all.push_back({"hexdump", no_argument, nullptr, kHexdump});
  all.push_back({"help", no_argument, nullptr, 'h'});
  all.push_back({nullptr, 0, nullptr, 0});
  opterr = 0;  // our own one-line messages instead of getopt's
  int opt;
  while ((opt = getopt_long(argc, argv, ":h", all.data(), nullptr)) != -1) {
    if (output_option(opt)) continue;
    switch (opt) {
      case 'h':
        fputs(usage, stdout);
        exit(kExitOk);
      case '?':
        if (optopt != 0) usage_error(command, "unknown option '-%c' (see 'quor %s --help')", optopt, command);
        usage_error(command, "unknown option '%s' (see 'quor %s --help')", argv[optind - 1], command);
      case ':':
        usage_error(command, "option '%s' needs a value", argv[optind - 1]);
      default:
        handle(opt, optarg);
    }
  }
  return optind;
}

}  // namespace quor_tool

using namespace quor_tool;

int main(int argc, char **argv) {
  // Whole lines as they happen, also into a pipe: the library's log lines and
  // ours then reach the reader in the order they were written.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char *a = argv[i];
    if (strcmp(a, "--json") == 0) {
      output_option(kJson);
    } else if (strcmp(a, "--quiet") == 0) {
      output_option(kQuiet);
    } else if (strcmp(a, "--hexdump") == 0) {
      output_option(kHexdump);
    } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      fputs(kUsage, stdout);
      return kExitOk;
    } else if (strcmp(a, "-V") == 0 || strcmp(a, "--version") == 0) {
      printf("quor %s\n", QUOR_VERSION);
      return kExitOk;
    } else {
      fail(kExitUsage, "unknown option '%s' (see 'quor --help')", a);
    }
  }
  if (i == argc) {
    fputs(kUsage, stderr);
    return kExitUsage;
  }
  for (const Command &c : kCommands) {
    if (strcmp(argv[i], c.name) == 0) return c.run(argc - i, argv + i);
  }
  fail(kExitUsage, "unknown command '%s' (see 'quor --help')", argv[i]);
}
