// The rule file: reading it safely, parsing it, and the first-match check.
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

#include "quor_acl.h"

// Turns a text rule file into flat arrays and answers, for one peer and one 16-bit command number,
// whether the first matching rule allows or denies it. A load runs read_file, parse and parse_line
// in turn, and each rule keeps offsets into shared arrays of ids and command ranges that the match
// functions scan later. A reload builds a second rule set and swaps it in after the whole file has
// parsed, so a bad file leaves the working rules alone. The lint and listing functions walk the
// same arrays without changing them. Nothing here takes a lock, so a reload must not overlap
// another call on the same handle.
#define QUOR_ACL_EXPORT extern "C" __attribute__((visibility("default")))

namespace quor_acl_detail {
namespace {

// A rule file is a handful of lines; anything this large is not one.
constexpr size_t kMaxFileBytes = 1u << 20;
// Counted without the newline but with any comment text, because parse measures the line before it
// cuts at '#'.
constexpr size_t kMaxLineBytes = 4096;
// Used for denials until a 'default status' line replaces it, including the denial given when no
// rule matches.
constexpr uint8_t kDefaultDenyStatus = 13;
// Walks over commands count in uint32_t, so kMaxCmd + 1 (65536) can stand for "past the last
// command" without wrapping.
constexpr uint32_t kMaxCmd = 0xffff;
// The parser accepts numeric ids up to one below this, so a rule cannot name it by number.
constexpr uid_t kNoUid = static_cast<uid_t>(-1);
// Stack space for the reentrant passwd and group lookups. An entry that needs more makes the
// lookup fail with ERANGE.
constexpr size_t kNameBufferBytes = 16384;

// The kind decides how a rule's slice of ids is read: one entry per user or group, two per
// network, and none for local.
enum Kind : uint8_t { kUser, kGroup, kLocal, kAddr };

// Both ends are included, so a single command has lo equal to hi. The parser refuses a range with
// hi below lo.
struct Range {
  uint16_t lo, hi;
};

// Subjects: ids of users or groups, or (network, mask) pairs in host order.
struct Rule {
  // Counted from 1, which leaves 0 free to mean "no rule matched" in a verdict.
  unsigned line;
  bool allow;
  Kind kind;
  uint8_t status;
  bool default_status;              // a deny rule that answers the file's default status
  // Offsets and not pointers, because the shared arrays may move each time a push makes them grow.
  uint32_t subj_first, subj_count;  // into Rules::ids (addr: two entries each)
  uint32_t cmd_first, cmd_count;    // into Rules::ranges
};

// A name that a lenient load could not resolve, kept so that quor_acl_lint can report it later.
// Text beyond 159 characters is cut.
struct Finding {
  unsigned line;
  char text[160];
};

// A growable array of plain values, for the parser only (load time).
template <typename T>
struct Array {
  T *data = nullptr;
  uint32_t size = 0, cap = 0;
  // Capacity goes 8, 16, 32 and so on. Elements are moved as raw bytes by realloc, so T must be a
  // plain type without a constructor or destructor that matters.
  bool push(const T &v) {
    if (size == cap) {
      uint32_t n = cap ? cap * 2 : 8;
      // The result goes to p first: when realloc fails the old block is still valid, and release
      // must still be able to free it.
      void *p = realloc(data, n * sizeof(T));
      if (p == nullptr) return false;
      data = static_cast<T *>(p);
      cap = n;
    }
    data[size++] = v;
    return true;
  }
  // Copies of an Array share one block and there is no destructor, so exactly one copy may be
  // released. Afterwards the array is empty and can be filled again.
  void release() {
    free(data);
    data = nullptr;
    size = cap = 0;
  }
};

// Everything one load produces. A plain assignment hands over all four blocks, which is how
// quor_acl_reload installs a new set.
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

}  // namespace
}  // namespace quor_acl_detail

// Comes from calloc, so pointers not yet filled in are null and quor_acl_free can take a
// half-built object. The path, names and flags stay for its whole life because each reload parses
// with them again.
struct quor_acl {
  char *path;
  // Each entry's name points into name_text, so the two blocks must live and die together.
  quor_acl_name_t *names;
  char *name_text;
  size_t n_names;
  unsigned flags;
  // The stat data of the file the current rules came from. quor_acl_reload compares the path's
  // present state with it.
  struct stat seen;
  quor_acl_detail::Rules rules;
};

