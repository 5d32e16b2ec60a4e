// The descriptions a command line names with --schema: several files, or services
// found by name on the search path, and the command a message's cmd stands for.
#ifndef QUOR_TOOL_SCHEMA_CATALOG_H
#define QUOR_TOOL_SCHEMA_CATALOG_H

#include <memory>
#include <string>
#include <vector>

#include "schema/model.h"

namespace quor_tool::schema {

// The environment variable that lists directories of descriptions (like PATH,
// separated by ':'), searched before the installed ones.
inline constexpr const char *kSearchPathVariable = "QUOR_SCHEMA_PATH";

// Where `--schema ARG` is read from: ARG itself when it names a file (it holds a
// '/' or ends in ".json"); otherwise the service ARG, as ARG.json in each
// directory of QUOR_SCHEMA_PATH, then in the installed share/quor/schemas/.
// Empty with `*why` when no such service is found.
std::string resolve_schema(const std::string &arg, std::string *why);
// The directories searched for a service's name, in order.
std::vector<std::string> schema_search_path();

// A found command, with the service that describes it.
struct Found {
  const Service *service = nullptr;
  const Command *command = nullptr;
  explicit operator bool() const { return command != nullptr; }
};

class Catalog {
 public:
  // Loads `--schema ARG` (a file or a service's name); a description that
  // cannot be found or loaded is one line naming it and exit 2, as is a cmd
  // that two of the loaded descriptions both describe.
  void add_or_exit(const char *command, const std::string &arg);
  bool empty() const { return services_.empty(); }
  const std::vector<std::shared_ptr<const Service>> &services() const { return services_; }

  // The command with number `cmd`, from whichever description has it.
  Found find(uint16_t cmd) const;
  // The command a name or number (decimal or 0x) names; exit 2 naming `command` when none does.
  Found find_or_exit(const char *command, const std::string &key) const;
  // The first description's default address, or empty.
  std::string default_address() const;

 private:
  std::vector<std::shared_ptr<const Service>> services_;
};

}  // namespace quor_tool::schema

#endif  // QUOR_TOOL_SCHEMA_CATALOG_H
