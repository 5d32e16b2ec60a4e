// The servers at the far end of the comparison's connections: each answers
// framed messages by sending them back, until its client closes.
#ifndef QUOR_BENCH_ECHO_SERVERS_H
#define QUOR_BENCH_ECHO_SERVERS_H

#include <stddef.h>

namespace bench {

// Plain read/write: each message written back whole, in pieces of `piece`
// (the last one pushed past Nagle's algorithm with `push_last`).
void raw_echo_server(int fd, size_t piece, bool push_last);
// The same echo written with the library: recv_message, then the received
// message sent on in place with send_message_to_client.
void quor_echo_server(int fd);

// One message of a poll-loop server: read it and write it back. The guarded
// form adds the signal-mask calls the library's SIGPIPE guard makes around
// each write; `buf` holds the largest message. False when the client is gone.
bool raw_echo_once(int fd, unsigned char *buf, bool guarded);
bool quor_echo_once(int fd);

}  // namespace bench

#endif  // QUOR_BENCH_ECHO_SERVERS_H
