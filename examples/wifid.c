/* wifid: a small wireless daemon on libquor that answers the commands of
   examples/wifi.json, with a pretend radio and a fixed set of networks.

   usage: wifid [SOCKET_PATH]   (default /tmp/wifid.sock, the description's address)

   wifi.scan (0x0201) lists the networks of one band, wifi.join (0x0202) joins
   one by name and key, wifi.stats (0x0203) gives the traffic counters and
   wifi.radio (0x0204) turns the radio off or on without an answer. Errors are
   answered with the statuses the description names (BAD_KEY, RADIO_OFF, ...);
   a request whose payload does not fit its layout, or a command the
   description lacks, gets status 255, which it leaves unnamed on purpose: the
   caller broke the contract. Payloads are read and written by the code
   `quor schema c` generates from the description (wifi.h, wifi.c; the build
   checks they are current), so the daemon holds no layout of its own and is
   right on hosts of either byte order. Ends on SIGTERM or SIGINT, removing
   its socket. */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <quor.h>

#include "wifi.h"

enum { MAX_CLIENTS = 64 };

/* What a request off its layout, or an unknown command, is answered with. */
enum { STATUS_BAD_REQUEST = 255 };

struct network {
    uint8_t bssid[6];
    uint16_t channel;
    int8_t rssi; /* dBm at the first scan; later scans wander by a dB or two */
    uint8_t band;
    uint16_t security;
    const char *ssid;
    const char *key; /* "" for an open network */
};

static const struct network networks[] = {
    {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 36, -61, WIFI_BAND_5G, WIFI_SECURITY_WPA2 | WIFI_SECURITY_WPA3, "home",
     "correct horse"},
    {{0x00, 0x11, 0x22, 0x33, 0x44, 0x56}, 6, -48, WIFI_BAND_2G, WIFI_SECURITY_WPA2, "home", "correct horse"},
    {{0x02, 0x5e, 0x10, 0x00, 0x00, 0x01}, 149, -77, WIFI_BAND_5G, WIFI_SECURITY_OPEN, "cafe", ""},
    {{0x02, 0x5e, 0x10, 0x00, 0x00, 0x02}, 11, -70, WIFI_BAND_2G, WIFI_SECURITY_OPEN, "cafe", ""},
    {{0x0a, 0x00, 0x00, 0x00, 0x06, 0x01}, 37, -66, WIFI_BAND_6G, WIFI_SECURITY_WPA3, "lab", "no probes please"},
};
enum { NETWORK_COUNT = sizeof networks / sizeof networks[0] };

/* The daemon's state: one radio, at most one network joined. */
static struct {
    int radio_on;
    time_t radio_since;
    uint64_t rx_bytes, tx_bytes;
    unsigned scans;
    const struct network *joined;
} wifi;

static volatile sig_atomic_t stopping;

static void on_signal(int sig) {
    (void)sig;
    stopping = 1;
}

/* Answers a request with an encoded reply (or the encoder's refusal, which
   would be the daemon's own fault, as a bad request), counting what it sends. */
static int reply(int fd, const quor_message_header_t *request, const uint8_t *payload, int len) {
    quor_message_header_t hdr = *request;

    if (len < 0)
        return send_error_to_client(fd, request, STATUS_BAD_REQUEST);
    quor_swap_src_dst(&hdr);
    hdr.len = (uint32_t)len;
    hdr.status = 0;
    wifi.tx_bytes += (uint64_t)len;
    return send_message_to_client(fd, &hdr, payload);
}

/* wifi.scan: {band, passive} -> {count, bss[count], scan_ms}. */
static int scan(int fd, const quor_message_header_t *request) {
    static struct wifi_scan_reply rep;
    static uint8_t buf[WIFI_SCAN_REPLY_MAX_SIZE];
    struct wifi_scan_request req;
    unsigned i;
    int wander;

    if (wifi_scan_request_read(request, &req) != 0 || req.band < WIFI_BAND_2G || req.band > WIFI_BAND_6G)
        return send_error_to_client(fd, request, STATUS_BAD_REQUEST);
    if (!wifi.radio_on)
        return send_error_to_client(fd, request, WIFI_STATUS_RADIO_OFF);
    /* The signal moves a little from one scan to the next, as real ones do:
       0, -1, +1, 0, -1, ... dB. */
    wander = (int)(wifi.scans % 3 == 2) - (int)(wifi.scans % 3 == 1);
    wifi.scans++;
    memset(&rep, 0, sizeof rep);
    for (i = 0; i < NETWORK_COUNT; i++) {
        const struct network *n = &networks[i];
        struct wifi_bss *b = &rep.bss[rep.count];
        if (n->band != req.band)
            continue;
        memcpy(b->bssid, n->bssid, sizeof b->bssid);
        b->channel = n->channel;
        b->rssi = (int8_t)(n->rssi + wander);
        b->band = n->band;
        b->security = n->security;
        b->ssid_len = strlen(n->ssid);
        memcpy(b->ssid, n->ssid, b->ssid_len);
        rep.count++;
    }
    rep.has_scan_ms = true;
    rep.scan_ms = req.passive ? 120 : 40; /* listening only takes longer */
    return reply(fd, request, buf, wifi_scan_reply_encode(&rep, buf, sizeof buf));
}

