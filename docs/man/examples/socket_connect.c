/* A client: connects to the server at PATH, waits to be accepted, sends one
   request and reports the answer. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

#include <quor.h>

int main(int argc, char **argv)
{
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (argc != 2 || strlen(argv[1]) >= sizeof addr.sun_path) {
        fprintf(stderr, "usage: %s PATH\n", argv[0]);
        return 2;
    }
    strcpy(addr.sun_path, argv[1]);

    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return 1;
    int rc = socket_connect(fd, (const struct sockaddr *)&addr);
    if (rc != 0) {
        /* -2: nobody listens; -3: turned away; -4: not accepted within a second */
        fprintf(stderr, "not connected: %d\n", rc);
        close(fd);
        return 1;
    }

    quor_message_header_t hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.cmd = 0x0101;
    hdr.len = 5;
    quor_message_header_t *reply = NULL;
    rc = send_message_to_server(fd, &hdr, "hello", &reply, 3000);
    if (rc == 0) {
        printf("status %u, %u payload bytes\n", reply->status, (unsigned)reply->len);
        free(reply);
    } else {
        fprintf(stderr, "transaction failed: %d\n", rc);
    }
    close(fd);
    return rc == 0 ? 0 : 1;
}
