// Latency rows: every operation is timed on its own. Each case keeps one
// connection for the whole run, so the ratios compare steady states.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include "cases.h"
#include "transactions.h"

namespace bench {
namespace {

// A ZeroMQ or nng row: `library` is "zmq" or "nng"; unavailable when the
// library is not built in or its peer cannot be set up.
void add_peer(Bench &bench, const char *library, Net net, uint32_t total, const std::string &group,
              const std::string &ref, int n) {
  // Anything other than "zmq" takes the nng branch, while the id is built from the string as
  // given.
  bool zmq = strcmp(library, "zmq") == 0;
  std::string endpoint = net == Net::kUnix ? "ipc://" + bench.scratch().path(library)
                                           : "tcp://127.0.0.1:" + std::to_string(free_tcp_port());
  std::string why;
  std::unique_ptr<Peer> peer = zmq ? make_zmq_peer(endpoint, &why) : make_nng_peer(endpoint, &why);
  // For example, "zmq" over Unix with kSmall gives "zmq_ipc_44", and "nng" over TCP with kLarge
  // gives "nng_tcp_1m". The suffix is _ipc here, not the _unix of the other rows.
  std::string id =
      std::string(library) + (net == Net::kUnix ? "_ipc_" : "_tcp_") + (total == kSmall ? "44" : "1m");
  std::string label =
      std::string(zmq ? "ZeroMQ REQ/REP" : "nng req/rep") + (net == Net::kUnix ? " ipc" : " tcp");
  // The row is still added under its usual id and group, carrying the reason in place of an
  // operation.
  if (!peer) {
    Case &c = bench.add(id, group, label, library, ref, n);
    c.unavailable = why;
    return;
  }
  // Ownership passes from `peer` to the fixture and on to `bench`; `p` is only borrowed, for the
  // callback to use later.
  Peer *p = bench.own(std::make_unique<PeerFixture>(std::move(peer)))->peer();
  const std::vector<unsigned char> *frame = total == kSmall ? &bench.small_frame : &bench.large_frame;
  bench.add_latency(id, group, label, library, ref, n,
                    [p, frame] { return p->round_trip(frame->data(), frame->size()); });
}

}  // namespace

// Both rows wait on the same end of one socket pair. Nothing here writes to the other end, so no
// input arrives to cut a wait short. That other end has to stay open as well, because a hang-up
// would wake a poll at once.
void add_drain_cases(Bench &bench) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) die("socketpair: %s", strerror(errno));
  int fd = pair[0];
  const std::string g = "the drain's 100 us wait on a quiet socket";
  bench.add_latency("drain_default", g, "ppoll 100 us, thread's own timer slack", "floor", "", 300, [fd] {
    drain_wait(fd, false);
    return true;
  });
  bench.add_latency("drain_low", g, "ppoll 100 us, timer slack 1 ns for the wait", "floor", "drain_default",
                    300, [fd] {
                      drain_wait(fd, true);
                      return true;
                    });
}

// The Python rows call this too, so that they land in the same group as the rows below; the text
// is the group's key and should be built nowhere else.
std::string small_round_trip_group(Net net) {
  return std::string("44 B round trip, ") + (net == Net::kUnix ? "AF_UNIX" : "TCP loopback");
}

