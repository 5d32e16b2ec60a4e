// quor bench's --slo conditions on their own: what the grammar reads or refuses,
// and the judge's verdicts against figures of known value.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/slo.h"

namespace {

using quor_tool::bench::Condition;
using quor_tool::bench::Figures;
using quor_tool::bench::judge;
using quor_tool::bench::kClosed;
using quor_tool::bench::kTimeout;
using quor_tool::bench::Outcome;
using quor_tool::bench::parse_slo;
using quor_tool::bench::Verdict;

// Every figure a condition may name.
const char *const kFigures[] = {"p50",    "p90",      "p99",          "p999",     "p9999",
                                "min",    "mean",     "max",          "errors",   "timeout",
                                "closed", "protocol", "error_status", "mismatch", "connect",
                                "other",  "answered", "requests",     "rate"};

TEST(BenchSlo, EveryFigureOperatorAndUnitIsRead) {
  struct Case {
    const char *text;
    const char *metric;
    const char *op;
    double limit;
    bool latency;
  };
  // Latency limits are expected in nanoseconds, so 1.5ms becomes 1.5e6, while counts and the rate
  // keep their plain number. The percentiles p999 and p9999 may also be written p99.9 and p99.99,
  // and the metric keeps the spelling used.
  const Case cases[] = {
      {"p50<5ms", "p50", "<", 5e6, true},
      {"p90<=250us", "p90", "<=", 250e3, true},
      {"p99>1s", "p99", ">", 1e9, true},
      {"p999>=10ns", "p999", ">=", 10, true},
      {"p99.9<3ms", "p99.9", "<", 3e6, true},
      {"p9999=2ms", "p9999", "=", 2e6, true},
      {"p99.99<1s", "p99.99", "<", 1e9, true},
      {"min<1us", "min", "<", 1e3, true},
      {"mean<1.5ms", "mean", "<", 1.5e6, true},
      {"max<=30s", "max", "<=", 30e9, true},
      {"errors=0", "errors", "=", 0, false},
      {"timeout<3", "timeout", "<", 3, false},
      {"closed<=1", "closed", "<=", 1, false},
      {"protocol>0", "protocol", ">", 0, false},
      {"error_status>=2", "error_status", ">=", 2, false},
      {"mismatch=0", "mismatch", "=", 0, false},
      {"connect=0", "connect", "=", 0, false},
      {"other=0", "other", "=", 0, false},
      {"answered>=100", "answered", ">=", 100, false},
      {"requests==5", "requests", "=", 5, false},
      {"rate>1000.5", "rate", ">", 1000.5, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Condition> out;
    std::string why;
    ASSERT_TRUE(parse_slo(c.text, &out, &why)) << why;
    ASSERT_EQ(out.size(), 1u);
    // The text stays as typed even where the operator is normalised: requests==5 keeps its text
    // but yields the operator =.
    EXPECT_EQ(out[0].text, c.text);
    EXPECT_EQ(out[0].metric, c.metric);
    EXPECT_EQ(out[0].op, c.op);
    EXPECT_DOUBLE_EQ(out[0].limit, c.limit);
    EXPECT_EQ(out[0].latency, c.latency);
  }
  std::vector<Condition> list;
  std::string why;
  // A comma separates conditions, and the results keep the order in which they were written.
  ASSERT_TRUE(parse_slo("p99<5ms,errors=0,rate>=10", &list, &why)) << why;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].text, "errors=0");
  EXPECT_EQ(list[2].metric, "rate");
}

TEST(BenchSlo, UnreadableConditionsAreRefusedWithTheReason) {
  // The second member is a piece of the expected message, not always all of it. A trailing or
  // doubled comma leaves an empty condition between separators, which is refused like an empty
  // argument rather than skipped.
  const std::pair<const char *, const char *> cases[] = {
      {"p99<5", "'p99<5' needs a unit: ns, us, ms or s"},
      {"p99<5min", "'p99<5min' needs a unit"},
      {"p99<5 ms", "'p99<5 ms' needs a unit"},
      {"errors=3ms", "'errors=3ms': errors takes a plain number"},
      {"rate>5/s", "rate takes a plain number"},
      {"speed<5ms", "unknown figure 'speed' in --slo (p50 p90"},
      {"P99<5ms", "unknown figure 'P99'"},
      {"errors=many", "invalid value in --slo condition 'errors=many'"},
      {"errors=-1", "invalid value in --slo condition 'errors=-1'"},
      {"errors=inf", "invalid value"},
      {"errors=nan", "invalid value"},
      {"errors=", "invalid value"},
      {"p99<>5ms", "invalid value"},
      {"errors", "invalid --slo condition 'errors' (e.g. p99<5ms or errors=0)"},
      {"<5ms", "invalid --slo condition '<5ms'"},
      {"", "invalid --slo condition ''"},
      {"p99<5ms,", "invalid --slo condition ''"},
      {"p99<5ms,,errors=0", "invalid --slo condition ''"},
  };
  for (const auto &[text, reason] : cases) {
    SCOPED_TRACE(text);
    // Starts with one element, so a parser that cleared the list or appended to it before failing
    // would change the size.
    std::vector<Condition> out = {Condition{}};
    std::string why;
    EXPECT_FALSE(parse_slo(text, &out, &why));
    EXPECT_NE(why.find(reason), std::string::npos) << why;
    // The reason must fit on one line of output.
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    EXPECT_EQ(out.size(), 1u);  // untouched on failure
  }
  // The list of known figures is the one the grammar takes, no more, no less.
  std::vector<Condition> out;
  std::string why;
  EXPECT_FALSE(parse_slo("speed<5ms", &out, &why));
  // The figures stand between the first opening and the last closing parenthesis of the message.
  const size_t open = why.find('('), close = why.rfind(')');
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << why;
  std::set<std::string> listed;
  std::istringstream words(why.substr(open + 1, close - open - 1));
  // Extraction with >> never yields an empty word, so back() is valid. The comma after a name is
  // cut off, and the set makes the comparison independent of the listing order.
  for (std::string word; words >> word;)
    listed.insert(word.back() == ',' ? word.substr(0, word.size() - 1) : word);
  EXPECT_EQ(listed, std::set<std::string>(std::begin(kFigures), std::end(kFigures))) << why;
}

