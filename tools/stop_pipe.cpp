// The stop pipe and the signal handler that writes to it.
#include "stop_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "errors.h"
#include "exit_status.h"

namespace quor_tool {

namespace {

// Turns a stop request, from a signal or a direct call, into a readable byte on a pipe. A signal
// handler gets no object, so catch_signals() publishes the write end here and the destructor
// withdraws it before closing.
int g_signal_fd = -1;

void on_stop_signal(int) {
  // write() may change errno under the code that the signal interrupted.
  int saved = errno;
  if (g_signal_fd >= 0) {
    char c = 's';
    ssize_t ignored = write(g_signal_fd, &c, 1);
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

StopPipe::StopPipe() {
  if (pipe(fds_) != 0) fail(kExitFailure, "pipe: %s", errno_text(errno).c_str());
  for (int fd : fds_) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Non-blocking, so a full pipe cannot hang the handler and drain() returns once the pipe is
    // empty.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
}

StopPipe::~StopPipe() {
  if (g_signal_fd == fds_[1]) g_signal_fd = -1;
  close(fds_[0]);
  close(fds_[1]);
}

void StopPipe::stop() const {
  char c = 'w';
  ssize_t ignored = write(fds_[1], &c, 1);
  (void)ignored;
}

void StopPipe::drain() const {
  char buf[64];
  while (read(fds_[0], buf, sizeof buf) > 0) {}
}

void StopPipe::catch_signals() const {
  g_signal_fd = fds_[1];
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace quor_tool
