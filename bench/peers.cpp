// ZeroMQ and nng peers: a request socket here, a reply socket echoing in its own thread.
#include "peers.h"

#include <thread>

#if QUOR_BENCH_ZMQ
#include <zmq.h>
#endif
#if QUOR_BENCH_NNG
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>
#endif

namespace bench {
namespace {

// Turns a lost reply into a failed round trip after 10 seconds instead of an endless wait. With
// neither library built in nothing uses it, hence the attribute.
[[maybe_unused]] constexpr int kReceiveTimeoutMs = 10000;

#if QUOR_BENCH_ZMQ
// One context holds both sockets. The reply socket is handed to the server thread and the request
// socket stays with the caller, because ZeroMQ sockets must not be used from two threads at once.
// open can stop half way, so the destructor tests each handle before releasing it.
class ZmqPeer : public Peer {
 public:
  ~ZmqPeer() override {
    if (client_ != nullptr) zmq_close(client_);
    // Ends the server's blocking receive with ETERM.
    if (context_ != nullptr) zmq_ctx_shutdown(context_);
    if (server_thread_.joinable()) server_thread_.join();
    // Termination blocks until every socket of the context is closed. The client's was closed
    // above and the server's at the end of the thread just joined.
    if (context_ != nullptr) zmq_ctx_term(context_);
  }

  bool open(const std::string &endpoint, std::string *why) {
    context_ = zmq_ctx_new();
    if (context_ == nullptr) return fail(why, "zmq_ctx_new");
    void *server = zmq_socket(context_, ZMQ_REP);
    if (server == nullptr) return fail(why, "zmq_socket(REP)");
    int zero = 0;
    zmq_setsockopt(server, ZMQ_LINGER, &zero, sizeof zero);
    if (zmq_bind(server, endpoint.c_str()) != 0) {
      // The thread that normally closes this socket has not started yet, and leaving it open would
      // block zmq_ctx_term in the destructor.
      zmq_close(server);
      return fail(why, "zmq_bind");
    }
    server_thread_ = std::thread([server] {
      for (;;) {
        zmq_msg_t m;
        zmq_msg_init(&m);
        // A successful send takes over the message's content, so only the failing path has a
        // message to close.
        if (zmq_msg_recv(&m, server, 0) < 0 || zmq_msg_send(&m, server, 0) < 0) {
          zmq_msg_close(&m);
          break;
        }
      }
      zmq_close(server);
    });
    client_ = zmq_socket(context_, ZMQ_REQ);
    if (client_ == nullptr) return fail(why, "zmq_socket(REQ)");
    int timeout = kReceiveTimeoutMs;
    zmq_setsockopt(client_, ZMQ_LINGER, &zero, sizeof zero);
    zmq_setsockopt(client_, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    if (zmq_connect(client_, endpoint.c_str()) != 0) return fail(why, "zmq_connect");
    return true;
  }

  bool round_trip(const void *data, size_t size) override {
    // A REQ socket must alternate sends and receives. After a reply has timed out, the next send
    // is refused, so one lost reply makes the following round trips fail too.
    if (zmq_send(client_, data, size, 0) != static_cast<int>(size)) return false;
    zmq_msg_t reply;
    zmq_msg_init(&reply);
    int got = zmq_msg_recv(&reply, client_, 0);
    zmq_msg_close(&reply);
    return got == static_cast<int>(size);
  }

 private:
  static bool fail(std::string *why, const char *what) {
    *why = std::string(what) + ": " + zmq_strerror(zmq_errno());
    return false;
  }

  void *context_ = nullptr;
  void *client_ = nullptr;
  std::thread server_thread_;
};
#endif

#if QUOR_BENCH_NNG
// There is no shared context here, so the two flags record which sockets were opened and must be
// closed. They are set right after each open succeeds, which lets the destructor clean up after
// any later failure.
class NngPeer : public Peer {
 public:
  ~NngPeer() override {
    if (client_open_) nng_close(client_);
    // Ends the server's blocking receive with NNG_ECLOSED.
    if (server_open_) nng_close(server_);
    if (server_thread_.joinable()) server_thread_.join();
  }

  bool open(const std::string &endpoint, std::string *why) {
    int rv = nng_rep0_open(&server_);
    if (rv != 0) return fail(why, "nng_rep0_open", rv);
    server_open_ = true;
    // The default limit of 1 MiB would refuse the largest message with its header.
    nng_setopt_size(server_, NNG_OPT_RECVMAXSZ, 0);
    if ((rv = nng_listen(server_, endpoint.c_str(), nullptr, 0)) != 0) return fail(why, "nng_listen", rv);
    server_thread_ = std::thread([s = server_] {
      for (;;) {
        nng_msg *m = nullptr;
        if (nng_recvmsg(s, &m, 0) != 0) break;
        // nng_recvmsg passed ownership of the message to this thread. A successful send takes it
        // over, while a failed one leaves it here to be freed.
        if (nng_sendmsg(s, m, 0) != 0) {
          nng_msg_free(m);
          break;
        }
      }
    });
    if ((rv = nng_req0_open(&client_)) != 0) return fail(why, "nng_req0_open", rv);
    client_open_ = true;
    nng_setopt_size(client_, NNG_OPT_RECVMAXSZ, 0);
    nng_setopt_ms(client_, NNG_OPT_RECVTIMEO, kReceiveTimeoutMs);
    // Without the non-blocking flag, the first connection attempt is made during this call and its
    // error is returned, so the listener has to be up already.
    if ((rv = nng_dial(client_, endpoint.c_str(), nullptr, 0)) != 0) return fail(why, "nng_dial", rv);
    return true;
  }

  bool round_trip(const void *data, size_t size) override {
    if (nng_send(client_, const_cast<void *>(data), size, 0) != 0) return false;
    void *reply = nullptr;
    size_t got = 0;
    // With NNG_FLAG_ALLOC the library allocates the reply, which must be released through nng_free
    // with the size it reported.
    if (nng_recv(client_, &reply, &got, NNG_FLAG_ALLOC) != 0) return false;
    nng_free(reply, got);
    return got == size;
  }

 private:
  static bool fail(std::string *why, const char *what, int rv) {
    *why = std::string(what) + ": " + nng_strerror(rv);
    return false;
  }

  nng_socket server_ = NNG_SOCKET_INITIALIZER;
  nng_socket client_ = NNG_SOCKET_INITIALIZER;
  bool server_open_ = false;
  bool client_open_ = false;
  std::thread server_thread_;
};
#endif

template <class T>
std::unique_ptr<Peer> open_peer(const std::string &endpoint, std::string *why) {
  auto peer = std::make_unique<T>();
  // Returning here destroys the half-opened peer, whose destructor undoes the steps that
  // succeeded; the reason has already been written to why.
  if (!peer->open(endpoint, why)) return nullptr;
  return peer;
}

}  // namespace

std::unique_ptr<Peer> make_zmq_peer(const std::string &endpoint, std::string *why) {
#if QUOR_BENCH_ZMQ
  return open_peer<ZmqPeer>(endpoint, why);
#else
  (void)endpoint;
  *why = "not installed (libzmq3-dev)";
  return nullptr;
#endif
}

std::unique_ptr<Peer> make_nng_peer(const std::string &endpoint, std::string *why) {
#if QUOR_BENCH_NNG
  return open_peer<NngPeer>(endpoint, why);
#else
  (void)endpoint;
  *why = "not installed (libnng-dev)";
  return nullptr;
#endif
}

}  // namespace bench
