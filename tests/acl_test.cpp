// libquor_acl on its own: first-match verdicts, what a loader refuses, reload,
// the review findings, the denial line, and that a check allocates nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fault_alloc.h"
#include "quor_acl.h"
#include "support.h"

namespace {

using quor_test::malloc_calls;
using quor_test::realloc_calls;
using quor_test::reset_alloc_counts;
using quor_test::TempDir;

// Each test writes rule text into a TempDir, loads it through the library's C interface into a
// Loaded holder, and compares the verdicts, messages or findings with what the text should give.
// Two tests take their cases from a JSON table, which supplies both rules with expected verdicts
// and broken files with expected errors; the others spell their rules out. Peers are built by
// hand, so no socket is needed.
constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr gid_t kNoGid = static_cast<gid_t>(-1);

const quor_acl_name_t kNames[] = {{"status", 1}, {"wifi_scan", 10}, {"wifi_join", 11}, {"reboot", 99}};

// The temporary stream closes at the end of its statement, so the text is on disk before chmod
// runs. The explicit chmod makes the mode independent of the umask and of the mode an overwritten
// file had.
void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::trunc) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// Owns the rule set, so a test that leaves early through a failed ASSERT still releases it. After
// a refused load acl stays null and err holds the reason.
struct Loaded {
  quor_acl_t *acl = nullptr;
  std::string err;
  ~Loaded() { quor_acl_free(acl); }
};

// Use a fresh Loaded for each call: acl is overwritten without freeing an earlier one. The message
// is copied out because its buffer ends with this function.
void load(Loaded *l, const std::string &path, unsigned flags = 0, const quor_acl_name_t *names = kNames,
          size_t n_names = sizeof kNames / sizeof kNames[0]) {
  char err[QUOR_ACL_TEXT_MAX] = "";
  l->acl = quor_acl_load(path.c_str(), names, n_names, flags, err, sizeof err);
  l->err = err;
}

// The peer borrows the vector's storage, so the vector must outlive it and must not grow while the
// peer is in use.
quor_acl_peer_t cred_peer(uid_t uid, gid_t gid, std::vector<gid_t> *groups = nullptr) {
  quor_acl_peer_t p{};
  p.pid = 4242;
  p.uid = uid;
  p.gid = gid;
  if (groups != nullptr) {
    p.groups = groups->data();
    p.ngroups = groups->size();
  }
  return p;
}

// The cases every reader of the format shares (the Python one as well).
nlohmann::json shared_table() {
  // The table is found next to this source: tests/acl_test.cpp gives tests/vectors/acl_table.json.
  // Without a slash, npos + 1 wraps to 0 and the path starts at vectors/.
  const std::string here = __FILE__;
  std::ifstream in(here.substr(0, here.find_last_of('/') + 1) + "vectors/acl_table.json");
  return nlohmann::json::parse(in);
}

