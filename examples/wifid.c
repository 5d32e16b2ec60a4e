/* wifid: a small wireless daemon on libquor that answers the commands of
   examples/wifi.json, with a pretend radio and a fixed set of networks.

   usage: wifid [SOCKET_PATH]   (default /tmp/wifid.sock, the description's address)

   wifi.scan (0x0201) lists the networks of one band, wifi.join (0x0202) joins
   one by name and key, wifi.stats (0x0203) gives the traffic counters and
   wifi.radio (0x0204) turns the radio off or on without an answer. Errors are
   answered with the statuses the description names (BAD_KEY, RADIO_OFF, ...);
   a request whose payload does not fit its layout, or a command the
   description lacks, gets status 255, which it leaves unnamed on purpose: the
   caller broke the contract. Every payload is read and written byte by byte
   with shifts, in the big-endian order the description declares, so the
   daemon is right on any host. Ends on SIGTERM or SIGINT, removing its socket. */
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

enum { MAX_CLIENTS = 64 };

/* The commands and statuses of examples/wifi.json. */
enum { CMD_SCAN = 0x0201, CMD_JOIN = 0x0202, CMD_STATS = 0x0203, CMD_RADIO = 0x0204 };
enum { STATUS_NO_SUCH_NETWORK = 2, STATUS_BAD_KEY = 3, STATUS_RADIO_OFF = 4, STATUS_BAD_REQUEST = 255 };
enum { BAND_2G = 1, BAND_5G = 2, BAND_6G = 3 };
enum { SEC_OPEN = 1 << 0, SEC_WPA2 = 1 << 1, SEC_WPA3 = 1 << 2 };
enum { SSID_MAX = 32, KEY_MAX = 63, BSS_MAX = 64 };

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
    {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 36, -61, BAND_5G, SEC_WPA2 | SEC_WPA3, "home", "correct horse"},
    {{0x00, 0x11, 0x22, 0x33, 0x44, 0x56}, 6, -48, BAND_2G, SEC_WPA2, "home", "correct horse"},
    {{0x02, 0x5e, 0x10, 0x00, 0x00, 0x01}, 149, -77, BAND_5G, SEC_OPEN, "cafe", ""},
    {{0x02, 0x5e, 0x10, 0x00, 0x00, 0x02}, 11, -70, BAND_2G, SEC_OPEN, "cafe", ""},
    {{0x0a, 0x00, 0x00, 0x00, 0x06, 0x01}, 37, -66, BAND_6G, SEC_WPA3, "lab", "no probes please"},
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

/* The payload's bytes, read from the front: a reader that has run past the
   end stays failed, so a request is checked once, after all its fields. */
struct reader {
    const uint8_t *p;
    size_t left;
    int failed;
};

static unsigned get_u8(struct reader *r) {
    if (r->failed || r->left < 1) {
        r->failed = 1;
        return 0;
    }
    r->left--;
    return *r->p++;
}

/* A u8-length string into out (size max + 1), NUL-terminated. */
static void get_string(struct reader *r, char *out, size_t max) {
    size_t n = get_u8(r);
    if (r->failed || n > max || n > r->left || memchr(r->p, 0, n) != NULL) {
        r->failed = 1;
        out[0] = '\0';
        return;
    }
    memcpy(out, r->p, n);
    out[n] = '\0';
    r->p += n;
    r->left -= n;
}

/* The reply's bytes, written from the front into a buffer sized for the
   largest reply the description allows. */
struct writer {
    uint8_t buf[1 + BSS_MAX * (6 + 2 + 1 + 1 + 2 + 1 + SSID_MAX) + 4];
    size_t len;
};

static void put_u8(struct writer *w, unsigned v) { w->buf[w->len++] = (uint8_t)v; }

static void put_u16(struct writer *w, unsigned v) {
    put_u8(w, (v >> 8) & 0xFF);
    put_u8(w, v & 0xFF);
}

static void put_u32(struct writer *w, uint32_t v) {
    put_u16(w, (v >> 16) & 0xFFFF);
    put_u16(w, v & 0xFFFF);
}

static void put_u64(struct writer *w, uint64_t v) {
    put_u32(w, (uint32_t)(v >> 32));
    put_u32(w, (uint32_t)(v & 0xFFFFFFFFu));
}

static void put_bytes(struct writer *w, const void *data, size_t n) {
    memcpy(w->buf + w->len, data, n);
    w->len += n;
}

static int reply(int fd, const quor_message_header_t *request, const struct writer *w) {
    quor_message_header_t hdr = *request;
    quor_swap_src_dst(&hdr);
    hdr.len = (uint32_t)w->len;
    hdr.status = 0;
    wifi.tx_bytes += w->len;
    return send_message_to_client(fd, &hdr, w->buf);
}