namespace quor_acl_detail {
namespace {

// Formats a message for the caller, cut to fit and terminated. A null or zero-length buffer means
// the caller wants no text. The attribute sits on a separate declaration and has the compiler
// check arguments against the format.
void say(char *buf, size_t len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void say(char *buf, size_t len, const char *fmt, ...) {
  if (buf == nullptr || len == 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, len, fmt, ap);
  va_end(ap);
}

// The state of one load. parse advances line before each line is read, so errors and findings
// carry the right number.
struct Parser {
  const quor_acl_t *acl;
  Rules *out;
  unsigned line;
  char *err;
  size_t errlen;

  // Returns false in every case, so a caller can report and give up in one return statement. The
  // format is argument 2 because the hidden this counts as argument 1.
  bool fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  bool oom() { return fail("out of memory"); }
  // A lenient load notes what it could not resolve and goes on.
  bool unknown(const char *what, const char *name) {
    // Under a strict load an unknown name ends the parse. Under a lenient one the result is true
    // and the entry adds nothing, so a rule whose entries are all unknown matches nobody or no
    // command.
    if (!(acl->flags & QUOR_ACL_LENIENT)) return fail("unknown %s '%s'", what, name);
    Finding f;
    f.line = line;
    snprintf(f.text, sizeof f.text, "unknown %s '%s'", what, name);
    return out->findings.push(f) || oom();
  }
};

bool Parser::fail(const char *fmt, ...) {
  if (err != nullptr && errlen > 0) {
    int n = snprintf(err, errlen, "%s:%u: ", acl->path, line);
    // snprintf returns the length it wanted, which may exceed the buffer. Without this test errlen
    // - n could wrap to a huge size and the second write would start outside the buffer.
    if (n >= 0 && static_cast<size_t>(n) < errlen) {
      va_list ap;
      va_start(ap, fmt);
      vsnprintf(err + n, errlen - static_cast<size_t>(n), fmt, ap);
      va_end(ap);
    }
  }
  return false;
}

// Decimal digits only, no sign, at most max.
bool number(const char *s, unsigned long max, unsigned long *out) {
  // Also turns away the empty string, which the loop below would otherwise accept as 0.
  if (*s < '0' || *s > '9') return false;
  unsigned long v = 0;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + static_cast<unsigned long>(*s - '0');
    // Tested after each digit, so a long run of digits stops at the first value above max. With
    // max 255, "256" goes 2, 25, 256 and fails.
    if (v > max) return false;
  }
  *out = v;
  // *out is written on success alone; network relies on this to keep its preset prefix length when
  // there is no '/N'.
  return true;
}

// Splits s at sep in place; returns the next piece or nullptr at the end.
char *piece(char **s, char sep) {
  // Unlike strtok this keeps empty pieces: "a,,b" gives "a", "" and "b", and "a," ends with "".
  // The callers can therefore refuse a stray separator.
  if (*s == nullptr) return nullptr;
  char *start = *s;
  char *end = strchr(start, sep);
  if (end != nullptr) {
    *end = '\0';
    *s = end + 1;
  } else {
    *s = nullptr;
  }
  return start;
}

// False means the lookup itself broke and p.err is set. A name that does not exist is still true,
// with *known false, so that the caller can apply the strict or lenient rule.
bool user_id(Parser &p, const char *name, bool *known, uint32_t *id) {
  unsigned long v;
  // Digits are taken as the id itself without asking the user database, so a rule may name a uid
  // that has no account.
  if (number(name, kNoUid - 1, &v)) {
    *known = true;
    *id = static_cast<uint32_t>(v);
    return true;
  }
  char buf[kNameBufferBytes];
  struct passwd pw, *res = nullptr;
  int rc = getpwnam_r(name, &pw, buf, sizeof buf, &res);
  // getpwnam_r may report a missing user as ENOENT or ESRCH as well as by a null result. Other
  // errors end the load even when it is lenient, since the name might exist.
  if (rc != 0 && rc != ENOENT && rc != ESRCH)
    return p.fail("cannot look user '%s' up: %s", name, strerror(rc));
  *known = res != nullptr;
  if (*known) *id = static_cast<uint32_t>(pw.pw_uid);
  return true;
}

// Keeps the same contract as user_id, with the group database behind it: false for a failed
// lookup, *known false for a missing group.
bool group_id(Parser &p, const char *name, bool *known, uint32_t *id) {
  unsigned long v;
  // The upper limit leaves out gid -1, the value that marks a peer without a group.
  if (number(name, static_cast<gid_t>(-1) - 1, &v)) {
    *known = true;
    *id = static_cast<uint32_t>(v);
    return true;
  }
  char buf[kNameBufferBytes];
  struct group gr, *res = nullptr;
  int rc = getgrnam_r(name, &gr, buf, sizeof buf, &res);
  if (rc != 0 && rc != ENOENT && rc != ESRCH)
    return p.fail("cannot look group '%s' up: %s", name, strerror(rc));
  *known = res != nullptr;
  if (*known) *id = static_cast<uint32_t>(gr.gr_gid);
  return true;
}

// A.B.C.D or A.B.C.D/N, as (network, mask) in host order.
bool network(const char *text, uint32_t *net, uint32_t *mask) {
  char buf[32];
  if (strlen(text) >= sizeof buf) return false;
  strcpy(buf, text);
  char *rest = buf;
  char *addr = piece(&rest, '/');
  unsigned long bits = 32;
  if (rest != nullptr && !number(rest, 32, &bits)) return false;
  uint32_t a = 0;
  char *parts = addr;
  for (int i = 0; i < 4; ++i) {
    char *octet = piece(&parts, '.');
    unsigned long v;
    if (octet == nullptr || !number(octet, 255, &v) || strlen(octet) > 3) return false;
    a = (a << 8) | static_cast<uint32_t>(v);
  }
  if (parts != nullptr) return false;
  *mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  *net = a & *mask;
  return true;
}

// Appends the list to the shared ids and records the slice. The slice is contiguous because a
// rule's subjects are finished before the next rule starts. The list text is cut up in place.
bool subjects(Parser &p, Rule &r, char *list) {
  r.subj_first = p.out->ids.size;
  for (char *item; (item = piece(&list, ',')) != nullptr;) {
    if (*item == '\0') return p.fail("empty entry in a list");
    if (r.kind == kAddr) {
      uint32_t net, mask;
      if (!network(item, &net, &mask)) return p.fail("'%s' is not an IPv4 address or network", item);
      // The order, network and then mask, is what subject_matches, covers and quor_acl_subject
      // read back.
      if (!p.out->ids.push(net) || !p.out->ids.push(mask)) return p.oom();
      continue;
    }
    bool known = false;
    uint32_t id = 0;
    if (!(r.kind == kUser ? user_id(p, item, &known, &id) : group_id(p, item, &known, &id))) return false;
    if (!known) {
      if (!p.unknown(r.kind == kUser ? "user" : "group", item)) return false;
      continue;
    }
    if (!p.out->ids.push(id)) return p.oom();
  }
  // Counts array entries and not list items, so two networks give 4. Unknown names in a lenient
  // load are not counted.
  r.subj_count = p.out->ids.size - r.subj_first;
  return true;
}

// Numbers typed in the file have already been held to kMaxCmd by command_item, so narrowing them
// to 16 bits loses nothing.
bool add_range(Parser &p, unsigned long lo, unsigned long hi) {
  Range range{static_cast<uint16_t>(lo), static_cast<uint16_t>(hi)};
  return p.out->ranges.push(range) || p.oom();
}

bool command_item(Parser &p, char *item) {
  unsigned long lo, hi;
  if (strcmp(item, "*") == 0) return add_range(p, 0, kMaxCmd);
  // An item that starts with a digit is read as a number or a range and is not looked up as a
  // name, so "7z" is an error and not an unknown name.
  if (item[0] >= '0' && item[0] <= '9') {
    char *rest = item;
    char *first = piece(&rest, '-');
    if (!number(first, kMaxCmd, &lo)) return p.fail("'%s' is not a command number (0..65535)", first);
    // A lone "5" becomes the range 5-5. "5-" leaves an empty second half, which number refuses.
    hi = lo;
    if (rest != nullptr && !number(rest, kMaxCmd, &hi))
      return p.fail("'%s' is not a command number (0..65535)", rest);
    if (hi < lo) return p.fail("command range %lu-%lu runs backwards", lo, hi);
    return add_range(p, lo, hi);
  }
  // A pattern goes through fnmatch and a plain name must be equal. The loop does not stop at the
  // first hit, because a pattern may match several names and each one adds its own single-command
  // range.
  bool pattern = strpbrk(item, "*?[") != nullptr;
  bool found = false;
  for (size_t i = 0; i < p.acl->n_names; ++i) {
    const quor_acl_name_t &n = p.acl->names[i];
    if (pattern ? fnmatch(item, n.name, 0) == 0 : strcmp(item, n.name) == 0) {
      found = true;
      if (!add_range(p, n.cmd, n.cmd)) return false;
    }
  }
  if (found) return true;
  if (pattern) return p.unknown("command pattern (matches no name)", item);
  // The wording tells a misspelled name from a load that was given no name table at all.
  return p.unknown(p.acl->n_names ? "command name" : "command name (no names were given)", item);
}

bool commands(Parser &p, Rule &r, char *list) {
  r.cmd_first = p.out->ranges.size;
  for (char *item; (item = piece(&list, ',')) != nullptr;) {
    if (*item == '\0') return p.fail("empty entry in a list");
    if (!command_item(p, item)) return false;
  }
  // Can be 0 after a lenient load in which no name resolved; such a rule then matches no command.
  r.cmd_count = p.out->ranges.size - r.cmd_first;
  return true;
}

bool status_value(Parser &p, const char *text, uint8_t *out) {
  unsigned long v;
  // A null text means the word 'status' was the last one on the line.
  if (text == nullptr || !number(text, 255, &v)) return p.fail("status takes a number 0..255");
  *out = static_cast<uint8_t>(v);
  return true;
}

// ACTION SUBJECT cmd LIST [status N]  |  default status N
bool parse_line(Parser &p, char *text, bool *default_seen) {
  // The longest valid rule, "deny user LIST cmd LIST status N", has seven words. The eighth slot
  // lets one surplus word reach the more precise 'unexpected' error.
  char *words[8];
  int n = 0;
  // Runs of blanks count as one separator, and '\r' is among them so that CRLF files parse. A list
  // must be one word: in "user a, b cmd *" the "b" stands where 'cmd' is expected.
  for (char *save = nullptr, *w = strtok_r(text, " \t\r", &save); w; w = strtok_r(nullptr, " \t\r", &save)) {
    if (n == 8) return p.fail("too many words");
    words[n++] = w;
  }
  // Blank lines and lines that held just a comment end here.
  if (n == 0) return true;
  if (strcmp(words[0], "default") == 0) {
    if (n != 3 || strcmp(words[1], "status") != 0) return p.fail("expected 'default status N'");
    if (*default_seen) return p.fail("a second 'default status' line");
    *default_seen = true;
    return status_value(p, words[2], &p.out->default_status);
  }
  // Zeroed, so allow starts false and a local rule keeps an empty subject slice.
  Rule r{};
  r.line = p.line;
  if (strcmp(words[0], "allow") == 0) {
    r.allow = true;
  } else if (strcmp(words[0], "deny") != 0) {
    return p.fail("a rule starts with allow, deny or default, not '%s'", words[0]);
  }
  int w = 1;
  if (w >= n) return p.fail("expected user, group, local or addr after '%s'", words[0]);
  const char *kind = words[w++];
  if (strcmp(kind, "local") == 0) {
    r.kind = kLocal;
  } else {
    if (strcmp(kind, "user") == 0) {
      r.kind = kUser;
    } else if (strcmp(kind, "group") == 0) {
      r.kind = kGroup;
    } else if (strcmp(kind, "addr") == 0) {
      r.kind = kAddr;
    } else {
      return p.fail("expected user, group, local or addr, not '%s'", kind);
    }
    if (w >= n) return p.fail("'%s' needs a list", kind);
    // Adds to the shared ids before the rest of the line is checked. A later error leaves them
    // there, and load_rules then drops the whole set.
    if (!subjects(p, r, words[w++])) return false;
  }
  if (w >= n || strcmp(words[w], "cmd") != 0) return p.fail("expected 'cmd LIST'");
  if (w + 1 >= n) return p.fail("'cmd' needs a list (a number, a range A-B, a name, a pattern or *)");
  if (!commands(p, r, words[w + 1])) return false;
  w += 2;
  r.status = p.out->default_status;
  bool status_given = false;
  if (w < n) {
    if (strcmp(words[w], "status") != 0) return p.fail("unexpected '%s'", words[w]);
    // Refused and not ignored, since a matching allow rule reports status 0 and the written number
    // would have no effect.
    if (r.allow) return p.fail("an allow rule answers nothing: 'status' belongs to deny rules");
    if (!status_value(p, w + 1 < n ? words[w + 1] : nullptr, &r.status)) return false;
    status_given = true;
    w += 2;
  }
  if (w < n) return p.fail("unexpected '%s'", words[w]);
  // A deny rule without its own status answers the file's default, which a
  // later 'default status' line may still set: marked here, filled in at the end.
  r.default_status = !r.allow && !status_given;
  // The rule is stored last, so every entry in rules comes from a line that parsed completely.
  return p.out->rules.push(r) || p.oom();
}

bool parse(const quor_acl_t *acl, char *text, size_t size, Rules *out, char *err, size_t errlen) {
  Parser p{acl, out, 0, err, errlen};
  // The rule set may live in zeroed memory: its default is set here.
  out->default_status = kDefaultDenyStatus;
  bool default_seen = false;
  char *cursor = text;
  char *end = text + size;
  // A final newline adds no empty line. An empty file yields no rules, and then each check is a
  // denial with the default status.
  while (cursor < end) {
    ++p.line;
    char *nl = static_cast<char *>(memchr(cursor, '\n', static_cast<size_t>(end - cursor)));
    char *stop = nl ? nl : end;
    if (static_cast<size_t>(stop - cursor) > kMaxLineBytes)
      return p.fail("line longer than %zu bytes", kMaxLineBytes);
    *stop = '\0';
    // The string functions below would stop at a NUL and silently skip the rest of the line. This
    // runs before the comment is cut, so a NUL inside a comment is refused too.
    if (memchr(cursor, '\0', static_cast<size_t>(stop - cursor)) != nullptr) return p.fail("a NUL byte");
    char *hash = strchr(cursor, '#');
    if (hash != nullptr) *hash = '\0';
    if (!parse_line(p, cursor, &default_seen)) return false;
    // If the last line has no newline, stop is end and the terminator went into the byte after the
    // text. The buffer must therefore hold size + 1 bytes, as read_file allocates.
    cursor = stop + 1;
  }
  for (uint32_t i = 0; i < out->rules.size; ++i) {
    Rule &r = out->rules.data[i];
    if (r.default_status) r.status = out->default_status;
  }
  return true;
}

// Opens without following a last symlink, then judges the opened file itself,
// so what is checked is what is read.
bool read_file(const quor_acl_t *acl, char **text, size_t *size, struct stat *st, char *err, size_t errlen) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the regular-file
  // test below then refuses it.
  int fd = open(acl->path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    say(err, errlen, "%s: cannot open: %s", acl->path, strerror(errno));
    return false;
  }
  bool ok = false;
  char *buf = nullptr;
  size_t got = 0;
  // The tests form one chain, so the first failure picks the message and buf is allocated after
  // all of them have passed. *st is also what the caller keeps for later change detection.
  if (fstat(fd, st) != 0) {
    say(err, errlen, "%s: cannot stat: %s", acl->path, strerror(errno));
  } else if (!S_ISREG(st->st_mode)) {
    say(err, errlen, "%s: refused: not a regular file", acl->path);
  } else if (st->st_uid != 0 && st->st_uid != geteuid()) {
    say(err, errlen, "%s: refused: owned by uid %u, not by root or uid %u", acl->path,
        static_cast<unsigned>(st->st_uid), static_cast<unsigned>(geteuid()));
  } else if (st->st_mode & (S_IWGRP | S_IWOTH)) {
    say(err, errlen, "%s: refused: writable by %s (mode %03o)", acl->path,
        (st->st_mode & S_IWOTH) ? "others" : "its group", static_cast<unsigned>(st->st_mode & 0777));
  } else if (static_cast<unsigned long long>(st->st_size) > kMaxFileBytes) {
    say(err, errlen, "%s: refused: larger than %zu bytes", acl->path, kMaxFileBytes);
  } else if ((buf = static_cast<char *>(malloc(static_cast<size_t>(st->st_size) + 1))) == nullptr) {
    say(err, errlen, "%s: out of memory", acl->path);
  } else {
    ok = true;
    // One byte more than the stated size is asked for, to notice growth. With st_size 10, a longer
    // file gives 11 bytes and a shorter one ends early; both differ from 10 and are refused.
    while (got <= static_cast<size_t>(st->st_size)) {
      ssize_t n = read(fd, buf + got, static_cast<size_t>(st->st_size) + 1 - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        say(err, errlen, "%s: cannot read: %s", acl->path, strerror(errno));
        ok = false;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (ok && got != static_cast<size_t>(st->st_size)) {
      say(err, errlen, "%s: changed while being read", acl->path);
      ok = false;
    }
  }
  close(fd);
  if (!ok) {
    free(buf);
    return false;
  }
  *text = buf;
  *size = got;
  return true;
}

// out must be empty on entry. On failure it is released again, so the caller has nothing to clean
// up; on success the caller owns its arrays. The text can go at once because the rules keep no
// pointer into it.
bool load_rules(quor_acl_t *acl, Rules *out, struct stat *st, char *err, size_t errlen) {
  char *text;
  size_t size;
  if (!read_file(acl, &text, &size, st, err, errlen)) return false;
  bool ok = parse(acl, text, size, out, err, errlen);
  free(text);
  if (!ok) out->release();
  return ok;
}

// uid -1 is no user's: whatever pid and gid come with it, the peer has no
// credentials (recv_message_cred gives pid 0, uid and gid -1 for none).
bool has_cred(const quor_acl_peer_t &peer) { return peer.uid != kNoUid; }

// Suits user and group rules, where each entry is one id. On a network rule it would compare masks
// as if they were ids.
bool in_ids(const Rules &rs, const Rule &r, uint32_t id) {
  const uint32_t *ids = rs.ids.data + r.subj_first;
  for (uint32_t i = 0; i < r.subj_count; ++i)
    if (ids[i] == id) return true;
  return false;
}

bool subject_matches(const Rules &rs, const Rule &r, const quor_acl_peer_t &peer) {
  switch (r.kind) {
    case kUser: return has_cred(peer) && in_ids(rs, r, static_cast<uint32_t>(peer.uid));
    case kGroup:
      // Without this, a gid or group list that came with uid -1 could still match a group rule.
      if (!has_cred(peer)) return false;
      if (in_ids(rs, r, static_cast<uint32_t>(peer.gid))) return true;
      for (size_t i = 0; i < peer.ngroups; ++i)
        if (in_ids(rs, r, static_cast<uint32_t>(peer.groups[i]))) return true;
      return false;
    case kLocal: return has_cred(peer);
    case kAddr: {
      // Network rules look at the address alone and need no credentials. Other address families,
      // IPv6 among them, do not match.
      if (peer.addr == nullptr || peer.addrlen < sizeof(sockaddr_in) || peer.addr->sa_family != AF_INET)
        return false;
      // Copied out because the generic pointer need not be aligned for sockaddr_in.
      sockaddr_in in;
      memcpy(&in, peer.addr, sizeof in);
      uint32_t a = ntohl(in.sin_addr.s_addr);
      const uint32_t *ids = rs.ids.data + r.subj_first;
      for (uint32_t i = 0; i + 1 < r.subj_count; i += 2)
        if ((a & ids[i + 1]) == ids[i]) return true;
      return false;
    }
  }
  return false;
}

bool cmd_matches(const Rules &rs, const Rule &r, uint16_t cmd) {
  const Range *ranges = rs.ranges.data + r.cmd_first;
  for (uint32_t i = 0; i < r.cmd_count; ++i)
    if (cmd >= ranges[i].lo && cmd <= ranges[i].hi) return true;
  return false;
}

// Whether every peer rule `later` names is named by `earlier` as well.
bool covers(const Rules &rs, const Rule &earlier, const Rule &later) {
  // User, group and local rules all require credentials, and a local rule takes every peer that
  // has them. Network rules do not, so local cannot cover them.
  if (earlier.kind == kLocal) return later.kind != kAddr;
  // A user rule and a group rule are not compared, even where they might name the same people. A
  // false here means "not proven".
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
  // An empty list passes at once, which is why quor_acl_lint sets rules without subjects aside
  // before asking.
  for (uint32_t i = 0; i < later.subj_count; ++i)
    if (!in_ids(rs, earlier, ids[i])) return false;
  return true;
}

// The smallest command above c at which some rule's range starts or ends
// (kMaxCmd + 1 when none).
uint32_t next_bound(const Rules &rs, uint32_t c) {
  uint32_t best = kMaxCmd + 1;
  for (uint32_t i = 0; i < rs.ranges.size; ++i) {
    // A range changes the outcome at lo and again just after hi. With ranges 5-9 and 20-20,
    // repeated calls from 0 give 5, 10, 20, 21 and then 65536.
    uint32_t lo = rs.ranges.data[i].lo, after = rs.ranges.data[i].hi + 1u;
    if (lo > c && lo < best) best = lo;
    if (after > c && after < best) best = after;
  }
  return best;
}

// User and group ids are searched as one pool, so an id found free can serve as both uid and gid.
bool id_mentioned(const Rules &rs, uint32_t id) {
  for (uint32_t i = 0; i < rs.rules.size; ++i) {
    const Rule &r = rs.rules.data[i];
    if ((r.kind == kUser || r.kind == kGroup) && in_ids(rs, r, id)) return true;
  }
  return false;
}

// An id no rule names, for a table row that stands for "anyone else".
uint32_t unnamed_id(const Rules &rs) {
  // The search steps down past ids in use and ends because the rules name a finite number of them.
  uint32_t id = 4000000000u;
  while (id_mentioned(rs, id)) --id;
  return id;
}

}  // namespace
}  // namespace quor_acl_detail

using namespace quor_acl_detail;

// Path and names are copied, so the caller may free its own after the call. A null result comes
// with errno set and, if a buffer was given, a message in err.
QUOR_ACL_EXPORT quor_acl_t *quor_acl_load(const char *path, const quor_acl_name_t *names, size_t n_names,
                                          unsigned flags, char *err, size_t errlen) {
  // Unknown flag bits are refused, so a caller cannot rely on an option that would be ignored.
  if (path == nullptr || (names == nullptr && n_names != 0) || (flags & ~QUOR_ACL_LENIENT)) {
    say(err, errlen, "quor_acl_load: invalid argument");
    errno = EINVAL;
    return nullptr;
  }
  // Not tested until the other allocations are, so one branch handles every shortage. The loop in
  // between may run with acl null, which free accepts.
  quor_acl_t *acl = static_cast<quor_acl_t *>(calloc(1, sizeof *acl));
  size_t text_bytes = 0;
  for (size_t i = 0; i < n_names; ++i) {
    if (names[i].name == nullptr) {
      free(acl);
      say(err, errlen, "quor_acl_load: invalid argument");
      errno = EINVAL;
      return nullptr;
    }
    text_bytes += strlen(names[i].name) + 1;
  }
  if (acl != nullptr) {
    acl->path = strdup(path);
    // At least one element is requested, because an allocation of size zero may return null and
    // would look like a lack of memory.
    acl->names = static_cast<quor_acl_name_t *>(calloc(n_names ? n_names : 1, sizeof(quor_acl_name_t)));
    acl->name_text = static_cast<char *>(malloc(text_bytes ? text_bytes : 1));
  }
  if (acl == nullptr || acl->path == nullptr || acl->names == nullptr || acl->name_text == nullptr) {
    say(err, errlen, "%s: out of memory", path);
    quor_acl_free(acl);
    errno = ENOMEM;
    return nullptr;
  }
  // Packs the names end to end with their terminators: "a" and "bc" take the five bytes counted
  // above.
  char *text = acl->name_text;
  for (size_t i = 0; i < n_names; ++i) {
    size_t n = strlen(names[i].name) + 1;
    memcpy(text, names[i].name, n);
    acl->names[i].name = text;
    acl->names[i].cmd = names[i].cmd;
    text += n;
  }
  // Must be set before load_rules, because the parser reads the name count and the flags through
  // acl.
  acl->n_names = n_names;
  acl->flags = flags;
  if (!load_rules(acl, &acl->rules, &acl->seen, err, errlen)) {
    // Saved because the cleanup may change errno. A parse error need not set it, so 0 is turned
    // into EINVAL.
    int saved = errno;
    quor_acl_free(acl);
    errno = saved ? saved : EINVAL;
    return nullptr;
  }
  return acl;
}

// Accepts null and an object that quor_acl_load built only in part. Verdicts that came from this
// handle hold its path and must not be used afterwards.
QUOR_ACL_EXPORT void quor_acl_free(quor_acl_t *acl) {
  if (acl == nullptr) return;
  acl->rules.release();
  free(acl->path);
  free(acl->names);
  free(acl->name_text);
  free(acl);
}

// Returns 0 when the file looks unchanged, 1 when new rules are in place and -1 when the old ones
// were kept.
QUOR_ACL_EXPORT int quor_acl_reload(quor_acl_t *acl, char *why, size_t whylen) {
  if (acl == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct stat now;
  // The change time also catches an edit that restores size and modification time, and a change of
  // mode or owner. If stat fails the load is tried anyway, and its error tells the caller why.
  if (stat(acl->path, &now) == 0 && now.st_ino == acl->seen.st_ino && now.st_dev == acl->seen.st_dev &&
      now.st_size == acl->seen.st_size && now.st_mtim.tv_sec == acl->seen.st_mtim.tv_sec &&
      now.st_mtim.tv_nsec == acl->seen.st_mtim.tv_nsec && now.st_ctim.tv_sec == acl->seen.st_ctim.tv_sec &&
      now.st_ctim.tv_nsec == acl->seen.st_ctim.tv_nsec)
    return 0;
  Rules fresh;
  char err[QUOR_ACL_TEXT_MAX];
  // now is filled again from the opened file, so seen will describe what was read and not what the
  // path showed a moment before. On failure seen stays as it was, and the next call tries again.
  if (!load_rules(acl, &fresh, &now, err, sizeof err)) {
    say(why, whylen, "%s; keeping the rules loaded before", err);
    return -1;
  }
  // The old arrays are freed before the assignment overwrites the pointers to them. fresh has no
  // destructor, so acl becomes the owner of its blocks.
  acl->rules.release();
  acl->rules = fresh;
  acl->seen = now;
  return 1;
}

// Returns 0 for a denial as well as for a permission; the decision is in out->allowed. -1 means
// bad arguments, and *out is then untouched.
QUOR_ACL_EXPORT int quor_acl_check(const quor_acl_t *acl, const quor_acl_peer_t *peer, uint16_t cmd,
                                   quor_acl_verdict_t *out) {
  if (acl == nullptr || peer == nullptr || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const Rules &rs = acl->rules;
  for (uint32_t i = 0; i < rs.rules.size; ++i) {
    const Rule &r = rs.rules.data[i];
    // Order in the file decides: with "deny user 5 cmd 7" above "allow local cmd *", uid 5 is
    // refused command 7 and allowed the others.
    if (!cmd_matches(rs, r, cmd) || !subject_matches(rs, r, *peer)) continue;
    out->allowed = r.allow;
    out->status = r.allow ? 0 : r.status;
    out->line = r.line;
    // Borrowed from the handle and not copied; it stays valid across reloads until quor_acl_free.
    out->file = acl->path;
    return 0;
  }
  out->allowed = 0;
  out->status = rs.default_status;
  out->line = 0;
  out->file = acl->path;
  return 0;
}

// Returns what snprintf does, the full length even when the text was cut, so a null buffer with
// length 0 measures it. The wording is "denied" whatever v->allowed holds.
QUOR_ACL_EXPORT int quor_acl_denial_text(char *buf, size_t len, const quor_acl_peer_t *peer, uint16_t cmd,
                                         const quor_acl_verdict_t *v) {
  if (peer == nullptr || v == nullptr || (buf == nullptr && len != 0)) {
    errno = EINVAL;
    return -1;
  }
  // Stays empty for a peer without an IPv4 address, so the field vanishes from the line. The
  // longest form takes 27 characters.
  char addr[32] = "";
  if (peer->addr != nullptr && peer->addrlen >= sizeof(sockaddr_in) && peer->addr->sa_family == AF_INET) {
    sockaddr_in in;
    memcpy(&in, peer->addr, sizeof in);
    uint32_t a = ntohl(in.sin_addr.s_addr);
    snprintf(addr, sizeof addr, " addr=%u.%u.%u.%u:%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff,
             static_cast<unsigned>(ntohs(in.sin_port)));
  }
  // The all-ones id is printed as -1 and not as 4294967295.
  long uid = peer->uid == kNoUid ? -1L : static_cast<long>(peer->uid);
  long gid = peer->gid == static_cast<gid_t>(-1) ? -1L : static_cast<long>(peer->gid);
  if (v->line == 0)
    return snprintf(buf, len, "denied pid=%ld uid=%ld gid=%ld%s cmd=%u status=%u rule=%s (no rule matched)",
                    static_cast<long>(peer->pid), uid, gid, addr, static_cast<unsigned>(cmd),
                    static_cast<unsigned>(v->status), v->file);
  return snprintf(buf, len, "denied pid=%ld uid=%ld gid=%ld%s cmd=%u status=%u rule=%s:%u",
                  static_cast<long>(peer->pid), uid, gid, addr, static_cast<unsigned>(cmd),
                  static_cast<unsigned>(v->status), v->file, v->line);
}

// The finished peer points into the caller's addr and groups, so both must outlive it. A socket
// that is not connected fails in getpeername, whose errno is passed on.
QUOR_ACL_EXPORT int quor_acl_peer_from_socket(int fd, pid_t pid, uid_t uid, gid_t gid, gid_t *groups,
                                              size_t max, struct sockaddr_storage *addr,
                                              quor_acl_peer_t *peer) {
  if (fd < 0 || peer == nullptr || addr == nullptr || (groups == nullptr && max != 0)) {
    errno = EINVAL;
    return -1;
  }
  // Built in a local copy, so *peer is unchanged on failure, though addr may already have been
  // written.
  quor_acl_peer_t p{};
  p.pid = pid;
  p.uid = uid;
  p.gid = gid;
  socklen_t len = sizeof *addr;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(addr), &len) != 0) return -1;
  p.addr = reinterpret_cast<const sockaddr *>(addr);
  p.addrlen = len;
  // The groups the kernel keeps are those of the process that connected; a
  // message another process sent on the same connection (a passed descriptor,
  // a forwarder's SCM_CREDENTIALS) is judged by its own uid and gid alone.
  struct ucred owner;
  socklen_t olen = sizeof owner;
  if (addr->ss_family == AF_UNIX && pid != 0 && max > 0 &&
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &owner, &olen) == 0 && owner.pid == pid && owner.uid == uid) {
    // Goes in as the capacity in bytes and comes back as the bytes used: 12 means three 4-byte
    // gids. If the call fails, for instance because the array is too small, the peer simply has no
    // extra groups.
    socklen_t glen = static_cast<socklen_t>(max * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &glen) == 0) {
      p.groups = groups;
      p.ngroups = glen / sizeof(gid_t);
    }
  }
  *peer = p;
  return 0;
}

