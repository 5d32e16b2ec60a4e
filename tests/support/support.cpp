// Shared fixtures of the test suites.
#include "support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quor_test {

// Pending stdout text is flushed first so that it reaches the old target, not the capture. The
// file loses its name at once and lives on through file_ alone, so nothing is left in /tmp even if
// the test crashes.
StdoutCapture::StdoutCapture() {
  fflush(stdout);
  char name[] = "/tmp/quor-stdout-XXXXXX";
  file_ = mkstemp(name);
  unlink(name);
  saved_ = dup(STDOUT_FILENO);
  dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() { stop(); }

// Only the first call returns the text; later ones, including the destructor's, return an empty
// string and touch no descriptor.
std::string StdoutCapture::stop() {
  if (stopped_) return {};
  stopped_ = true;
  // Must come before the dup2 below, or text still in the stdio buffer would go to the restored
  // output and be missing from the result.
  fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  std::string text;
  off_t size = lseek(file_, 0, SEEK_END);
  if (size > 0) {
    text.resize(static_cast<size_t>(size));
    ssize_t n = pread(file_, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  close(file_);
  return text;
}

namespace {
void remove_tree(const std::string &path) {
  DIR *dir = opendir(path.c_str());
  if (dir != nullptr) {
    while (dirent *e = readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string child = path + "/" + name;
      struct stat st;
      // lstat does not follow symbolic links, so a link to a directory is unlinked itself and the
      // tree it points to stays intact.
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        remove_tree(child);
      else
        unlink(child.c_str());
    }
    closedir(dir);
  }
  // rmdir takes only an empty directory, hence the children go first.
  rmdir(path.c_str());
}
}  // namespace

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/quor-test-XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy of
  // the pattern.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << strerror(errno);
  path_ = buf.data();
}

TempDir::~TempDir() { remove_tree(path_); }

SocketPair::SocketPair(int type, int domain) {
  int fds[2] = {-1, -1};
  if (socketpair(domain, type, 0, fds) != 0) ADD_FAILURE() << "socketpair: " << strerror(errno);
  a = fds[0];
  b = fds[1];
}

// A test that closes an end itself, or hands it on, sets that member to -1 first; otherwise the
// number would be closed a second time here.
SocketPair::~SocketPair() {
  if (a >= 0) close(a);
  if (b >= 0) close(b);
}

sockaddr_un unix_address(const std::string &path) {
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof addr.sun_path) << path;
  // Copies at most one byte less than sun_path holds, so the zeroed last byte still ends an
  // overlong path, which has already failed the test.
  memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  return addr;
}

// Takes the port in host order; with 0 the kernel picks a free port at bind, which bound_port then
// reads back.
sockaddr_in loopback_address(uint16_t port) {
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

uint16_t bound_port(int fd) {
  sockaddr_in addr;
  socklen_t len = sizeof addr;
  memset(&addr, 0, sizeof addr);
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) ADD_FAILURE() << strerror(errno);
  return ntohs(addr.sin_port);
}

// Two digits make one byte, high half first: "1a" gives 1 << 4 | 10 = 26. Other characters are
// skipped, even between the two digits of a pair.
std::vector<uint8_t> hex_bytes(const std::string &hex) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

std::vector<uint8_t> read_bytes(int fd, size_t n, int timeout_ms) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  auto start = Clock::now();
  while (got < n) {
    // The limit covers the whole call: each round waits only for what is left of it, so a slow
    // trickle of bytes cannot extend it.
    int left = timeout_ms - static_cast<int>(ms_since(start));
    if (left <= 0) break;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    ssize_t r = read(fd, out.data() + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    }
  }
  out.resize(got);
  return out;
}

void write_bytes(int fd, const void *data, size_t n) {
  const auto *p = static_cast<const uint8_t *>(data);
  size_t done = 0;
  // Works for non-blocking descriptors too: a full buffer leads to a wait of up to 100 ms, and the
  // round limit ends the loop if the reader never drains it.
  for (int spins = 0; done < n && spins < 100000; ++spins) {
    ssize_t w = write(fd, p + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd pf = {fd, POLLOUT, 0};
      poll(&pf, 1, 100);
    } else {
      break;
    }
  }
  ASSERT_EQ(done, n) << "write: " << strerror(errno);
}

int pending_bytes(int fd) {
  int n = -1;
  if (ioctl(fd, FIONREAD, &n) != 0) return -1;
  return n;
}

int open_descriptor_count() {
  int n = 0;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (dirent *e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the directory stream's own descriptor
}

double timing_slack_ms() {
  const char *m = getenv("QUOR_TEST_TIMEOUT_MULTIPLIER");
  double factor = m != nullptr ? atof(m) : 1.0;
  // Values below 1, and text that atof reads as 0, count as 1, so the slack is at least 400 ms; a
  // multiplier of 3 gives 1200 ms.
  if (factor < 1.0) factor = 1.0;
  return 400.0 * factor;
}

const char *library_path() { return QUOR_LIBRARY_PATH; }

// The handle is left open because the returned pointer is valid only while the library stays
// loaded. Errors go to stdout, which run_in_child passes back to the test.
SendFunction fresh_library_send() {
  void *lib = dlopen(library_path(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    printf("dlopen: %s\n", dlerror());
    return nullptr;
  }
  auto send = reinterpret_cast<SendFunction>(dlsym(lib, "send_message_to_client"));
  if (send == nullptr) printf("dlsym: %s\n", dlerror());
  return send;
}

std::string run_in_child(const std::function<void()> &body, int timeout_ms) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return {};
  }
  fflush(stdout);  // or the child would write the parent's pending output again
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    body();
    fflush(stdout);
    // _exit skips the exit handlers and static destructors inherited from the parent, and does not
    // flush stdio, hence the fflush before it.
    _exit(0);
  }
  // The parent must drop its write end, or read would never report end of file once the child is
  // gone.
  close(fds[1]);
  std::string text;
  auto start = Clock::now();
  bool ended = false;
  // Output is drained before waitpid, since a child blocked on a full pipe could not exit. A poll
  // that times out or is interrupted just loops, and the time check above it decides.
  while (!ended) {
    int left = timeout_ms - static_cast<int>(ms_since(start));
    if (left <= 0) break;
    pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n > 0)
      text.append(chunk, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
      ended = true;
  }
  close(fds[0]);
  if (!ended) {
    ADD_FAILURE() << "child " << pid << " still running after " << timeout_ms << " ms";
    kill(pid, SIGKILL);
  }
  int status = 0;
  // Runs for a killed child as well, so no zombie remains.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // A child killed at the limit has already failed the test, so its status is not reported again.
  if (ended && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    ADD_FAILURE() << "child ended with status " << status << ", output:\n" << text;
  return text;
}

}  // namespace quor_test
