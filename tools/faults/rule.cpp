// Fault rules: parsing the grammar, counting messages and the seeded choice.
#include "faults/rule.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "numbers.h"
#include "text.h"

namespace quor_tool::faults {

namespace {

constexpr uint64_t kMaxCmd = 0xFFFF;
constexpr uint64_t kMaxMs = 3600 * 1000;  // an hour: longer is a mistake, not a fault
constexpr uint64_t kMaxCount = UINT32_MAX;
constexpr uint64_t kMaxMessage = QUOR_MESSAGE_MAX_LEN;
constexpr const char *kActions =
    "drop, delay MS, duplicate, set FIELD=VALUE, truncate N, close, reset, stall N MS";

struct FieldInfo {
  Field field;
  const char *name;
  size_t offset;
  size_t width;
};
constexpr FieldInfo kFields[] = {
    {Field::kStatus, "status", offsetof(quor_message_header_t, status), 1},
    {Field::kId, "id", offsetof(quor_message_header_t, id), 4},
    {Field::kLen, "len", offsetof(quor_message_header_t, len), 4},
    {Field::kFlags, "flags", offsetof(quor_message_header_t, flags), 4},
    {Field::kMagic, "magic", offsetof(quor_message_header_t, magic), 4},
    {Field::kSrc, "src", offsetof(quor_message_header_t, src), 1},
    {Field::kDst, "dst", offsetof(quor_message_header_t, dst), 1},
    {Field::kDest, "dest", offsetof(quor_message_header_t, dest), 1},
};
const FieldInfo &info(Field field) {
  for (const FieldInfo &f : kFields)
    if (f.field == field) return f;
  return kFields[0];
}

// The words of a rule and where the parse is.
class Parser {
 public:
  Parser(const std::string &text, Rule *rule, const CmdNames *names) : rule_(rule), names_(names) {
    std::istringstream in(text);
    for (std::string word; in >> word;) words_.push_back(word);
    for (const std::string &w : words_) rule_->text += (rule_->text.empty() ? "" : " ") + w;
  }
  bool parse(std::string *why);

 private:
  bool fail(const std::string &problem) {
    why_ = problem;
    return false;
  }
  bool selector(const std::string &word, bool *taken);
  bool action(const std::string &word);
  bool cmds(const std::string &value);
  bool which(Which which, const std::string &key, const std::string &value);
  bool set(const std::string &assignment);
  // The next word as a number of `what` in [min, max], for action `name`.
  bool argument(const char *name, const char *what, uint64_t min, uint64_t max, uint64_t *out);