TEST(AclCheck, SharedTableFirstMatchRangesNamesGroupsAndPeersWithoutCredentials) {
  const nlohmann::json table = shared_table();
  TempDir dir;
  std::string rules;
  // One array entry becomes one line of the file, which lets the table state expected line numbers
  // by position.
  for (const auto &line : table["rules"]) rules += line.get<std::string>() + "\n";
  write_file(dir.file("r.acl"), rules);
  std::vector<std::string> name_text;
  std::vector<quor_acl_name_t> names;
  // All strings are stored before any c_str() is taken; growing name_text afterwards could move
  // them and leave the pointers in names dangling.
  for (const auto &[name, cmd] : table["names"].items()) name_text.push_back(name);
  for (const std::string &name : name_text)
    names.push_back({name.c_str(), table["names"][name].get<uint16_t>()});
  Loaded l;
  load(&l, dir.file("r.acl"), 0, names.data(), names.size());
  ASSERT_NE(l.acl, nullptr) << l.err;
  // A table that lost its cases would otherwise pass with nothing checked.
  ASSERT_GE(table["verdicts"].size(), 10u);
  for (const auto &c : table["verdicts"]) {
    SCOPED_TRACE(c["what"].get<std::string>());
    const auto &p = c["peer"];
    std::vector<gid_t> groups = p.value("groups", std::vector<gid_t>{});
    quor_acl_peer_t peer{};
    // Declared outside the branch that fills it, because peer.addr still points here when the
    // check runs.
    sockaddr_in in{};
    // A case without a uid stands for a peer without credentials: pid falls back to 0, and uid and
    // gid to -1 converted to their unsigned types.
    peer.pid = p.value("pid", p.contains("uid") ? 4242 : 0);
    peer.uid = static_cast<uid_t>(p.value("uid", -1));
    peer.gid = static_cast<gid_t>(p.value("gid", -1));
    peer.groups = groups.data();
    peer.ngroups = groups.size();
    if (p.contains("addr")) {
      in.sin_family = AF_INET;
      in.sin_port = htons(40000);
      ASSERT_EQ(inet_pton(AF_INET, p["addr"].get<std::string>().c_str(), &in.sin_addr), 1);
      peer.addr = reinterpret_cast<const sockaddr *>(&in);
      peer.addrlen = sizeof in;
    }
    quor_acl_verdict_t v{};
    ASSERT_EQ(quor_acl_check(l.acl, &peer, c["cmd"].get<uint16_t>(), &v), 0);
    EXPECT_EQ(v.allowed, c["allowed"].get<bool>() ? 1 : 0);
    EXPECT_EQ(v.status, c["status"].get<int>());
    EXPECT_EQ(v.line, c["line"].get<unsigned>());
    EXPECT_EQ(std::string(v.file), dir.file("r.acl"));
  }
}

TEST(AclLoad, SharedTableRefusesBrokenFilesWithTheLineAndNeverAllowsAll) {
  const nlohmann::json table = shared_table();
  TempDir dir;
  ASSERT_GE(table["errors"].size(), 10u);
  for (const auto &c : table["errors"]) {
    SCOPED_TRACE(c["text"].get<std::string>());
    write_file(dir.file("bad.acl"), c["text"].get<std::string>());
    Loaded l;
    load(&l, dir.file("bad.acl"));
    EXPECT_EQ(l.acl, nullptr);
    // The table holds the part after the file name, line number first, so the whole message is
    // compared.
    EXPECT_EQ(l.err, dir.file("bad.acl") + ":" + c["error"].get<std::string>());
  }
}

TEST(AclLoad, RefusesFilesOthersCouldHaveWritten) {
  TempDir dir;
  const std::string path = dir.file("r.acl");
  write_file(path, "allow user 0 cmd 1\n", 0620);
  Loaded group;
  load(&group, path);
  EXPECT_EQ(group.acl, nullptr);
  EXPECT_EQ(group.err, path + ": refused: writable by its group (mode 620)");
  write_file(path, "allow user 0 cmd 1\n", 0602);
  Loaded world;
  load(&world, path);
  EXPECT_EQ(world.err, path + ": refused: writable by others (mode 602)");
  ASSERT_EQ(symlink(path.c_str(), dir.file("link.acl").c_str()), 0);
  // The link's target gets an acceptable mode again, so the refusal below can come only from the
  // path being a symbolic link.
  write_file(path, "allow user 0 cmd 1\n", 0644);
  Loaded link;
  load(&link, dir.file("link.acl"));
  EXPECT_EQ(link.acl, nullptr);
  EXPECT_NE(link.err.find("cannot open"), std::string::npos) << link.err;
  // The checks above have already run by now; the skip drops only the ownership case.
  if (geteuid() != 0) GTEST_SKIP() << "handing the file to another owner needs root";
  ASSERT_EQ(chown(path.c_str(), 1234, 0), 0);
  Loaded other;
  load(&other, path);
  EXPECT_EQ(other.acl, nullptr);
  EXPECT_EQ(other.err, path + ": refused: owned by uid 1234, not by root or uid 0");
}

