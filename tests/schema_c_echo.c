/* An echo of examples/wifi.json built on its generated server helpers: a
   wifi.scan or wifi.stats request carries a payload laid out as that
   command's reply, which is decoded and answered re-encoded with the reply's
   _send; a wifi.join request is read with its _read and answered with its
   request re-encoded. Anything that does not decode gets an error notice of
   status 255, so that the caller sees that the C refused it.

   usage: schema_c_echo SOCKET_PATH   (serves one client at a time until SIGTERM) */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "wifi.h"

enum { STATUS_REFUSED = 255 };

static volatile sig_atomic_t stopping;

static void on_signal(int sig) {
    (void)sig;
    stopping = 1;
}

static int answer(int fd, const quor_message_header_t *msg) {
    static struct wifi_scan_reply scan;
    struct wifi_stats_reply stats;
    struct wifi_join_request join;
    uint8_t buf[WIFI_JOIN_REQUEST_MAX_SIZE];
    const uint8_t *payload = (const uint8_t *)(msg + 1);
    quor_message_header_t hdr;
    int n;

    switch (msg->cmd) {
    case WIFI_CMD_SCAN:
        if (wifi_scan_reply_decode(payload, msg->len, &scan) != 0) break;
        return wifi_scan_reply_send(fd, msg, &scan);
    case WIFI_CMD_STATS:
        if (wifi_stats_reply_decode(payload, msg->len, &stats) != 0) break;
        return wifi_stats_reply_send(fd, msg, &stats);
    case WIFI_CMD_JOIN:
        if (wifi_join_request_read(msg, &join) != 0) break;
        n = wifi_join_request_encode(&join, buf, sizeof buf);
        if (n < 0) break;
        hdr = *msg;
        hdr.len = (uint32_t)n;
        hdr.status = 0;
        return send_message_to_client(fd, &hdr, buf);
    default:
        break;
    }
    return send_error_to_client(fd, msg, STATUS_REFUSED);
}

int main(int argc, char **argv) {
    struct sockaddr_un addr;
    struct sigaction sa;
    int listen_fd;

    if (argc != 2 || strlen(argv[1]) >= sizeof addr.sun_path) {
        fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
        return 2;
    }
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, argv[1]);
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, NULL);
    listen_fd = socket_init((const struct sockaddr *)&addr);
    if (listen_fd < 0 || socket_listen(listen_fd, 8) != 0) {
        fprintf(stderr, "schema_c_echo: cannot listen on %s\n", argv[1]);
        return 1;
    }
    while (!stopping) {
        int fd = socket_accept(listen_fd, NULL, NULL, 0);
        quor_message_header_t *msg;
        if (fd <= 0) continue;
        while (!stopping) {
            struct pollfd p;
            int ready;
            p.fd = fd;
            p.events = POLLIN;
            ready = poll(&p, 1, 500);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            if (recv_message(fd, &msg) <= 0 || answer(fd, msg) != 0) break;
        }
        close(fd);
    }
    close(listen_fd);
    unlink(argv[1]);
    return 0;
}
