// Fault rules for `quor monitor`: their grammar, which messages they select, and the seeded choice.
#ifndef QUOR_TOOL_FAULTS_RULE_H
#define QUOR_TOOL_FAULTS_RULE_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "message.h"

namespace quor_tool::faults {

enum class Direction { kBoth, kClientToServer, kServerToClient };
enum class Which { kAll, kNth, kEvery, kFirst, kChance };
enum class Action { kDrop, kDelay, kDuplicate, kSetField, kSetPayload, kTruncate, kClose, kReset, kStall };
enum class Field { kStatus, kId, kLen, kFlags, kMagic, kSrc, kDst, kDest };

// One rule as written: `[DIRECTION] [cmd=CMDS] [conn=N] [WHICH] ACTION [ARGS]`.
struct Rule {
  std::string text;  // the rule as given, blanks tidied: what reports name
  Direction direction = Direction::kBoth;
  uint32_t cmd_low = 0, cmd_high = 0xFFFF;
  int conn = 0;  // 0: every connection
  Which which = Which::kAll;
  uint64_t n = 0;     // nth=, every=, first=
  double chance = 0;  // p=, 0 to 1
  Action action = Action::kDrop;
  uint64_t ms = 0;     // delay, stall
  uint64_t after = 0;  // truncate, stall: bytes of the message, its header counted
  Field field = Field::kStatus;
  uint64_t value = 0;           // set FIELD=VALUE
  uint64_t payload_offset = 0;  // set payload[OFFSET]=HEX
  Bytes payload_bytes;
};

// The cmd a command's name stands for (from a payload description): false
// with `why` when none does.
using CmdNames = std::function<bool(const std::string &name, uint16_t *cmd, std::string *why)>;

// Parses one rule; false with `why` (one line naming the part that is wrong).
// Without `names`, a cmd given by name is refused.
bool parse_rule(const std::string &text, Rule *rule, std::string *why, const CmdNames *names = nullptr);
// The rules of a --faults file: one a line, blank lines and `#` comments skipped.
// False with `why` naming the file, the line and the part.
bool parse_rule_file(const std::string &path, std::vector<Rule> *rules, std::string *why,
                     const CmdNames *names = nullptr);

// A header field's name in the grammar, and its place on the wire.
const char *field_name(Field field);
size_t field_offset(Field field);
size_t field_width(Field field);

// The rules of a run and their counts. A message is counted by every rule whose
// direction, cmd and conn take it; the first of those that picks it applies.
// A seeded draw depends only on the seed, the rule, the connection and how many
// of that connection's messages the rule has counted, so connections that
// interleave differently from run to run still draw the same.
class RuleSet {
 public:
  RuleSet(std::vector<Rule> rules, uint64_t seed);
  bool empty() const { return rules_.empty(); }
  bool uses_chance() const;
  // For each rule that can never apply, because an earlier one takes every
  // message it selects: one line saying so.
  std::vector<std::string> shadowed() const;
  // The index of the rule that applies to this message, or -1.
  int select(int conn, bool client_to_server, uint16_t cmd);
  const Rule &rule(int index) const { return rules_[static_cast<size_t>(index)]; }

 private:
  bool picks(size_t index, int conn);
  std::vector<Rule> rules_;
  std::vector<uint64_t> counted_;
  std::map<std::pair<size_t, int>, uint64_t> counted_by_conn_;
  uint64_t seed_;
};

}  // namespace quor_tool::faults

#endif  // QUOR_TOOL_FAULTS_RULE_H
