// Loading and judging through libquor_acl, the same calls a daemon makes.
#include "access/access.h"

namespace quor_tool {

bool AccessRules::load(const char *path, const std::vector<quor_acl_name_t> &names, unsigned flags,
                       std::string *why) {
  char err[QUOR_ACL_TEXT_MAX] = "";
  quor_acl_t *acl = quor_acl_load(path, names.data(), names.size(), flags, err, sizeof err);
  if (acl == nullptr) {
    *why = err;
    return false;
  }
  quor_acl_free(acl_);
  acl_ = acl;
  return true;
}

std::string AccessRules::reload() {
  char why[QUOR_ACL_TEXT_MAX] = "";
  int rc = quor_acl_reload(acl_, why, sizeof why);
  if (rc >= 0) {
    if (rc == 1) last_refusal_.clear();
    return "";
  }
  if (last_refusal_ == why) return "";
  last_refusal_ = why;
  return why;
}

quor_acl_verdict_t AccessRules::check(const quor_acl_peer_t &peer, uint16_t cmd) const {
  quor_acl_verdict_t v{};
  quor_acl_check(acl_, &peer, cmd, &v);
  return v;
}

std::string verdict_text(const quor_acl_verdict_t &v) {
  std::string where =
      v.line ? std::string(v.file) + ":" + std::to_string(v.line) : std::string(v.file) + ": no rule matched";
  if (v.allowed) return "allow (" + where + ")";
  return "deny status " + std::to_string(v.status) + " (" + where + ")";
}

bool socket_peer(int fd, bool present, pid_t pid, uid_t uid, gid_t gid, SocketPeer *out) {
  if (!present) {
    pid = 0;
    uid = static_cast<uid_t>(-1);
    gid = static_cast<gid_t>(-1);
  }
  return quor_acl_peer_from_socket(fd, pid, uid, gid, out->groups, sizeof out->groups / sizeof out->groups[0],
                                   &out->addr, &out->peer) == 0;
}

}  // namespace quor_tool
