// `quor schema check`: payload description files checked, every problem on a line of its own.
#include "commands/commands.h"
#include "errors.h"
#include "exit_status.h"
#include "gen/command.h"
#include "options.h"
#include "print.h"
#include "schema/load.h"

namespace quor_tool {

namespace {

constexpr const char *kUsage =
    "Usage: quor schema check [OPTIONS] FILE...\n"
    "       quor schema c|wireshark|python FILE -o NAME [--check] (see 'quor schema c --help')\n"
    "\n"
    "Check payload description files (quor-schema(5)). Every problem is a line on\n"
    "standard output, \"FILE: PATH: REASON\" with the JSON path of the place (a JSON\n"
    "object with file, path and reason under --json); a count on standard error\n"
    "follows. Nothing is printed for files without problems.\n"
    "Exit status 0 when every file is a valid description, 2 otherwise.\n"
    "\n"
    "  --json, --help\n";

}  // namespace

int cmd_schema(int argc, char **argv) {
  // A generator has options of its own: its command line is its own.
  if (argc > 1 && gen::is_generator(argv[1])) return gen::run_generator(argc - 1, argv + 1);
  int first = parse_options("schema", argc, argv, kUsage, {}, [](int, const char *) {});
  if (first == argc)
    usage_error("schema", "expected check and the files to check (see 'quor schema --help')");
  if (std::string(argv[first]) != "check")
    usage_error("schema", "unknown subcommand '%s' (there are check, c, wireshark and python)", argv[first]);
  if (first + 1 == argc) usage_error("schema", "check: expected the files to check");
  size_t problems = 0, bad_files = 0;
  for (int i = first + 1; i < argc; ++i) {
    schema::LoadResult r = schema::load_file(argv[i]);
    bad_files += r.problems.empty() ? 0 : 1;
    for (const schema::Problem &p : r.problems) {
      ++problems;
      std::string line;
      if (g_output.json) {
        line = schema::Json({{"file", argv[i]}, {"path", p.path}, {"reason", p.reason}}).dump();
      } else {
        line = std::string(argv[i]) + ": " + schema::problem_text(p);
      }
      write_stdout((line + "\n").c_str());
    }
  }
  if (problems == 0) return kExitOk;
  const int files = argc - first - 1;
  error("schema check: %zu problem%s in %zu of %d file%s", problems, problems == 1 ? "" : "s", bad_files,
        files, files == 1 ? "" : "s");
  return kExitUsage;
}

}  // namespace quor_tool
