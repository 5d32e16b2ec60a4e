// Naming, listing and preparing raw capture directories: the one rule of what they hold.
#include "capture/raw_directory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "errors.h"

namespace quor_tool {

namespace {

constexpr const char *kPrefix = "conn-";
constexpr size_t kPrefixSize = 5;
constexpr size_t kSuffixSize = 4;  // ".c2s", ".s2c"
// Connection numbers the monitor writes stay far below this.
constexpr long kMaxNumber = 1000000000;

const char *suffix(RawDirection direction) {
  return direction == RawDirection::kClientToServer ? ".c2s" : ".s2c";
}

// Whether `name` looks like a capture file: conn-*.c2s or conn-*.s2c. Such a name
// is either one the monitor writes or a reason to refuse the directory.
bool looks_like_capture(const std::string &name, RawDirection *direction) {
  if (name.size() <= kPrefixSize + kSuffixSize || name.compare(0, kPrefixSize, kPrefix) != 0) return false;
  const std::string end = name.substr(name.size() - kSuffixSize);
  for (RawDirection d : {RawDirection::kClientToServer, RawDirection::kServerToClient}) {
    if (end == suffix(d)) {
      *direction = d;
      return true;
    }
  }
  return false;
}

// N of conn-N.xxx as the monitor writes it (decimal, from 1, no leading zero), or 0.
int number_of(const std::string &name) {
  const std::string digits = name.substr(kPrefixSize, name.size() - kPrefixSize - kSuffixSize);
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return 0;
  long n = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return 0;
    n = n * 10 + (ch - '0');
  }
  return n < kMaxNumber ? static_cast<int>(n) : 0;
}

// Every name in DIR; false with `why` (naming DIR as `named`) when it cannot be read.
bool names_in(const std::string &dir, const std::string &named, std::vector<std::string> *names,
              std::string *why) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) {
    *why = "cannot read " + named + ": " + errno_text(errno);
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent *e = readdir(d);
    if (e == nullptr) break;
    names->push_back(e->d_name);
  }
  const int err = errno;
  closedir(d);
  if (err != 0) {
    *why = "cannot read " + named + ": " + errno_text(err);
    return false;
  }
  return true;
}

}  // namespace

std::string raw_capture_path(const std::string &dir, int number, RawDirection direction) {
  return dir + "/" + kPrefix + std::to_string(number) + suffix(direction);
}

int create_raw_capture_file(const std::string &dir, int number, RawDirection direction, std::string *why) {
  const std::string path = raw_capture_path(dir, number, direction);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) *why = "cannot create '" + path + "': " + errno_text(errno);
  return fd;
}

namespace {

// The rule of prepare_raw_capture_dir, creating DIR only when `create` is set;
// without it a missing DIR is fine where its parent can take it.
bool usable_raw_capture_dir(const std::string &dir, const char *option, bool create, std::string *why) {
  const std::string named = std::string("the ") + option + " directory '" + dir + "'";
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *why = "cannot create " + named + ": " + errno_text(errno);
      return false;
    }
    if (!create) {
      const size_t slash = dir.find_last_of('/');
      const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
      if (access(parent.c_str(), W_OK | X_OK) == 0) return true;
    } else if (mkdir(dir.c_str(), 0755) == 0) {
      return true;
    }
    *why = "cannot create " + named + ": " + errno_text(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *why = std::string(option) + " '" + dir + "' is not a directory";
    return false;
  }
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    *why = "cannot write into " + named + ": " + errno_text(errno);
    return false;
  }
  std::vector<std::string> names;
  if (!names_in(dir, named, &names, why)) return false;
  for (const std::string &name : names) {
    RawDirection direction;
    if (looks_like_capture(name, &direction)) {
      // Its higher-numbered files would stay and make the new capture partly the old one.
      *why = named + " holds captures of an earlier run (" + name + "); use another one";
      return false;
    }
  }
  return true;
}

}  // namespace

bool prepare_raw_capture_dir(const std::string &dir, const char *option, std::string *why) {
  return usable_raw_capture_dir(dir, option, true, why);
}

bool check_raw_capture_dir(const std::string &dir, const char *option, std::string *why) {
  return usable_raw_capture_dir(dir, option, false, why);
}

bool list_raw_capture(const std::string &dir, std::vector<RawConnectionFiles> *out, std::string *why) {
  std::vector<std::string> names;
  if (!names_in(dir, "the directory '" + dir + "'", &names, why)) return false;
  std::map<int, RawConnectionFiles> found;
  for (const std::string &name : names) {
    RawDirection direction;
    if (!looks_like_capture(name, &direction)) continue;
    const int number = number_of(name);
    if (number == 0) {
      *why = "'" + dir + "/" + name +
             "' is not named as quor monitor --capture names its files (conn-N.c2s, " +
             "conn-N.s2c with N = 1, 2, ...)";
      return false;
    }
    RawConnectionFiles &files = found[number];
    files.number = number;
    (direction == RawDirection::kClientToServer ? files.c2s : files.s2c) = dir + "/" + name;
  }
  if (found.empty()) {
    *why = "no conn-N.c2s and conn-N.s2c files in '" + dir + "'";
    return false;
  }
  out->clear();
  for (auto &[number, files] : found) {
    for (RawDirection d : {RawDirection::kClientToServer, RawDirection::kServerToClient}) {
      if ((d == RawDirection::kClientToServer ? files.c2s : files.s2c).empty()) {
        *why = "'" + raw_capture_path(dir, number, d) +
               "' is missing: every connection of a capture directory has a .c2s and a .s2c file";
        return false;
      }
    }
    out->push_back(std::move(files));
  }
  return true;
}

}  // namespace quor_tool