TEST(AclReload, ChangeTakesEffectBrokenOrUnsafeKeepsTheOldRules) {
  TempDir dir;
  const std::string path = dir.file("r.acl");
  write_file(path, "allow user 1001 cmd 1\n");
  Loaded l;
  load(&l, path);
  ASSERT_NE(l.acl, nullptr) << l.err;
  const quor_acl_peer_t peer = cred_peer(1001, 1001);
  // Asks afresh with a zeroed verdict each time, so the answer reflects the rules held at that
  // moment.
  auto allowed = [&] {
    quor_acl_verdict_t v{};
    quor_acl_check(l.acl, &peer, 1, &v);
    return v.allowed;
  };
  char why[QUOR_ACL_TEXT_MAX] = "";
  // The file is as it was loaded, so the reload reports 0; a replaced rule set gives 1 and a
  // refused one -1.
  EXPECT_EQ(quor_acl_reload(l.acl, why, sizeof why), 0);
  EXPECT_EQ(allowed(), 1);

  write_file(path, "deny user 1001 cmd 1\n");
  EXPECT_EQ(quor_acl_reload(l.acl, why, sizeof why), 1);
  EXPECT_EQ(allowed(), 0);

  write_file(path, "allow user 1001 cmd 1\nallow user 1001 cmd\n");
  EXPECT_EQ(quor_acl_reload(l.acl, why, sizeof why), -1);
  EXPECT_EQ(std::string(why), path +
                                  ":2: 'cmd' needs a list (a number, a range A-B, a name, a pattern or *); "
                                  "keeping the rules loaded before");
  EXPECT_EQ(allowed(), 0);

  // The text is valid and would allow the peer, so the mode alone keeps the old denial in force.
  write_file(path, "allow user 1001 cmd 1\n", 0666);
  EXPECT_EQ(quor_acl_reload(l.acl, why, sizeof why), -1);
  EXPECT_NE(std::string(why).find("refused: writable by others"), std::string::npos) << why;
  EXPECT_EQ(allowed(), 0);

  // Only the mode changes here, yet the reload returns 1, because the rules in the file still
  // differ from the denial in memory.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(quor_acl_reload(l.acl, why, sizeof why), 1);
  EXPECT_EQ(allowed(), 1);

  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(quor_acl_reload(l.acl, why, sizeof why), -1);
  EXPECT_EQ(allowed(), 1);
}

TEST(AclLint, FindsShadowedRulesAndUnknownNames) {
  TempDir dir;
  write_file(dir.file("r.acl"),
             "allow local cmd 1-5\n"               // 1
             "deny user 1001 cmd 3\n"              // 2 shadowed by 1
             "allow user nobody_here cmd 9\n"      // 3 unknown user
             "allow group 5 cmd 6\n"               // 4
             "allow group 5 cmd 7\n"               // 5
             "deny group 5 cmd 6-7\n"              // 6 shadowed by 4 and 5 together
             "deny group 5,6 cmd 6-7\n"            // 7 not shadowed: group 6 is new
             "allow addr 10.0.0.0/8 cmd *\n"       // 8
             "deny addr 10.2.0.0/16 cmd 99\n"      // 9 shadowed by 8
             "allow local cmd wifi_join,nope\n");  // 10 unknown name
  Loaded l;
  // Lenient loading lets the unknown user and command name through, so that the lint can report
  // them.
  load(&l, dir.file("r.acl"), QUOR_ACL_LENIENT);
  ASSERT_NE(l.acl, nullptr) << l.err;
  std::vector<std::string> found;
  size_t n = quor_acl_lint(
      l.acl,
      [](void *ctx, unsigned line, const char *text) {
        static_cast<std::vector<std::string> *>(ctx)->push_back(std::to_string(line) + ": " + text);
      },
      &found);
  std::vector<std::string> want = {
      "2: rule never matches: earlier rules (from line 1) take all it names",
      "3: unknown user 'nobody_here'",
      "6: rule never matches: earlier rules (from line 4) take all it names",
      "9: rule never matches: earlier rules (from line 8) take all it names",
      "10: unknown command name 'nope'",
  };
  EXPECT_EQ(found, want);
  EXPECT_EQ(n, want.size());
  EXPECT_EQ(quor_acl_mentions(l.acl, 11), 1);
  EXPECT_EQ(quor_acl_mentions(l.acl, 8), 1);  // addr 10/8 names every command
  // The unknown user's rule matches nobody, not everybody.
  const quor_acl_peer_t peer = cred_peer(4321, 4321);
  quor_acl_verdict_t v{};
  quor_acl_check(l.acl, &peer, 9, &v);
  EXPECT_EQ(v.allowed, 0);
}

