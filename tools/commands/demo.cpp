// `quor demo`: a guided tour of the library with a server and a client in one process.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cctype>
#include <thread>

#include "address.h"
#include "commands/commands.h"
#include "errors.h"
#include "exit_status.h"
#include "message.h"
#include "options.h"
#include "poll_server.h"
#include "print.h"

namespace quor_tool {

namespace {

constexpr const char *kUsage =
    "Usage: quor demo [--json] [--quiet] [--hexdump]\n"
    "\n"
    "Start a server on a temporary Unix socket and on 127.0.0.1, connect a client, and\n"
    "show a few transactions: a request and its reply, an OK and an error notice, the\n"
    "client's credentials as the server saw them, a deadline expiring against a silent\n"
    "handler while the watchdog ticks, and a latency summary. Removes what it created.\n";

// What the demo's handler does with each command code.
constexpr uint16_t kCmdShout = 0x0101;   // reply with the payload in capitals
constexpr uint16_t kCmdOk = 0x0102;      // OK notice
constexpr uint16_t kCmdError = 0x0103;   // error notice
constexpr uint16_t kCmdSilent = 0x0104;  // no answer
constexpr uint16_t kCmdEcho = 0x0105;    // same header, same payload
constexpr uint8_t kDemoErrorCode = 42;
constexpr int kDemoDeadlineMs = 1500;
constexpr int kLatencyRuns = 200;
constexpr uint8_t kClientId = 1;
constexpr uint8_t kServerId = 2;

std::vector<Action> demo_answer(const Request &req) {
  Action a;
  a.hdr = req.hdr;
  switch (req.hdr.cmd) {
    case kCmdShout:
      for (uint8_t c : req.payload) a.payload.push_back(static_cast<uint8_t>(toupper(c)));
      a.hdr.len = static_cast<uint32_t>(a.payload.size());
      quor_swap_src_dst(&a.hdr);
      a.note = "reply";
      return {a};
    case kCmdOk:
      a.kind = Action::Kind::kOk;
      a.note = "OK notice";
      return {a};
    case kCmdError:
      a.kind = Action::Kind::kError;
      a.code = kDemoErrorCode;
      a.note = "error notice";
      return {a};
    case kCmdSilent: return {};
    default: a.payload = req.payload; return {a};
  }
}

LineContext client_context() {
  LineContext ctx;
  ctx.actor = "client";
  ctx.dir = "<-";
  return ctx;
}

quor_message_header_t request_header(uint16_t cmd, size_t len) {
  quor_message_header_t hdr;
  memset(&hdr, 0, sizeof hdr);
  hdr.cmd = cmd;
  hdr.src = kClientId;
  hdr.dst = kServerId;
  hdr.len = static_cast<uint32_t>(len);
  return hdr;
}

// One transaction from the client's side; the reply is printed and freed.
int transact(int fd, uint16_t cmd, const std::string &payload, int timeout_ms, void (*watchdog)(void),
             bool print = true) {
  quor_message_header_t hdr = request_header(cmd, payload.size());
  quor_message_header_t *reply = nullptr;
  int rc = send_message_to_server_wd(fd, &hdr, payload.empty() ? nullptr : payload.data(), &reply, timeout_ms,
                                     watchdog);
  if (rc == 0) {
    if (print) {
      print_message(client_context(), *reply,
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(reply + 1), reply->len));
    }
    free(reply);
  }
  return rc;
}

Clock::time_point g_watch_start;
int g_ticks = 0;

void watchdog_tick() {
  ++g_ticks;
  double s = std::chrono::duration<double>(Clock::now() - g_watch_start).count();
  print_text("  watchdog: tick %d at %.2f s", g_ticks, s);
}

std::string temp_dir() {
  const char *base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quor-demo-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr)
    fail(kExitFailure, "demo: cannot create a temporary directory: %s", errno_text(errno).c_str());
  return buf.data();
}

bool failed(int rc, const char *what) {
  if (rc == 0) return false;
  error("demo: %s failed (send_message_to_server_wd returned %d)", what, rc);
  return true;
}

