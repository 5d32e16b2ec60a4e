// Load: one server with a thread per client and 64 client threads running
// transactions at once, over a Unix path and over 127.0.0.1.
//
// The short form (the default) runs a few transactions per client, mostly
// small, with a handful of large ones, so that it takes seconds even under
// sanitizers and emulators. QUOR_LOAD_SCALE=full runs 1000 transactions per
// client with payloads from 0 bytes to the largest allowed, and
// QUOR_SOAK_SECONDS=N repeats that until N seconds have passed (make soak).
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "balloc.h"
#include "listener.h"
#include "peer.h"
#include "support.h"

using namespace quor_test;

namespace {

constexpr int kClients = 64;
constexpr uint32_t kMaxPayload = QUOR_MESSAGE_MAX_LEN - sizeof(quor_message_header_t);

struct Scale {
  int transactions;  // per client and round
  bool full;
  double soak_seconds;
};

Scale scale_from_environment() {
  const char *s = getenv("QUOR_LOAD_SCALE");
  const char *soak = getenv("QUOR_SOAK_SECONDS");
  Scale scale{8, false, 0};
  if (s != nullptr && strcmp(s, "full") == 0) scale = {1000, true, 0};
  if (soak != nullptr) scale.soak_seconds = atof(soak);
  return scale;
}

// A small deterministic generator, so a failing transaction can be named and replayed.
struct Random {
  uint64_t state;
  explicit Random(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state >> 11);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

// Sizes where the buffer and the sender change behaviour: one write piece, the
// small-request threshold and the default block, each with its neighbours.
constexpr uint32_t kEdgeSizes[] = {0, 1, 467, 468, 469, 32723, 32724, 368596, 368597, kMaxPayload};

uint32_t payload_size(const Scale &scale, Random &random, int client, int transaction) {
  if (!scale.full) {
    // One largest message and a few beyond the default block in every round.
    if (transaction == 0 && client == 0) return kMaxPayload;
    if (transaction == 1 && client < 4) return 368597 + static_cast<uint32_t>(client);
    return random.below(2048);
  }
  uint32_t pick = random.below(100);
  if (pick < 2) return kEdgeSizes[random.below(std::size(kEdgeSizes))];
  if (pick < 40) return random.below(513);
  if (pick < 70) return random.below(32 * 1024);
  if (pick < 90) return random.below(368640);
  return random.below(kMaxPayload + 1);
}

// Bytes that name their client, transaction and position, so a payload that
// strayed to another request or slipped by a byte shows.
void fill_payload(std::vector<uint8_t> &p, int client, int transaction) {
  for (size_t i = 0; i < p.size(); ++i)
    p[i] = static_cast<uint8_t>(client * 31 + transaction * 17 + i * 7 + (i >> 8));
  for (size_t i = 0; i < 8 && i < p.size(); ++i)
    p[i] = static_cast<uint8_t>((i < 4 ? client : transaction) >> (8 * (i % 4)));
}

// The server: accepts clients on a listener and gives each one a thread that
// answers every request in place, with its payload reversed and the request's
// header (so its id), until the client hangs up.
class Server {
 public:
  explicit Server(const Listener &listener) : listener_(listener), acceptor_([this] { accept_loop(); }) {}
  ~Server() { stop(); }

