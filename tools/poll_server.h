// The poll-loop server behind `quor serve` and the demo: any number of clients in
// one thread, answers scheduled per connection so delays never hold up the others.
#ifndef QUOR_TOOL_POLL_SERVER_H
#define QUOR_TOOL_POLL_SERVER_H

#include <poll.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "address.h"
#include "exit_status.h"
#include "message.h"
#include "print.h"
#include "stop_pipe.h"

namespace quor_tool {

struct Request {
  int conn = 0;
  int fd = -1;  // the client's socket, for what it tells of the peer (address, groups)
  quor_message_header_t hdr{};
  Bytes payload;
  Credentials cred;
};

// One step of an answer. Library replies go through send_message_to_client and the
// notice functions; crafted bytes (wrong ids, bad magic, cut frames) are written raw.
// kEcho sends the request back as it came, header and payload: when nothing is
// printed and it is due at once, straight from the receive buffer, without a copy.
struct Action {
  enum class Kind { kReply, kOk, kError, kRaw, kClose, kEcho };
  Kind kind = Kind::kReply;
  int delay_ms = 0;             // after the previous step of the same connection
  quor_message_header_t hdr{};  // header handed to the library, or shown for raw bytes
  Bytes payload;                // reply payload, or the payload shown for raw bytes
  Bytes raw;                    // kRaw: the bytes to write
  uint8_t code = 0;             // kError
  std::string note;             // shown with the message line; empty: no line for kRaw
};

using Policy = std::function<std::vector<Action>(const Request &)>;

struct ServerConfig {
  const char *name = "serve";      // names the command in error lines
  const char *actor = nullptr;     // "server" in the demo
  std::vector<Address> addresses;  // where to listen
  bool cred = false;               // credential passing on every Unix-domain client
  bool reject = false;             // turn every client away
  bool no_accept = false;          // listen, but never accept
  bool replace = false;            // take a Unix path over from a running server
  long long count = -1;            // stop after this many requests received (and answered); -1: never
  Policy policy;
};

class PollServer {
 public:
  explicit PollServer(ServerConfig config) : config_(std::move(config)) {}
  ~PollServer();
  PollServer(const PollServer &) = delete;
  PollServer &operator=(const PollServer &) = delete;

  // Binds and listens on every address; false after an error line.
  bool open();
  const std::vector<Address> &bound() const { return bound_; }
  // Serves until stop(), a stop signal (catch_signals) or the request count.
  int run();
  void stop() { stop_.stop(); }
  void catch_signals() { stop_.catch_signals(); }
  // Whether requests and answers are printed; the demo hides its latency runs.
  void set_printing(bool on) { printing_ = on; }
  Credentials last_credentials();

 private:
  struct Pending {
    Clock::time_point due;
    Action action;
  };
  struct Conn {
    int fd = -1;
    int number = 0;
    bool cred = false;  // read with credentials (Unix-domain only)
    std::deque<Pending> pending;
    bool closed = false;
  };

  void accept_clients(int listen_fd, bool unix_domain);
  void read_request(Conn &conn);
  bool echo_in_place(Conn &conn, const quor_message_header_t *msg);
  void run_due(Conn &conn, Clock::time_point now);
  bool perform(Conn &conn, const Action &action);
  void close_conn(Conn &conn, const char *why);
  LineContext context(const Conn &conn, const char *dir) const;

  ServerConfig config_;
  StopPipe stop_;
  std::vector<int> listen_fds_;
  std::vector<Address> bound_;
  std::map<int, Conn> conns_;  // by connection number
  int next_number_ = 1;
  long long requests_ = 0;
  Request request_;                // the one being answered; its payload keeps its capacity
  std::vector<pollfd> poll_fds_;   // of one round of run(): the stop pipe, listeners, clients
  std::vector<int> poll_numbers_;  // the connection behind each client entry
  int status_ = kExitOk;
  std::atomic<bool> printing_{true};
  std::mutex cred_mutex_;
  Credentials last_cred_;
};

}  // namespace quor_tool

#endif  // QUOR_TOOL_POLL_SERVER_H
