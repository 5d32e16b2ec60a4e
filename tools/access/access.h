// The tool's hold on a rule file of libquor_acl: loading, reloading and
// judging a request, shared by `quor acl` and `quor serve --acl`.
#ifndef QUOR_TOOL_ACCESS_H
#define QUOR_TOOL_ACCESS_H

#include <sys/socket.h>

#include <string>
#include <vector>

#include "quor_acl.h"

namespace quor_tool {

class AccessRules {
 public:
  AccessRules() = default;
  ~AccessRules() { quor_acl_free(acl_); }
  AccessRules(const AccessRules &) = delete;
  AccessRules &operator=(const AccessRules &) = delete;

  // False with the reason in *why when the file is refused or does not parse.
  bool load(const char *path, const std::vector<quor_acl_name_t> &names, unsigned flags, std::string *why);
  // Reads the file again if it changed. Returns a line to report when the new
  // file was refused (the old rules stay), once per refused version; else "".
  std::string reload();
  quor_acl_verdict_t check(const quor_acl_peer_t &peer, uint16_t cmd) const;
  const quor_acl_t *get() const { return acl_; }

 private:
  quor_acl_t *acl_ = nullptr;
  std::string last_refusal_;
};

// The verdict as the tool prints it: "allow (FILE:LINE)", "deny status N (FILE:LINE)"
// or "deny status N (FILE: no rule matched)".
std::string verdict_text(const quor_acl_verdict_t &v);

// A peer read from a connected socket and one message's credentials.
struct SocketPeer {
  quor_acl_peer_t peer{};
  gid_t groups[64];
  sockaddr_storage addr{};
};
bool socket_peer(int fd, bool present, pid_t pid, uid_t uid, gid_t gid, SocketPeer *out);

}  // namespace quor_tool

#endif  // QUOR_TOOL_ACCESS_H
