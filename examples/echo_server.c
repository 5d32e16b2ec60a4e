/* echo_server: a libquor server that answers every request with its own payload.

   usage: echo_server SOCKET_PATH [CLIENTS]

   Listens on a Unix-domain socket at SOCKET_PATH and serves one client at a
   time; with CLIENTS it exits after that many clients have hung up. */
#define _POSIX_C_SOURCE 200809L
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <quor.h>

/* Answers the requests of one connected client until it hangs up. */
static void serve(int fd) {
    quor_message_header_t *request;

    /* recv_message blocks until a whole message is in, and returns its size
       (header included), or 0 once the client has closed its end. */
    while (recv_message(fd, &request) > 0) {
        /* The request lies in this thread's buffer, its payload right behind
           the header. Sending it back from there is allowed and copies
           nothing; the reply keeps the request's id, which is how the
           client pairs it with its request. */
        if (send_message_to_client(fd, request, request + 1) != 0)
            return;
    }
}

int main(int argc, char **argv) {
    struct sockaddr_un addr;
    long clients = argc > 2 ? strtol(argv[2], NULL, 10) : -1;
    long served = 0;
    int listen_fd;

    if (argc < 2 || strlen(argv[1]) >= sizeof addr.sun_path) {
        fprintf(stderr, "usage: %s SOCKET_PATH [CLIENTS]\n", argv[0]);
        return 2;
    }
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, argv[1]);

    /* socket_init creates and binds the socket (replacing a stale socket file
       at the path); socket_listen makes it non-blocking and listens. */
    listen_fd = socket_init((const struct sockaddr *)&addr);
    if (listen_fd < 0 || socket_listen(listen_fd, 8) != 0) {
        fprintf(stderr, "echo_server: cannot listen on %s\n", argv[1]);
        return 1;
    }
    printf("echo_server: listening on %s\n", argv[1]);
    fflush(stdout);

    while (clients < 0 || served < clients) {
        struct pollfd knock = {listen_fd, POLLIN, 0};
        int fd;

        /* The listening socket is non-blocking: sleep until a client knocks. */
        if (poll(&knock, 1, -1) < 0)
            break;
        /* Keeping the client (last argument 0) sends it the acceptance byte
           that its socket_connect waits for. -1: it left again already. */
        fd = socket_accept(listen_fd, NULL, NULL, 0);
        if (fd <= 0)
            continue;
        serve(fd);
        close(fd);
        served++;
    }
    close(listen_fd);
    unlink(argv[1]);
    return 0;
}
