// monitor --forward-cred: a client's credentials sent on with what it sends.
#ifndef QUOR_TOOL_FORWARD_CRED_H
#define QUOR_TOOL_FORWARD_CRED_H

#include <sys/socket.h>
#include <sys/types.h>

#include <string>

namespace quor_tool {

struct ForwardedCred {
  bool present = false;  // false: a client whose credentials could not be read
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Whether this process may send credentials other than its own: the kernel
// lets it name another uid with CAP_SETUID, another gid with CAP_SETGID, and
// another pid with CAP_SYS_ADMIN. False with the reason when CAP_SETUID or
// CAP_SETGID is missing; *own_pid is set when CAP_SYS_ADMIN is, so that the
// monitor's own pid goes in place of the client's.
bool may_forward_credentials(bool *own_pid, std::string *why);

// The credentials of the process that connected on fd (SO_PEERCRED).
ForwardedCred client_credentials(int fd, bool own_pid);

// send() with the credentials attached (SCM_CREDENTIALS).
ssize_t send_with_credentials(int fd, const void *data, size_t len, const ForwardedCred &cred, int flags);

}  // namespace quor_tool

#endif  // QUOR_TOOL_FORWARD_CRED_H