// Returns how many messages were passed to report. The text is valid during the callback; shadow
// messages reuse one stack buffer.
QUOR_ACL_EXPORT size_t quor_acl_lint(const quor_acl_t *acl, void (*report)(void *, unsigned, const char *),
                                     void *ctx) {
  if (acl == nullptr || report == nullptr) return 0;
  const Rules &rs = acl->rules;
  size_t found = 0;
  uint32_t next_finding = 0;
  char text[QUOR_ACL_TEXT_MAX];
  for (uint32_t j = 0; j < rs.rules.size; ++j) {
    const Rule &later = rs.rules.data[j];
    // Findings and rules are both stored in file order, so this merge reports them by line, with a
    // rule's unknown names before its shadow message.
    for (; next_finding < rs.findings.size && rs.findings.data[next_finding].line <= later.line;
         ++next_finding) {
      report(ctx, rs.findings.data[next_finding].line, rs.findings.data[next_finding].text);
      ++found;
    }
    // Shadowed: each command of the rule is taken, for all its peers, by
    // some earlier rule that names all of them.
    bool shadowed = later.cmd_count > 0 && (later.kind == kLocal || later.subj_count > 0);
    unsigned first_line = 0;
    for (uint32_t k = 0; k < later.cmd_count && shadowed; ++k) {
      const Range &want = rs.ranges.data[later.cmd_first + k];
      // The verdict of a rule set is the same between two neighbouring bounds.
      for (uint32_t c = want.lo; c <= want.hi && shadowed; c = next_bound(rs, c)) {
        bool taken = false;
        // Different earlier rules may take different commands, but each must cover all the peers
        // alone. If earlier rules take 0-9 and 10-20, a later 5-15 is probed at 5 and 10, the next
        // bound is 16, and it is shadowed.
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

// Asks about the command alone, whatever the peer or the action. A rule with "cmd *" makes this 1
// for every command.
QUOR_ACL_EXPORT int quor_acl_mentions(const quor_acl_t *acl, uint16_t cmd) {
  if (acl == nullptr) return 0;
  for (uint32_t i = 0; i < acl->rules.rules.size; ++i)
    if (cmd_matches(acl->rules, acl->rules.rules.data[i], cmd)) return 1;
  return 0;
}

// Lists the commands at which an outcome can change, starting with 0, so a table needs one column
// for each. With the single range 5-9, i = 0, 1, 2 give 0, 5, 10 and i = 3 gives -1.
QUOR_ACL_EXPORT long quor_acl_bound(const quor_acl_t *acl, size_t i) {
  if (acl == nullptr) return -1;
  uint32_t c = 0;
  for (size_t k = 0; k < i; ++k) {
    c = next_bound(acl->rules, c);
    if (c > kMaxCmd) return -1;
  }
  return static_cast<long>(c);
}

// Finds the i-th subject in file order and builds a sample peer that quor_acl_check can be asked
// about. Callers count i up from 0 until -1.
QUOR_ACL_EXPORT int quor_acl_subject(const quor_acl_t *acl, size_t i, char *text, size_t len,
                                     quor_acl_peer_t *peer, struct sockaddr_storage *addr) {
  if (acl == nullptr || peer == nullptr || addr == nullptr || (text == nullptr && len != 0)) {
    errno = EINVAL;
    return -1;
  }
  const Rules &rs = acl->rules;
  size_t seen = 0;
  bool local_seen = false;
  for (uint32_t k = 0; k < rs.rules.size; ++k) {
    const Rule &r = rs.rules.data[k];
    uint32_t step = r.kind == kAddr ? 2 : 1;
    // A local rule has no ids but still takes one row.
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
      if (seen++ != i) continue;
      quor_acl_peer_t p{};
      // The ids a row is not about get this value, so a user row does not also match a group rule
      // by accident. It is not -1, so local rules still apply to the row.
      uint32_t other = unnamed_id(rs);
      char buf[kNameBufferBytes];
      p.pid = 1;
      p.uid = other;
      p.gid = other;
      if (r.kind == kUser) {
        struct passwd pw, *res = nullptr;
        p.uid = ids[0];
        // Falls back to the number when there is no such account or the lookup fails, so the row
        // is still listed.
        if (getpwuid_r(ids[0], &pw, buf, sizeof buf, &res) == 0 && res != nullptr)
          snprintf(text, len, "user %s", pw.pw_name);
        else
          snprintf(text, len, "user %u", ids[0]);
      } else if (r.kind == kGroup) {
        struct group gr, *res = nullptr;
        p.gid = ids[0];
        if (getgrgid_r(ids[0], &gr, buf, sizeof buf, &res) == 0 && res != nullptr)
          snprintf(text, len, "group %s", gr.gr_name);
        else
          snprintf(text, len, "group %u", ids[0]);
      } else if (r.kind == kLocal) {
        snprintf(text, len, "local (anyone else)");
      } else {
        // The network address itself plays the peer. With uid -1 it has no credentials, so network
        // rules alone can match it.
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(ids[0]);
        memset(addr, 0, sizeof *addr);
        memcpy(addr, &in, sizeof in);
        p.pid = 0;
        p.uid = kNoUid;
        p.gid = static_cast<gid_t>(-1);
        p.addr = reinterpret_cast<const sockaddr *>(addr);
        p.addrlen = sizeof in;
        // The mask is contiguous: its length is the count of leading ones.
        unsigned bits = 0;
        // Shifts the mask left while its top bit is set: 0xff000000 gives 8, and mask 0 gives 0 at
        // once.
        for (uint32_t m = ids[1]; m & 0x80000000u; m <<= 1) ++bits;
        snprintf(text, len, "addr %u.%u.%u.%u/%u", ids[0] >> 24, (ids[0] >> 16) & 0xff, (ids[0] >> 8) & 0xff,
                 ids[0] & 0xff, bits);
      }
      *peer = p;
      return 0;
    }
    if (r.kind == kLocal) local_seen = true;
  }
  // Past the last subject. errno is not set here, unlike for bad arguments.
  return -1;
}
