// quor bench run as its users run it, against quor serve in its good and bad modes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "json.h"
#include "tool_run.h"

namespace {

using quor_test::Background;
using quor_test::Clock;
using quor_test::contains;
using quor_test::Json;
using quor_test::lines;
using quor_test::ms_since;
using quor_test::read_file;
using quor_test::Result;
using quor_test::run;
using quor_test::TempDir;

int count_of(const std::string &text, const std::string &part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::string> words(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// quor(1) in the source tree, found from this file's own path.
std::string manual_page() {
  const std::filesystem::path docs = std::filesystem::path(__FILE__).parent_path().parent_path() / "docs";
  return std::filesystem::exists(docs / "man" / "quor.1") ? docs / "man" / "quor.1" : docs / "quor.1";
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

const char *const kKinds[] = {"timeout",  "closed",  "protocol", "error_status",
                              "mismatch", "connect", "other"};

// Every request that reached the server is one the server printed, and every
// connection bench reports is one the server accepted.
TEST(ToolBench, AnsweredRequestsAreTheOnesTheServerSaw) {
  TempDir dir;
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int requests;
  };
  const Case cases[] = {
      {"closed loop", {"--connections", "3", "--requests", "30", "--size", "100"}, 30},
      {"closed loop, reconnecting", {"--connections", "3", "--requests", "30", "--reconnect-every", "4"}, 30},
      {"open loop", {"--connections", "2", "--requests", "40", "--rate", "400", "--sizes", "0,10,1000"}, 40},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Background server(dir, {"serve", dir.file("s.sock"), "--count", std::to_string(c.requests)});
    Result r = run(dir, with({"--json", "bench", server.address(), "--verify"}, c.args));
    ASSERT_EQ(r.status, 0) << r.err;
    Json j(r.out);
    EXPECT_EQ(j.number("requests"), c.requests);
    EXPECT_EQ(j.number("answered"), c.requests);
    EXPECT_EQ(j.number("errors.total"), 0);
    // The server stops by itself once it has answered its count.
    EXPECT_EQ(server.tool().wait(), 0) << server.tool().err();
    const std::string seen = server.tool().out();
    EXPECT_EQ(count_of(seen, " <- "), c.requests) << seen;
    EXPECT_EQ(count_of(seen, " -- client accepted\n"), j.number("connects.count")) << seen;
  }
}

TEST(ToolBench, ErrorsAreCountedByKind) {
  TempDir dir;
  struct Case {
    std::string reply;
    std::vector<std::string> args;
    std::string kind;
    bool answered;  // the requests still count as answered
  };
  const std::vector<std::string> open = {"--rate", "40"};
  const Case cases[] = {
      {"silent", {"--timeout", "100"}, "timeout", false},
      {"truncate", {}, "closed", false},
      {"bad-magic", {}, "protocol", false},
      {"future", {}, "protocol", false},
      {"error:9", {}, "error_status", true},
      // A reply that stalls mid-frame for longer than the library's 50 ms: the
      // library's clients (quor call: exit 5) see a protocol error.
      {"stall:200", {}, "protocol", false},
      {"ok", {"--verify", "--size", "8"}, "mismatch", true},
      {"silent", with(open, {"--timeout", "200"}), "timeout", false},
      {"truncate", open, "closed", false},
      {"bad-magic", open, "protocol", false},
      {"stall:200", open, "protocol", false},
      {"error:9", open, "error_status", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reply + (c.args.size() > 1 && c.args[0] == "--rate" ? " open loop" : " closed loop"));
    Background server(dir, {"--quiet", "serve", dir.file("e.sock"), "--reply", c.reply});
    Result r = run(
        dir, with({"--json", "bench", server.address(), "--connections", "2", "--requests", "4"}, c.args));
    ASSERT_EQ(r.status, 0) << r.err;
    Json j(r.out);
    EXPECT_EQ(j.number("requests"), 4);
    EXPECT_EQ(j.number("answered"), c.answered ? 4 : 0);
    for (const char *kind : kKinds) {
      EXPECT_EQ(j.number(std::string("errors.") + kind), kind == c.kind ? 4 : 0) << kind << "\n" << r.out;
    }
  }
}

// A server that takes 20 ms per answer and a schedule of one request every 5 ms:
// the backlog grows, and only the figure from the time each request was due shows it.
TEST(ToolBench, OpenLoopCountsTheBacklogOfASlowServer) {
  TempDir dir;
  Background server(dir, {"--quiet", "serve", dir.file("d.sock"), "--delay", "20"});
  Result r = run(dir, {"--json", "bench", server.address(), "--rate", "200", "--requests", "40",
                       "--histogram", dir.file("h.hgrm"), "--plot", dir.file("p.svg")});
  ASSERT_EQ(r.status, 0) << r.err;
  Json j(r.out);
  EXPECT_EQ(j.number("answered"), 40);
  const double corrected = j.number("latency_us.p50");
  const double uncorrected = j.number("uncorrected_latency_us.p50");
  // Each reply is timed from the previous one's arrival, so the two replies'
  // transit jitter (large under an emulator) can take it just below the 20 ms.
  EXPECT_GE(uncorrected, 15000);
  EXPECT_GT(corrected, 4 * uncorrected) << r.out;
  EXPECT_GE(j.number("latency_us.max"), 500000) << r.out;  // the last one waited for 39 answers
  EXPECT_LT(j.number("rate"), 100);
  EXPECT_TRUE(contains(r.err, "short of the --rate of 200")) << r.err;

  // The histogram file holds the same distribution: its last row is every reply.
  const std::string hgrm = read_file(dir.file("h.hgrm"));
  EXPECT_TRUE(contains(hgrm, "       Value     Percentile TotalCount 1/(1-Percentile)\n")) << hgrm;
  EXPECT_TRUE(contains(hgrm, " 1.000000000000         40\n")) << hgrm;
  EXPECT_TRUE(contains(hgrm, "Total count    =           40]")) << hgrm;
  const std::string svg = read_file(dir.file("p.svg"));
  EXPECT_TRUE(contains(svg, "<svg ") && contains(svg, "</svg>")) << svg;
  EXPECT_EQ(count_of(svg, "<polyline "), 2) << svg;
}

TEST(ToolBench, SloConditionsSetTheExitStatus) {
  TempDir dir;
  Background echo(dir, {"--quiet", "serve", dir.file("echo.sock")});
  Background silent(dir, {"--quiet", "serve", dir.file("silent.sock"), "--reply", "silent"});
  struct Case {
    const Background *server;
    std::string slo;
    int status;
  };
  const Case cases[] = {
      {&echo, "p99<30s,errors=0", 0}, {&echo, "answered>=5,rate>0,max<=30s", 0},
      {&echo, "p50<1ns", 7},          {&echo, "errors>0", 7},
      {&silent, "p99<30s", 7},  // no reply at all says nothing good about latency
      {&silent, "timeout=5", 0},      {&echo, "p99<5", 2},
      {&echo, "speed<5ms", 2},        {&echo, "errors=many", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.slo);
    Result r = run(dir, {"bench", c.server->address(), "--requests", "5", "--connections", "5", "--timeout",
                         "50", "--slo", c.slo});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 2) {
      EXPECT_EQ(lines(r.err), 1) << r.err;
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(count_of(r.out, "slo "), count_of(c.slo, ",") + 1) << r.out;
      EXPECT_EQ(contains(r.out, "MISSED"), c.status == 7) << r.out;
    }
  }
  Result json = run(dir, {"--json", "bench", echo.address(), "--requests", "5", "--slo", "p50<1ns,errors=0"});
  EXPECT_EQ(json.status, 7);
  Json j(json.out);
  EXPECT_FALSE(j.flag("slo.met"));
  EXPECT_FALSE(j.flag("slo.conditions.0.met"));
  EXPECT_TRUE(j.flag("slo.conditions.1.met"));
  EXPECT_EQ(j.text("version").substr(0, 2), "1.");
  EXPECT_EQ(j.text("settings.model"), "closed");
  for (const char *key : {"latency_us.p50", "latency_us.p90", "latency_us.p99", "latency_us.p999",
                          "latency_us.max", "rate", "settings.connections", "settings.timeout_ms"}) {
    EXPECT_TRUE(j.has(key)) << key;
  }
}

TEST(ToolBench, RunsStopAtTheirBound) {
  TempDir dir;
  Background server(dir, {"--quiet", "serve", dir.file("b.sock")});
  // The open loop's schedule is exact: rate times duration, after the warmup.
  Result open = run(dir, {"--json", "bench", server.address(), "--rate", "100", "--duration", "500ms",
                          "--warmup", "0.2", "--connections", "3"});
  ASSERT_EQ(open.status, 0) << open.err;
  EXPECT_EQ(Json(open.out).number("requests"), 50);

  Result warm = run(dir, {"--json", "bench", server.address(), "--requests", "20", "--warmup", "200ms"});
  ASSERT_EQ(warm.status, 0) << warm.err;
  EXPECT_EQ(Json(warm.out).number("answered"), 20);

  const Clock::time_point start = Clock::now();
  Result timed =
      run(dir, {"bench", server.address(), "--duration", "1.5", "--connections", "2", "--progress"});
  const double took = ms_since(start);
  ASSERT_EQ(timed.status, 0) << timed.err;
  EXPECT_GE(took, 1500);
  EXPECT_LT(took, 20000);
  EXPECT_GE(count_of(timed.err, " requests "), 1) << timed.err;  // the progress line
  EXPECT_TRUE(contains(timed.out, " 0 errors\n")) << timed.out;

  Result quiet = run(dir, {"bench", server.address(), "--requests", "3"});
  EXPECT_EQ(quiet.err, "");  // no progress line when standard error is no terminal
}

TEST(ToolBench, ImpossibleSettingsAreRefused) {
  TempDir dir;
  const std::string sock = dir.file("never.sock");
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{sock}, "give --requests N or --duration S"},
      {{sock, "--requests", "2", "--connections", "3"}, "--connections 3 is more than --requests 2"},
      {{sock, "--rate", "2", "--duration", "1", "--connections", "4"},
       "fewer than one for each of the 4 connections"},
      {{sock, "--rate", "0", "--requests", "5"}, "invalid value '0' for --rate"},
      {{sock, "--rate", "10", "--requests", "5", "--reconnect-every", "2"},
       "--reconnect-every is for the closed loop"},
      {{sock, "--requests", "5", "--size", "1048533"}, "invalid value '1048533' for --size"},
      {{sock, "--requests", "5", "--sizes", "1,,2"}, "invalid value '' for --sizes"},
      {{sock, "--requests", "5", "--size", "1", "--data", "x"}, "give at most one of --size, --sizes"},
      {{sock, "--duration", "soon"}, "invalid value 'soon' for --duration"},
      // The range a refusal names is the one it checks.
      {{sock, "--requests", "5", "--connections", "0"},
       "invalid value '0' for --connections (a number from 1 to 512"},
      {{sock, "--requests", "5", "--connections", "513"},
       "invalid value '513' for --connections (a number from 1 to"},
      // No deadline at all is no bounded run, in either loop.
      {{sock, "--requests", "5", "--timeout", "0"},
       "invalid value '0' for --timeout (a number from 1 to 2147483647"},
      {{sock, "--requests", "5", "--rate", "10", "--timeout", "0"},
       "invalid value '0' for --timeout (a number from 1"},
  };
  for (const auto &[args, text] : cases) {
    SCOPED_TRACE(text);
    Result r = run(dir, with({"bench"}, args));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, text)) << r.err;
    EXPECT_EQ(lines(r.err), 1) << r.err;
  }
  // An output file that cannot be written has its own status, as call's --out has.
  for (const char *option : {"--histogram", "--plot"}) {
    SCOPED_TRACE(option);
    Result r = run(dir, {"bench", sock, "--requests", "5", option, dir.file("no/such/dir")});
    EXPECT_EQ(r.status, 8) << r.err;
    EXPECT_TRUE(contains(r.err, std::string("cannot open ") + option + " file")) << r.err;
    EXPECT_EQ(lines(r.err), 1) << r.err;
  }
  // A run that cannot connect leaves no output file behind, and one that was
  // there before as it was.
  quor_test::write_file(dir.file("old.svg"), "an older picture");
  Result nobody = run(dir, {"bench", sock, "--requests", "1", "--histogram", dir.file("h.hgrm"), "--plot",
                            dir.file("old.svg")});
  EXPECT_EQ(nobody.status, 3) << nobody.err;
  EXPECT_TRUE(contains(nobody.err, "cannot connect: No such file or directory")) << nobody.err;
  EXPECT_EQ(lines(nobody.err), 1) << nobody.err;
  EXPECT_NE(access(dir.file("h.hgrm").c_str(), F_OK), 0) << "an empty --histogram file was left behind";
  EXPECT_EQ(read_file(dir.file("old.svg")), "an older picture");
}

