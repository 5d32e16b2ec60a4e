/*
 * Echoes framed messages over one connected descriptor, either with plain reads and writes or
 * through the library. The two looping servers own their descriptor and close it once a message
 * fails. The two single-message functions leave the closing to their caller, so that a poll loop
 * can use them on several clients.
 */
#include "echo_servers.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <vector>

#include "quor.h"
#include "sockets.h"

namespace bench {

void raw_echo_server(int fd, size_t piece, bool push_last) {
  std::vector<unsigned char> buf(kLarge);
  for (;;) {
    if (!read_exact(fd, buf.data(), kHeader)) break;
    uint32_t len = wire_len(buf.data());
    if (len > kLarge - kHeader || !read_exact(fd, buf.data() + kHeader, len)) break;
    if (!write_pieces(fd, buf.data(), kHeader + len, piece, push_last)) break;
  }
  close(fd);
}

void quor_echo_server(int fd) {
  while (quor_echo_once(fd)) {}
  close(fd);
}

bool raw_echo_once(int fd, unsigned char *buf, bool guarded) {
  if (!read_exact(fd, buf, kHeader)) return false;
  uint32_t len = wire_len(buf);
  // The length comes off the wire, so it is bounded before it sizes the read; subtracting kHeader
  // keeps header and payload together within kLarge bytes.
  if (len > kLarge - kHeader || !read_exact(fd, buf + kHeader, len)) return false;
  if (!guarded) return write(fd, buf, kHeader + len) == static_cast<ssize_t>(kHeader + len);
  // What the guard asks of the kernel around every message it writes.
  sigset_t pipe_set, pending, previous;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigpending(&pending);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);
  bool ok = write(fd, buf, kHeader + len) == static_cast<ssize_t>(kHeader + len);
  sigpending(&pending);
  pthread_sigmask(SIG_UNBLOCK, &pipe_set, nullptr);
  return ok;
}

bool quor_echo_once(int fd) {
  quor_message_header_t *m = nullptr;
  if (recv_message(fd, &m) <= 0) return false;
  return send_message_to_client(fd, m, reinterpret_cast<unsigned char *>(m) + kHeader) == 0;
}

}  // namespace bench
