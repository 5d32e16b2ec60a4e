// The SIGPIPE guard: what it leaves behind in the calling thread's mask and pending set.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "internal.h"
#include "support.h"

using namespace quor::detail;
using quor_test::SocketPair;

namespace {

sigset_t sigpipe_only() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

sigset_t current_mask() {
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return mask;
}

bool same_signals(const sigset_t &a, const sigset_t &b) {
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
  return true;
}

bool sigpipe_blocked() {
  sigset_t mask = current_mask();
  return sigismember(&mask, SIGPIPE) == 1;
}

bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

// A write that raises SIGPIPE the way the library meets it: the peer has gone.
void write_to_closed_peer() {
  SocketPair sp;
  close(sp.b);
  sp.b = -1;
  errno = 0;
  EXPECT_EQ(-1, write(sp.a, "x", 1));
  EXPECT_EQ(EPIPE, errno);
}

// Takes a SIGPIPE the test itself left pending, so it dies with the thread
// instead of being delivered.
void discard_sigpipe() {
  sigset_t set = sigpipe_only();
  const struct timespec no_wait = {0, 0};
  while (sigpipe_pending()) sigtimedwait(&set, nullptr, &no_wait);
}

}  // namespace

// Every case runs in a thread of its own: mask changes and thread-directed
// signals stay there and cannot disturb other tests of the binary.
TEST(Sigpipe, GuardLeavesTheThreadAsItFoundIt) {
  struct Case {
    const char *name;
    bool blocked_on_entry;
    bool pending_on_entry;
    bool raised_inside;
  };
  const Case cases[] = {
      {"unblocked, SIGPIPE raised", false, false, true},
      {"unblocked, nothing raised", false, false, false},
      {"already blocked, SIGPIPE raised", true, false, true},
      {"already blocked, nothing raised", true, false, false},
      {"pending on entry, SIGPIPE raised", true, true, true},
      {"pending on entry, nothing raised", true, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::thread([&c] {
      sigset_t pipe = sigpipe_only();
      pthread_sigmask(c.blocked_on_entry ? SIG_BLOCK : SIG_UNBLOCK, &pipe, nullptr);
      if (c.pending_on_entry) pthread_kill(pthread_self(), SIGPIPE);
      ASSERT_EQ(c.pending_on_entry, sigpipe_pending());
      const sigset_t before = current_mask();

      sigpipe_state state;
      sigpipe_prepare(&state);
      sigpipe_block(&state);
      EXPECT_EQ(c.pending_on_entry, state.pending_before != 0);
      // With a signal pending on entry the guard stands aside and records nothing else.
      EXPECT_EQ(!c.blocked_on_entry && !c.pending_on_entry, state.unblock_after != 0);
      EXPECT_EQ(1, sigismember(&state.set, SIGPIPE));
      EXPECT_TRUE(sigpipe_blocked()) << "SIGPIPE must be blocked inside";
      if (c.raised_inside) write_to_closed_peer();
      sigpipe_restore(&state);

      EXPECT_TRUE(same_signals(before, current_mask()));
      EXPECT_EQ(c.pending_on_entry, sigpipe_pending())
          << "a SIGPIPE pending on entry stays; one raised inside is discarded";
      discard_sigpipe();
    }).join();
  }
}

TEST(Sigpipe, GuardObjectRestoresOnScopeExit) {
  std::thread([] {
    sigset_t pipe = sigpipe_only();
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    const sigset_t before = current_mask();
    {
      SigpipeGuard guard;
      EXPECT_TRUE(sigpipe_blocked());
      write_to_closed_peer();
    }
    EXPECT_TRUE(same_signals(before, current_mask()));
    EXPECT_FALSE(sigpipe_pending());
  }).join();
}
