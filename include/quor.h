/* libquor: framed request/reply messaging over Unix-domain and IPv4 stream sockets. */
#ifndef QUOR_H
#define QUOR_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>          /* struct sockaddr, socklen_t */

#ifdef __cplusplus
extern "C" {
#endif

#define QUOR_MESSAGE_MAX_LEN 0x100000u
/* Senders store this value in the header they transmit, whatever magic the caller's copy holds. */
#define QUOR_MESSAGE_MAGIC   0x12345678u

/* 44 bytes, packed, alignment 1. Multi-byte fields travel big-endian; in memory
   they are in host order once quor_header_ntoh has run. */
typedef struct __attribute__((packed)) quor_message_header {
    uint16_t cmd;          /*  0 */
    uint8_t  app0;         /*  2  not interpreted */
    uint8_t  src;          /*  3 */
    uint8_t  app1;         /*  4  not interpreted */
    /* quor_swap_src_dst exchanges this byte with dst and leaves dest alone. */
    uint8_t  dst;          /*  5 */
    uint8_t  dest;         /*  6 */
    uint8_t  app2[7];      /*  7..13 not interpreted */
    uint8_t  status;       /* 14 */
    uint8_t  app3[5];      /* 15..19 not interpreted */
    /* Payload bytes after the header, not counting the 44 of the header itself: a len of 4 makes a
       48-byte message. */
    uint32_t len;          /* 20 */
    /* Zero asks the sender for a fresh non-zero id; other values go out unchanged. A transaction
       skips replies with a lower id than its request and fails on a higher one. */
    uint32_t id;           /* 24 */
    uint64_t thread;       /* 28 */
    uint32_t magic;        /* 36 */
    /* When bit 0x2 is clear the sender sets both low bits, so 0x0 and 0x1 go out as 0x3, while 0x2
       stays 0x2. */
    uint32_t flags;        /* 40 */
} quor_message_header_t;

struct ucred;              /* <sys/socket.h> with _GNU_SOURCE defines it */

/* connections */
int socket_init(const struct sockaddr *addr);
int socket_listen(int fd, int backlog);
int socket_accept(int listen_fd, struct sockaddr *addr, socklen_t *addrlen, int reject);
int set_socket_nonblocking(int fd);
int socket_connect(int fd, const struct sockaddr *addr);
int socket_connect_timeo(int fd, const struct sockaddr *addr, int timeout_ms);
int socket_connect2(int fd, const struct sockaddr *addr);

/* messages */
int send_message_to_client(int fd, const quor_message_header_t *hdr, const void *payload);
int send_message_to_client_notruncate(int fd, const quor_message_header_t *hdr, const void *payload);
int send_ok_to_client(int fd, const quor_message_header_t *hdr);
/* Sends hdr with len 0 and status set to code. src and dst go out as given, so a caller answering
   a request swaps them first. */
int send_error_to_client(int fd, const quor_message_header_t *hdr, uint8_t code);
/* Returns 44 plus len on success, 0 at the end of the stream and a negative code on failure. *out
   is set only on success and points into the calling thread's buffer, which a later receive
   reuses: don't free it. */
int recv_message(int fd, quor_message_header_t **out);
/* With credential passing off, a delivered header yields pid 0 and uid and gid -1. At the end of
   the stream *cred stays untouched. */
int recv_message_cred(int fd, quor_message_header_t **out, struct ucred *cred);
int mark_socket_for_cred(int fd, int on);

/* transactions */
int quor_socket_clean(int fd);
/* On 0, *reply is a heap copy that the caller releases with free(). */
int send_message_to_server(int fd, const quor_message_header_t *hdr, const void *payload,
                           quor_message_header_t **reply, int timeout_ms);
int send_message_to_server_wd(int fd, const quor_message_header_t *hdr, const void *payload,
                              quor_message_header_t **reply, int timeout_ms, void (*watchdog)(void));
/* Here the reply is a balloc block, so it must go to bfree, not free(). */
int send_message_to_server2(int fd, const quor_message_header_t *hdr, const void *payload,
                            quor_message_header_t **reply, int timeout_ms);
int send_message_to_server2_wd(int fd, const quor_message_header_t *hdr, const void *payload,
                               quor_message_header_t **reply, int timeout_ms, void (*watchdog)(void));

/* header helpers */
void quor_header_hton(quor_message_header_t *hdr);
void quor_header_ntoh(quor_message_header_t *hdr);
void quor_swap_src_dst(quor_message_header_t *hdr);

/* support */
int log_add(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
int quor_syslog_use_get(void);
extern int quor_board_state;

#ifdef __cplusplus
}
#endif

#endif /* QUOR_H */
