// What one timed operation of a latency case does: a raw round trip, the raw
// floor of a transaction, or a transaction through the library.
#ifndef QUOR_BENCH_TRANSACTIONS_H
#define QUOR_BENCH_TRANSACTIONS_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace bench {

constexpr int kTransactionTimeoutMs = 10000;

// The wait every transaction starts with: 100 us for input that does not come.
// With `low_slack` the thread's timer slack is 1 ns for the wait alone.
void drain_wait(int fd, bool low_slack);

// Raw round trip: the message out, the echo back (into `in`), nothing else.
bool raw_round_trip(int fd, const std::vector<unsigned char> &frame, std::vector<unsigned char> &in,
                    size_t piece, bool push_last);

// What a transaction cannot avoid on top of the round trip: the drain's wait,
// the wait for the reply, and the caller's copy of the reply.
bool raw_transaction(int fd, const std::vector<unsigned char> &frame, std::vector<unsigned char> &in,
                     bool low_slack);

// send_message_to_server with a message of `total` bytes taken from `payload`;
// true when the echo came back as long as it went.
bool quor_transaction(int fd, uint32_t total, const std::vector<unsigned char> &payload);

}  // namespace bench

#endif  // QUOR_BENCH_TRANSACTIONS_H
