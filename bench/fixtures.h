// What the cases run on: connections with a server thread at the far end, the
// ZeroMQ and nng peers, and the one-thread server that pipelined clients load.
// The bench owns each fixture for the whole run (Bench::own), so every case
// keeps its connection from the warm-up to the last pass.
#ifndef QUOR_BENCH_FIXTURES_H
#define QUOR_BENCH_FIXTURES_H

#include <memory>
#include <thread>
#include <vector>

#include "peers.h"
#include "sockets.h"

namespace bench {

class Fixture {
 public:
  virtual ~Fixture() = default;
};

// A client socket with a server thread at the other end; the thread ends when
// the client closes.
class Connection : public Fixture {
 public:
  Connection(int client, std::thread server) : client_(client), server_(std::move(server)) {}
  ~Connection() override;
  int fd() const { return client_; }

 private:
  int client_;
  std::thread server_;
};

// A raw client and raw_echo_server; a library client and quor_echo_server.
std::unique_ptr<Connection> raw_connection(Net net, Scratch &scratch, size_t server_piece, bool push_last);
std::unique_ptr<Connection> quor_connection(Net net, Scratch &scratch);

class PeerFixture : public Fixture {
 public:
  explicit PeerFixture(std::unique_ptr<Peer> peer) : peer_(std::move(peer)) {}
  Peer *peer() { return peer_.get(); }

 private:
  std::unique_ptr<Peer> peer_;
};

// One server thread answering several pipelined raw clients, written with
// plain read/write, with read/write plus the signal-mask calls of the library's
// SIGPIPE guard around each write, and with recv_message/send_message_to_client.
enum class ServerKind { kRaw, kRawGuarded, kQuor };

class ServerRate : public Fixture {
 public:
  static constexpr int kClients = 2;
  static constexpr int kWindow = 8;

  ServerRate(Net net, Scratch &scratch, ServerKind kind);
  ~ServerRate() override;

  // Messages answered per second while every client keeps kWindow in flight.
  bool batch(int per_client, std::vector<double> *out);

 private:
  static bool pipeline(int fd, int count);
  void serve(std::vector<int> fds);

  ServerKind kind_;
  int clients_[kClients] = {-1, -1};
  std::thread server_;
};

}  // namespace bench

#endif  // QUOR_BENCH_FIXTURES_H
