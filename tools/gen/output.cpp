// Writing generated files, and telling whether the files on disk are what a description gives.
#include "gen/output.h"

#include <errno.h>

#include <fstream>
#include <sstream>

#include "errors.h"
#include "exit_status.h"

namespace quor_tool::gen {

// Derives identifiers from output paths, and writes generated files or compares them with those on
// disk. Both file functions take the same list of complete texts, so --check tests exactly what a
// normal run would write. Writing stops at the first failure, while comparing goes through the
// whole list and counts every stale file.
std::string identifier_from_path(const std::string &path) {
  std::string base =
      path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  const size_t dot = base.find('.');
  // Cuts at the first dot, so "wifi.tar.gz" gives "wifi"; a leading dot is kept and becomes "_".
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  std::string id;
  for (char c : base) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    id += word ? static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) : '_';
  }
  // A path ending in "/" leaves nothing and yields "_".
  if (id.empty() || (id[0] >= '0' && id[0] <= '9')) id.insert(0, "_");
  return id;
}

void write_or_exit(const char *command, const std::vector<GeneratedFile> &files) {
  for (const GeneratedFile &f : files) {
    std::ofstream out(f.path, std::ios::binary | std::ios::trunc);
    out << f.text;
    // Closing flushes the buffer, so the test below also catches late write errors such as a full
    // disk.
    out.close();
    if (!out)
      fail(kExitOutput, "%s: cannot write %s: %s", command, f.path.c_str(), errno_text(errno).c_str());
  }
}

size_t report_stale(const char *command, const std::vector<GeneratedFile> &files) {
  size_t stale = 0;
  for (const GeneratedFile &f : files) {
    std::ifstream in(f.path, std::ios::binary);
    if (!in) {
      error("%s: %s is missing (run the command without --check to write it)", command, f.path.c_str());
      ++stale;
      continue;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str() == f.text) continue;
    error("%s: %s differs from what the description gives (run the command without --check to update it)",
          command, f.path.c_str());
    ++stale;
  }
  return stale;
}

}  // namespace quor_tool::gen
