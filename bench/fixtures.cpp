/*
 * Builds the client and server ends that the cases run on, and takes them down so that the joins
 * return. Closing the client end is the stop signal: the server's next read fails, it closes its
 * own descriptor and its thread finishes. A rate batch runs one thread per client against a single
 * server thread that polls all the clients.
 */
#include "fixtures.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "echo_servers.h"
#include "stats.h"

namespace bench {

Connection::~Connection() {
  close(client_);
  if (server_.joinable()) server_.join();
}

std::unique_ptr<Connection> raw_connection(Net net, Scratch &scratch, size_t server_piece, bool push_last) {
  int c = -1, s = -1;
  raw_pair(net, scratch, &c, &s);
  return std::make_unique<Connection>(c, std::thread(raw_echo_server, s, server_piece, push_last));
}

std::unique_ptr<Connection> quor_connection(Net net, Scratch &scratch) {
  int c = -1, s = -1;
  quor_pair(net, scratch, &c, &s);
  return std::make_unique<Connection>(c, std::thread(quor_echo_server, s));
}

ServerRate::ServerRate(Net net, Scratch &scratch, ServerKind kind) : kind_(kind) {
  int servers[kClients];
  for (int i = 0; i < kClients; ++i) raw_pair(net, scratch, &clients_[i], &servers[i]);
  std::vector<int> fds(servers, servers + kClients);
  server_ = std::thread([this, fds] { serve(fds); });
}

ServerRate::~ServerRate() {
  for (int fd : clients_) close(fd);
  server_.join();
}

bool ServerRate::batch(int per_client, std::vector<double> *out) {
  std::atomic<bool> ok{true};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([this, i, per_client, &ok, &ready] {
      ready.fetch_add(1);
      // The count exceeds kClients only through the timing thread's own increment. With two
      // clients the workers spin at 2 and start at 3, after the clock was read, so thread creation
      // is not timed.
      while (ready.load() <= kClients) {}
      if (!pipeline(clients_[i], per_client)) ok = false;
    });
  }
  while (ready.load() < kClients) {}
  int64_t start = now_ns();
  ready.fetch_add(1);
  for (auto &t : threads) t.join();
  double seconds = static_cast<double>(now_ns() - start) / 1e9;
  if (!ok) return false;
  out->push_back(kClients * per_client / seconds);
  return true;
}

bool ServerRate::pipeline(int fd, int count) {
  std::vector<unsigned char> frame = make_frame(kSmall);
  unsigned char reply[kHeader];
  int sent = 0;
  // Fills the window, then sends one frame per reply. For a count of 20, 8 frames go out at once
  // and the other 12 follow the first 12 replies.
  for (; sent < std::min(kWindow, count); ++sent)
    if (write(fd, frame.data(), kHeader) != kHeader) return false;
  for (int received = 0; received < count; ++received) {
    if (!read_exact(fd, reply, kHeader)) return false;
    if (sent < count) {
      if (write(fd, frame.data(), kHeader) != kHeader) return false;
      ++sent;
    }
  }
  return true;
}

void ServerRate::serve(std::vector<int> fds) {
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back(pollfd{fd, POLLIN, 0});
  std::vector<unsigned char> buf(kLarge);
  size_t open = polled.size();
  while (open > 0) {
    if (poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) break;
    for (auto &p : polled) {
      // A closed client keeps its entry with fd -1, which poll ignores, so the vector never
      // changes while it is being iterated.
      if (p.fd < 0 || p.revents == 0) continue;
      bool ok = kind_ == ServerKind::kQuor
                    ? quor_echo_once(p.fd)
                    : raw_echo_once(p.fd, buf.data(), kind_ == ServerKind::kRawGuarded);
      if (!ok) {
        close(p.fd);
        p.fd = -1;
        --open;
      }
    }
  }
}

}  // namespace bench
