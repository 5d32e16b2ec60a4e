/* The library helpers of the C that `quor schema c` generates for examples/wifi.json, over a real
   Unix-domain socket: a generated client against a server of generated read and send calls. */
#define _POSIX_C_SOURCE 200809L
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/c_check.h"
#include "wifi_gen.h"

/* One request answered the way a small daemon would; 0 once the client has gone. */
static int answer(int fd)
{
    quor_message_header_t *msg;
    struct wifi_gen_scan_request scan;
    struct wifi_gen_join_request join;
    struct wifi_gen_scan_reply reply;
    struct wifi_gen_stats_reply stats;
    struct wifi_gen_radio_request radio;
    /* Static because each call answers one request: a radio request sets it and a later stats
       request reads it. It lives in the forked server process, so the client cannot see it. */
    static int radio_off;
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    /* A quiet connection gives up after ten seconds. That, a closed client and a failed receive
       all return 0, which ends the server's loop. */
    if (poll(&p, 1, 10000) != 1 || recv_message(fd, &msg) <= 0) return 0;
    switch (msg->cmd) {
    case WIFI_GEN_CMD_SCAN:
        /* Comparing the send result with 0 turns a successful send into 1, so the loop goes on
           even after a refusal. */
        if (wifi_gen_scan_request_read(msg, &scan) != 0) return send_error_to_client(fd, msg, 99) == 0;
        if (scan.band != WIFI_GEN_BAND_5G) return send_error_to_client(fd, msg, WIFI_GEN_STATUS_RADIO_OFF) == 0;
        /* Clears the fields not set below; the client checks that the second entry, which gets no
           name, arrives with ssid_len 0. */
        memset(&reply, 0, sizeof reply);
        reply.count = 2;
        memcpy(reply.bss[0].bssid, "\x00\x11\x22\x33\x44\x55", 6);
        reply.bss[0].channel = 36;
        reply.bss[0].rssi = -61;
        reply.bss[0].band = WIFI_GEN_BAND_5G;
        reply.bss[0].security = WIFI_GEN_SECURITY_WPA2 | WIFI_GEN_SECURITY_WPA3;
        memcpy(reply.bss[0].ssid, "home", 4);
        reply.bss[0].ssid_len = 4;
        reply.bss[1].channel = 40;
        reply.bss[1].rssi = -80;
        reply.has_scan_ms = true;
        /* The client asks for a passive scan, so it must get 2000; 1200 would mean the flag was
           lost on the way. */
        reply.scan_ms = scan.passive ? 2000 : 1200;
        return wifi_gen_scan_reply_send(fd, msg, &reply) == 0;
    case WIFI_GEN_CMD_JOIN:
        if (wifi_gen_join_request_read(msg, &join) != 0) return send_error_to_client(fd, msg, 99) == 0;
        if (strcmp(join.key, "correct horse") != 0)
            return send_error_to_client(fd, msg, WIFI_GEN_STATUS_BAD_KEY) == 0;
        return send_ok_to_client(fd, msg) == 0;
    case WIFI_GEN_CMD_STATS:
        /* Above 4294967295, so a counter cut to 32 bits on the way would show; the next one is the
           largest 64-bit value. */
        stats.rx_bytes = UINT64_C(10000000000);
        stats.tx_bytes = UINT64_MAX;
        stats.uptime_s = radio_off ? 86400 : 1; /* 86400 once the radio was turned off */
        return wifi_gen_stats_reply_send(fd, msg, &stats) == 0;
    case WIFI_GEN_CMD_RADIO: /* never answered */
        /* Only a request that reads correctly and says off sets the flag; anything else clears it. */
        radio_off = wifi_gen_radio_request_read(msg, &radio) == 0 && !radio.on;
        return 1;
    default:
        return send_error_to_client(fd, msg, 99) == 0;
    }
}

