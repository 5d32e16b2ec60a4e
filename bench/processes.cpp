// Starting, reaching and stopping the programs the comparison runs beside itself.
#include "processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sockets.h"

extern char **environ;

namespace bench {

namespace {
// 500 tries with a pause of 10000 us after each failed one add up to 5 s of waiting; time spent in
// the connect calls comes on top.
constexpr int kConnectTries = 500;
constexpr useconds_t kConnectPauseUs = 10000;
}  // namespace

pid_t spawn_quietly(std::vector<std::string> argv) {
  // The pointers lead into argv's own strings, which this function holds by value, so they stay
  // valid through posix_spawn.
  std::vector<char *> args;
  for (std::string &a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, so the message is built from
  // rc.
  if (rc != 0) die("cannot start %s: %s", args[0], strerror(rc));
  return pid;
}

void stop_process(pid_t pid) {
  kill(pid, SIGTERM);
  // Waiting also reaps the child, which would otherwise stay a zombie.
  waitpid(pid, nullptr, 0);
}

int connect_when_listening(const std::string &path) {
  const Address a = unix_address(path);
  for (int i = 0; i < kConnectTries; ++i) {
    // Each try takes a new socket, because POSIX leaves a socket's state unspecified after a
    // failed connect.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && socket_connect(fd, a.sa()) == 0) return fd;
    if (fd >= 0) close(fd);
    usleep(kConnectPauseUs);
  }
  return -1;
}

}  // namespace bench
