// The SIGPIPE guard: a write to a vanished peer fails with EPIPE instead of
// ending the process, without touching the process-wide disposition.
#include <errno.h>

#include "internal.h"

namespace quor::detail {

void sigpipe_prepare(sigpipe_state *state) {
  state->pending_before = 0;
  state->unblock_after = 0;
  sigemptyset(&state->set);
  sigaddset(&state->set, SIGPIPE);
}

void sigpipe_block(sigpipe_state *state) {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  state->pending_before = sigismember(&pending, SIGPIPE);
  // A SIGPIPE that was already pending belongs to someone else: leave it alone.
  if (state->pending_before) return;

  sigset_t previous;
  sigemptyset(&previous);
  pthread_sigmask(SIG_BLOCK, &state->set, &previous);
  state->unblock_after = sigismember(&previous, SIGPIPE) ? 0 : 1;
}

void sigpipe_restore(sigpipe_state *state) {
  if (state->pending_before) return;

  ErrnoSaver keep_errno;
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  if (sigismember(&pending, SIGPIPE)) {
    // Signals of one kind do not queue, so one successful wait consumes it.
    const struct timespec no_wait = {0, 0};
    while (sigtimedwait(&state->set, nullptr, &no_wait) == -1 && errno == EINTR) {
    }
  }
  if (state->unblock_after) pthread_sigmask(SIG_UNBLOCK, &state->set, nullptr);
}

}  // namespace quor::detail
