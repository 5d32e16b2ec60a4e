// The review of a rule set: rules that never match, what the rules name, the bounds of commands.
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace quor_acl_detail {
namespace {

// Whether every peer rule `later` names is named by `earlier` as well.
bool covers(const Rules &rs, const Rule &earlier, const Rule &later) {
  // A local rule takes in user, group and other local rules, but not addr rules, which may match a
  // peer without credentials.
  if (earlier.kind == kLocal) return later.kind != kAddr;
  // Users and groups are not weighed against each other: a group rule does not cover a user rule,
  // even if the user belongs to that group.
  if (earlier.kind != later.kind) return false;
  const uint32_t *ids = rs.ids.data + later.subj_first;
  if (later.kind == kAddr) {
    const uint32_t *mine = rs.ids.data + earlier.subj_first;
    for (uint32_t i = 0; i + 1 < later.subj_count; i += 2) {
      bool inside = false;
      for (uint32_t j = 0; j + 1 < earlier.subj_count && !inside; j += 2)
        inside = (mine[j + 1] & ~ids[i + 1]) == 0 && (ids[i] & mine[j + 1]) == mine[j];
      if (!inside) return false;
    }
    return true;
  }
  for (uint32_t i = 0; i < later.subj_count; ++i)
    if (!in_ids(rs, earlier, ids[i])) return false;
  return true;
}

// The smallest command above c at which some rule's range starts or ends
// (kMaxCmd + 1 when none).
uint32_t next_bound(const Rules &rs, uint32_t c) {
  // A range 5-9 has the bounds 5 and 10, so from 0 the steps are 5, 10 and then 65536 for the end.
  uint32_t best = kMaxCmd + 1;
  for (uint32_t i = 0; i < rs.ranges.size; ++i) {
    // Computed in 32 bits, so a range ending at 65535 gives 65536 and does not wrap to 0.
    uint32_t lo = rs.ranges.data[i].lo, after = rs.ranges.data[i].hi + 1u;
    if (lo > c && lo < best) best = lo;
    if (after > c && after < best) best = after;
  }
  return best;
}

// Looks through user and group rules alike, because unnamed_id needs one number that can serve as
// both uid and gid.
bool id_mentioned(const Rules &rs, uint32_t id) {
  for (uint32_t i = 0; i < rs.rules.size; ++i) {
    const Rule &r = rs.rules.data[i];
    if ((r.kind == kUser || r.kind == kGroup) && in_ids(rs, r, id)) return true;
  }
  return false;
}

// An id no rule names, for a table row that stands for "anyone else".
// "user NAME" or "group NAME", the number where the id has no name.
void subject_label(Kind kind, uint32_t id, char *text, size_t len) {
  char buf[kNameBufferBytes];
  const char *name = nullptr;
  struct passwd pw, *pres = nullptr;
  struct group gr, *gres = nullptr;
  // A failed look-up is treated like an id without a name: the label then shows the number.
  if (kind == kUser && getpwuid_r(id, &pw, buf, sizeof buf, &pres) == 0 && pres != nullptr) name = pw.pw_name;
  if (kind == kGroup && getgrgid_r(id, &gr, buf, sizeof buf, &gres) == 0 && gres != nullptr)
    name = gr.gr_name;
  const char *what = kind == kUser ? "user" : "group";
  if (name != nullptr)
    snprintf(text, len, "%s %s", what, name);
  else
    snprintf(text, len, "%s %u", what, id);
}

// Counts down until no user or group rule has the id: if a rule names 4000000000, the result is
// 3999999999.
uint32_t unnamed_id(const Rules &rs) {
  uint32_t id = 4000000000u;
  while (id_mentioned(rs, id)) --id;
  return id;
}

}  // namespace
}  // namespace quor_acl_detail

using namespace quor_acl_detail;

// Walks rules and findings side by side, both being in file order. A finding's text belongs to the
// rule set, while the text about a shadowed rule sits in a local buffer that the next one
// overwrites, so report must copy what it wants to keep.
QUOR_ACL_EXPORT size_t quor_acl_lint(const quor_acl_t *acl, void (*report)(void *, unsigned, const char *),
                                     void *ctx) {
  if (acl == nullptr || report == nullptr) return 0;
  const Rules &rs = acl->rules;
  size_t found = 0;
  uint32_t next_finding = 0;
  char text[QUOR_ACL_TEXT_MAX];
  for (uint32_t j = 0; j < rs.rules.size; ++j) {
    const Rule &later = rs.rules.data[j];
    for (; next_finding < rs.findings.size && rs.findings.data[next_finding].line <= later.line;
         ++next_finding) {
      report(ctx, rs.findings.data[next_finding].line, rs.findings.data[next_finding].text);
      ++found;
    }
    // Shadowed: each command of the rule is taken, for all its peers, by
    // some earlier rule that names all of them.
    bool shadowed = later.cmd_count > 0 && (later.kind == kLocal || later.subj_count > 0);
    unsigned first_line = 0;
    // A rule left without commands or subjects by a lenient load starts with shadowed false;
    // otherwise this loop would not run at all and the rule would pass for shadowed.
    for (uint32_t k = 0; k < later.cmd_count && shadowed; ++k) {
      const Range &want = rs.ranges.data[later.cmd_first + k];
      // The verdict of a rule set is the same between two neighbouring bounds.
      for (uint32_t c = want.lo; c <= want.hi && shadowed; c = next_bound(rs, c)) {
        bool taken = false;
        // Different earlier rules may share the commands, but each command needs one rule that
        // covers all the peers. With local rules for 1-5 and 6-9 ahead of a user rule for 3-8, c =
        // 3 is taken by the first and c = 6 by the second; the next bound is 9, past the end, so
        // the rule is shadowed.
        for (uint32_t i = 0; i < j && !taken; ++i) {
          const Rule &earlier = rs.rules.data[i];
          if (covers(rs, earlier, later) && cmd_matches(rs, earlier, static_cast<uint16_t>(c))) {
            taken = true;
            if (first_line == 0) first_line = earlier.line;
          }
        }
        shadowed = taken;
      }
    }
    if (shadowed) {
      snprintf(text, sizeof text, "rule never matches: earlier rules (from line %u) take all it names",
               first_line);
      report(ctx, later.line, text);
      ++found;
    }
  }
  for (; next_finding < rs.findings.size; ++next_finding, ++found)
    report(ctx, rs.findings.data[next_finding].line, rs.findings.data[next_finding].text);
  return found;
}

