// What the add-on's files share: the parsed rule set and the matching of one rule.
// Never installed.
#ifndef QUOR_ACL_INTERNAL_H
#define QUOR_ACL_INTERNAL_H

#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "quor_acl.h"

#define QUOR_ACL_EXPORT extern "C" __attribute__((visibility("default")))

namespace quor_acl_detail {

// A rule file is a handful of lines; anything this large is not one.
inline constexpr size_t kMaxFileBytes = 1u << 20;
inline constexpr size_t kMaxLineBytes = 4096;
inline constexpr uint8_t kDefaultDenyStatus = 13;
inline constexpr uint32_t kMaxCmd = 0xffff;
inline constexpr uid_t kNoUid = static_cast<uid_t>(-1);
inline constexpr size_t kNameBufferBytes = 16384;

enum Kind : uint8_t { kUser, kGroup, kLocal, kAddr };

struct Range {
  uint16_t lo, hi;
};

// Subjects: ids of users or groups, or (network, mask) pairs in host order.
struct Rule {
  unsigned line;
  bool allow;
  Kind kind;
  uint8_t status;
  bool default_status;              // a deny rule that answers the file's default status
  uint32_t subj_first, subj_count;  // into Rules::ids (addr: two entries each)
  uint32_t cmd_first, cmd_count;    // into Rules::ranges
};

struct Finding {
  unsigned line;
  char text[160];
};

// A growable array of plain values, for the parser only (load time).
template <typename T>
struct Array {
  T *data = nullptr;
  uint32_t size = 0, cap = 0;
  bool push(const T &v) {
    if (size == cap) {
      uint32_t n = cap ? cap * 2 : 8;
      void *p = realloc(data, n * sizeof(T));
      if (p == nullptr) return false;
      data = static_cast<T *>(p);
      cap = n;
    }
    data[size++] = v;
    return true;
  }
  void release() {
    free(data);
    data = nullptr;
    size = cap = 0;
  }
};

struct Rules {
  Array<Rule> rules;
  Array<uint32_t> ids;
  Array<Range> ranges;
  Array<Finding> findings;
  uint8_t default_status = kDefaultDenyStatus;
  void release() {
    rules.release();
    ids.release();
    ranges.release();
    findings.release();
  }
};


bool has_cred(const quor_acl_peer_t &peer);
bool in_ids(const Rules &rs, const Rule &r, uint32_t id);
bool subject_matches(const Rules &rs, const Rule &r, const quor_acl_peer_t &peer);
bool cmd_matches(const Rules &rs, const Rule &r, uint16_t cmd);

}  // namespace quor_acl_detail

struct quor_acl {
  char *path;
  quor_acl_name_t *names;
  char *name_text;
  size_t n_names;
  unsigned flags;
  struct stat seen;
  quor_acl_detail::Rules rules;
};

#endif  // QUOR_ACL_INTERNAL_H