// Judges the first condition alone, so pass a single one. EXPECT is used because ASSERT cannot
// return from a function with a result; an empty list then gives a default Verdict instead of an
// access to c[0].
Verdict verdict_of(const std::string &text, const Figures &f, const Outcome &o) {
  std::vector<Condition> c;
  std::string why;
  EXPECT_TRUE(parse_slo(text, &c, &why)) << why;
  return c.empty() ? Verdict{} : judge(c[0], f, o);
}

// 99 replies of 1 ms and one of 10 ms; 3 timeouts and 2 closed; 50.5 answered per second.
TEST(BenchSlo, JudgeComparesEachFigureWithItsLimit) {
  Figures f;
  // Latencies are recorded in nanoseconds, the same unit as the parsed limits.
  for (int i = 0; i < 99; ++i) f.latency.record(1000000);
  f.latency.record(10000000);
  f.answered = 100;
  // Keeps the figures consistent: 100 answered, 3 timed out and 2 closed make 105.
  f.requests = 105;
  f.count(kTimeout, 3);
  f.count(kClosed, 2);
  Outcome o;
  o.rate = 50.5;
  // The mean is (99 * 1 + 10) / 100 = 1.09 ms, between the limits 1.08 and 1.1. The 99th of 100
  // replies still took 1 ms, so p99 stays low while p999 reaches the slow one. errors sums the
  // kinds, 3 + 2 = 5, and limits equal to a figure tell < from <= and > from >=.
  const std::pair<const char *, bool> cases[] = {
      {"p50<1.01ms", true},   {"p50>0.99ms", true},   {"p50<0.99ms", false},  {"p99<=1.01ms", true},
      {"p999>=9.9ms", true},  {"p99.9>=9.9ms", true}, {"max<=10.01ms", true}, {"max<10ms", false},
      {"min>=1ms", true},     {"min>1ms", false},     {"mean>1.08ms", true},  {"mean<1.1ms", true},
      {"mean>1100us", false}, {"errors<5", false},    {"errors<=5", true},    {"errors>5", false},
      {"errors>=5", true},    {"errors=5", true},     {"errors=4", false},    {"timeout=3", true},
      {"closed<3", true},     {"protocol=0", true},   {"other>0", false},     {"answered>=100", true},
      {"requests=105", true}, {"rate>50", true},      {"rate<51", true},      {"rate>=50.6", false},
  };
  for (const auto &[text, ok] : cases) {
    SCOPED_TRACE(text);
    const Verdict v = verdict_of(text, f, o);
    EXPECT_EQ(v.ok, ok) << "value " << v.value;
    EXPECT_TRUE(v.measured);
  }
  // The verdict carries the measured figure even when its condition fails, as errors=0 does here
  // with 5.
  EXPECT_DOUBLE_EQ(verdict_of("errors=0", f, o).value, 5);
  EXPECT_DOUBLE_EQ(verdict_of("rate>0", f, o).value, 50.5);
}

TEST(BenchSlo, NoReplyMeetsNoLatencyCondition) {
  Figures f;
  f.requests = 4;
  f.count(kTimeout, 4);
  const Outcome o;
  // Each of these would hold if a missing latency were read as 0, so a run without replies must
  // fail them explicitly and say that nothing was measured.
  for (const char *text : {"p99<30s", "max>=0ns", "mean<=1s", "min>=0ns"}) {
    SCOPED_TRACE(text);
    const Verdict v = verdict_of(text, f, o);
    EXPECT_FALSE(v.ok);
    EXPECT_FALSE(v.measured);
  }
  // Counts and the rate exist without any reply: zero is a real value for them, and conditions on
  // it can be met.
  EXPECT_TRUE(verdict_of("timeout=4", f, o).ok);
  EXPECT_TRUE(verdict_of("answered=0", f, o).ok);
  EXPECT_TRUE(verdict_of("rate=0", f, o).ok);
}

}  // namespace
