// Reading a rule file safely and parsing it: load, reload, free.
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

// Cuts the text to len bytes with its closing NUL and writes nothing when there is no buffer, so
// callers may pass on err and errlen as they got them, NULL and 0 included.
void say(char *buf, size_t len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void say(char *buf, size_t len, const char *fmt, ...) {
  if (buf == nullptr || len == 0) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, len, fmt, ap);
  va_end(ap);
}

// The state of one parse. parse() counts line up, and every failure ends in fail(), which returns
// false so that a caller can write return p.fail(...) and pass the refusal up unchanged.
struct Parser {
  const quor_acl_t *acl;
  Rules *out;
  unsigned line;
  char *err;
  size_t errlen;

  // The format attribute counts the hidden this as argument 1, hence 2 and 3 here where say() has
  // 3 and 4.
  bool fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
  bool oom() { return fail("out of memory"); }
  // A lenient load notes what it could not resolve and goes on.
  bool unknown(const char *what, const char *name) {
    // Without the lenient flag an unresolved name fails the load. With it the caller gets true,
    // adds no id or range for the name, and the rule may end up with an empty list.
    if (!(acl->flags & QUOR_ACL_LENIENT)) return fail("unknown %s '%s'", what, name);
    // The text is copied into the finding, cut at 160 bytes, because name points into the file
    // buffer that load_rules frees.
    Finding f;
    f.line = line;
    snprintf(f.text, sizeof f.text, "unknown %s '%s'", what, name);
    return out->findings.push(f) || oom();
  }
};

bool Parser::fail(const char *fmt, ...) {
  if (err != nullptr && errlen > 0) {
    int n = snprintf(err, errlen, "%s:%u: ", acl->path, line);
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
  if (*s < '0' || *s > '9') return false;
  unsigned long v = 0;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + static_cast<unsigned long>(*s - '0');
    // Tested after each digit, so a long string of digits is given up as soon as it passes max.
    // Leading zeros are accepted: "007" is 7.
    if (v > max) return false;
  }
  *out = v;
  return true;
}

