// The access-rule parser on arbitrary files: it never crashes, a file it
// refuses says where, and what it accepts answers sanely. A file without the
// word "allow" allows nothing; a strict load that succeeds gives the same
// verdicts as a lenient one; a verdict names a line of the file or none; the
// review functions end.
//
// Input: the rule file's bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <string>

#include "fuzz.h"
#include "quor_acl.h"

namespace {

const quor_acl_name_t kNames[] = {{"status", 1}, {"wifi_scan", 10}, {"wifi_join", 11}, {"reboot", 99}};

std::string rule_file() {
  static std::string path;
  if (path.empty()) {
    char dir[] = "/tmp/quor-acl-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    path = std::string(dir) + "/rules.acl";
  }
  return path;
}

size_t count_lines(const uint8_t *data, size_t size) {
  size_t n = 1;
  for (size_t i = 0; i < size; ++i) n += data[i] == '\n';
  return n;
}

void check_verdicts(const quor_acl_t *strict, const quor_acl_t *lenient, size_t lines, bool may_allow) {
  const gid_t groups[] = {0, 1, 5, 2000};
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(0x7f000001);
  for (uid_t uid : {uid_t{0}, uid_t{1}, uid_t{1000}, static_cast<uid_t>(-1)}) {
    quor_acl_peer_t peer{};
    peer.pid = uid == static_cast<uid_t>(-1) ? 0 : 7;
    peer.uid = uid;
    peer.gid = uid;
    peer.groups = groups;
    peer.ngroups = 4;
    peer.addr = reinterpret_cast<const sockaddr *>(&in);
    peer.addrlen = sizeof in;
    for (unsigned cmd : {0u, 1u, 10u, 99u, 1000u, 65535u}) {
      quor_acl_verdict_t v{}, w{};
      FUZZ_CHECK(quor_acl_check(lenient, &peer, static_cast<uint16_t>(cmd), &v) == 0);
      FUZZ_CHECK(v.line <= lines);
      FUZZ_CHECK(may_allow || !v.allowed);
      FUZZ_CHECK(!v.allowed || v.status == 0);
      if (strict == nullptr) continue;
      FUZZ_CHECK(quor_acl_check(strict, &peer, static_cast<uint16_t>(cmd), &w) == 0);
      FUZZ_CHECK(v.allowed == w.allowed && v.status == w.status && v.line == w.line);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = rule_file();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size))) abort();
  close(fd);
  char err[QUOR_ACL_TEXT_MAX] = "";
  quor_acl_t *strict = quor_acl_load(path.c_str(), kNames, 4, 0, err, sizeof err);
  if (strict == nullptr) FUZZ_CHECK(strncmp(err, path.c_str(), path.size()) == 0);
  quor_acl_t *lenient = quor_acl_load(path.c_str(), kNames, 4, QUOR_ACL_LENIENT, err, sizeof err);
  // What parses strictly parses leniently too.
  FUZZ_CHECK(strict == nullptr || lenient != nullptr);
  if (lenient != nullptr) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    check_verdicts(strict, lenient, count_lines(data, size), text.find("allow") != std::string::npos);
    quor_acl_lint(
        lenient, [](void *, unsigned, const char *) {}, nullptr);
    char label[QUOR_ACL_TEXT_MAX];
    quor_acl_peer_t peer;
    sockaddr_storage addr;
    for (size_t i = 0; quor_acl_subject(lenient, i, label, sizeof label, &peer, &addr) == 0; ++i)
      FUZZ_CHECK(i < 100000);
    long last = -1;
    for (size_t i = 0;; ++i) {
      long b = quor_acl_bound(lenient, i);
      if (b < 0) break;
      FUZZ_CHECK(b > last && b <= 65535);
      last = b;
    }
  }
  quor_acl_free(strict);
  quor_acl_free(lenient);
  return 0;
}