  void stop() {
    if (stopping_.exchange(true)) return;
    acceptor_.join();
    for (std::thread &t : workers_) t.join();
  }
  long served() const { return served_; }
  long failures() const { return failures_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p = {listener_.fd(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = socket_accept(listener_.fd(), nullptr, nullptr, 0);
      if (fd > 0) workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    for (;;) {
      quor_message_header_t *msg = nullptr;
      int rc = recv_message(fd, &msg);
      if (rc <= 0) {
        if (rc < 0) ++failures_;
        break;
      }
      auto *payload = reinterpret_cast<uint8_t *>(msg + 1);
      std::reverse(payload, payload + msg->len);
      // A just-received message goes back out from where it lies.
      if (send_message_to_client(fd, msg, payload) != 0) {
        ++failures_;
        break;
      }
      ++served_;
    }
    close(fd);
  }

  const Listener &listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> served_{0};
  std::atomic<long> failures_{0};
  std::vector<std::thread> workers_;  // touched only by the acceptor until stop()
  std::thread acceptor_;
};

// What the clients saw; the first few faults are kept with their names.
struct Tally {
  std::atomic<long> good{0};
  std::atomic<long> bad{0};
  std::atomic<long> connect_retries{0};
  std::mutex mutex;
  std::vector<std::string> first_faults;

  void fault(const std::string &what) {
    ++bad;
    std::lock_guard<std::mutex> lock(mutex);
    if (first_faults.size() < 10) first_faults.push_back(what);
  }
};

// socket_connect, with a new socket for another try when acceptance took over a second.
int connect_client(const Listener &listener, Tally &tally) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = listener.client_socket();
    if (fd < 0) return -1;
    int rc = socket_connect(fd, listener.address());
    if (rc == 0) return fd;
    close(fd);
    if (rc != -4) return -1;
    ++tally.connect_retries;
  }
  return -1;
}

void run_client(const Listener &listener, const Scale &scale, int client, int round, Tally &tally) {
  const std::string who = "client " + std::to_string(client) + " round " + std::to_string(round);
  int fd = connect_client(listener, tally);
  if (fd < 0) {
    tally.fault(who + ": no connection");
    return;
  }
  Random random(static_cast<uint64_t>(round) << 32 | static_cast<uint32_t>(client));
  const int timeout_ms = static_cast<int>(20000 * (timing_slack_ms() / 400.0));
  std::vector<uint8_t> payload;
  for (int t = 0; t < scale.transactions; ++t) {
    payload.resize(payload_size(scale, random, client, t));
    fill_payload(payload, client, t);
    quor_message_header_t hdr =
        request_header(static_cast<uint16_t>(client), static_cast<uint32_t>(payload.size()));
    hdr.src = static_cast<uint8_t>(t);
    const bool from_balloc = t % 2 == 1;
    const void *data = payload.empty() ? "" : static_cast<const void *>(payload.data());
    quor_message_header_t *reply = nullptr;
    int rc = from_balloc ? send_message_to_server2(fd, &hdr, data, &reply, timeout_ms)
                         : send_message_to_server(fd, &hdr, data, &reply, timeout_ms);
    const std::string what =
        who + " transaction " + std::to_string(t) + " (" + std::to_string(payload.size()) + " bytes)";
    if (rc != 0) {
      tally.fault(what + ": result " + std::to_string(rc));
      continue;
    }
    const auto *got = reinterpret_cast<const uint8_t *>(reply + 1);
    bool match = reply->len == payload.size() && reply->cmd == client &&
                 reply->src == static_cast<uint8_t>(t) && reply->magic == QUOR_MESSAGE_MAGIC &&
                 std::equal(payload.rbegin(), payload.rend(), got);
    if (match)
      ++tally.good;
    else
      tally.fault(what + ": the reply does not match the request");
    if (from_balloc)
      bfree(reply);
    else
      free(reply);
  }
  close(fd);
}

void run_load(Family family) {
  const Scale scale = scale_from_environment();
  const int descriptors_before = open_descriptor_count();
  const size_t blocks_before = balloc_live_blocks();
  Tally tally;
  long expected = 0;
  long served = 0;
  long server_failures = 0;
  Clock::time_point start = Clock::now();
  int round = 0;
  {
    TempDir dir;
    Listener listener(family, dir, kClients * 2);
    ASSERT_TRUE(listener.ok());
    Server server(listener);
    do {
      std::vector<std::thread> clients;
      for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] { run_client(listener, scale, c, round, tally); });
      for (std::thread &t : clients) t.join();
      expected += static_cast<long>(kClients) * scale.transactions;
      ++round;
    } while (tally.bad == 0 && ms_since(start) < scale.soak_seconds * 1000);
    server.stop();
    served = server.served();
    server_failures = server.failures();
  }
  printf("%s: %d round(s), %ld transactions in %.0f ms, %ld connect retries\n", family_name(family), round,
         tally.good.load(), ms_since(start), tally.connect_retries.load());
  for (const std::string &f : tally.first_faults) ADD_FAILURE() << f;
  EXPECT_EQ(tally.bad.load(), 0);
  EXPECT_EQ(tally.good.load(), expected);
  EXPECT_EQ(served, expected) << "requests lost or answered twice";
  EXPECT_EQ(server_failures, 0);
  EXPECT_EQ(open_descriptor_count(), descriptors_before);
  EXPECT_EQ(balloc_live_blocks(), blocks_before);
}

}  // namespace

TEST(Load, UnixClientsGetExactRepliesAndNothingLeaks) { run_load(Family::kUnix); }

TEST(Load, TcpClientsGetExactRepliesAndNothingLeaks) { run_load(Family::kLoopback); }
