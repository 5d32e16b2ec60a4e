// The quor command: global options and the command table.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>

#include "commands/commands.h"
#include "errors.h"
#include "exit_status.h"
#include "options.h"
#include "print.h"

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
    "Commands:\n";

constexpr const char *kUsageOptions =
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
    "Exit status:\n";

struct Command {
  const char *name;
  // nullptr: left out of this build (the build defines QUOR_TOOL_RUN_<name>).
  int (*run)(int argc, char **argv);
  const char *synopsis;
  const char *help;
};

constexpr Command kCommands[] = {
    {"demo", QUOR_TOOL_RUN_demo, "demo", "a short tour of the library, self-contained"},
    {"serve", QUOR_TOOL_RUN_serve, "serve ADDR", "answer requests on ADDR (also badly, on purpose)"},
    {"call", QUOR_TOOL_RUN_call, "call ADDR", "send one request and print the reply"},
    {"monitor", QUOR_TOOL_RUN_monitor, "monitor --listen ADDR --to ADDR",
     "forward clients to a server, printing every message"},
    {"decode", QUOR_TOOL_RUN_decode, "decode [FILE|-]", "print the messages in a raw byte stream"},
    {"replay", QUOR_TOOL_RUN_replay, "replay CAPTURE --to ADDR",
     "send recorded requests again, compare the replies"},
    {"bench", QUOR_TOOL_RUN_bench, "bench ADDR", "load a server from many connections, report latency"},
    {"pcap", QUOR_TOOL_RUN_pcap, "pcap DIR OUT", "turn the raw files of monitor --capture into pcapng"},
    {"stats", QUOR_TOOL_RUN_stats, "stats CAPTURE",
     "figures per command of a capture: counts, latency, errors"},
    {"top", QUOR_TOOL_RUN_top, "top - | --listen ADDR --to ADDR",
     "a live view of the busiest commands and connections"},
    {"schema", QUOR_TOOL_RUN_schema, "schema check FILE...", "check payload description files"},
    {"describe", QUOR_TOOL_RUN_describe, "describe --schema FILE [CMD]",
     "list the commands of a description, or show one"},
};

constexpr int kSynopsisWidth = 31;

constexpr size_t kHelpWidth = 79;
constexpr const char *kStatusIndent = "     ";

// The exit status table, each text wrapped under its own column.
std::string exit_status_help() {
  std::string help;
  for (const ExitStatusText &e : kExitStatuses) {
    std::string line = "  " + std::to_string(e.status) + "  ";
    std::string word;
    bool first_word = true;
    auto add_word = [&] {
      if (!first_word && line.size() + 1 + word.size() > kHelpWidth) {
        help += line + "\n";
        line = kStatusIndent;
        first_word = true;
      }
      line += (first_word ? "" : " ") + word;
      first_word = false;
      word.clear();
    };
    for (const char *p = e.text; *p != '\0'; ++p) {
      if (*p == ' ') {
        add_word();
      } else {
        word += *p;
      }
    }
    add_word();
    help += line + "\n";
  }
  return help;
}

// Only the commands this build has.
std::string commands_help() {
  std::string help;
  for (const Command &c : kCommands) {
    if (c.run == nullptr) continue;
    std::string synopsis = c.synopsis;
    synopsis.resize(std::max<size_t>(synopsis.size(), kSynopsisWidth), ' ');
    help += "  " + synopsis + " " + c.help + "\n";
  }
  return help;
}

std::string usage() { return kUsage + commands_help() + kUsageOptions + exit_status_help(); }

}  // namespace

}  // namespace quor_tool

using namespace quor_tool;

int main(int argc, char **argv) {
  // Whole lines as they happen, also into a pipe: the library's log lines and
  // ours then reach the reader in the order they were written.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A reader that goes away (`quor decode ... | head`) makes a failed write like
  // any other, reported in one line with status 1, rather than a death by
  // SIGPIPE; captures and sockets see it as EPIPE too.
  signal(SIGPIPE, SIG_IGN);

  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const char *a = argv[i];
    if (strcmp(a, "--json") == 0) {
      output_option(kOptJson);
    } else if (strcmp(a, "--quiet") == 0) {
      output_option(kOptQuiet);
    } else if (strcmp(a, "--hexdump") == 0) {
      output_option(kOptHexdump);
    } else if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
      write_stdout(usage().c_str());
      return finish_output(kExitOk);
    } else if (strcmp(a, "-V") == 0 || strcmp(a, "--version") == 0) {
      write_stdout("quor " QUOR_VERSION "\n");
      return finish_output(kExitOk);
    } else {
      fail(kExitUsage, "unknown option '%s' (see 'quor --help')", a);
    }
  }
  if (i == argc) {
    fputs(usage().c_str(), stderr);
    return kExitUsage;
  }
  for (const Command &c : kCommands) {
    if (strcmp(argv[i], c.name) != 0) continue;
    if (c.run == nullptr)
      fail(kExitUsage, "%s is not part of this build (make build has every command)", c.name);
    // Memory running out is a failure like another, in one line: the command's
    // own cleanup (a partial output removed) runs as the stack unwinds.
    try {
      return finish_output(c.run(argc - i, argv + i));
    } catch (const std::bad_alloc &) { fail(kExitFailure, "%s: out of memory", c.name); }
  }
  fail(kExitUsage, "unknown command '%s' (see 'quor --help')", argv[i]);
}
