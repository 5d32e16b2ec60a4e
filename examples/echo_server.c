/* echo_server: a libquor server that answers every request with its own payload.

   usage: echo_server SOCKET_PATH [CLIENTS]

   Listens on a Unix-domain socket at SOCKET_PATH and serves up to MAX_CLIENTS
   clients at once, all in one thread; with CLIENTS it exits after that many
   clients have hung up. */
#define _POSIX_C_SOURCE 200809L
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <quor.h>

enum { MAX_CLIENTS = 64 };

/* Answers the request waiting on a client's socket. Returns 0 once the
   client has hung up or sent something that is not a message. */
static int answer(int fd) {
    quor_message_header_t *request;

    /* recv_message returns the message's size (header included) once it is
       all in, or 0 when the client has closed its end. */
    if (recv_message(fd, &request) <= 0)
        return 0;
    /* The request lies in this thread's buffer, its payload right behind
       the header. Sending it back from there is allowed and copies
       nothing; the reply keeps the request's id, which is how the
       client pairs it with its request. */
    return send_message_to_client(fd, request, request + 1) == 0;
}

int main(int argc, char **argv) {
    struct sockaddr_un addr;
    struct pollfd fds[1 + MAX_CLIENTS]; /* the listening socket, then the clients */
    nfds_t n = 1, i;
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
    fds[0].fd = listen_fd;

    while (clients < 0 || served < clients) {
        /* Sleep until a client knocks or sends a request; with every place
           taken, new clients wait in the listen queue. */
        fds[0].events = n < 1 + MAX_CLIENTS ? POLLIN : 0;
        if (poll(fds, n, -1) < 0)
            break;
        for (i = 1; i < n; i++) {
            if (fds[i].revents == 0 || answer(fds[i].fd))
                continue;
            close(fds[i].fd);
            served++;
            fds[i--] = fds[--n]; /* the last client takes the free place */
        }
        if (fds[0].revents & POLLIN) {
            /* Keeping the client (last argument 0) sends it the acceptance
               byte that its socket_connect waits for. -1: it left again
               already. Non-blocking, a client that stops in the middle of
               a message cannot hold up the others: recv_message gives up
               on it after 50 ms. */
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
    unlink(argv[1]);
    return 0;
}