/* wifi.join: {ssid, key} -> an OK notice. */
static int join(int fd, const quor_message_header_t *request) {
    struct wifi_join_request req;
    size_t i;

    if (wifi_join_request_read(request, &req) != 0 || memchr(req.ssid, 0, req.ssid_len) != NULL ||
        memchr(req.key, 0, req.key_len) != NULL)
        return send_error_to_client(fd, request, STATUS_BAD_REQUEST);
    if (!wifi.radio_on)
        return send_error_to_client(fd, request, WIFI_STATUS_RADIO_OFF);
    for (i = 0; i < NETWORK_COUNT; i++) {
        if (strcmp(networks[i].ssid, req.ssid) != 0)
            continue;
        if (strcmp(networks[i].key, req.key) != 0)
            return send_error_to_client(fd, request, WIFI_STATUS_BAD_KEY);
        wifi.joined = &networks[i];
        return send_ok_to_client(fd, request);
    }
    return send_error_to_client(fd, request, WIFI_STATUS_NO_SUCH_NETWORK);
}

/* wifi.stats: {} -> {rx_bytes, tx_bytes, uptime_s}. */
static int stats(int fd, const quor_message_header_t *request) {
    struct wifi_stats_reply rep;
    uint8_t buf[WIFI_STATS_REPLY_MAX_SIZE];
    time_t now = time(NULL);

    if (request->len != 0)
        return send_error_to_client(fd, request, STATUS_BAD_REQUEST);
    rep.rx_bytes = wifi.rx_bytes;
    rep.tx_bytes = wifi.tx_bytes;
    rep.uptime_s = wifi.radio_on && now > wifi.radio_since ? (uint32_t)(now - wifi.radio_since) : 0;
    return reply(fd, request, buf, wifi_stats_reply_encode(&rep, buf, sizeof buf));
}

/* wifi.radio: {on}, never answered. */
static int radio(const quor_message_header_t *request) {
    struct wifi_radio_request req;

    if (wifi_radio_request_read(request, &req) != 0)
        return 0; /* no answer either way: the description promises none */
    if (req.on && !wifi.radio_on)
        wifi.radio_since = time(NULL);
    if (!req.on)
        wifi.joined = NULL;
    wifi.radio_on = req.on;
    return 0;
}

/* Answers the request waiting on a client's socket. Returns 0 once the
   client has hung up, sent something that is not a message, or could not
   be answered. */
static int answer(int fd) {
    quor_message_header_t *request;

    if (recv_message(fd, &request) <= 0)
        return 0;
    wifi.rx_bytes += request->len;
    switch (request->cmd) {
    case WIFI_CMD_SCAN:
        return scan(fd, request) == 0;
    case WIFI_CMD_JOIN:
        return join(fd, request) == 0;
    case WIFI_CMD_STATS:
        return stats(fd, request) == 0;
    case WIFI_CMD_RADIO:
        return radio(request) == 0;
    default:
        return send_error_to_client(fd, request, STATUS_BAD_REQUEST) == 0;
    }
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "/tmp/wifid.sock";
    struct sockaddr_un addr;
    struct pollfd fds[1 + MAX_CLIENTS]; /* the listening socket, then the clients */
    struct sigaction sa;
    nfds_t n = 1, i;
    int listen_fd;

    if (argc > 2 || strlen(path) >= sizeof addr.sun_path) {
        fprintf(stderr, "usage: %s [SOCKET_PATH]\n", argv[0]);
        return 2;
    }
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path);

    /* Without SA_RESTART, so that the signal ends the poll below. */
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    listen_fd = socket_init((const struct sockaddr *)&addr);
    if (listen_fd < 0 || socket_listen(listen_fd, 8) != 0) {
        fprintf(stderr, "wifid: cannot listen on %s\n", path);
        return 1;
    }
    wifi.radio_on = 1;
    wifi.radio_since = time(NULL);
    /* Counters from a radio that has been up a while: past 2^32, so that a
       client reading them as 32 bits shows at once. */
    wifi.rx_bytes = 5000000000u;
    wifi.tx_bytes = 7000000000u;
    printf("wifid: listening on %s\n", path);
    fflush(stdout);
    fds[0].fd = listen_fd;

    while (!stopping) {
        fds[0].events = n < 1 + MAX_CLIENTS ? POLLIN : 0;
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (i = 1; i < n; i++) {
            if (fds[i].revents == 0 || answer(fds[i].fd))
                continue;
            close(fds[i].fd);
            fds[i--] = fds[--n]; /* the last client takes the free place */
        }
        if (fds[0].revents & POLLIN) {
            int fd = socket_accept(listen_fd, NULL, NULL, 0);
            if (fd > 0 && set_socket_nonblocking(fd) == 0) {
                fds[n].fd = fd;
                fds[n].events = POLLIN;
                fds[n].revents = 0;
                n++;
            } else if (fd > 0) {
                close(fd);
            }
        }
    }
    for (i = 1; i < n; i++)
        close(fds[i].fd);
    close(listen_fd);
    unlink(path);
    return 0;
}
