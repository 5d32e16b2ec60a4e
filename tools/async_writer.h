// Output written from a thread of its own, so that the program never waits for it.
#ifndef QUOR_TOOL_ASYNC_WRITER_H
#define QUOR_TOOL_ASYNC_WRITER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quor_tool {

// Takes whole blocks (of a capture) and writes them to a descriptor in the
// order given, from a thread of its own: the caller waits neither for a slow
// disk nor for a reader at the other end of a pipe that has stopped reading.
// At most `backlog` bytes wait; a block that would go past that stops the
// output, as does a failed write. Either says so in one line naming `label`,
// and later blocks are dropped. A file stays a whole number of blocks: a block
// cut by a failed write (a full disk) is taken off again; a pipe cannot take
// bytes back, so there the block in progress is finished first when the
// backlog stops the output.
class AsyncWriter {
 public:
  // `fd` stays the caller's, who closes it after finish().
  AsyncWriter(int fd, std::string label, size_t backlog);
  ~AsyncWriter();
  AsyncWriter(const AsyncWriter &) = delete;
  AsyncWriter &operator=(const AsyncWriter &) = delete;

  // Queues `block`; false (and the block dropped) once the output has stopped.
  bool write(std::vector<uint8_t> block);
  // Writes what waits, for at most `wait_ms`, and ends the thread. True when
  // every block given to write() is in the output, whole.
  bool finish(int wait_ms);
  // Why the output stopped; empty while it has not.
  std::string why() const;

 private:
  void run();
  bool write_out(const std::vector<uint8_t> &block, int *err);
  void stop(const std::string &why);

  const int fd_;
  const std::string label_;
  const size_t backlog_;
  bool regular_file_ = false;
  std::atomic<bool> give_up_{false};  // finish() has waited long enough

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // a block queued, or the end
  std::condition_variable drained_;  // nothing waits any more
  std::deque<std::vector<uint8_t>> queue_;
  size_t waiting_ = 0;  // bytes queued, the block being written included
  bool busy_ = false;   // a block is being written
  bool closing_ = false;
  std::string why_;
  uint64_t written_ = 0;  // bytes of whole blocks in the output
  std::thread thread_;
};

}  // namespace quor_tool

#endif  // QUOR_TOOL_ASYNC_WRITER_H
