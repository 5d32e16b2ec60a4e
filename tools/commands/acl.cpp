// `quor acl`: ask a rule file offline what it allows (check, lint, matrix).
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <string.h>

#include <string>
#include <vector>

#include "access/access.h"
#include "commands/commands.h"
#include "errors.h"
#include "exit_status.h"
#include "numbers.h"
#include "options.h"
#include "print.h"
#include "schema/catalog.h"

namespace quor_tool {

namespace {

constexpr const char *kUsage =
    "Usage: quor acl check FILE (--uid U --gid G [--groups G,...] [--pid P] | --addr IP) --cmd CMD\n"
    "       quor acl lint FILE [--schema FILE|SERVICE]... [--name NAME=CMD]...\n"
    "       quor acl matrix FILE [--schema FILE|SERVICE]... [--name NAME=CMD]...\n"
    "\n"
    "Ask an access rule file (quor-acl(5)) what it allows, through the same code a\n"
    "daemon using libquor_acl runs.\n"
    "\n"
    "  check   the verdict for one request and the rule that decides it: a peer\n"
    "          with credentials (--uid, --gid, --groups: names or numbers; --pid,\n"
    "          default 1), or a TCP peer without them (--addr); exit status 0 if\n"
    "          allowed, 9 if denied\n"
    "  lint    rules that can never match (earlier rules take all they name),\n"
    "          unknown users, groups and command names, and commands of --schema\n"
    "          and --name that no rule mentions; exit status 2 when it finds any\n"
    "  matrix  the verdict of every peer the file names x every command range (or\n"
    "          every command of --schema and --name), for a review\n"
    "  --schema FILE|SERVICE  a payload description (quor-schema(5); repeatable):\n"
    "          its commands' names are the names the rules may use\n"
    "  --name NAME=CMD  a further command name (repeatable); --cmd takes names too\n"
    "  --json, --help\n"
    "\n"
    "A file that is refused (owner, mode) or does not parse is one line on standard\n"
    "error and exit status 2.\n";

struct Args {
  const char *file = nullptr;
  const char *uid = nullptr, *gid = nullptr, *groups = nullptr, *pid = nullptr, *addr = nullptr;
  const char *cmd = nullptr;
  std::vector<std::string> name_text;
  std::vector<quor_acl_name_t> names;
};

uint32_t user_arg(const char *text) {
  uint64_t v;
  if (parse_number(text, UINT32_MAX - 1, &v)) return static_cast<uint32_t>(v);
  struct passwd *pw = getpwnam(text);
  if (pw == nullptr) usage_error("acl", "--uid: no user '%s'", text);
  return pw->pw_uid;
}

uint32_t group_arg(const char *option, const char *text) {
  uint64_t v;
  if (parse_number(text, UINT32_MAX - 1, &v)) return static_cast<uint32_t>(v);
  struct group *gr = getgrnam(text);
  if (gr == nullptr) usage_error("acl", "%s: no group '%s'", option, text);
  return gr->gr_gid;
}

uint16_t cmd_arg(const Args &a, const char *text) {
  uint64_t v;
  if (parse_number(text, UINT16_MAX, &v)) return static_cast<uint16_t>(v);
  for (const quor_acl_name_t &n : a.names)
    if (strcmp(n.name, text) == 0) return n.cmd;
  usage_error("acl", "--cmd: '%s' is neither a number 0..65535 nor a --name", text);
}

std::string json_string(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      continue;
    }
    out += c;
  }
  return out + "\"";
}