// Splits s at sep in place; returns the next piece or nullptr at the end.
char *piece(char **s, char sep) {
  // Empty pieces are handed out, not skipped: "a,,b" gives "a", "", "b" and "a," gives "a", "".
  // The list parsers rely on this to refuse stray commas. *s becomes nullptr with the last piece,
  // which ends the caller's loop on the next call.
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

// A user's or a group's id: a number, or a name looked up now. *known is
// false for a name that names nobody; false only for a failed look-up.
bool subject_id(Parser &p, Kind kind, const char *name, bool *known, uint32_t *id) {
  unsigned long v;
  // Digits are taken as an id before any look-up, even if an account has such a name. The limit
  // leaves out 4294967295, the uid that marks a peer without credentials, so a rule cannot name it
  // by number.
  if (number(name, kNoUid - 1, &v)) {
    *known = true;
    *id = static_cast<uint32_t>(v);
    return true;
  }
  char buf[kNameBufferBytes];
  int rc;
  if (kind == kUser) {
    struct passwd pw, *res = nullptr;
    rc = getpwnam_r(name, &pw, buf, sizeof buf, &res);
    *known = rc == 0 && res != nullptr;
    if (*known) *id = static_cast<uint32_t>(pw.pw_uid);
  } else {
    struct group gr, *res = nullptr;
    rc = getgrnam_r(name, &gr, buf, sizeof buf, &res);
    *known = rc == 0 && res != nullptr;
    if (*known) *id = static_cast<uint32_t>(gr.gr_gid);
  }
  // These calls return the error number instead of setting errno. ENOENT and ESRCH can also mean
  // that the name does not exist, which is left to *known. Anything else, such as ERANGE for an
  // entry larger than buf, fails even a lenient load, since nothing was learned about the name.
  if (rc != 0 && rc != ENOENT && rc != ESRCH)
    return p.fail("cannot look %s '%s' up: %s", kind == kUser ? "user" : "group", name, strerror(rc));
  return true;
}

// A.B.C.D or A.B.C.D/N, as (network, mask) in host order.
bool network(const char *text, uint32_t *net, uint32_t *mask) {
  char buf[32];
  // piece() writes into its text, so the work is done on a copy and the caller can still quote the
  // whole entry in its error. This length test is what keeps the strcpy within buf.
  if (strlen(text) >= sizeof buf) return false;
  strcpy(buf, text);
  char *rest = buf;
  char *addr = piece(&rest, '/');
  // Without "/N" the entry is a single host with a mask of all ones. N = 0 gets its mask set apart
  // below, because shifting a 32-bit value by 32 is undefined.
  unsigned long bits = 32;
  if (rest != nullptr && !number(rest, 32, &bits)) return false;
  uint32_t a = 0;
  char *parts = addr;
  for (int i = 0; i < 4; ++i) {
    char *octet = piece(&parts, '.');
    unsigned long v;
    // The value test alone would let "0001" through; the length test holds an octet to three
    // digits. Octets are decimal even with a leading zero: "010" is 10.
    if (octet == nullptr || !number(octet, 255, &v) || strlen(octet) > 3) return false;
    a = (a << 8) | static_cast<uint32_t>(v);
  }
  if (parts != nullptr) return false;
  *mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  *net = a & *mask;
  return true;
}

bool subjects(Parser &p, Rule &r, char *list) {
  r.subj_first = p.out->ids.size;
  for (char *item; (item = piece(&list, ',')) != nullptr;) {
    if (*item == '\0') return p.fail("empty entry in a list");
    if (r.kind == kAddr) {
      uint32_t net, mask;
      if (!network(item, &net, &mask)) return p.fail("'%s' is not an IPv4 address or network", item);
      if (!p.out->ids.push(net) || !p.out->ids.push(mask)) return p.oom();
      continue;
    }
    bool known = false;
    uint32_t id = 0;
    if (!subject_id(p, r.kind, item, &known, &id)) return false;
    if (!known) {
      if (!p.unknown(r.kind == kUser ? "user" : "group", item)) return false;
      // Only a lenient load gets here; the name leaves no id behind, so a list of nothing but
      // unknown names has subj_count 0.
      continue;
    }
    if (!p.out->ids.push(id)) return p.oom();
  }
  r.subj_count = p.out->ids.size - r.subj_first;
  return true;
}

bool add_range(Parser &p, unsigned long lo, unsigned long hi) {
  Range range{static_cast<uint16_t>(lo), static_cast<uint16_t>(hi)};
  return p.out->ranges.push(range) || p.oom();
}

// Turns one list entry into ranges of numbers, so names and patterns are settled at load time. "*"
// comes first and takes 0 to 65535, including numbers without a name, while "wifi_*" reaches only
// commands found in names. An entry that starts with a digit is read as a number or range, not as
// a name.
bool command_item(Parser &p, char *item) {
  unsigned long lo, hi;
  if (strcmp(item, "*") == 0) return add_range(p, 0, kMaxCmd);
  if (item[0] >= '0' && item[0] <= '9') {
    char *rest = item;
    char *first = piece(&rest, '-');
    if (!number(first, kMaxCmd, &lo)) return p.fail("'%s' is not a command number (0..65535)", first);
    // A single number is a range of one: "7" gives 7-7, "3-7" gives 3-7.
    hi = lo;
    if (rest != nullptr && !number(rest, kMaxCmd, &hi))
      return p.fail("'%s' is not a command number (0..65535)", rest);
    if (hi < lo) return p.fail("command range %lu-%lu runs backwards", lo, hi);
    return add_range(p, lo, hi);
  }
  bool pattern = strpbrk(item, "*?[") != nullptr;
  bool found = false;
  // The loop goes on after a match, since a pattern may fit several names and one name may be
  // listed with several numbers. Each match adds a range of its own; ranges are not merged.
  for (size_t i = 0; i < p.acl->n_names; ++i) {
    const quor_acl_name_t &n = p.acl->names[i];
    if (pattern ? fnmatch(item, n.name, 0) == 0 : strcmp(item, n.name) == 0) {
      found = true;
      if (!add_range(p, n.cmd, n.cmd)) return false;
    }
  }
  if (found) return true;
  if (pattern) return p.unknown("command pattern (matches no name)", item);
  return p.unknown(p.acl->n_names ? "command name" : "command name (no names were given)", item);
}

bool commands(Parser &p, Rule &r, char *list) {
  r.cmd_first = p.out->ranges.size;
  for (char *item; (item = piece(&list, ',')) != nullptr;) {
    if (*item == '\0') return p.fail("empty entry in a list");
    if (!command_item(p, item)) return false;
  }
  r.cmd_count = p.out->ranges.size - r.cmd_first;
  return true;
}

// text is nullptr when the word after "status" is missing, so a missing and a malformed number get
// the same message.
bool status_value(Parser &p, const char *text, uint8_t *out) {
  unsigned long v;
  if (text == nullptr || !number(text, 255, &v)) return p.fail("status takes a number 0..255");
  *out = static_cast<uint8_t>(v);
  return true;
}

// ACTION SUBJECT cmd LIST [status N]  |  default status N
bool parse_line(Parser &p, char *text, bool *default_seen) {
  char *words[8];
  int n = 0;
  // Runs of blanks count as one separator, so a list must be written without spaces. With \r among
  // the separators, files with CRLF line ends parse as well.
  for (char *save = nullptr, *w = strtok_r(text, " \t\r", &save); w; w = strtok_r(nullptr, " \t\r", &save)) {
    if (n == 8) return p.fail("too many words");
    words[n++] = w;
  }
  // A blank line, or one that held only a comment, is accepted and adds nothing.
  if (n == 0) return true;
  if (strcmp(words[0], "default") == 0) {
    if (n != 3 || strcmp(words[1], "status") != 0) return p.fail("expected 'default status N'");
    if (*default_seen) return p.fail("a second 'default status' line");
    *default_seen = true;
    return status_value(p, words[2], &p.out->default_status);
  }
  // The zeroed rule is a deny rule; only the word "allow" changes that.
  Rule r{};
  r.line = p.line;
  if (strcmp(words[0], "allow") == 0) {
    r.allow = true;
  } else if (strcmp(words[0], "deny") != 0) {
    return p.fail("a rule starts with allow, deny or default, not '%s'", words[0]);
  }
  // w is the next word to read. For "deny local cmd 7 status 5" it goes from 1 to 2 after the
  // kind, to 4 after the command list and to 6 after the status, which equals n, so no word is
  // left over.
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
    if (r.allow) return p.fail("an allow rule answers nothing: 'status' belongs to deny rules");
    if (!status_value(p, w + 1 < n ? words[w + 1] : nullptr, &r.status)) return false;
    status_given = true;
    w += 2;
  }
  if (w < n) return p.fail("unexpected '%s'", words[w]);
  // A deny rule without its own status answers the file's default, which a
  // later 'default status' line may still set: marked here, filled in at the end.
  r.default_status = !r.allow && !status_given;
  // Pushed last, when the whole line has proved valid. Array order is file order, which the
  // first-match rule and the review depend on.
  return p.out->rules.push(r) || p.oom();
}