// Above what the server (or bench itself) can do, the open loop stays the test it
// was asked to be: a request past its --timeout is a timeout however long it
// waited in bench's own queue, the run ends within --duration plus --timeout,
// and bench keeps a bounded backlog, saying once that it reached it.
TEST(ToolBench, OpenLoopPastCapacityCountsTimeoutsAndEndsInTime) {
  TempDir dir;
  struct Case {
    const char *reply;
    int timeout_ms;
  };
  for (const Case &c : {Case{"ok", 500}, Case{"silent", 1000}}) {
    SCOPED_TRACE(c.reply);
    Background server(dir, {"--quiet", "serve", dir.file("c.sock"), "--reply", c.reply});
    const Clock::time_point start = Clock::now();
    Result r = run(dir, {"--json", "bench", server.address(), "--rate", "1000000", "--duration", "1s",
                         "--timeout", std::to_string(c.timeout_ms)});
    const double took = ms_since(start);
    ASSERT_EQ(r.status, 0) << r.err;
    // 1 s of schedule and one --timeout, with room for a slow machine.
    EXPECT_LT(took, 1000 + c.timeout_ms + 10 * quor_test::timing_slack_ms()) << r.err;
    Json j(r.out);
    EXPECT_EQ(j.number("requests"), 1000000);
    EXPECT_EQ(j.number("answered") + j.number("errors.total"), 1000000) << r.out;
    EXPECT_GT(j.number("errors.timeout"), 0) << r.out;
    if (j.number("answered") > 0) { EXPECT_LT(j.number("latency_us.max"), c.timeout_ms * 1000.0) << r.out; }
    if (std::string(c.reply) == "silent") {
      EXPECT_EQ(j.number("errors.timeout"), 1000000) << r.out;
      // Said once; an emulated target may be too slow to fill the backlog before
      // its requests time out, and then says nothing.
      if (std::string(QUOR_TOOL_EMULATOR).empty()) {
        EXPECT_EQ(count_of(r.err, "the most bench keeps"), 1) << r.err;
      } else {
        EXPECT_LE(count_of(r.err, "the most bench keeps"), 1) << r.err;
      }
    }
  }
}