// Looks at commands only, so allow and deny rules count alike, and a rule with "cmd *" mentions
// every number.
QUOR_ACL_EXPORT int quor_acl_mentions(const quor_acl_t *acl, uint16_t cmd) {
  if (acl == nullptr) return 0;
  for (uint32_t i = 0; i < acl->rules.rules.size; ++i)
    if (cmd_matches(acl->rules, acl->rules.rules.data[i], cmd)) return 1;
  return 0;
}

// Starts from 0 on each call and takes i steps, keeping no position between calls. With a single
// range 5-9, i = 0, 1, 2 give 0, 5, 10 and i = 3 gives -1.
QUOR_ACL_EXPORT long quor_acl_bound(const quor_acl_t *acl, size_t i) {
  if (acl == nullptr) return -1;
  uint32_t c = 0;
  for (size_t k = 0; k < i; ++k) {
    c = next_bound(acl->rules, c);
    if (c > kMaxCmd) return -1;
  }
  return static_cast<long>(c);
}

QUOR_ACL_EXPORT int quor_acl_subject(const quor_acl_t *acl, size_t i, char *text, size_t len,
                                     quor_acl_peer_t *peer, struct sockaddr_storage *addr) {
  // errno is set only for bad arguments; running past the last subject returns -1 and leaves errno
  // alone.
  if (acl == nullptr || peer == nullptr || addr == nullptr || (text == nullptr && len != 0)) {
    errno = EINVAL;
    return -1;
  }
  const Rules &rs = acl->rules;
  size_t seen = 0;
  bool local_seen = false;
  for (uint32_t k = 0; k < rs.rules.size; ++k) {
    const Rule &r = rs.rules.data[k];
    // A network takes two entries in ids, so it is stepped over and compared as a pair. A local
    // rule has no entries, and its count of 1 makes the loop run once for it.
    uint32_t step = r.kind == kAddr ? 2 : 1;
    uint32_t count = r.kind == kLocal ? 1 : r.subj_count;
    for (uint32_t s = 0; s < count; s += step) {
      const uint32_t *ids = rs.ids.data + r.subj_first + s;
      // Counted once: the first rule that names it.
      bool earlier = false;
      for (uint32_t e = 0; e < k && !earlier; ++e) {
        const Rule &o = rs.rules.data[e];
        if (o.kind != r.kind) continue;
        if (r.kind == kLocal) earlier = true;
        for (uint32_t t = 0; t + step <= o.subj_count && !earlier; t += step)
          earlier = rs.ids.data[o.subj_first + t] == ids[0] &&
                    (step == 1 || rs.ids.data[o.subj_first + t + 1] == ids[1]);
      }
      if (r.kind == kLocal && local_seen) earlier = true;
      if (earlier) continue;
      // Counts each subject that was not named before, also those passed over on the way to the
      // i-th.
      if (seen++ != i) continue;
      quor_acl_peer_t p{};
      // Fills the uid or gid the row is not about, so that a user row does not match through its
      // group, nor a group row through its user.
      uint32_t other = unnamed_id(rs);
      p.pid = 1;
      p.uid = other;
      p.gid = other;
      if (r.kind == kUser || r.kind == kGroup) {
        (r.kind == kUser ? p.uid : p.gid) = ids[0];
        subject_label(r.kind, ids[0], text, len);
      } else if (r.kind == kLocal) {
        snprintf(text, len, "local (anyone else)");
      } else {
        // The network address itself stands for the network, turned back from host to network
        // order. peer->addr will point into the caller's addr, which must therefore live as long
        // as peer is used.
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(ids[0]);
        memset(addr, 0, sizeof *addr);
        memcpy(addr, &in, sizeof in);
        // Without credentials only addr rules can match, so the row shows what the address alone
        // is granted.
        p.pid = 0;
        p.uid = kNoUid;
        p.gid = static_cast<gid_t>(-1);
        p.addr = reinterpret_cast<const sockaddr *>(addr);
        p.addrlen = sizeof in;
        // The mask is contiguous: its length is the count of leading ones.
        unsigned bits = 0;
        // For /8 the mask 0xff000000 has its top bit set for eight shifts, so bits is 8; a zero
        // mask gives /0.
        for (uint32_t m = ids[1]; m & 0x80000000u; m <<= 1) ++bits;
        snprintf(text, len, "addr %u.%u.%u.%u/%u", ids[0] >> 24, (ids[0] >> 16) & 0xff, (ids[0] >> 8) & 0xff,
                 ids[0] & 0xff, bits);
      }
      *peer = p;
      return 0;
    }
    if (r.kind == kLocal) local_seen = true;
  }
  return -1;
}