// text must have size + 1 writable bytes: a last line without a newline gets its NUL at
// text[size]. An empty file yields no rules and the default status. On failure out may be partly
// filled, and load_rules releases it.
bool parse(const quor_acl_t *acl, char *text, size_t size, Rules *out, char *err, size_t errlen) {
  Parser p{acl, out, 0, err, errlen};
  // The rule set may live in zeroed memory: its default is set here.
  out->default_status = kDefaultDenyStatus;
  bool default_seen = false;
  char *cursor = text;
  char *end = text + size;
  while (cursor < end) {
    ++p.line;
    char *nl = static_cast<char *>(memchr(cursor, '\n', static_cast<size_t>(end - cursor)));
    char *stop = nl ? nl : end;
    if (static_cast<size_t>(stop - cursor) > kMaxLineBytes)
      return p.fail("line longer than %zu bytes", kMaxLineBytes);
    *stop = '\0';
    // Must come before the '#' cut, which writes a NUL itself. Without this test the string
    // functions would stop at an embedded NUL and drop the rest of the line silently.
    if (memchr(cursor, '\0', static_cast<size_t>(stop - cursor)) != nullptr) return p.fail("a NUL byte");
    char *hash = strchr(cursor, '#');
    if (hash != nullptr) *hash = '\0';
    if (!parse_line(p, cursor, &default_seen)) return false;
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
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG test
  // then refuses it.
  int fd = open(acl->path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    say(err, errlen, "%s: cannot open: %s", acl->path, strerror(errno));
    return false;
  }
  bool ok = false;
  char *buf = nullptr;
  size_t got = 0;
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
    // Asks for one byte more than fstat reported, to notice growth: for a size of 10, an 11th byte
    // makes got 11 and the file is refused below, as is one that ends early. When the sizes agree,
    // that spare byte is the room parse() needs for its last NUL.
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
  // Every outcome after the open passes here, so the descriptor is closed once. buf is still
  // nullptr if a check refused the file, and free accepts that.
  close(fd);
  if (!ok) {
    free(buf);
    return false;
  }
  *text = buf;
  *size = got;
  return true;
}

// The text can go right after parsing, because the rules hold numbers and the findings hold
// copies. On success the caller owns what out holds; on failure it is already released.
bool load_rules(quor_acl_t *acl, Rules *out, struct stat *st, char *err, size_t errlen) {
  char *text;
  size_t size;
  if (!read_file(acl, &text, &size, st, err, errlen)) return false;
  bool ok = parse(acl, text, size, out, err, errlen);
  free(text);
  if (!ok) out->release();
  return ok;
}

}  // namespace
}  // namespace quor_acl_detail