// Ctrl-C ends the run at once, whatever the requests in flight wait for, and the
// summary of what was done so far is printed; those requests are no errors.
TEST(ToolBench, InterruptStopsAtOnceWithTheFiguresSoFar) {
  TempDir dir;
  Background server(dir, {"--quiet", "serve", dir.file("i.sock"), "--reply", "silent"});
  for (const char *model : {"closed", "open"}) {
    SCOPED_TRACE(model);
    std::vector<std::string> args = {"--json",    "bench", server.address(), "--duration", "60",
                                     "--timeout", "20000", "--connections",  "3",          "--progress"};
    if (std::string(model) == "open") args = with(args, {"--rate", "30"});
    quor_test::Tool bench(dir, args);
    bench.wait_for_stderr(" requests ");  // the first progress line: the load runs
    const Clock::time_point start = Clock::now();
    kill(bench.pid(), SIGINT);
    EXPECT_EQ(bench.wait(), 0) << bench.err();
    EXPECT_LT(ms_since(start), 2000 + quor_test::timing_slack_ms())
        << "the stop waited for the requests in flight";
    EXPECT_TRUE(contains(bench.err(), "bench: interrupted")) << bench.err();
    Json j(bench.out());
    EXPECT_GE(j.number("requests"), 3);
    EXPECT_EQ(j.number("answered"), 0);
    EXPECT_EQ(j.number("errors.total"), 0) << bench.out();
  }
}

