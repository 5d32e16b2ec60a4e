// The access-rule add-on: a check against a file of 100 rules, and what it allocates.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "alloc_count.h"
#include "cases.h"
#include "fixtures.h"
#include "quor_acl.h"

namespace bench {

namespace {

constexpr int kRules = 100;
constexpr int kChecksPerSample = 100;

// 100 rules of which only the last matches the peer: every check walks them all.
class AclRules : public Fixture {
 public:
  explicit AclRules(Scratch &scratch) : path_(scratch.path("rules.acl")) {
    // Each rule names three users or three groups, as a real file might.
    std::string text;
    for (int i = 0; i < kRules - 1; ++i) {
      const int id = 10000 + 3 * i;
      text += std::string(i % 2 ? "allow group " : "allow user ") + std::to_string(id) + "," +
              std::to_string(id + 1) + "," + std::to_string(id + 2) + " cmd " + std::to_string(i) + "-" +
              std::to_string(i + 100) + "\n";
    }
    text += "allow group 4242 cmd 1000-2000\n";
    FILE *f = fopen(path_.c_str(), "w");
    if (f != nullptr) {
      fputs(text.c_str(), f);
      fclose(f);
      chmod(path_.c_str(), 0600);
      acl_ = quor_acl_load(path_.c_str(), nullptr, 0, 0, nullptr, 0);
    }
    peer_.pid = 1;
    peer_.uid = 4242;
    peer_.gid = 4242;
    peer_.groups = groups_;
    peer_.ngroups = sizeof groups_ / sizeof groups_[0];
  }
  ~AclRules() override {
    quor_acl_free(acl_);
    unlink(path_.c_str());
  }
  bool loaded() const { return acl_ != nullptr; }
  // One sample: kChecksPerSample checks, each of which must allow.
  bool run() {
    bool ok = true;
    for (int i = 0; i < kChecksPerSample; ++i) {
      quor_acl_verdict_t v;
      ok &= quor_acl_check(acl_, &peer_, static_cast<uint16_t>(1000 + i), &v) == 0 && v.allowed;
    }
    return ok;
  }

 private:
  std::string path_;
  quor_acl_t *acl_ = nullptr;
  gid_t groups_[4] = {5, 6, 7, 8};
  quor_acl_peer_t peer_{};
};

AclRules *g_rules = nullptr;

}  // namespace

void add_acl_cases(Bench &bench) {
  const std::string group = "access check: 100 rules, the last one matches";
  g_rules = bench.own(std::make_unique<AclRules>(bench.scratch()));
  if (!g_rules->loaded()) {
    bench.add("acl_check_100", group, "100 quor_acl_check calls", "quor", "", 1).unavailable =
        "the rule file could not be loaded";
    return;
  }
  bench.add_latency("acl_check_100", group, "100 quor_acl_check calls", "quor", "", bench.per_pass(2000),
                    [] { return g_rules->run(); });
}

AllocRow acl_check_allocations() {
  AllocCounts c;
  if (g_rules != nullptr && g_rules->loaded()) {
    alloc_count_start();
    g_rules->run();
    c = alloc_count_stop();
  }
  return {"quor_acl_check, 100 rules", static_cast<double>(c.allocations) / kChecksPerSample,
          static_cast<double>(c.frees) / kChecksPerSample, 0};
}

}  // namespace bench
