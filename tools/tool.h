// What the quor tool's commands share: exit statuses, parsing, addresses, output, frames.
#ifndef QUOR_TOOL_H
#define QUOR_TOOL_H

#include <getopt.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "quor.h"

namespace quor_tool {

// One status per kind of failure; documented in `quor --help` and quor(1).
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailure = 1,   // the system or an I/O operation failed
  kExitUsage = 2,     // bad command line or bad input
  kExitConnect = 3,   // could not connect, or the server turned the client away
  kExitTimeout = 4,   // no reply within the deadline
  kExitProtocol = 5,  // bytes on the wire that are not a valid message stream
  kExitClosed = 6,    // the connection ended or broke during a transaction
};

inline constexpr size_t kHeaderSize = sizeof(quor_message_header_t);
inline constexpr uint32_t kMaxPayload = QUOR_MESSAGE_MAX_LEN - kHeaderSize;
inline constexpr int kDefaultTimeoutMs = 5000;

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// ---- errors (util.cpp) ----
// One line "quor: TEXT" on standard error.
void error(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fail(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
std::string errno_text(int err);

// ---- parsing (util.cpp) ----
// Decimal or 0x-prefixed hexadecimal, no sign, at most `max`.
bool parse_number(const char *text, uint64_t max, uint64_t *out);
// The value of a numeric option, or exit 2 naming the command and the option.
uint64_t number_option(const char *command, const char *option, const char *text, uint64_t max);
// Hex digits, optionally separated by blanks or colons, into bytes.
bool parse_hex(const char *text, Bytes *out);
// A whole file, or standard input for "-". On failure `why` says what went wrong.
bool read_input(const char *path, Bytes *out, std::string *why);
// Writes everything to a descriptor (blocking or not, bounded by `timeout_ms` per stall).
bool write_all(int fd, const uint8_t *data, size_t size, int timeout_ms);

// ---- addresses and sockets (address.cpp) ----
struct Address {
  sockaddr_storage storage{};
  std::string text;  // canonical: "unix:PATH" or "tcp:A.B.C.D:PORT"
  const sockaddr *sa() const { return reinterpret_cast<const sockaddr *>(&storage); }
  int family() const { return storage.ss_family; }
  std::string unix_path() const;  // empty for tcp
};
// unix:PATH, a path containing '/', tcp:HOST:PORT or HOST:PORT.
bool parse_address(const char *text, Address *out, std::string *why);
// The parsed address, or exit 2.
Address address_argument(const char *command, const char *text);
// socket_init + socket_listen; the bound address (real port) in `bound`. -1 after
// an error line naming `command`.
int listen_on(const char *command, const Address &address, Address *bound);
// A connected, accepted, non-blocking client socket, or exit 3 with the reason.
int connect_client(const char *command, const Address &address, int timeout_ms);
// Words for a result of socket_connect / socket_connect_timeo.
const char *connect_failure_text(int rc);

// ---- frames (frame.cpp) ----
// A header read from 44 wire bytes, in host order.
quor_message_header_t header_from_wire(const uint8_t *bytes);
// Header (host order, written as is: no sender rules) followed by the payload.
Bytes encode_frame(const quor_message_header_t &hdr, std::span<const uint8_t> payload);

// Splits a byte stream into messages as bytes arrive. A bad magic or a `len`
// over the limit is reported and the decoder looks for the next frame start;
// finish() reports a frame cut off by the end of the stream.
class StreamDecoder {
 public:
  enum class Acceptance { kNone, kExpect, kDetect };
  struct Sink {
    std::function<void(uint64_t offset, uint8_t byte)> acceptance;
    std::function<void(uint64_t offset, const quor_message_header_t &hdr, std::span<const uint8_t> payload)>
        message;
    std::function<void(const std::string &problem)> problem;
  };
  StreamDecoder(Acceptance acceptance, Sink sink) : acceptance_(acceptance), sink_(std::move(sink)) {}
  void feed(const uint8_t *data, size_t size);
  void finish();
  uint64_t messages() const { return messages_; }
  uint64_t problems() const { return problems_; }

 private:
  void process(bool at_end);
  bool frame_start_at(size_t pos) const;
  void report(const std::string &problem);

  Acceptance acceptance_;
  Sink sink_;
  Bytes buf_;
  size_t start_ = 0;     // first unconsumed byte in buf_
  uint64_t base_ = 0;    // stream offset of buf_[0]
  bool resyncing_ = false;
  uint64_t skipped_ = 0;
  uint64_t messages_ = 0;
  uint64_t problems_ = 0;
};

// ---- output (print.cpp) ----
struct OutputOptions {
  bool json = false;
  bool quiet = false;
  bool hexdump = false;
};
extern OutputOptions g_output;

// What goes in front of a message or event line.
struct LineContext {
  const char *actor = nullptr;  // "client"/"server" in the demo
  bool with_time = false;       // wall clock, as a bus monitor shows it
  int conn = -1;
  int64_t offset = -1;          // position in a decoded stream
  const char *dir = nullptr;    // "->", "<-", "c->s", "s->c"
};
struct Credentials {
  bool present = false;
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

void print_message(const LineContext &ctx, const quor_message_header_t &hdr, std::span<const uint8_t> payload,
                   const char *note = nullptr, const Credentials *cred = nullptr);
void print_event(const LineContext &ctx, const char *event, const std::string &detail);
// Narrative text of the demo; plain lines, skipped in JSON mode.
void print_text(const char *format, ...) __attribute__((format(printf, 1, 2)));

struct LatencySummary {
  size_t count = 0;
  double p50 = 0, p99 = 0, min = 0, max = 0;
};
LatencySummary summarize(std::vector<double> ms);
void print_summary(const char *label, const LatencySummary &s);

// ---- commands ----
int cmd_demo(int argc, char **argv);
int cmd_serve(int argc, char **argv);
int cmd_call(int argc, char **argv);
int cmd_monitor(int argc, char **argv);
int cmd_decode(int argc, char **argv);

// ---- command-line helpers (main.cpp) ----
// Parses the command's options with getopt_long; the output options and --help
// are handled here. `handle` gets every other option.
// Returns the index of the first operand, or exits (0 after --help, 2 on error).
int parse_options(const char *command, int argc, char **argv, const char *usage,
                  const std::vector<struct option> &options,
                  const std::function<void(int opt, const char *arg)> &handle);
[[noreturn]] void usage_error(const char *command, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---- shutdown on SIGINT/SIGTERM (util.cpp) ----
// A pipe whose read end becomes readable when a stop was requested; the signal
// handler and Server::stop() write to it.
class WakePipe {
 public:
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe &) = delete;
  WakePipe &operator=(const WakePipe &) = delete;
  int read_fd() const { return fds_[0]; }
  void wake() const;
  void drain() const;
  // Route SIGINT and SIGTERM of the process to this pipe.
  void catch_signals() const;

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace quor_tool

#endif  // QUOR_TOOL_H
