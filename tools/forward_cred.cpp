// Reading a client's credentials and sending them on, for monitor --forward-cred.
#include "forward_cred.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace quor_tool {

namespace {

constexpr int kCapSetgid = 6;
constexpr int kCapSetuid = 7;
constexpr int kCapSysAdmin = 21;

// The effective capability set, from the kernel's own account of the process.
bool effective_caps(unsigned long long *caps) {
  FILE *f = fopen("/proc/self/status", "re");
  if (f == nullptr) return false;
  char line[256];
  bool found = false;
  while (!found && fgets(line, sizeof line, f) != nullptr) found = sscanf(line, "CapEff: %llx", caps) == 1;
  fclose(f);
  return found;
}

}  // namespace

bool may_forward_credentials(bool *own_pid, std::string *why) {
  unsigned long long caps = 0;
  if (!effective_caps(&caps)) {
    *why = "cannot read the capabilities of this process from /proc/self/status";
    return false;
  }
  const bool setuid = caps & (1ull << kCapSetuid), setgid = caps & (1ull << kCapSetgid);
  if (!setuid || !setgid) {
    *why = std::string("sending a client's uid and gid needs CAP_SETUID and CAP_SETGID (missing: ") +
           (!setuid && !setgid ? "both"
            : !setuid          ? "CAP_SETUID"
                               : "CAP_SETGID") +
           ")";
    return false;
  }
  *own_pid = !(caps & (1ull << kCapSysAdmin));
  return true;
}

ForwardedCred client_credentials(int fd, bool own_pid) {
  ForwardedCred c;
  struct ucred uc;
  socklen_t len = sizeof uc;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0 || len != sizeof uc) return c;
  c.present = true;
  c.pid = own_pid ? getpid() : uc.pid;
  c.uid = uc.uid;
  c.gid = uc.gid;
  return c;
}

ssize_t send_with_credentials(int fd, const void *data, size_t len, const ForwardedCred &cred, int flags) {
  struct ucred uc;
  uc.pid = cred.pid;
  uc.uid = cred.uid;
  uc.gid = cred.gid;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof uc)];
  memset(control, 0, sizeof control);
  struct iovec iov = {const_cast<void *>(data), len};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  struct cmsghdr *cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_CREDENTIALS;
  cm->cmsg_len = CMSG_LEN(sizeof uc);
  memcpy(CMSG_DATA(cm), &uc, sizeof uc);
  return sendmsg(fd, &msg, flags);
}

}  // namespace quor_tool