/* wifi.scan: {band, passive} -> {count, bss[count], scan_ms}. */
static int scan(int fd, const quor_message_header_t *request, struct reader *r) {
    static struct writer w;
    unsigned band = get_u8(r), passive = get_u8(r), i, count = 0;
    int wander;

    if (r->failed || r->left != 0 || band < BAND_2G || band > BAND_6G || passive > 1)
        return send_error_to_client(fd, request, STATUS_BAD_REQUEST);
    if (!wifi.radio_on)
        return send_error_to_client(fd, request, STATUS_RADIO_OFF);
    /* The signal moves a little from one scan to the next, as real ones do:
       0, -1, +1, 0, -1, ... dB. */
    wander = (int)(wifi.scans % 3 == 2) - (int)(wifi.scans % 3 == 1);
    wifi.scans++;
    w.len = 1; /* the count goes in front once known */
    for (i = 0; i < NETWORK_COUNT; i++) {
        const struct network *n = &networks[i];
        size_t ssid_len = strlen(n->ssid);
        if (n->band != band)
            continue;
        put_bytes(&w, n->bssid, sizeof n->bssid);
        put_u16(&w, n->channel);
        put_u8(&w, (uint8_t)(n->rssi + wander)); /* i8: two's complement */
        put_u8(&w, n->band);
        put_u16(&w, n->security);
        put_u8(&w, (unsigned)ssid_len);
        put_bytes(&w, n->ssid, ssid_len);
        count++;
    }
    w.buf[0] = (uint8_t)count;
    put_u32(&w, passive ? 120 : 40); /* scan_ms: listening only takes longer */
    return reply(fd, request, &w);
}

/* wifi.join: {ssid, key} -> an OK notice. */
static int join(int fd, const quor_message_header_t *request, struct reader *r) {
    char ssid[SSID_MAX + 1], key[KEY_MAX + 1];
    size_t i;

    get_string(r, ssid, SSID_MAX);
    get_string(r, key, KEY_MAX);
    if (r->failed || r->left != 0)
        return send_error_to_client(fd, request, STATUS_BAD_REQUEST);
    if (!wifi.radio_on)
        return send_error_to_client(fd, request, STATUS_RADIO_OFF);
    for (i = 0; i < NETWORK_COUNT; i++) {
        if (strcmp(networks[i].ssid, ssid) != 0)
            continue;
        if (strcmp(networks[i].key, key) != 0)
            return send_error_to_client(fd, request, STATUS_BAD_KEY);
        wifi.joined = &networks[i];
        return send_ok_to_client(fd, request);
    }
    return send_error_to_client(fd, request, STATUS_NO_SUCH_NETWORK);
}

/* wifi.stats: {} -> {rx_bytes, tx_bytes, uptime_s}. */
static int stats(int fd, const quor_message_header_t *request, const struct reader *r) {
    static struct writer w;
    time_t now = time(NULL);

    if (r->left != 0)
        return send_error_to_client(fd, request, STATUS_BAD_REQUEST);
    w.len = 0;
    put_u64(&w, wifi.rx_bytes);
    put_u64(&w, wifi.tx_bytes);
    put_u32(&w, wifi.radio_on && now > wifi.radio_since ? (uint32_t)(now - wifi.radio_since) : 0);
    return reply(fd, request, &w);
}

/* wifi.radio: {on}, never answered. */
static int radio(struct reader *r) {
    unsigned on = get_u8(r);

    if (r->failed || r->left != 0 || on > 1)
        return 0; /* no answer either way: the description promises none */
    if (on && !wifi.radio_on)
        wifi.radio_since = time(NULL);
    if (!on)
        wifi.joined = NULL;
    wifi.radio_on = (int)on;
    return 0;
}

/* Answers the request waiting on a client's socket. Returns 0 once the
   client has hung up, sent something that is not a message, or could not
   be answered. */
static int answer(int fd) {
    quor_message_header_t *request;
    struct reader r;

    if (recv_message(fd, &request) <= 0)
        return 0;
    r.p = (const uint8_t *)(request + 1);
    r.left = request->len;
    r.failed = 0;
    wifi.rx_bytes += request->len;
    switch (request->cmd) {
    case CMD_SCAN:
        return scan(fd, request, &r) == 0;
    case CMD_JOIN:
        return join(fd, request, &r) == 0;
    case CMD_STATS:
        return stats(fd, request, &r) == 0;
    case CMD_RADIO:
        return radio(&r) == 0;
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
