// Loading a description for a command line, and finding a command in it.
#include "schema/cli.h"

#include "numbers.h"
#include "options.h"
#include "schema/load.h"

namespace quor_tool::schema {

// Turns the two failures met here, a description that does not load and a key that names no
// command, into usage_error, so callers use the result without a check of their own.
std::shared_ptr<const Service> load_or_exit(const char *command, const char *path) {
  LoadResult r = load_file(path);
  if (r.service) return r.service;
  // A failed load must bring at least one problem, since the first is printed and the rest
  // counted: three problems give "(and 2 more".
  const size_t more = r.problems.size() - 1;
  usage_error(
      command, "%s: %s%s", path, problem_text(r.problems[0]).c_str(),
      more == 0 ? "" : (" (and " + std::to_string(more) + " more: quor schema check " + path + ")").c_str());
}

const Command &find_or_exit(const char *command, const Service &service, const char *key) {
  uint64_t cmd;
  const Command *c =
      parse_number(key, 0xFFFF, &cmd) ? service.find(static_cast<uint16_t>(cmd)) : service.find(key);
  if (c == nullptr)
    usage_error(command, "%s has no command '%s' (quor describe --schema FILE lists them)",
                service.name.c_str(), key);
  return *c;
}

}  // namespace quor_tool::schema