bool latency(const char *label, int fd) {
  std::vector<double> ms;
  for (int i = 0; i < kLatencyRuns; ++i) {
    const Clock::time_point start = Clock::now();
    if (failed(transact(fd, kCmdEcho, "ping", kDefaultTimeoutMs, nullptr, false), "an echo transaction"))
      return false;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  print_summary(label, summarize(ms));
  return true;
}

// The steps of the tour against a running server; false after an error line.
bool tour(PollServer &server) {
  const Address &on_unix = server.bound()[0];
  const Address &on_tcp = server.bound()[1];
  print_text("libquor demo: a server and a client in one process; every message is printed as it");
  print_text("crosses a socket (server: as received and sent, client: the reply it got).");
  print_text("%s", "");
  print_text("The server listens on %s and %s.", on_unix.text.c_str(), on_tcp.text.c_str());
  int fd = connect_client("demo", on_unix, kDefaultTimeoutMs);
  print_text("The client connected to %s; socket_connect_timeo read the acceptance byte.",
             on_unix.text.c_str());

  print_text("\n1. A request with a payload; the handler answers in capitals, src and dst swapped:");
  bool ok = !failed(transact(fd, kCmdShout, "hello, quor", kDefaultTimeoutMs, nullptr), "the request");

  if (ok) {
    print_text("\n2. An OK notice and an error notice: header only, len 0, the request's id:");
    ok = !failed(transact(fd, kCmdOk, "", kDefaultTimeoutMs, nullptr), "the OK request") &&
         !failed(transact(fd, kCmdError, "", kDefaultTimeoutMs, nullptr), "the error request");
  }

  if (ok) {
    Credentials cred = server.last_credentials();
    print_text("\n3. Credentials: the server read every request with recv_message_cred.");
    if (cred.present) {
      print_text("   It saw pid %d uid %u gid %u; this process is pid %d uid %u gid %u.",
                 static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid), static_cast<unsigned>(cred.gid),
                 static_cast<int>(getpid()), static_cast<unsigned>(getuid()),
                 static_cast<unsigned>(getgid()));
    } else {
      print_text("   No credentials arrived with the requests.");
    }

    print_text("\n4. A deadline of %d ms against a handler that never answers; the engine waits in",
               kDemoDeadlineMs);
    print_text("   one-second cycles and calls the watchdog between them:");
    g_watch_start = Clock::now();
    int rc = transact(fd, kCmdSilent, "anyone there?", kDemoDeadlineMs, watchdog_tick);
    double waited = std::chrono::duration<double>(Clock::now() - g_watch_start).count();
    print_text("   send_message_to_server_wd returned %d after %.2f s: no reply within %d ms.", rc, waited,
               kDemoDeadlineMs);
    if (rc != -3) {
      error("demo: the silent request ended with %d instead of -3 (deadline)", rc);
      ok = false;
    }
  }

  if (ok) {
    print_text("\n5. The same over IPv4, then %d echo transactions on each socket (not printed):",
               kLatencyRuns);
    int tcp_fd = connect_client("demo", on_tcp, kDefaultTimeoutMs);
    ok = !failed(transact(tcp_fd, kCmdShout, "over tcp", kDefaultTimeoutMs, nullptr), "the tcp request");
    server.set_printing(false);
    ok = ok && latency("latency unix", fd) && latency("latency tcp", tcp_fd);
    close(tcp_fd);
  }
  close(fd);
  return ok;
}

}  // namespace

int cmd_demo(int argc, char **argv) {
  int first = parse_options("demo", argc, argv, kUsage, {}, [](int, const char *) {});
  if (first != argc) usage_error("demo", "unexpected argument '%s'", argv[first]);

  const std::string dir = temp_dir();
  Address unix_addr, tcp_addr;
  std::string why;
  if (!parse_address((dir + "/demo.sock").c_str(), &unix_addr, &why) ||
      !parse_address("tcp:127.0.0.1:0", &tcp_addr, &why)) {
    rmdir(dir.c_str());
    fail(kExitFailure, "demo: %s", why.c_str());
  }

  bool ok = false;
  {
    ServerConfig config;
    config.name = "demo";
    config.actor = "server";
    config.addresses = {unix_addr, tcp_addr};
    config.cred = true;
    config.policy = demo_answer;
    PollServer server(std::move(config));
    if (server.open()) {
      std::thread serving([&server] { server.run(); });
      ok = tour(server);
      server.stop();
      serving.join();
    }
  }
  // The server has removed its socket; the directory is empty now.
  rmdir(dir.c_str());
  if (ok) print_text("\nDone: both connections closed, %s removed.", dir.c_str());
  return ok ? kExitOk : kExitFailure;
}

}  // namespace quor_tool
