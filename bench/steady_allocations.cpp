/*
 * Measures heap allocations and frees per message at two message sizes. For each size a raw client
 * thread first drives the library's server calls over a socket pair, then a library connection
 * carries whole client transactions. Uncounted warm-up rounds come first, and the counter runs
 * only around the library call being measured. Totals are divided by the completed rounds to make
 * the rows, and two rows computed elsewhere close the table.
 */
#include "steady_allocations.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "alloc_count.h"
#include "cases.h"
#include "quor.h"
#include "transactions.h"

namespace bench {

std::vector<AllocRow> count_steady_allocations(Bench &bench) {
  std::vector<AllocRow> rows;
  constexpr int kWarm = 3;
  for (uint32_t total : {kSmall, kLarge}) {
    const int messages = total == kSmall ? 2000 : 20;
    const std::string size = total == kSmall ? "44 B" : "1 MiB";
    int client = -1, server = -1;
    raw_pair(Net::kUnix, bench.scratch(), &client, &server);
    const std::vector<unsigned char> &frame = total == kSmall ? bench.small_frame : bench.large_frame;
    std::thread raw_client([client, &frame, messages] {
      std::vector<unsigned char> in(kLarge);
      // Client and server loop the same messages + kWarm times, 2003 rounds for the small size and
      // 23 for the large, so every echo awaited here has a matching receive and send.
      for (int i = 0; i < messages + kWarm; ++i)
        if (!raw_round_trip(client, frame, in, kWhole, false)) break;
    });
    AllocCounts recv_counts, send_counts;
    int done = 0;
    for (int i = 0; i < messages + kWarm; ++i) {
      quor_message_header_t *m = nullptr;
      bool counted = i >= kWarm;
      if (counted) alloc_count_start();
      int got = recv_message(server, &m);
      if (counted) {
        AllocCounts c = alloc_count_stop();
        recv_counts.allocations += c.allocations;
        recv_counts.frees += c.frees;
      }
      if (got <= 0) break;
      if (counted) alloc_count_start();
      // Echoes the message in place: its payload starts kHeader bytes after m. Counting was
      // stopped after the receive and restarted just before this call, which keeps the two costs
      // in separate rows.
      int rc = send_message_to_client(server, m, reinterpret_cast<unsigned char *>(m) + kHeader);
      if (counted) {
        AllocCounts c = alloc_count_stop();
        send_counts.allocations += c.allocations;
        send_counts.frees += c.frees;
        ++done;
      }
      if (rc != 0) break;
    }
    raw_client.join();
    close(client);
    close(server);
    // At least 1, so a run without a completed round does not divide by zero; as a double it keeps
    // fractions of an allocation visible.
    double n = std::max(done, 1);
    rows.push_back({"server recv_message, " + size, recv_counts.allocations / n, recv_counts.frees / n, 0});
    rows.push_back(
        {"server send_message_to_client, " + size, send_counts.allocations / n, send_counts.frees / n, 0});

    auto conn = quor_connection(Net::kUnix, bench.scratch());
    for (int i = 0; i < kWarm; ++i) quor_transaction(conn->fd(), total, bench.payload);
    AllocCounts txn;
    quor_message_header_t hdr{};
    hdr.cmd = 1;
    hdr.len = total - kHeader;
    int ok = 0;
    // A quarter of the messages plus one: 501 transactions for the small size, 6 for the large.
    for (int i = 0; i < messages / 4 + 1; ++i) {
      quor_message_header_t *reply = nullptr;
      alloc_count_start();
      int rc = send_message_to_server(conn->fd(), &hdr, bench.payload.data(), &reply, kTransactionTimeoutMs);
      // Stopped before free(reply), so the caller's own free is not charged to the library.
      AllocCounts c = alloc_count_stop();
      txn.allocations += c.allocations;
      txn.frees += c.frees;
      if (rc != 0) break;
      free(reply);
      ++ok;
    }
    double t = std::max(ok, 1);
    // One allocation is expected here, where the server rows expect none: the reply is a heap copy
    // that the caller owns.
    rows.push_back({"client send_message_to_server, " + size, txn.allocations / t, txn.frees / t, 1});
  }
  rows.push_back(acl_check_allocations());
  rows.push_back(gen_c_allocations());
  return rows;
}

}  // namespace bench
