/* echo_peer: both ends of an echo service over the public interface, for runs of
   the library on another C library against peers built on this one.

   usage: echo_peer serve ADDR CLIENTS [--cred]
          echo_peer call ADDR SIZE...

   ADDR is unix:PATH or tcp:HOST:PORT (port 0: any free one). "serve" prints
   "listening on ADDR" with the port it got, answers every request with its own
   header and payload, one client at a time, and exits once CLIENTS clients have
   hung up; with --cred it prints the sender's "cred pid=P uid=U gid=G" for
   every request. "call" runs one transaction per SIZE, each with a payload of
   that many bytes of a pattern, and checks every byte of each reply. Exit
   status 0 when all went as described, 1 otherwise, 2 for bad usage. */
#define _GNU_SOURCE /* struct ucred */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <quor.h>

enum { REPLY_TIMEOUT_MS = 10000, MAX_PAYLOAD = QUOR_MESSAGE_MAX_LEN - sizeof(quor_message_header_t) };

union address {
    struct sockaddr any;
    struct sockaddr_un un;
    struct sockaddr_in in;
};

/* Fills `addr` from unix:PATH or tcp:HOST:PORT; 0 on success. */
static int parse_address(const char *text, union address *addr)
{
    memset(addr, 0, sizeof *addr);
    if (strncmp(text, "unix:", 5) == 0) {
        if (strlen(text + 5) >= sizeof addr->un.sun_path)
            return -1;
        addr->un.sun_family = AF_UNIX;
        strcpy(addr->un.sun_path, text + 5);
        return 0;
    }
    if (strncmp(text, "tcp:", 4) == 0) {
        char host[INET_ADDRSTRLEN];
        const char *colon = strrchr(text + 4, ':');
        char *end;
        unsigned long port;
        if (colon == NULL || (size_t)(colon - (text + 4)) >= sizeof host)
            return -1;
        memcpy(host, text + 4, (size_t)(colon - (text + 4)));
        host[colon - (text + 4)] = '\0';
        port = strtoul(colon + 1, &end, 10);
        if (*end != '\0' || end == colon + 1 || port > 65535)
            return -1;
        addr->in.sin_family = AF_INET;
        addr->in.sin_port = htons((unsigned short)port);
        return inet_pton(AF_INET, host, &addr->in.sin_addr) == 1 ? 0 : -1;
    }
    return -1;
}

static unsigned char pattern(size_t i, size_t size)
{
    return (unsigned char)(i * 131 + size);
}

/* Echoes the requests of one client until it hangs up; 0 when it did so cleanly. */
static int serve_client(int fd, int cred)
{
    for (;;) {
        quor_message_header_t *request;
        struct ucred sender;
        int n = cred ? recv_message_cred(fd, &request, &sender) : recv_message(fd, &request);
        if (n == 0)
            return 0;
        if (n < 0) {
            fprintf(stderr, "echo_peer: receive failed with %d\n", n);
            return -1;
        }
        if (cred) {
            printf("cred pid=%ld uid=%lu gid=%lu\n", (long)sender.pid, (unsigned long)sender.uid,
                   (unsigned long)sender.gid);
            fflush(stdout);
        }
        if (send_message_to_client(fd, request, request + 1) != 0) {
            fprintf(stderr, "echo_peer: reply failed\n");
            return -1;
        }
    }
}

static int serve(const union address *addr, long clients, int cred)
{
    union address bound;
    socklen_t bound_len = sizeof bound;
    int failures = 0;
    long served;
    int listen_fd = socket_init(&addr->any);
    if (listen_fd < 0 || socket_listen(listen_fd, 8) != 0) {
        fprintf(stderr, "echo_peer: cannot listen\n");
        return 1;
    }
    if (getsockname(listen_fd, &bound.any, &bound_len) != 0)
        return 1;
    if (bound.any.sa_family == AF_INET) {
        char host[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &bound.in.sin_addr, host, sizeof host);
        printf("listening on tcp:%s:%u\n", host, (unsigned)ntohs(bound.in.sin_port));
    } else {
        printf("listening on unix:%s\n", bound.un.sun_path);
    }
    fflush(stdout);

    for (served = 0; served < clients;) {
        struct pollfd knock = {0, POLLIN, 0};
        int fd;
        knock.fd = listen_fd;
        if (poll(&knock, 1, -1) < 0)
            continue;
        fd = socket_accept(listen_fd, NULL, NULL, 0);
        if (fd <= 0)
            continue;
        if (cred && mark_socket_for_cred(fd, 1) != 0) {
            fprintf(stderr, "echo_peer: cannot ask for credentials\n");
            failures++;
        } else if (serve_client(fd, cred) != 0) {
            failures++;
        }
        close(fd);
        served++;
    }
    close(listen_fd);
    if (addr->any.sa_family == AF_UNIX)
        unlink(addr->un.sun_path);
    return failures == 0 ? 0 : 1;
}

static int call(const union address *addr, int count, char **sizes)
{
    unsigned char *payload = malloc(MAX_PAYLOAD);
    int failures = 0;
    int i;
    int fd = socket(addr->any.sa_family, SOCK_STREAM, 0);
    if (payload == NULL || fd < 0 || socket_connect(fd, &addr->any) != 0) {
        fprintf(stderr, "echo_peer: no server\n");
        return 1;
    }
    for (i = 0; i < count; i++) {
        quor_message_header_t request, *reply = NULL;
        char *end;
        size_t size = strtoul(sizes[i], &end, 0), at;
        int rc;
        if (*end != '\0' || size > MAX_PAYLOAD) {
            fprintf(stderr, "echo_peer: bad size %s\n", sizes[i]);
            failures++;
            break;
        }
        for (at = 0; at < size; at++)
            payload[at] = pattern(at, size);
        memset(&request, 0, sizeof request);
        request.cmd = 0x0e0e;
        request.len = (uint32_t)size;
        rc = send_message_to_server(fd, &request, payload, &reply, REPLY_TIMEOUT_MS);
        if (rc != 0) {
            fprintf(stderr, "echo_peer: %lu bytes: transaction failed with %d\n", (unsigned long)size, rc);
            failures++;
            break;
        }
        if (reply->len != size || reply->cmd != request.cmd || memcmp(reply + 1, payload, size) != 0) {
            fprintf(stderr, "echo_peer: %lu bytes: the reply differs\n", (unsigned long)size);
            failures++;
        } else {
            printf("%lu bytes: echoed\n", (unsigned long)size);
        }
        free(reply);
    }
    close(fd);
    free(payload);
    return failures == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    union address addr;
    if (argc >= 4 && strcmp(argv[1], "serve") == 0 && parse_address(argv[2], &addr) == 0) {
        int cred = argc == 5 && strcmp(argv[4], "--cred") == 0;
        if (argc == 4 || cred)
            return serve(&addr, strtol(argv[3], NULL, 10), cred);
    }
    if (argc >= 4 && strcmp(argv[1], "call") == 0 && parse_address(argv[2], &addr) == 0)
        return call(&addr, argc - 3, argv + 3);
    fprintf(stderr, "usage: %s serve ADDR CLIENTS [--cred] | call ADDR SIZE...\n", argv[0]);
    return 2;
}