  Rule *rule_;
  const CmdNames *names_;
  std::vector<std::string> words_;
  size_t next_ = 0;
  std::string why_;
  bool have_direction_ = false, have_cmd_ = false, have_conn_ = false, have_which_ = false;
};

bool Parser::parse(std::string *why) {
  bool ok = true;
  bool acted = false;
  while (ok && next_ < words_.size() && !acted) {
    const std::string word = words_[next_++];
    bool taken = false;
    ok = selector(word, &taken);
    if (ok && !taken) {
      ok = action(word);
      acted = ok;
    }
  }
  if (ok && !acted) ok = fail(std::string("no action (one of ") + kActions + ")");
  if (ok && next_ < words_.size())
    ok = fail("'" + words_[next_] + "' after the action: an action ends the rule");
  if (!ok) *why = "fault rule '" + rule_->text + "': " + why_;
  return ok;
}

bool Parser::selector(const std::string &word, bool *taken) {
  *taken = true;
  const size_t eq = word.find('=');
  const std::string key = word.substr(0, eq);
  const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
  if (word == "c2s" || word == "s2c" || word == "both") {
    if (have_direction_) return fail("direction: given twice ('" + word + "' the second time)");
    have_direction_ = true;
    rule_->direction = word == "c2s"   ? Direction::kClientToServer
                       : word == "s2c" ? Direction::kServerToClient
                                       : Direction::kBoth;
    return true;
  }
  if (eq != std::string::npos && key == "cmd") {
    if (have_cmd_) return fail("cmd: given twice");
    have_cmd_ = true;
    return cmds(value);
  }
  if (eq != std::string::npos && key == "conn") {
    if (have_conn_) return fail("conn: given twice");
    have_conn_ = true;
    uint64_t conn = 0;
    if (!parse_number(value.c_str(), INT32_MAX, &conn) || conn == 0)
      return fail("conn: '" + value + "' is not a connection number (1, 2, ... as the monitor counts them)");
    rule_->conn = static_cast<int>(conn);
    return true;
  }
  if (word == "all") return which(Which::kAll, "all", "");
  if (eq != std::string::npos) {
    if (key == "nth") return which(Which::kNth, key, value);
    if (key == "every") return which(Which::kEvery, key, value);
    if (key == "first") return which(Which::kFirst, key, value);
    if (key == "p") return which(Which::kChance, key, value);
    if (key != "set") return fail("unknown selector '" + key + "=' (cmd=, conn=, nth=, every=, first=, p=)");
  }
  *taken = false;
  return true;
}

bool Parser::cmds(const std::string &value) {
  const size_t dash = value.find('-', 1);
  const std::string low = value.substr(0, dash);
  const std::string high = dash == std::string::npos ? low : value.substr(dash + 1);
  uint64_t lo = 0, hi = 0;
  const bool numeric = !low.empty() && low[0] >= '0' && low[0] <= '9';
  if (!numeric) {
    if (names_ == nullptr)
      return fail("cmd: '" + value + "' is a name: give the description that has it (--schema), or a number");
    uint16_t cmd = 0;
    std::string why;
    if (!(*names_)(value, &cmd, &why)) return fail("cmd: " + why);
    rule_->cmd_low = rule_->cmd_high = cmd;
    return true;
  }
  if (!parse_number(low.c_str(), kMaxCmd, &lo) || !parse_number(high.c_str(), kMaxCmd, &hi))
    return fail("cmd: '" + value + "' is not a number or a range N-M of 0..65535");
  if (lo > hi) return fail("cmd: the range '" + value + "' ends below its start");
  rule_->cmd_low = static_cast<uint32_t>(lo);
  rule_->cmd_high = static_cast<uint32_t>(hi);
  return true;
}

bool Parser::which(Which which, const std::string &key, const std::string &value) {
  if (have_which_)
    return fail(key + ": which messages is given twice (one of all, nth=, every=, first=, p=)");
  have_which_ = true;
  rule_->which = which;
  if (which == Which::kAll) return true;
  if (which == Which::kChance) {
    std::string number = value;
    double scale = 1;
    if (!number.empty() && number.back() == '%') {
      number.pop_back();
      scale = 100;
    }
    char *end = nullptr;
    errno = 0;
    const double p = number.empty() ? -1 : strtod(number.c_str(), &end) / scale;
    if (errno != 0 || end == nullptr || *end != '\0' || !(p >= 0 && p <= 1))
      return fail("p: '" + value + "' is not a probability (0 to 1, or 0% to 100%)");
    rule_->chance = p;
    return true;
  }
  if (!parse_number(value.c_str(), kMaxCount, &rule_->n) || rule_->n == 0)
    return fail(key + ": '" + value + "' is not a count (1 or more)");
  return true;
}

bool Parser::argument(const char *name, const char *what, uint64_t min, uint64_t max, uint64_t *out) {
  if (next_ >= words_.size()) return fail(std::string(name) + ": " + what + " missing");
  const std::string word = words_[next_++];
  if (!parse_number(word.c_str(), max, out) || *out < min)
    return fail(std::string(name) + ": '" + word + "' is not " + what + " (" + std::to_string(min) + " to " +
                std::to_string(max) + ")");
  return true;
}

bool Parser::action(const std::string &word) {
  Rule &r = *rule_;
  if (word == "drop") return r.action = Action::kDrop, true;
  if (word == "duplicate") return r.action = Action::kDuplicate, true;
  if (word == "close") return r.action = Action::kClose, true;
  if (word == "reset") return r.action = Action::kReset, true;
  if (word == "delay") {
    r.action = Action::kDelay;
    return argument("delay", "a number of milliseconds", 1, kMaxMs, &r.ms);
  }
  if (word == "truncate") {
    r.action = Action::kTruncate;
    return argument("truncate", "a number of bytes", 0, kMaxMessage, &r.after);
  }
  if (word == "stall") {
    r.action = Action::kStall;
    return argument("stall", "a number of bytes", 0, kMaxMessage, &r.after) &&
           argument("stall", "a number of milliseconds", 1, kMaxMs, &r.ms);
  }
  if (word == "set") {
    if (next_ >= words_.size()) return fail("set: FIELD=VALUE missing");
    return set(words_[next_++]);
  }
  return fail("unknown word '" + word +
              "' (a direction c2s, s2c or both; cmd=, conn=; all, nth=, every=, first=, " +
              "p=; or an action: " + kActions + ")");
}

bool Parser::set(const std::string &assignment) {
  Rule &r = *rule_;
  const size_t eq = assignment.find('=');
  const std::string name = assignment.substr(0, eq);
  const std::string value = eq == std::string::npos ? "" : assignment.substr(eq + 1);
  if (eq == std::string::npos || value.empty()) return fail("set: '" + assignment + "' is not FIELD=VALUE");
  if (name.rfind("payload[", 0) == 0 && name.back() == ']') {
    r.action = Action::kSetPayload;
    const std::string offset = name.substr(8, name.size() - 9);
    if (!parse_number(offset.c_str(), kMaxPayload - 1, &r.payload_offset))
      return fail("set: '" + offset + "' is not a payload offset (0 to " + std::to_string(kMaxPayload - 1) +
                  ")");
    if (!parse_hex(value.c_str(), &r.payload_bytes) || r.payload_bytes.empty())
      return fail("set: '" + value + "' is not hex bytes for the payload (pairs of hex digits)");
    return true;
  }
  for (const FieldInfo &f : kFields) {
    if (name != f.name) continue;
    r.action = Action::kSetField;
    r.field = f.field;
    const uint64_t max = f.width == 1 ? 0xFF : 0xFFFFFFFF;
    if (!parse_number(value.c_str(), max, &r.value))
      return fail("set: '" + value + "' is not a value for " + f.name + " (0 to " + std::to_string(max) +
                  ")");
    return true;
  }
  return fail("set: unknown field '" + name +
              "' (status, id, len, flags, magic, src, dst, dest, payload[OFFSET])");
}

// splitmix64: a well-mixed 64-bit value from any input, so that neighbouring
// counts draw unrelated numbers.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

bool parse_rule(const std::string &text, Rule *rule, std::string *why, const CmdNames *names) {
  Rule parsed;
  Parser parser(text, &parsed, names);
  if (!parser.parse(why)) return false;
  *rule = std::move(parsed);
  return true;
}

bool parse_rule_file(const std::string &path, std::vector<Rule> *rules, std::string *why,
                     const CmdNames *names) {
  std::ifstream in(path);
  if (!in) {
    *why = "cannot read the --faults file '" + path + "': " + strerror(errno);
    return false;
  }
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Rule rule;
    std::string problem;
    if (!parse_rule(line, &rule, &problem, names)) {
      *why = path + ":" + std::to_string(number) + ": " + problem;
      return false;
    }
    rules->push_back(std::move(rule));
  }
  if (in.bad()) {
    *why = "cannot read the --faults file '" + path + "': " + strerror(errno);
    return false;
  }
  return true;
}

const char *field_name(Field field) { return info(field).name; }
size_t field_offset(Field field) { return info(field).offset; }
size_t field_width(Field field) { return info(field).width; }

RuleSet::RuleSet(std::vector<Rule> rules, uint64_t seed)
    : rules_(std::move(rules)), counted_(rules_.size(), 0), seed_(seed) {}

bool RuleSet::uses_chance() const {
  for (const Rule &r : rules_)
    if (r.which == Which::kChance) return true;
  return false;
}

std::vector<std::string> RuleSet::shadowed() const {
  auto covers = [](const Rule &a, const Rule &b) {
    const bool takes_all = a.which == Which::kAll || (a.which == Which::kChance && a.chance >= 1);
    return takes_all && (a.direction == Direction::kBoth || a.direction == b.direction) &&
           a.cmd_low <= b.cmd_low && b.cmd_high <= a.cmd_high && (a.conn == 0 || a.conn == b.conn);
  };
  std::vector<std::string> lines;
  for (size_t i = 0; i < rules_.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (!covers(rules_[j], rules_[i])) continue;
      lines.push_back("fault rule '" + rules_[i].text + "' never applies: the rule '" + rules_[j].text +
                      "' before it takes every message it selects");
      break;
    }
  }
  return lines;
}

