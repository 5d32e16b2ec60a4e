// Shutdown on SIGINT/SIGTERM, or on request from another thread, for a poll loop.
#ifndef QUOR_TOOL_STOP_PIPE_H
#define QUOR_TOOL_STOP_PIPE_H

namespace quor_tool {

// A pipe whose read end becomes readable when a stop was requested; the signal
// handler and stop() write to it.
class StopPipe {
 public:
  StopPipe();
  ~StopPipe();
  StopPipe(const StopPipe &) = delete;
  StopPipe &operator=(const StopPipe &) = delete;
  int read_fd() const { return fds_[0]; }
  void stop() const;
  void drain() const;
  // Route SIGINT and SIGTERM of the process to this pipe.
  void catch_signals() const;

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace quor_tool

#endif  // QUOR_TOOL_STOP_PIPE_H