int run_check(const Args &a, const AccessRules &rules) {
  if (a.cmd == nullptr) usage_error("acl", "check needs --cmd");
  bool cred = a.uid || a.gid || a.groups || a.pid;
  if (cred == (a.addr != nullptr)) usage_error("acl", "check needs --uid and --gid, or --addr (not both)");
  if (cred && (a.uid == nullptr || a.gid == nullptr)) usage_error("acl", "check needs both --uid and --gid");
  quor_acl_peer_t peer{};
  std::vector<gid_t> groups;
  sockaddr_in in{};
  if (cred) {
    peer.pid = a.pid ? static_cast<pid_t>(number_option("acl", "--pid", a.pid, 1, INT32_MAX)) : 1;
    peer.uid = user_arg(a.uid);
    peer.gid = group_arg("--gid", a.gid);
    if (a.groups != nullptr) {
      std::string list = a.groups;
      for (size_t start = 0; start <= list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        groups.push_back(group_arg("--groups", list.substr(start, comma - start).c_str()));
        start = comma + 1;
      }
      peer.groups = groups.data();
      peer.ngroups = groups.size();
    }
  } else {
    peer.uid = static_cast<uid_t>(-1);
    peer.gid = static_cast<gid_t>(-1);
    in.sin_family = AF_INET;
    if (inet_pton(AF_INET, a.addr, &in.sin_addr) != 1)
      usage_error("acl", "--addr: '%s' is not an IPv4 address", a.addr);
    peer.addr = reinterpret_cast<const sockaddr *>(&in);
    peer.addrlen = sizeof in;
  }
  const uint16_t cmd = cmd_arg(a, a.cmd);
  quor_acl_verdict_t v = rules.check(peer, cmd);
  if (g_output.json) {
    std::string rule = v.line ? std::string(v.file) + ":" + std::to_string(v.line) : std::string(v.file);
    write_stdout(("{\"verdict\":\"" + std::string(v.allowed ? "allow" : "deny") +
                  "\",\"status\":" + std::to_string(v.status) + ",\"rule\":" + json_string(rule) +
                  ",\"line\":" + std::to_string(v.line) + "}\n")
                     .c_str());
  } else {
    write_stdout((verdict_text(v) + "\n").c_str());
  }
  return v.allowed ? kExitOk : kExitDenied;
}

void report_finding(void *ctx, unsigned line, const char *text) {
  const char *file = static_cast<const char *>(ctx);
  write_stdout((std::string(file) + ":" + std::to_string(line) + ": " + text + "\n").c_str());
}

int run_lint(const Args &a, const AccessRules &rules) {
  size_t found = quor_acl_lint(rules.get(), report_finding, const_cast<char *>(a.file));
  for (const quor_acl_name_t &n : a.names) {
    if (quor_acl_mentions(rules.get(), n.cmd)) continue;
    write_stdout((std::string(a.file) + ": command " + n.name + " (" + std::to_string(n.cmd) +
                  ") is named by no rule: always denied\n")
                     .c_str());
    ++found;
  }
  if (found == 0) write_stdout((std::string(a.file) + ": no findings\n").c_str());
  return found ? kExitUsage : kExitOk;
}

struct Column {
  std::string label;
  uint16_t cmd;
};

// Columns: each --name, or each stretch of commands between two bounds that
// some rule names (one verdict holds all along a stretch), then the rest.
std::vector<Column> matrix_columns(const Args &a, const AccessRules &rules) {
  std::vector<Column> cols;
  for (const quor_acl_name_t &n : a.names) cols.push_back({n.name, n.cmd});
  if (!cols.empty()) return cols;
  bool rest = false;
  for (size_t i = 0;; ++i) {
    long lo = quor_acl_bound(rules.get(), i);
    if (lo < 0) break;
    long next = quor_acl_bound(rules.get(), i + 1);
    long hi = next < 0 ? UINT16_MAX : next - 1;
    if (!quor_acl_mentions(rules.get(), static_cast<uint16_t>(lo))) {
      rest = true;
      continue;
    }
    std::string label = lo == hi ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi);
    cols.push_back({label, static_cast<uint16_t>(lo)});
  }
  if (rest) {
    for (long c = 0; c <= UINT16_MAX; ++c) {
      if (!quor_acl_mentions(rules.get(), static_cast<uint16_t>(c))) {
        cols.push_back({"other", static_cast<uint16_t>(c)});
        break;
      }
    }
  }
  return cols;
}

