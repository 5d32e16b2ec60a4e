/* echo_client: sends each TEXT as one request to echo_server and checks the echo.

   usage: echo_client SOCKET_PATH TEXT...

   Prints every reply; exits 0 when each reply matched its request. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <quor.h>

enum { REQUEST_ECHO = 0x0001, REPLY_TIMEOUT_MS = 2000 };

int main(int argc, char **argv) {
    struct sockaddr_un addr;
    int fd, i, failures = 0;

    if (argc < 3 || strlen(argv[1]) >= sizeof addr.sun_path) {
        fprintf(stderr, "usage: %s SOCKET_PATH TEXT...\n", argv[0]);
        return 2;
    }
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, argv[1]);

    /* The client brings its own socket; socket_connect connects it and
       returns 0 once the server's acceptance byte has arrived. */
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || socket_connect(fd, (const struct sockaddr *)&addr) != 0) {
        fprintf(stderr, "echo_client: no server at %s\n", argv[1]);
        return 1;
    }

    for (i = 2; i < argc; i++) {
        quor_message_header_t request, *reply = NULL;
        size_t len = strlen(argv[i]);
        int rc;

        /* Fields are filled in host order; the library sets id, magic and
           flags and converts the header to network order on the wire. */
        memset(&request, 0, sizeof request);
        request.cmd = REQUEST_ECHO;
        request.len = (uint32_t)len;

        /* One transaction: send the request, wait up to the timeout for the
           reply with the same id, and hand over a malloc'ed copy of it. */
        rc = send_message_to_server(fd, &request, argv[i], &reply, REPLY_TIMEOUT_MS);
        if (rc != 0) {
            fprintf(stderr, "echo_client: request failed with %d\n", rc);
            failures++;
            break;
        }
        /* The copy holds the header (host order) followed by the payload. */
        printf("%.*s\n", (int)reply->len, (const char *)(reply + 1));
        if (reply->len != len || memcmp(reply + 1, argv[i], len) != 0)
            failures++;
        free(reply);
    }
    close(fd);
    return failures == 0 ? 0 : 1;
}