// --help and quor(1) name every figure a --slo condition may use.
TEST(ToolBench, HelpAndManualNameEverySloFigure) {
  TempDir dir;
  Result help = run(dir, {"bench", "--help"});
  ASSERT_EQ(help.status, 0);
  const size_t from = help.out.find("--slo LIST"), to = help.out.find("--json", from);
  ASSERT_NE(to, std::string::npos) << help.out;
  std::string help_text = help.out.substr(from, to - from);
  std::string manual = read_file(manual_page());
  const size_t slo = manual.find(".BI \\-\\-slo ");
  ASSERT_NE(slo, std::string::npos) << manual_page();
  std::string manual_text = manual.substr(slo, manual.find(".PP", slo) - slo);
  for (std::string *text : {&help_text, &manual_text}) {
    for (char &ch : *text) ch = strchr("(),;/", ch) != nullptr ? ' ' : ch;
  }
  const std::vector<std::string> help_words = words(help_text), manual_words = words(manual_text);
  for (const char *figure :
       {"p50", "p90", "p99", "p999", "p9999", "min", "mean", "max", "errors", "timeout", "closed", "protocol",
        "error_status", "mismatch", "connect", "other", "answered", "requests", "rate"}) {
    SCOPED_TRACE(figure);
    EXPECT_NE(std::find(help_words.begin(), help_words.end(), figure), help_words.end()) << help_text;
    EXPECT_NE(std::find(manual_words.begin(), manual_words.end(), figure), manual_words.end()) << manual_text;
  }
}

}  // namespace