bool RuleSet::picks(size_t index, int conn) {
  const Rule &r = rules_[index];
  const uint64_t count = ++counted_[index];  // this message is the count-th the rule has seen
  switch (r.which) {
    case Which::kAll: return true;
    case Which::kNth: return count == r.n;
    case Which::kEvery: return count % r.n == 0;
    case Which::kFirst: return count <= r.n;
    case Which::kChance: break;
  }
  const uint64_t seen = ++counted_by_conn_[{index, conn}];
  const uint64_t draw = mix(seed_ ^ mix(index + 1) ^ mix(static_cast<uint64_t>(conn) << 32 ^ seen));
  // The top 53 bits as a fraction in [0, 1).
  return static_cast<double>(draw >> 11) / 9007199254740992.0 < r.chance;
}

int RuleSet::select(int conn, bool client_to_server, uint16_t cmd) {
  int chosen = -1;
  for (size_t i = 0; i < rules_.size(); ++i) {
    const Rule &r = rules_[i];
    if (r.direction == Direction::kClientToServer && !client_to_server) continue;
    if (r.direction == Direction::kServerToClient && client_to_server) continue;
    if (cmd < r.cmd_low || cmd > r.cmd_high) continue;
    if (r.conn != 0 && r.conn != conn) continue;
    if (picks(i, conn) && chosen < 0) chosen = static_cast<int>(i);
  }
  return chosen;
}

}  // namespace quor_tool::faults