TEST(AclDenialText, OneLineWithPeerCommandStatusAndRule) {
  TempDir dir;
  write_file(dir.file("r.acl"), "deny user 1001 cmd 7 status 9\n");
  Loaded l;
  load(&l, dir.file("r.acl"));
  ASSERT_NE(l.acl, nullptr) << l.err;
  // Differing uid and gid would show the two swapped in the text.
  quor_acl_peer_t peer = cred_peer(1001, 1002);
  quor_acl_verdict_t v{};
  quor_acl_check(l.acl, &peer, 7, &v);
  char line[QUOR_ACL_TEXT_MAX];
  quor_acl_denial_text(line, sizeof line, &peer, 7, &v);
  EXPECT_EQ(std::string(line),
            "denied pid=4242 uid=1001 gid=1002 cmd=7 status=9 rule=" + dir.file("r.acl") + ":1");
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(5000);
  inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
  quor_acl_peer_t tcp{};
  tcp.uid = kNoUid;
  tcp.gid = kNoGid;
  tcp.addr = reinterpret_cast<const sockaddr *>(&in);
  tcp.addrlen = sizeof in;
  // The one rule names a user, which a peer without a uid cannot match. The verdict falls to
  // status 13 instead of the rule's 9, and the text names the file without a line.
  quor_acl_check(l.acl, &tcp, 7, &v);
  quor_acl_denial_text(line, sizeof line, &tcp, 7, &v);
  EXPECT_EQ(std::string(line), "denied pid=0 uid=-1 gid=-1 addr=127.0.0.1:5000 cmd=7 status=13 rule=" +
                                   dir.file("r.acl") + " (no rule matched)");
}

TEST(AclCheck, AllocatesNothingAndRejectsNullArguments) {
  TempDir dir;
  std::string rules;
  for (int i = 0; i < 100; ++i)
    rules += "allow user " + std::to_string(5000 + i) + " cmd " + std::to_string(i) + "\n";
  write_file(dir.file("r.acl"), rules);
  Loaded l;
  load(&l, dir.file("r.acl"));
  ASSERT_NE(l.acl, nullptr) << l.err;
  std::vector<gid_t> groups = {1, 2, 3};
  const quor_acl_peer_t peer = cred_peer(5099, 5099, &groups);
  quor_acl_verdict_t v{};
  // Reset after the load and the vector, whose own allocations must not count. The commands run
  // from 0 to 127, so both the allowed 99 and unmatched ones are exercised.
  reset_alloc_counts();
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(quor_acl_check(l.acl, &peer, static_cast<uint16_t>(i % 128), &v), 0);
  EXPECT_EQ(malloc_calls(), 0);
  EXPECT_EQ(realloc_calls(), 0);
  quor_acl_check(l.acl, &peer, 99, &v);
  EXPECT_EQ(v.line, 100u);
  quor_acl_verdict_t untouched{};
  // A marker value: if it survives, the rejected calls wrote nothing to the verdict.
  untouched.line = 77;
  // Cleared so that an EINVAL left by an earlier call cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(quor_acl_check(l.acl, nullptr, 1, &untouched), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(quor_acl_check(nullptr, &peer, 1, &untouched), -1);
  EXPECT_EQ(untouched.line, 77u);
}

}  // namespace
