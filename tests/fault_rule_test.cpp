// The monitor's fault rules on their own: the grammar, part by part, and which messages a rule selects.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "faults/rule.h"
#include "support.h"

using quor_tool::faults::Action;
using quor_tool::faults::Direction;
using quor_tool::faults::Field;
using quor_tool::faults::parse_rule;
using quor_tool::faults::Rule;
using quor_tool::faults::RuleSet;
using quor_tool::faults::Which;

namespace {

Rule parsed(const std::string &text) {
  Rule rule;
  std::string why;
  EXPECT_TRUE(parse_rule(text, &rule, &why)) << why;
  return rule;
}

void write_file(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

// The 1-based numbers of the messages (all c2s, cmd 1, conn 1) the rules pick among `count`.
std::vector<int> picked(const std::vector<std::string> &texts, int count, uint64_t seed = 0, int conn = 1,
                        uint16_t cmd = 1, bool c2s = true) {
  std::vector<Rule> rules;
  for (const std::string &t : texts) rules.push_back(parsed(t));
  RuleSet set(rules, seed);
  std::vector<int> out;
  for (int i = 1; i <= count; ++i)
    if (set.select(conn, c2s, cmd) >= 0) out.push_back(i);
  return out;
}

TEST(FaultRule, EveryPartParses) {
  Rule r = parsed("  s2c   cmd=0x10-0x1f conn=3 nth=2 set status=200 ");
  EXPECT_EQ(r.text, "s2c cmd=0x10-0x1f conn=3 nth=2 set status=200");
  EXPECT_EQ(r.direction, Direction::kServerToClient);
  EXPECT_EQ(r.cmd_low, 0x10u);
  EXPECT_EQ(r.cmd_high, 0x1Fu);
  EXPECT_EQ(r.conn, 3);
  EXPECT_EQ(r.which, Which::kNth);
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(r.action, Action::kSetField);
  EXPECT_EQ(r.field, Field::kStatus);
  EXPECT_EQ(r.value, 200u);

  r = parsed("drop");  // the defaults: both directions, every cmd and connection, all
  EXPECT_EQ(r.direction, Direction::kBoth);
  EXPECT_EQ(r.cmd_low, 0u);
  EXPECT_EQ(r.cmd_high, 0xFFFFu);
  EXPECT_EQ(r.conn, 0);
  EXPECT_EQ(r.which, Which::kAll);

  struct Case {
    const char *text;
    Action action;
    uint64_t ms, after;
  };
  const Case actions[] = {
      {"delay 250", Action::kDelay, 250, 0},
      {"duplicate", Action::kDuplicate, 0, 0},
      {"truncate 100", Action::kTruncate, 0, 100},
      {"close", Action::kClose, 0, 0},
      {"reset", Action::kReset, 0, 0},
      {"stall 44 300", Action::kStall, 300, 44},
      {"set payload[4]=dead", Action::kSetPayload, 0, 0},
  };
  for (const Case &c : actions) {
    SCOPED_TRACE(c.text);
    r = parsed(c.text);
    EXPECT_EQ(r.action, c.action);
    EXPECT_EQ(r.ms, c.ms);
    EXPECT_EQ(r.after, c.after);
  }
  r = parsed("set payload[0x10]=de:ad");
  EXPECT_EQ(r.payload_offset, 16u);
  EXPECT_EQ(r.payload_bytes, (std::vector<uint8_t>{0xDE, 0xAD}));
  EXPECT_DOUBLE_EQ(parsed("p=5% drop").chance, 0.05);
  EXPECT_DOUBLE_EQ(parsed("p=0.25 drop").chance, 0.25);
  EXPECT_EQ(parsed("cmd=7 drop").cmd_high, 7u);
  for (const char *field : {"status", "id", "len", "flags", "magic", "src", "dst", "dest"}) {
    SCOPED_TRACE(field);
    EXPECT_EQ(parsed(std::string("set ") + field + "=1").action, Action::kSetField);
  }
}

TEST(FaultRule, BadRuleNamesThePartInOneLine) {
  const std::pair<const char *, const char *> cases[] = {
      {"", "no action (one of drop, delay MS"},
      {"c2s cmd=3", "no action"},
      {"c2s s2c drop", "direction: given twice ('s2c' the second time)"},
      {"cmd=1 cmd=2 drop", "cmd: given twice"},
      {"cmd=scan drop", "cmd: 'scan' is a name: give the description that has it (--schema), or a number"},
      {"cmd=70000 drop", "cmd: '70000' is not a number or a range N-M of 0..65535"},
      {"cmd=9-3 drop", "cmd: the range '9-3' ends below its start"},
      {"cmd=1- drop", "cmd: '1-' is not a number or a range"},
      {"conn=0 drop", "conn: '0' is not a connection number"},
      {"conn=1 conn=2 drop", "conn: given twice"},
      {"nth=0 drop", "nth: '0' is not a count (1 or more)"},
      {"every=x drop", "every: 'x' is not a count"},
      {"first=-1 drop", "first: '-1' is not a count"},
      {"nth=1 all drop", "all: which messages is given twice"},
      {"p=1.5 drop", "p: '1.5' is not a probability (0 to 1, or 0% to 100%)"},
      {"p=101% drop", "p: '101%' is not a probability"},
      {"p= drop", "p: '' is not a probability"},
      {"size=3 drop", "unknown selector 'size='"},
      {"explode", "unknown word 'explode' (a direction c2s, s2c or both"},
      {"delay", "delay: a number of milliseconds missing"},
      {"delay 0", "delay: '0' is not a number of milliseconds (1 to 3600000)"},
      {"delay soon", "delay: 'soon' is not a number of milliseconds"},
      {"truncate", "truncate: a number of bytes missing"},
      {"truncate 2000000", "truncate: '2000000' is not a number of bytes (0 to 1048576)"},
      {"stall 10", "stall: a number of milliseconds missing"},
      {"stall x 10", "stall: 'x' is not a number of bytes"},
      {"set", "set: FIELD=VALUE missing"},
      {"set status", "set: 'status' is not FIELD=VALUE"},
      {"set status=256", "set: '256' is not a value for status (0 to 255)"},
      {"set id=0x100000000", "set: '0x100000000' is not a value for id (0 to 4294967295)"},
      {"set color=1",
       "set: unknown field 'color' (status, id, len, flags, magic, src, dst, dest, payload[OFFSET])"},
      {"set payload[x]=00", "set: 'x' is not a payload offset"},
      {"set payload[0]=zz", "set: 'zz' is not hex bytes for the payload"},
      {"drop now", "'now' after the action: an action ends the rule"},
      {"drop c2s", "'c2s' after the action"},
  };
  for (const auto &[text, expected] : cases) {
    SCOPED_TRACE(text);
    Rule rule;
    std::string why;
    ASSERT_FALSE(parse_rule(text, &rule, &why));
    EXPECT_EQ(why.rfind("fault rule '", 0), 0u) << why;
    EXPECT_NE(why.find(expected), std::string::npos) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
  }
}

TEST(FaultRule, CmdNamesComeFromTheGivenNames) {
  const quor_tool::faults::CmdNames names = [](const std::string &name, uint16_t *cmd, std::string *why) {
    if (name == "scan") return *cmd = 0x0301, true;
    *why = "no command '" + name + "' in the description";
    return false;
  };
  Rule rule;
  std::string why;
  ASSERT_TRUE(parse_rule("s2c cmd=scan nth=3 drop", &rule, &why, &names)) << why;
  EXPECT_EQ(rule.cmd_low, 0x0301u);
  EXPECT_EQ(rule.cmd_high, 0x0301u);
  EXPECT_FALSE(parse_rule("cmd=sacn drop", &rule, &why, &names));
  EXPECT_EQ(why, "fault rule 'cmd=sacn drop': cmd: no command 'sacn' in the description");
}

TEST(FaultRule, WhichMessagesEachCountPicks) {
  EXPECT_EQ(picked({"nth=3 drop"}, 8), (std::vector<int>{3}));
  EXPECT_EQ(picked({"every=3 drop"}, 8), (std::vector<int>{3, 6}));
  EXPECT_EQ(picked({"first=2 drop"}, 8), (std::vector<int>{1, 2}));
  EXPECT_EQ(picked({"all drop"}, 3), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(picked({"p=0 drop"}, 50), std::vector<int>{});
  EXPECT_EQ(picked({"p=1 drop"}, 3), (std::vector<int>{1, 2, 3}));
  // Two rules count the same message each; the first that picks it applies,
  // and the other still counts it.
  EXPECT_EQ(picked({"nth=2 drop", "nth=3 delay 5"}, 5), (std::vector<int>{2, 3}));
  EXPECT_EQ(picked({"all drop", "nth=2 delay 5"}, 3), (std::vector<int>{1, 2, 3}));
}

TEST(FaultRule, DirectionCmdAndConnectionFilterBeforeCounting) {
  std::vector<Rule> rules = {parsed("s2c cmd=0x10-0x12 conn=2 nth=2 drop")};
  RuleSet set(rules, 0);
  struct Message {
    int conn;
    bool c2s;
    uint16_t cmd;
    bool picked;
  };
  const Message traffic[] = {
      {2, true, 0x10, false},   // c2s: not counted
      {1, false, 0x10, false},  // another connection: not counted
      {2, false, 0x13, false},  // a cmd outside the range: not counted
      {2, false, 0x10, false},  // the first it counts
      {2, false, 0x12, true},   // the second
      {2, false, 0x11, false},
  };
  for (const Message &m : traffic) {
    SCOPED_TRACE(m.cmd);
    EXPECT_EQ(set.select(m.conn, m.c2s, m.cmd) == 0, m.picked);
  }
}

TEST(FaultRule, SeededChanceRepeatsAndDependsOnTheSeed) {
  const std::vector<int> first = picked({"p=0.3 drop"}, 200, 42);
  EXPECT_EQ(picked({"p=0.3 drop"}, 200, 42), first);
  EXPECT_NE(picked({"p=0.3 drop"}, 200, 43), first);
  // About 30 in 100: a loose bound that any sound generator meets.
  EXPECT_GT(first.size(), 30u);
  EXPECT_LT(first.size(), 90u);
  // A connection's draws do not depend on the traffic of another.
  std::vector<Rule> rules = {parsed("p=0.5 drop")};
  RuleSet alone(rules, 7), mixed(rules, 7);
  for (int i = 0; i < 50; ++i) {
    mixed.select(2, true, 1);
    EXPECT_EQ(alone.select(1, true, 1), mixed.select(1, true, 1)) << i;
  }
}

TEST(FaultRule, ARuleBehindOneThatTakesAllItsMessagesIsNamed) {
  std::vector<Rule> rules;
  for (const char *text :
       {"s2c cmd=1-9 drop", "s2c cmd=2 duplicate", "cmd=2 delay 5", "s2c nth=1 cmd=10 close",
        "s2c cmd=5 conn=2 reset", "p=1 c2s set status=1", "c2s cmd=3 close"})
    rules.push_back(parsed(text));
  EXPECT_EQ(RuleSet(rules, 0).shadowed(),
            (std::vector<std::string>{
                "fault rule 's2c cmd=2 duplicate' never applies: the rule 's2c cmd=1-9 drop' before it takes "
                "every message it selects",
                "fault rule 's2c cmd=5 conn=2 reset' never applies: the rule 's2c cmd=1-9 drop' before it "
                "takes every message it selects",
                "fault rule 'c2s cmd=3 close' never applies: the rule 'p=1 c2s set status=1' before it takes "
                "every message it selects",
            }));
}

TEST(FaultRule, FileHasOneRuleALineWithComments) {
  quor_test::TempDir dir;
  write_file(dir.file("rules"), "# faults\n\ns2c nth=1 drop   # the first reply\n  c2s delay 10\n");
  std::vector<Rule> rules;
  std::string why;
  ASSERT_TRUE(quor_tool::faults::parse_rule_file(dir.file("rules"), &rules, &why)) << why;
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].text, "s2c nth=1 drop");
  EXPECT_EQ(rules[1].text, "c2s delay 10");
  write_file(dir.file("bad"), "drop\n\nc2s boom\n");
  EXPECT_FALSE(quor_tool::faults::parse_rule_file(dir.file("bad"), &rules, &why));
  EXPECT_EQ(why, dir.file("bad") +
                     ":3: fault rule 'c2s boom': unknown word 'boom' (a direction c2s, s2c or both; "
                     "cmd=, conn=; all, nth=, every=, first=, p=; or an action: drop, delay MS, "
                     "duplicate, set FIELD=VALUE, truncate N, close, reset, stall N MS)");
  EXPECT_FALSE(quor_tool::faults::parse_rule_file(dir.file("none"), &rules, &why));
  EXPECT_NE(why.find("cannot read the --faults file"), std::string::npos) << why;
}

}  // namespace
