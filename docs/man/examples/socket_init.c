/* A server on a Unix-domain path: it keeps one client at a time, turns away those
   that come while it is busy, and answers every request with an OK notice. */
#define _POSIX_C_SOURCE 200809L
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/un.h>
#include <unistd.h>

#include <quor.h>

static void serve(int listen_fd, int client)
{
    struct pollfd watch[2] = {{client, POLLIN, 0}, {listen_fd, POLLIN, 0}};
    for (;;) {
        if (poll(watch, 2, -1) < 0)
            continue; /* interrupted by a signal */
        if (watch[1].revents & POLLIN)
            socket_accept(listen_fd, NULL, NULL, 1); /* busy: reject */
        if (watch[0].revents == 0)
            continue;
        quor_message_header_t *request;
        if (recv_message(client, &request) <= 0)
            break; /* closed, or the stream is out of step */
        if (send_ok_to_client(client, request) != 0)
            break;
    }
    close(client);
}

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

    int listen_fd = socket_init((const struct sockaddr *)&addr);
    if (listen_fd < 0)
        return 1;
    if (socket_listen(listen_fd, 8) != 0) {
        perror("listen");
        close(listen_fd);
        return 1;
    }
    for (;;) {
        struct pollfd ready = {listen_fd, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0)
            continue;
        /* The listening socket is non-blocking: -1 with EAGAIN means the
           client gave up before we got to it. */
        int client = socket_accept(listen_fd, NULL, NULL, 0);
        if (client > 0)
            serve(listen_fd, client);
    }
}