using namespace quor_acl_detail;

QUOR_ACL_EXPORT quor_acl_t *quor_acl_load(const char *path, const quor_acl_name_t *names, size_t n_names,
                                          unsigned flags, char *err, size_t errlen) {
  if (path == nullptr || (names == nullptr && n_names != 0) || (flags & ~QUOR_ACL_LENIENT)) {
    say(err, errlen, "quor_acl_load: invalid argument");
    errno = EINVAL;
    return nullptr;
  }
  // Zeroed memory lets quor_acl_free take a half-built object: unset pointers are NULL and the
  // rule arrays are empty.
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
    // Asks for at least one element, since an allocation of zero bytes may return NULL and would
    // look like a lack of memory.
    acl->names = static_cast<quor_acl_name_t *>(calloc(n_names ? n_names : 1, sizeof(quor_acl_name_t)));
    acl->name_text = static_cast<char *>(malloc(text_bytes ? text_bytes : 1));
  }
  if (acl == nullptr || acl->path == nullptr || acl->names == nullptr || acl->name_text == nullptr) {
    say(err, errlen, "%s: out of memory", path);
    quor_acl_free(acl);
    errno = ENOMEM;
    return nullptr;
  }
  // All names share one block: "a" and "bc" need 2 + 3 bytes and start at offsets 0 and 2. The
  // entries point into it, so both are freed together.
  char *text = acl->name_text;
  for (size_t i = 0; i < n_names; ++i) {
    size_t n = strlen(names[i].name) + 1;
    memcpy(text, names[i].name, n);
    acl->names[i].name = text;
    acl->names[i].cmd = names[i].cmd;
    text += n;
  }
  // Must be set before load_rules, whose parser reads the names and the flags through acl.
  acl->n_names = n_names;
  acl->flags = flags;
  if (!load_rules(acl, &acl->rules, &acl->seen, err, errlen)) {
    // Kept across quor_acl_free, which may change errno.
    int saved = errno;
    quor_acl_free(acl);
    errno = saved ? saved : EINVAL;
    return nullptr;
  }
  return acl;
}

QUOR_ACL_EXPORT void quor_acl_free(quor_acl_t *acl) {
  if (acl == nullptr) return;
  acl->rules.release();
  free(acl->path);
  free(acl->names);
  free(acl->name_text);
  free(acl);
}

QUOR_ACL_EXPORT int quor_acl_reload(quor_acl_t *acl, char *why, size_t whylen) {
  if (acl == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct stat now;
  // The change time also catches a new owner or mode, and a modification time that was set back.
  // If stat fails, the load below is tried anyway and supplies the reason. User and group names
  // are looked up again only when the file has changed.
  if (stat(acl->path, &now) == 0 && now.st_ino == acl->seen.st_ino && now.st_dev == acl->seen.st_dev &&
      now.st_size == acl->seen.st_size && now.st_mtim.tv_sec == acl->seen.st_mtim.tv_sec &&
      now.st_mtim.tv_nsec == acl->seen.st_mtim.tv_nsec && now.st_ctim.tv_sec == acl->seen.st_ctim.tv_sec &&
      now.st_ctim.tv_nsec == acl->seen.st_ctim.tv_nsec)
    return 0;
  // Built beside the current rules, so a refused file leaves them untouched. seen stays as it was
  // too, so the next call tries again.
  Rules fresh;
  char err[QUOR_ACL_TEXT_MAX];
  if (!load_rules(acl, &fresh, &now, err, sizeof err)) {
    say(why, whylen, "%s; keeping the rules loaded before", err);
    return -1;
  }
  // The arrays change hands by plain copy: Rules has no destructor, so nothing is freed when fresh
  // goes out of scope. No lock is taken, so nobody else may be reading acl->rules at this point.
  acl->rules.release();
  acl->rules = fresh;
  // load_rules has refilled now from the opened file, so seen describes the file that was read,
  // not the one the stat above found.
  acl->seen = now;
  return 1;
}
