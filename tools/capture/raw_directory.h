// The raw capture directory of `quor monitor --capture`: each connection as two
// files, DIR/conn-N.c2s and DIR/conn-N.s2c, the bytes of one direction each.
#ifndef QUOR_TOOL_CAPTURE_RAW_DIRECTORY_H
#define QUOR_TOOL_CAPTURE_RAW_DIRECTORY_H

#include <string>
#include <vector>

namespace quor_tool {

enum class RawDirection { kClientToServer, kServerToClient };

// "DIR/conn-N.c2s" or "DIR/conn-N.s2c".
std::string raw_capture_path(const std::string &dir, int number, RawDirection direction);

// A new file for one direction of connection `number`: its descriptor, or -1
// with `why` (a file that exists is never overwritten).
int create_raw_capture_file(const std::string &dir, int number, RawDirection direction, std::string *why);

// Makes DIR ready to take a capture: created if missing; refused (false with
// `why`, which names `option`) when it is not a directory, cannot be written, or
// holds capture files of an earlier run that the new ones would mix with.
bool prepare_raw_capture_dir(const std::string &dir, const char *option, std::string *why);
// The same rule, checked before a run that writes DIR at its end: nothing is created.
bool check_raw_capture_dir(const std::string &dir, const char *option, std::string *why);

struct RawConnectionFiles {
  int number = 0;  // N of conn-N
  std::string c2s, s2c;
};

// The connections of a capture directory, by rising number. A capture directory
// holds, for every connection, both its files, named as the monitor names them
// (conn-1, not conn-01); anything else that looks like a capture file makes it no
// capture directory: false with `why` naming the file.
bool list_raw_capture(const std::string &dir, std::vector<RawConnectionFiles> *out, std::string *why);

}  // namespace quor_tool

#endif  // QUOR_TOOL_CAPTURE_RAW_DIRECTORY_H
