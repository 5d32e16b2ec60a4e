// The files a generator writes, written out or compared with the files already there.
#ifndef QUOR_TOOL_GEN_OUTPUT_H
#define QUOR_TOOL_GEN_OUTPUT_H

#include <string>
#include <vector>

namespace quor_tool::gen {

struct GeneratedFile {
  std::string path;
  std::string text;
};

// An identifier from the last part of a path: "out/wifi-d" gives "wifi_d";
// one starting with a digit gets a leading "_".
std::string identifier_from_path(const std::string &path);

// Writes every file; exit 8 with one line naming a file that cannot be written.
void write_or_exit(const char *command, const std::vector<GeneratedFile> &files);

// The files whose contents differ from what is on disk (missing ones included),
// each with a line saying how, on standard error.
size_t report_stale(const char *command, const std::vector<GeneratedFile> &files);

}  // namespace quor_tool::gen

#endif  // QUOR_TOOL_GEN_OUTPUT_H