static void client(const struct sockaddr_un *addr)
{
    struct wifi_gen_scan_request scan = {WIFI_GEN_BAND_5G, true};
    struct wifi_gen_scan_reply reply;
    struct wifi_gen_join_request join;
    struct wifi_gen_stats_reply stats;
    struct wifi_gen_radio_request radio = {false};
    quor_message_header_t other, *back = NULL;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    CHECK(fd >= 0 && socket_connect(fd, (const struct sockaddr *)addr) == 0);

    CHECK(wifi_gen_scan_call(fd, &scan, &reply) == 0);
    CHECK(reply.count == 2 && reply.bss[0].channel == 36 && reply.bss[0].rssi == -61);
    CHECK(reply.bss[0].security == (WIFI_GEN_SECURITY_WPA2 | WIFI_GEN_SECURITY_WPA3));
    CHECK(strcmp(reply.bss[0].ssid, "home") == 0 && reply.bss[1].rssi == -80 && reply.bss[1].ssid_len == 0);
    CHECK(reply.has_scan_ms && reply.scan_ms == 2000);
    scan.band = WIFI_GEN_BAND_2G;
    /* The call hands back the status the server chose, and the connection stays usable for the
       calls that follow. */
    CHECK(wifi_gen_scan_call(fd, &scan, &reply) == WIFI_GEN_STATUS_RADIO_OFF);

    memset(&join, 0, sizeof join);
    strcpy(join.ssid, "home");
    join.ssid_len = 4;
    strcpy(join.key, "wrong");
    join.key_len = 5;
    CHECK(wifi_gen_join_call(fd, &join) == WIFI_GEN_STATUS_BAD_KEY);
    strcpy(join.key, "correct horse");
    join.key_len = 13;
    CHECK(wifi_gen_join_call(fd, &join) == 0);
    join.key_len = 64; /* over its max: refused before anything is sent */
    CHECK(WIFI_GEN_ERROR_KIND(wifi_gen_join_call(fd, &join)) == WIFI_GEN_ERR_RANGE);

    /* Returns 0 without a reply, so success here does not show that the server acted; the stats
       call does. Both travel on one stream in order, so an uptime of 86400 proves that the radio
       request was handled first. */
    CHECK(wifi_gen_radio_call(fd, &radio) == 0);
    CHECK(wifi_gen_stats_call(fd, &stats) == 0);
    CHECK(stats.rx_bytes == UINT64_C(10000000000) && stats.tx_bytes == UINT64_MAX && stats.uptime_s == 86400);

    /* A reply comes from its request's dst and goes to its src. */
    memset(&other, 0, sizeof other);
    other.cmd = WIFI_GEN_CMD_STATS;
    other.src = 2;
    other.dst = 1;
    CHECK(send_message_to_server(fd, &other, NULL, &back, 10000) == 0);
    CHECK(back != NULL && back->status == 0 && back->src == 1 && back->dst == 2);
    /* The reply block belongs to the caller and comes from malloc. */
    free(back);

    /* other is a stats header with no payload behind it, so reading it as a scan request must fail
       on the command. */
    CHECK(WIFI_GEN_ERROR_KIND(wifi_gen_scan_request_read(&other, &scan)) == WIFI_GEN_ERR_CMD);
    CHECK(strcmp(wifi_gen_error_field(wifi_gen_scan_request_read(&other, &scan)), "wifi.scan request") == 0);
    /* Closing is what tells the server to stop; without it the parent would wait for the server's
       poll to time out. */
    close(fd);
}

int main(void)
{
    /* A writable array, because mkdtemp puts the generated name over the X characters. */
    char dir[] = "/tmp/quor-gen-XXXXXX";
    struct sockaddr_un addr;
    /* status starts nonzero so that a waitpid that fails does not look like a normal exit with
       code 0. */
    int listen_fd, status = 1;
    pid_t server;
    if (mkdtemp(dir) == NULL) return 1;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/wifi.sock", dir);
    /* Listening before the fork: the client never races the server's start. */
    listen_fd = socket_init((const struct sockaddr *)&addr);
    if (listen_fd < 0 || socket_listen(listen_fd, 1) != 0) return 1;
    server = fork();
    if (server == 0) {
        struct pollfd p;
        int fd = -1;
        /* Limits the server's life: SIGALRM ends a stuck one, and the parent then finds WIFEXITED
           false. */
        alarm(60);
        p.fd = listen_fd;
        p.events = POLLIN;
        /* If no client connects within ten seconds, fd stays -1 and the loop below is skipped. */
        if (poll(&p, 1, 10000) == 1) fd = socket_accept(listen_fd, NULL, NULL, 0);
        while (fd >= 0 && answer(fd)) {
        }
        /* _exit leaves out the exit handlers and stdio flushing that belong to the parent. */
        _exit(0);
    }
    client(&addr);
    waitpid(server, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    /* The socket file has to go first, since rmdir removes only an empty directory. */
    unlink(addr.sun_path);
    rmdir(dir);
    printf("%d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
