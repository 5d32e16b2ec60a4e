// The writer thread: blocks written in order, a bounded backlog, and a file kept whole.
#include "async_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "errors.h"

namespace quor_tool {

namespace {
// How often a write that waits for a pipe's reader looks whether finish() gave up.
constexpr int kPollSliceMs = 100;
}  // namespace

AsyncWriter::AsyncWriter(int fd, std::string label, size_t backlog)
    : fd_(fd), label_(std::move(label)), backlog_(backlog) {
  struct stat st {};
  if (fstat(fd_, &st) == 0) {
    regular_file_ = S_ISREG(st.st_mode);
    // A pipe or socket waits for its reader; non-blocking, the thread can stop
    // waiting when the program ends. A terminal is left as it is: its open file
    // is shared with the shell.
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
      int flags = fcntl(fd_, F_GETFL);
      if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    }
  }
  thread_ = std::thread([this] { run(); });
}

AsyncWriter::~AsyncWriter() { finish(0); }

bool AsyncWriter::write(std::vector<uint8_t> block) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!why_.empty() || closing_) return false;
  if (waiting_ + block.size() > backlog_) {
    stop("its reader fell behind by more than " + std::to_string(backlog_ >> 20) + " MiB");
    error("%s: the capture's reader fell behind by more than %zu MiB; capture stopped, forwarding goes on",
          label_.c_str(), backlog_ >> 20);
    return false;
  }
  waiting_ += block.size();
  queue_.push_back(std::move(block));
  wake_.notify_one();
  return true;
}

// With the lock held: later blocks are dropped; the one being written is finished.
void AsyncWriter::stop(const std::string &why) {
  if (why_.empty()) why_ = why;
  for (const auto &block : queue_) waiting_ -= block.size();
  queue_.clear();
  drained_.notify_all();
}

std::string AsyncWriter::why() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return why_;
}

bool AsyncWriter::finish(int wait_ms) {
  if (!thread_.joinable()) return why().empty();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    closing_ = true;
    wake_.notify_one();
    const bool drained = drained_.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                           [this] { return queue_.empty() && !busy_; });
    if (!drained) {
      const uint64_t left = waiting_;
      give_up_ = true;
      stop("its reader did not take the last " + std::to_string(left) + " bytes within " +
           std::to_string(wait_ms) + " ms");
    }
  }
  thread_.join();
  return why().empty();
}

void AsyncWriter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || closing_; });
    if (queue_.empty()) return;
    std::vector<uint8_t> block = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    int err = 0;
    const bool ok = write_out(block, &err);
    lock.lock();
    busy_ = false;
    waiting_ -= block.size();
    if (ok) {
      written_ += block.size();
    } else if (err != 0) {
      // A block cut short would make the rest of the file unreadable: the file
      // ends with the last whole block instead.
      if (regular_file_) {
        int ignored = ftruncate(fd_, static_cast<off_t>(written_));
        (void)ignored;
      }
      if (err == EPIPE) {
        error("%s: the reader of the capture has gone; capture stopped, forwarding goes on", label_.c_str());
        stop("its reader went away");
      } else {
        error("%s: writing the capture failed: %s; capture stopped, forwarding goes on", label_.c_str(),
              errno_text(err).c_str());
        stop("writing it failed: " + errno_text(err));
      }
    }
    if (queue_.empty()) drained_.notify_all();
    if (!ok) return;
  }
}

// Everything of `block`, or false with `err` (0: finish() gave up waiting).
bool AsyncWriter::write_out(const std::vector<uint8_t> &block, int *err) {
  const uint8_t *data = block.data();
  size_t left = block.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n > 0) {
      data += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (give_up_) return false;
      struct pollfd p = {fd_, POLLOUT, 0};
      poll(&p, 1, kPollSliceMs);
      continue;
    }
    *err = n == 0 ? EIO : errno;
    return false;
  }
  return true;
}

}  // namespace quor_tool
