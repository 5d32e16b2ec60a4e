/* A client of wifid built on the example's generated C (examples/wifi.h): one
   call of every command, answered and refused, so that a capture of it holds
   every kind of message the description has.
   usage: schema_c_client SOCKET_PATH; exits 0 when every call went as wifid answers. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/c_check.h"
#include "wifi.h"


int main(int argc, char **argv)
{
    struct sockaddr_un addr;
    struct wifi_scan_request scan;
    struct wifi_scan_reply networks;
    struct wifi_join_request join;
    struct wifi_stats_reply stats;
    struct wifi_radio_request radio;
    int fd;

    if (argc != 2 || strlen(argv[1]) >= sizeof addr.sun_path) {
        fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
        return 2;
    }
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, argv[1]);
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || socket_connect(fd, (const struct sockaddr *)&addr) != 0) {
        fprintf(stderr, "schema_c_client: cannot connect to %s\n", argv[1]);
        return 1;
    }

    memset(&scan, 0, sizeof scan);
    scan.band = WIFI_BAND_5G;
    CHECK(wifi_scan_call(fd, &scan, &networks) == 0 && networks.count > 0);
    scan.band = WIFI_BAND_2G;
    scan.passive = true;
    CHECK(wifi_scan_call(fd, &scan, &networks) == 0);

    memset(&join, 0, sizeof join);
    strcpy(join.ssid, "home");
    join.ssid_len = 4;
    strcpy(join.key, "not the key");
    join.key_len = strlen(join.key);
    CHECK(wifi_join_call(fd, &join) == WIFI_STATUS_BAD_KEY);
    strcpy(join.key, "correct horse");
    join.key_len = strlen(join.key);
    CHECK(wifi_join_call(fd, &join) == 0);

    CHECK(wifi_stats_call(fd, &stats) == 0 && stats.rx_bytes > 0xFFFFFFFFu);

    /* The radio goes off without an answer; a scan then finds it off. */
    radio.on = false;
    CHECK(wifi_radio_call(fd, &radio) == 0);
    scan.band = WIFI_BAND_5G;
    scan.passive = false;
    CHECK(wifi_scan_call(fd, &scan, &networks) == WIFI_STATUS_RADIO_OFF);
    radio.on = true;
    CHECK(wifi_radio_call(fd, &radio) == 0);
    CHECK(wifi_scan_call(fd, &scan, &networks) == 0);

    close(fd);
    return failures == 0 ? 0 : 1;
}
