// Running the quor tool as its users do: the program in a child process, its
// output in files, a background server or monitor and the address it reports.
#ifndef QUOR_TEST_TOOL_RUN_H
#define QUOR_TEST_TOOL_RUN_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

extern char **environ;

namespace quor_test {

// Generous bounds: sanitizers and emulators start programs slowly.
inline constexpr int kRunTimeoutMs = 30000;
inline constexpr int kStartTimeoutMs = 15000;

inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// The command line that runs the tool, through the emulator when there is one.
inline std::vector<std::string> tool_argv(const std::vector<std::string> &args) {
  std::vector<std::string> argv;
  std::string emulator = QUOR_TOOL_EMULATOR;
  std::stringstream parts(emulator);
  for (std::string part; std::getline(parts, part, '|');) {
    if (!part.empty()) argv.push_back(part);
  }
  argv.push_back(QUOR_TOOL_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// One run of the tool with standard output and error in files of `dir`.
class Tool {
 public:
  // `stdout_path`: where standard output goes instead of a file of `dir` (such as /dev/full).
  Tool(const TempDir &dir, const std::vector<std::string> &args, const std::string &stdin_path = "/dev/null",
       const std::vector<std::string> &env = {}, const std::string &stdout_path = "") {
    static int serial = 0;
    std::string tag = std::to_string(getpid()) + "-" + std::to_string(++serial);
    out_path_ = stdout_path.empty() ? dir.file("out-" + tag) : stdout_path;
    err_path_ = dir.file("err-" + tag);
    std::vector<std::string> argv = tool_argv(args);
    std::vector<char *> cargv;
    for (std::string &a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envs(env);
    for (char **e = environ; *e != nullptr; ++e) envs.push_back(*e);
    std::vector<char *> cenv;
    for (std::string &e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << cargv[0] << ": " << strerror(rc);
      pid_ = -1;
    }
  }
  ~Tool() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // The exit status (128 + signal for a signal), or -1 after killing it at the limit.
  int wait(int timeout_ms = kRunTimeoutMs) {
    if (pid_ <= 0) return -1;
    const Clock::time_point start = Clock::now();
    for (;;) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (ms_since(start) > timeout_ms) {
        ADD_FAILURE() << "the tool did not finish within " << timeout_ms << " ms";
        return -1;
      }
      usleep(5000);
    }
  }

  int terminate() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    return wait();
  }

  // Waits for `text` on standard error; the rest of that line, or "" at the limit.
  std::string wait_for_stderr(const std::string &text) { return wait_for(err_path_, text); }
  std::string wait_for_stdout(const std::string &text) { return wait_for(out_path_, text); }

  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

 private:
  std::string wait_for(const std::string &path, const std::string &text) {
    const Clock::time_point start = Clock::now();
    while (ms_since(start) < kStartTimeoutMs) {
      std::string all = read_file(path);
      size_t at = all.find(text);
      size_t end = at == std::string::npos ? at : all.find('\n', at);
      if (end != std::string::npos) return all.substr(at + text.size(), end - at - text.size());
      usleep(5000);
    }
    ADD_FAILURE() << "no '" << text << "' in " << path << "; it holds: " << read_file(path);
    return "";
  }

  pid_t pid_ = -1;
  std::string out_path_;
  std::string err_path_;
};

struct Result {
  int status;
  std::string out;
  std::string err;
};

inline Result run(const TempDir &dir, const std::vector<std::string> &args,
                  const std::string &stdin_path = "/dev/null", const std::vector<std::string> &env = {}) {
  Tool tool(dir, args, stdin_path, env);
  int status = tool.wait();
  return {status, tool.out(), tool.err()};
}

// A background `quor serve` (or monitor) and the address it reports.
class Background {
 public:
  Background(const TempDir &dir, const std::vector<std::string> &args) : tool_(dir, args) {
    address_ = tool_.wait_for_stderr("listening on ");
    address_ = address_.substr(0, address_.find(','));
  }
  ~Background() { tool_.terminate(); }
  const std::string &address() const { return address_; }
  Tool &tool() { return tool_; }

 private:
  Tool tool_;
  std::string address_;
};

inline bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

inline int lines(const std::string &text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace quor_test

#endif  // QUOR_TEST_TOOL_RUN_H
