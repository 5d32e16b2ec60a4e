// Reading a description: the file, the JSON parser, keys given twice, paths into the JSON.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <set>

#include "schema/load.h"
#include "schema/name_rules.h"

namespace quor_tool::schema {

namespace {

// Duplicate keys, which the parser would otherwise let the last one win.
class DuplicateKeys {
 public:
  explicit DuplicateKeys(std::vector<Problem> *problems) : problems_(problems) {}

  // The parser calls this at each event, and frames_ mirrors the containers open at that moment,
  // so path() can name the spot where a key repeats.
  bool operator()(int, Json::parse_event_t event, Json &parsed) {
    using E = Json::parse_event_t;
    // Runs before the push below, so that a nested container advances its parent array's index and
    // not its own. Members of an object are located by key and need no count.
    if ((event == E::object_start || event == E::array_start || event == E::value) && !frames_.empty() &&
        !frames_.back().is_object)
      ++frames_.back().index;
    if (event == E::object_start || event == E::array_start) frames_.push_back({event == E::object_start});
    if (event == E::object_end || event == E::array_end) frames_.pop_back();
    if (event == E::key && !frames_.empty()) {
      Frame &f = frames_.back();
      f.key = parsed.get<std::string>();
      // Each object has its own set, so sibling objects may use the same key. A third occurrence
      // is reported again.
      if (!f.keys.insert(f.key).second) problems_->push_back({path(), "duplicate key"});
    }
    // True tells the parser to keep the value; a duplicate is only recorded, and parsing goes on
    // to find more.
    return true;
  }

 private:
  struct Frame {
    bool is_object;
    std::set<std::string> keys{};
    std::string key{};
    // One below zero by wrapping, so the first element's increment makes it 0.
    size_t index = static_cast<size_t>(-1);
  };

  std::string path() const {
    std::string p = "$";
    for (const Frame &f : frames_) p = f.is_object ? member_path(p, f.key) : element_path(p, f.index);
    return p;
  }

  // A pointer, because the parser takes the callback by value: the findings must land in the
  // caller's vector, which has to outlive the parse.
  std::vector<Problem> *problems_;
  std::vector<Frame> frames_;
};

// "[json.exception.parse_error.101] parse error at line 3, column 5: ..." without its tag;
// also a number too large for a double (out_of_range.406).
std::string not_json(const Json::exception &e) {
  std::string what = e.what();
  if (size_t at = what.find("] "); at != std::string::npos) what = what.substr(at + 2);
  return "not JSON: " + what;
}

}  // namespace

std::string member_path(const std::string &path, const std::string &key) {
  if (is_plain_key(key)) return path + "." + key;
  // Dumping the key as JSON adds the quotes and escapes, so the key "a b" under "$" gives $["a
  // b"].
  return path + "[" + Json(key).dump() + "]";
}

std::string element_path(const std::string &path, size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

LoadResult load_text(const std::string &text) {
  std::vector<Problem> duplicates;
  Json root;
  try {
    root = Json::parse(text, DuplicateKeys(&duplicates));
  } catch (const Json::exception &e) { return {nullptr, {{"", not_json(e)}}}; }
  // Checked even when keys repeat, so one run reports both kinds of problem; the duplicates go
  // first and the service is dropped.
  LoadResult result = check(root);
  if (!duplicates.empty()) {
    result.service = nullptr;
    result.problems.insert(result.problems.begin(), duplicates.begin(), duplicates.end());
  }
  return result;
}

bool parse_json_text(const std::string &text, Json *out, std::string *why) {
  std::vector<Problem> duplicates;
  try {
    *out = Json::parse(text, DuplicateKeys(&duplicates));
  } catch (const Json::exception &e) {
    *why = not_json(e);
    return false;
  }
  // By now `*out` has been overwritten, so after a false return for a duplicate it holds a parsed
  // value that callers must not use.
  if (duplicates.empty()) return true;
  // A value's paths are written without the description's "$." in front.
  Problem p = duplicates.front();
  // "$.band" becomes "band", and "$[2].band" becomes "[2].band".
  p.path = p.path.starts_with("$.") ? p.path.substr(2) : p.path.substr(1);
  *why = problem_text(p);
  return false;
}

LoadResult load_file(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return {nullptr, {{"", "cannot open: " + std::string(strerror(errno))}}};
  std::string text;
  // The loop stops once the text has passed the limit, so a huge or endless file costs at most one
  // chunk beyond kMaxFileSize in memory. A file of exactly the limit is accepted.
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && text.size() <= kMaxFileSize) text.append(chunk, n);
  // Asked before fclose, after which the stream can no longer be used.
  const bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) return {nullptr, {{"", "cannot read"}}};
  if (text.size() > kMaxFileSize)
    return {nullptr, {{"", "larger than " + std::to_string(kMaxFileSize) + " bytes"}}};
  return load_text(text);
}

std::string problem_text(const Problem &problem) {
  return problem.path.empty() ? problem.reason : problem.path + ": " + problem.reason;
}

}  // namespace quor_tool::schema
