// The libraries an application would otherwise pick: ZeroMQ REQ/REP and nng req/rep.
#ifndef QUOR_BENCH_PEERS_H
#define QUOR_BENCH_PEERS_H

#include <stddef.h>

#include <memory>
#include <string>

namespace bench {

// One client socket talking to an echo server thread of the same library.
class Peer {
 public:
  virtual ~Peer() = default;
  // Sends `size` bytes and receives the echo; false on any failure.
  virtual bool round_trip(const void *data, size_t size) = 0;
};

// `endpoint` is "ipc:///path" or "tcp://127.0.0.1:port". NULL with `why` set
// when the library is not built in or the peer cannot be set up.
std::unique_ptr<Peer> make_zmq_peer(const std::string &endpoint, std::string *why);
std::unique_ptr<Peer> make_nng_peer(const std::string &endpoint, std::string *why);

}  // namespace bench

#endif  // QUOR_BENCH_PEERS_H
