// A peer that hands a descriptor over with its bytes (SCM_RIGHTS), as the
// receivers must cope with; used by the suites and the fuzz targets alike.
#ifndef QUOR_TEST_DESCRIPTOR_PASSING_H
#define QUOR_TEST_DESCRIPTOR_PASSING_H

#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

namespace quor_test {

// Sends `n` bytes of `data` in one sendmsg that also passes `passed`; returns
// what sendmsg returned.
inline ssize_t send_with_descriptor(int fd, const void *data, size_t n, int passed, int flags = 0) {
  alignas(struct cmsghdr) unsigned char control[CMSG_SPACE(sizeof passed)];
  memset(control, 0, sizeof control);
  struct iovec piece = {const_cast<void *>(data), n};
  struct msghdr message;
  memset(&message, 0, sizeof message);
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  struct cmsghdr *c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof passed);
  memcpy(CMSG_DATA(c), &passed, sizeof passed);
  return sendmsg(fd, &message, flags);
}

}  // namespace quor_test

#endif  // QUOR_TEST_DESCRIPTOR_PASSING_H
