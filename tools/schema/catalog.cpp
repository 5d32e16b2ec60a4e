// Several descriptions for one command line, and the search path that finds a service by name.
#include "schema/catalog.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "numbers.h"
#include "options.h"
#include "schema/cli.h"

#ifndef QUOR_SCHEMA_DIR
// Turns each --schema argument into a loaded description and answers command lookups across all of
// them. An argument is resolved to a path, loaded, checked against the descriptions already held
// and only then appended, so no two descriptions share a cmd number. Lookups walk the list in the
// order it was filled and hand out plain pointers into services that the catalog keeps alive
// through its shared pointers.
#define QUOR_SCHEMA_DIR "/usr/local/share/quor/schemas"
#endif

namespace quor_tool::schema {

namespace {

bool names_a_file(const std::string &arg) {
  // The size test keeps the subtraction from wrapping and leaves a bare ".json" as a name, which
  // resolve_schema then refuses for its leading dot.
  return arg.find('/') != std::string::npos ||
         (arg.size() > 5 && arg.compare(arg.size() - 5, 5, ".json") == 0);
}

bool is_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<std::string> schema_search_path() {
  std::vector<std::string> dirs;
  if (const char *path = getenv(kSearchPathVariable)) {
    std::string all = path;
    // The last part ends at the end of the string, and end + 1 then ends the loop. Empty parts are
    // dropped: "a::b:" gives "a" and "b".
    for (size_t at = 0; at <= all.size();) {
      size_t end = all.find(':', at);
      if (end == std::string::npos) end = all.size();
      if (end > at) dirs.push_back(all.substr(at, end - at));
      at = end + 1;
    }
  }
  dirs.push_back(QUOR_SCHEMA_DIR);
  return dirs;
}

std::string resolve_schema(const std::string &arg, std::string *why) {
  if (names_a_file(arg)) return arg;
  // A service's name is a word: nothing that could climb out of the directories.
  if (arg.empty() || arg[0] == '.') {
    *why = "'" + arg + "' is neither a description file nor a service's name";
    return "";
  }
  std::string searched;
  for (const std::string &dir : schema_search_path()) {
    const std::string path = dir + "/" + arg + ".json";
    if (is_file(path)) return path;
    searched += (searched.empty() ? "" : ":") + dir;
  }
  *why = "no description of the service '" + arg + "' in " + searched + " (" + kSearchPathVariable +
         " adds directories)";
  return "";
}

void Catalog::add_or_exit(const char *command, const std::string &arg) {
  std::string why;
  const std::string path = resolve_schema(arg, &why);
  if (path.empty()) usage_error(command, "--schema %s", why.c_str());
  std::shared_ptr<const Service> service = load_or_exit(command, path.c_str());
  // The new service is not in the list yet, so a hit belongs to an earlier one.
  for (const Command &c : service->commands) {
    const Found other = find(c.cmd);
    if (other) {
      usage_error(command, "%s: cmd %s is described by both %s and %s", path.c_str(), cmd_text(c.cmd).c_str(),
                  other.service->name.c_str(), service->name.c_str());
    }
  }
  services_.push_back(std::move(service));
}

Found Catalog::find(uint16_t cmd) const {
  for (const auto &s : services_) {
    if (const Command *c = s->find(cmd)) return {s.get(), c};
  }
  return {};
}

Found Catalog::find_or_exit(const char *command, const std::string &key) const {
  uint64_t cmd;
  // A key that parses as a number is never tried as a name.
  if (parse_number(key.c_str(), 0xFFFF, &cmd)) {
    if (Found f = find(static_cast<uint16_t>(cmd))) return f;
  } else {
    // Only numbers are checked for clashes, so a name that two services share goes to the one
    // loaded first.
    for (const auto &s : services_) {
      if (const Command *c = s->find(key)) return {s.get(), c};
    }
  }
  std::string names;
  for (const auto &s : services_) names += (names.empty() ? "" : ", ") + s->name;
  usage_error(command, "no command '%s' in %s (quor describe --schema FILE lists them)", key.c_str(),
              names.c_str());
}

std::string Catalog::default_address() const {
  for (const auto &s : services_) {
    if (!s->address.empty()) return s->address;
  }
  return "";
}

}  // namespace quor_tool::schema