int run_matrix(const Args &a, const AccessRules &rules) {
  std::vector<Column> cols = matrix_columns(a, rules);
  struct Row {
    std::string label;
    quor_acl_peer_t peer;
    sockaddr_storage addr;
  };
  std::vector<Row> rows;
  for (size_t i = 0;; ++i) {
    Row r{};
    char text[QUOR_ACL_TEXT_MAX];
    if (quor_acl_subject(rules.get(), i, text, sizeof text, &r.peer, &r.addr) != 0) break;
    r.label = text;
    rows.push_back(r);
  }
  for (Row &r : rows)
    if (r.peer.addr != nullptr) r.peer.addr = reinterpret_cast<const sockaddr *>(&r.addr);
  Row none{};
  none.label = "no credentials";
  none.peer.uid = static_cast<uid_t>(-1);
  none.peer.gid = static_cast<gid_t>(-1);
  rows.push_back(none);
  size_t width = 7;
  for (const Row &r : rows) width = std::max(width, r.label.size());
  std::string out;
  if (g_output.json) {
    for (const Row &r : rows) {
      out += "{\"peer\":" + json_string(r.label) + ",\"verdicts\":{";
      for (size_t c = 0; c < cols.size(); ++c) {
        quor_acl_verdict_t v = rules.check(r.peer, cols[c].cmd);
        out += (c ? "," : "") + json_string(cols[c].label) + ":" +
               (v.allowed ? std::string("\"allow\"") : std::to_string(v.status));
      }
      out += "}}\n";
    }
    write_stdout(out.c_str());
    return kExitOk;
  }
  std::vector<size_t> cw;
  out = std::string(width, ' ');
  for (const Column &c : cols) {
    cw.push_back(std::max<size_t>(c.label.size(), 7));
    out += "  " + c.label + std::string(cw.back() - c.label.size(), ' ');
  }
  while (out.back() == ' ') out.pop_back();
  out += "\n";
  for (const Row &r : rows) {
    out += r.label + std::string(width - r.label.size(), ' ');
    for (size_t c = 0; c < cols.size(); ++c) {
      quor_acl_verdict_t v = rules.check(r.peer, cols[c].cmd);
      std::string cell = v.allowed ? "allow" : "deny:" + std::to_string(v.status);
      out += "  " + cell + std::string(cw[c] > cell.size() ? cw[c] - cell.size() : 0, ' ');
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += "\n";
  }
  write_stdout(out.c_str());
  return kExitOk;
}

}  // namespace

int cmd_acl(int argc, char **argv) {
  enum { kUid = 1000, kGid, kGroups, kPid, kAddr, kCmd, kName, kSchema };
  const std::vector<struct option> options = {
      {"uid", required_argument, nullptr, kUid},       {"gid", required_argument, nullptr, kGid},
      {"groups", required_argument, nullptr, kGroups}, {"pid", required_argument, nullptr, kPid},
      {"addr", required_argument, nullptr, kAddr},     {"cmd", required_argument, nullptr, kCmd},
      {"name", required_argument, nullptr, kName},     {"schema", required_argument, nullptr, kSchema},
  };
  Args a;
  schema::Catalog catalog;
  int first = parse_options("acl", argc, argv, kUsage, options, [&](int opt, const char *arg) {
    switch (opt) {
      case kUid: a.uid = arg; break;
      case kGid: a.gid = arg; break;
      case kGroups: a.groups = arg; break;
      case kPid: a.pid = arg; break;
      case kAddr: a.addr = arg; break;
      case kCmd: a.cmd = arg; break;
      case kName: a.name_text.push_back(arg); break;
      case kSchema: catalog.add_or_exit("acl", arg); break;
    }
  });
  if (argc - first != 2)
    usage_error("acl", "expected check, lint or matrix and a FILE (see 'quor acl --help')");
  const std::string verb = argv[first];
  a.file = argv[first + 1];
  if (verb != "check" && verb != "lint" && verb != "matrix")
    usage_error("acl", "unknown '%s' (check, lint or matrix)", verb.c_str());
  if (verb != "check" && (a.uid || a.gid || a.groups || a.pid || a.addr || a.cmd))
    usage_error("acl", "--uid, --gid, --groups, --pid, --addr and --cmd belong to check");
  for (std::string &text : a.name_text) {
    size_t eq = text.find('=');
    uint64_t v;
    if (eq == 0 || eq == std::string::npos || !parse_number(text.c_str() + eq + 1, UINT16_MAX, &v))
      usage_error("acl", "--name takes NAME=CMD with CMD 0..65535, not '%s'", text.c_str());
    text.resize(eq);
    a.names.push_back({nullptr, static_cast<uint16_t>(v)});
  }
  for (const auto &service : catalog.services()) {
    for (const schema::Command &c : service->commands) {
      a.name_text.push_back(c.name);
      a.names.push_back({nullptr, c.cmd});
    }
  }
  for (size_t i = 0; i < a.names.size(); ++i) a.names[i].name = a.name_text[i].c_str();
  AccessRules rules;
  std::string why;
  if (!rules.load(a.file, a.names, verb == "lint" ? QUOR_ACL_LENIENT : 0, &why))
    fail(kExitUsage, "acl: %s", why.c_str());
  if (verb == "check") return run_check(a, rules);
  if (verb == "lint") return run_lint(a, rules);
  return run_matrix(a, rules);
}

}  // namespace quor_tool
