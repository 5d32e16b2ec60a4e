// The first-match check, the peer of a socket, and the denial line.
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

// uid -1 is no user's: whatever pid and gid come with it, the peer has no
// credentials (recv_message_cred gives pid 0, uid and gid -1 for none).
bool has_cred(const quor_acl_peer_t &peer) { return peer.uid != kNoUid; }

// A linear search of the rule's slice in the shared ids. An empty slice matches nobody, and
// duplicates do no harm.
bool in_ids(const Rules &rs, const Rule &r, uint32_t id) {
  const uint32_t *ids = rs.ids.data + r.subj_first;
  for (uint32_t i = 0; i < r.subj_count; ++i)
    if (ids[i] == id) return true;
  return false;
}

// The rule's kind picks which part of the peer is compared: uid, gid with extra groups, mere
// presence of credentials, or IPv4 address. The first three all demand credentials.
bool subject_matches(const Rules &rs, const Rule &r, const quor_acl_peer_t &peer) {
  switch (r.kind) {
    case kUser: return has_cred(peer) && in_ids(rs, r, static_cast<uint32_t>(peer.uid));
    case kGroup:
      if (!has_cred(peer)) return false;
      if (in_ids(rs, r, static_cast<uint32_t>(peer.gid))) return true;
      // The extra groups are tried after the primary gid. With ngroups 0 the groups pointer is not
      // read, so it may be null.
      for (size_t i = 0; i < peer.ngroups; ++i)
        if (in_ids(rs, r, static_cast<uint32_t>(peer.groups[i]))) return true;
      return false;
    case kLocal: return has_cred(peer);
    case kAddr: {
      // The length is tested before the family is read, so a short or absent address is a plain
      // mismatch.
      if (peer.addr == nullptr || peer.addrlen < sizeof(sockaddr_in) || peer.addr->sa_family != AF_INET)
        return false;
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

// Both ends of a range count, so 5-9 takes 5 and 9 but not 10. A rule without ranges matches no
// command.
bool cmd_matches(const Rules &rs, const Rule &r, uint16_t cmd) {
  const Range *ranges = rs.ranges.data + r.cmd_first;
  for (uint32_t i = 0; i < r.cmd_count; ++i)
    if (cmd >= ranges[i].lo && cmd <= ranges[i].hi) return true;
  return false;
}

}  // namespace quor_acl_detail

using namespace quor_acl_detail;

// Walks the rules in file order and stops at the first that names both command and peer. The
// return value tells whether the question was valid; the answer is in *out.
QUOR_ACL_EXPORT int quor_acl_check(const quor_acl_t *acl, const quor_acl_peer_t *peer, uint16_t cmd,
                                   quor_acl_verdict_t *out) {
  if (acl == nullptr || peer == nullptr || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const Rules &rs = acl->rules;
  for (uint32_t i = 0; i < rs.rules.size; ++i) {
    const Rule &r = rs.rules.data[i];
    // The command test comes first, which spares the id search for rules about other commands.
    if (!cmd_matches(rs, r, cmd) || !subject_matches(rs, r, *peer)) continue;
    out->allowed = r.allow;
    out->status = r.allow ? 0 : r.status;
    out->line = r.line;
    out->file = acl->path;
    return 0;
  }
  // Reached when no rule matched, so an empty rule set denies everything.
  out->allowed = 0;
  out->status = rs.default_status;
  out->line = 0;
  out->file = acl->path;
  return 0;
}

// Formats one log line from the peer and a verdict. v->file must still be valid, so the handle
// behind the verdict must not have been freed.
QUOR_ACL_EXPORT int quor_acl_denial_text(char *buf, size_t len, const quor_acl_peer_t *peer, uint16_t cmd,
                                         const quor_acl_verdict_t *v) {
  if (peer == nullptr || v == nullptr || (buf == nullptr && len != 0)) {
    errno = EINVAL;
    return -1;
  }
  // Starts with its own space when filled, so the format needs no separator and an absent address
  // leaves no gap.
  char addr[32] = "";
  if (peer->addr != nullptr && peer->addrlen >= sizeof(sockaddr_in) && peer->addr->sa_family == AF_INET) {
    sockaddr_in in;
    memcpy(&in, peer->addr, sizeof in);
    uint32_t a = ntohl(in.sin_addr.s_addr);
    snprintf(addr, sizeof addr, " addr=%u.%u.%u.%u:%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff,
             static_cast<unsigned>(ntohs(in.sin_port)));
  }
  long uid = peer->uid == kNoUid ? -1L : static_cast<long>(peer->uid);
  long gid = peer->gid == static_cast<gid_t>(-1) ? -1L : static_cast<long>(peer->gid);
  // Line numbers start at 1, so 0 marks the default denial and no line is printed for it.
  if (v->line == 0)
    return snprintf(buf, len, "denied pid=%ld uid=%ld gid=%ld%s cmd=%u status=%u rule=%s (no rule matched)",
                    static_cast<long>(peer->pid), uid, gid, addr, static_cast<unsigned>(cmd),
                    static_cast<unsigned>(v->status), v->file);
  return snprintf(buf, len, "denied pid=%ld uid=%ld gid=%ld%s cmd=%u status=%u rule=%s:%u",
                  static_cast<long>(peer->pid), uid, gid, addr, static_cast<unsigned>(cmd),
                  static_cast<unsigned>(v->status), v->file, v->line);
}

// Combines credentials the caller already has with what the socket tells: the remote address and,
// for a matching Unix peer, its groups.
QUOR_ACL_EXPORT int quor_acl_peer_from_socket(int fd, pid_t pid, uid_t uid, gid_t gid, gid_t *groups,
                                              size_t max, struct sockaddr_storage *addr,
                                              quor_acl_peer_t *peer) {
  if (fd < 0 || peer == nullptr || addr == nullptr || (groups == nullptr && max != 0)) {
    errno = EINVAL;
    return -1;
  }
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
  // The group query needs room in groups and a nonzero pid, and the socket's recorded pid and uid
  // must equal those passed in.
  socklen_t olen = sizeof owner;
  if (addr->ss_family == AF_UNIX && pid != 0 && max > 0 &&
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &owner, &olen) == 0 && owner.pid == pid && owner.uid == uid) {
    // A byte count both ways: capacity going in, used size coming out. With max 16 and 4-byte gids
    // it starts at 64.
    socklen_t glen = static_cast<socklen_t>(max * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &glen) == 0) {
      p.groups = groups;
      p.ngroups = glen / sizeof(gid_t);
    }
  }
  *peer = p;
  return 0;
}