// Registers the 44 B rows, then the 1 MiB rows, for one transport. The references form a ladder at
// 44 B: floor_drain is compared with floor, quor with floor_drain, and ZeroMQ and nng with quor,
// so each ratio shows the cost of one step.
void add_round_trip_cases(Bench &bench, Net net) {
  const bool ux = net == Net::kUnix;
  const std::string sfx = ux ? "_unix" : "_tcp";
  const std::string g44 = small_round_trip_group(net);
  const std::string g1m =
      std::string("1 MiB echo (0x100000 B each way), ") + (ux ? "AF_UNIX" : "TCP loopback");
  Scratch &scratch = bench.scratch();
  Bench *b = &bench;  // the operations run long after this function has returned

  // The three raw 44 B rows share this connection, so they differ only in what the client does
  // around the exchange. A 44 B frame is shorter than one 512 B piece, so the piece size does not
  // matter to them.
  int rfd = bench.own(raw_connection(net, scratch, kWhole, false))->fd();
  bench.add_latency("floor" + sfx + "_44", g44, "floor: raw framed ping-pong", "floor", "", 300,
                    [b, rfd] { return raw_round_trip(rfd, b->small_frame, b->in, kPiece, false); });
  bench.add_latency("floor_drain_default" + sfx + "_44", g44, "floor + drain (own slack) + reply wait + copy",
                    "floor", "floor" + sfx + "_44", 300,
                    [b, rfd] { return raw_transaction(rfd, b->small_frame, b->in, false); });
  bench.add_latency("floor_drain" + sfx + "_44", g44, "floor + drain (slack 1 ns) + reply wait + copy",
                    "floor", "floor" + sfx + "_44", 300,
                    [b, rfd] { return raw_transaction(rfd, b->small_frame, b->in, true); });

  int qfd = bench.own(quor_connection(net, scratch))->fd();
  // Compared with floor_drain, not the bare floor, because that row already includes the drain,
  // the reply wait and the copy.
  bench.add_latency("quor" + sfx + "_44", g44, "libquor send_message_to_server", "quor",
                    "floor_drain" + sfx + "_44", 300,
                    [b, qfd] { return quor_transaction(qfd, kSmall, b->payload); });
  add_peer(bench, "zmq", net, kSmall, g44, "quor" + sfx + "_44", 300);
  add_peer(bench, "nng", net, kSmall, g44, "quor" + sfx + "_44", 300);

  // For the 1 MiB rows the write size is given twice, to the connection and to each round trip.
  // Change both together, or the row no longer measures what its label says.
  int wfd = bench.own(raw_connection(net, scratch, kWhole, false))->fd();
  bench.add_latency("floor" + sfx + "_1m_whole", g1m, "raw echo, one write() per message", "floor", "", 10,
                    [b, wfd] { return raw_round_trip(wfd, b->large_frame, b->in, kWhole, false); });
  // At 512 B a piece, 0x100000 B takes 2048 writes each way, against one in the row above.
  int pfd = bench.own(raw_connection(net, scratch, kPiece, false))->fd();
  bench.add_latency("floor" + sfx + "_1m", g1m,
                    ux ? "floor: raw echo in 512 B writes" : "raw echo in 512 B writes (Nagle)", "floor",
                    "floor" + sfx + "_1m_whole", 10,
                    [b, pfd] { return raw_round_trip(pfd, b->large_frame, b->in, kPiece, false); });
  // Nagle's algorithm belongs to TCP and can hold back a short last segment until earlier data is
  // acknowledged. The pushed variant therefore has no Unix counterpart, and its ids can be spelled
  // out without `sfx`.
  if (!ux) {
    int xfd = bench.own(raw_connection(net, scratch, kPiece, true))->fd();
    bench.add_latency("floor_tcp_1m_push", g1m, "floor: raw echo in 512 B writes, last one pushed", "floor",
                      "floor_tcp_1m_whole", 10,
                      [b, xfd] { return raw_round_trip(xfd, b->large_frame, b->in, kPiece, true); });
  }
  // A second library connection keeps the 1 MiB traffic off the one the 44 B row uses.
  int lfd = bench.own(quor_connection(net, scratch))->fd();
  // Over TCP the reference is quor_unix_1m, a row added by this function's call for Unix, so the
  // TCP ratio compares transports and needs that call as well.
  bench.add_latency("quor" + sfx + "_1m", g1m, "libquor send_message_to_server", "quor",
                    ux ? "floor_unix_1m" : "quor_unix_1m", 10,
                    [b, lfd] { return quor_transaction(lfd, kLarge, b->payload); });
  add_peer(bench, "zmq", net, kLarge, g1m, "quor" + sfx + "_1m", 10);
  add_peer(bench, "nng", net, kLarge, g1m, "quor" + sfx + "_1m", 10);
}

}  // namespace bench
