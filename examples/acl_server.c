/* acl_server: a libquor server that checks every request against access rules.

   usage: acl_server RULES SOCKET_PATH [TCP_PORT]

   Loads RULES with libquor_acl (see quor-acl(5)), listens on a Unix-domain
   socket at SOCKET_PATH and, with TCP_PORT, on 127.0.0.1:TCP_PORT as well (0:
   any free port, printed). An allowed request is answered with its own
   payload; a denied one with an error notice carrying the rule's status, and a
   line on standard error. RULES is read again when it changes; a new version
   that is refused leaves the old rules in place and is reported once. The
   rules may name this daemon's commands: status 1, config_get 2, config_set 3,
   wifi_scan 10, wifi_join 11, reboot 99. */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <quor.h>
#include <quor_acl.h>

enum { MAX_CLIENTS = 64, MAX_GROUPS = 64 };

static const quor_acl_name_t commands[] = {
    {"status", 1},     {"config_get", 2}, {"config_set", 3},
    {"wifi_scan", 10}, {"wifi_join", 11}, {"reboot", 99},
};

struct client {
    int fd;
    int unix_domain; /* only Unix-domain messages carry credentials */
};

static quor_acl_t *rules;
static char last_refusal[QUOR_ACL_TEXT_MAX];

/* Picks up a changed rule file before judging, so that an edit takes effect
   at the next request; a refused edit is said once, not per request. */
static void reload_rules(void) {
    char why[QUOR_ACL_TEXT_MAX];
    int rc = quor_acl_reload(rules, why, sizeof why);
    if (rc == 1)
        last_refusal[0] = '\0';
    if (rc < 0 && strcmp(why, last_refusal) != 0) {
        fprintf(stderr, "acl_server: %s\n", why);
        strcpy(last_refusal, why);
    }
}

/* Answers one request. Returns 0 once the client has hung up or sent
   something that is not a message. */
static int answer(const struct client *c) {
    quor_message_header_t *request;
    struct ucred cred = {0, (uid_t)-1, (gid_t)-1};
    gid_t groups[MAX_GROUPS];
    struct sockaddr_storage addr;
    quor_acl_peer_t peer;
    quor_acl_verdict_t verdict;
    char line[QUOR_ACL_TEXT_MAX];
    int rc = c->unix_domain ? recv_message_cred(c->fd, &request, &cred) : recv_message(c->fd, &request);

    if (rc <= 0)
        return 0;
    reload_rules();
    /* No credentials arrive as pid 0, uid -1: the add-on lets only address
       rules match such a peer. */
    if (quor_acl_peer_from_socket(c->fd, cred.pid, cred.uid, cred.gid, groups, MAX_GROUPS, &addr, &peer) != 0 ||
        quor_acl_check(rules, &peer, request->cmd, &verdict) != 0)
        return 0;
    if (!verdict.allowed) {
        quor_acl_denial_text(line, sizeof line, &peer, request->cmd, &verdict);
        fprintf(stderr, "acl_server: %s\n", line);
        return send_error_to_client(c->fd, request, verdict.status) == 0;
    }
    return send_message_to_client(c->fd, request, request + 1) == 0;
}

static int listen_on(const struct sockaddr *addr, int cred) {
    int fd = socket_init(addr);
    /* Marked before listening, the accepted sockets inherit credential
       passing from the first byte on. */
    if (fd >= 0 && cred && mark_socket_for_cred(fd, 1) != 0) {
        close(fd);
        return -1;
    }
    if (fd >= 0 && socket_listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int main(int argc, char **argv) {
    struct sockaddr_un un;
    struct sockaddr_in in;
    struct pollfd fds[2 + MAX_CLIENTS];
    struct client clients[2 + MAX_CLIENTS];
    nfds_t listeners = 1, n, i;
    char err[QUOR_ACL_TEXT_MAX];

    if (argc < 3 || argc > 4 || strlen(argv[2]) >= sizeof un.sun_path) {
        fprintf(stderr, "usage: %s RULES SOCKET_PATH [TCP_PORT]\n", argv[0]);
        return 2;
    }
    rules = quor_acl_load(argv[1], commands, sizeof commands / sizeof commands[0], 0, err, sizeof err);
    if (rules == NULL) {
        fprintf(stderr, "acl_server: %s\n", err);
        return 2;
    }
    memset(&un, 0, sizeof un);
    un.sun_family = AF_UNIX;
    strcpy(un.sun_path, argv[2]);
    fds[0].fd = listen_on((const struct sockaddr *)&un, 1);
    clients[0].unix_domain = 1;
    if (argc == 4) {
        socklen_t len = sizeof in;
        memset(&in, 0, sizeof in);
        in.sin_family = AF_INET;
        in.sin_port = htons((uint16_t)atoi(argv[3]));
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fds[1].fd = listen_on((const struct sockaddr *)&in, 0);
        clients[1].unix_domain = 0;
        listeners = 2;
        if (fds[1].fd >= 0 && getsockname(fds[1].fd, (struct sockaddr *)&in, &len) == 0)
            printf("acl_server: tcp port %u\n", (unsigned)ntohs(in.sin_port));
    }
    for (i = 0; i < listeners; i++) {
        if (fds[i].fd < 0) {
            fprintf(stderr, "acl_server: cannot listen\n");
            return 1;
        }
        fds[i].events = POLLIN;
    }
    printf("acl_server: listening on %s\n", argv[2]);
    fflush(stdout);
    n = listeners;

    for (;;) {
        if (poll(fds, n, -1) < 0)
            break;
        for (i = listeners; i < n; i++) {
            if (fds[i].revents == 0 || answer(&clients[i]))
                continue;
            close(fds[i].fd);
            fds[i] = fds[n - 1];
            clients[i--] = clients[--n];
        }
        for (i = 0; i < listeners; i++) {
            int fd;
            if (!(fds[i].revents & POLLIN) || n == 2 + MAX_CLIENTS)
                continue;
            fd = socket_accept(fds[i].fd, NULL, NULL, 0);
            if (fd > 0 && set_socket_nonblocking(fd) == 0) {
                fds[n].fd = fd;
                fds[n].events = POLLIN;
                fds[n].revents = 0;
                clients[n].fd = fd;
                clients[n].unix_domain = clients[i].unix_domain;
                n++;
            } else if (fd > 0) {
                close(fd);
            }
        }
    }
    quor_acl_free(rules);
    return 0;
}
