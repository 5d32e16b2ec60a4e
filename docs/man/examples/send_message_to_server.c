/* A transaction with a watchdog, against a server that here is a child process
   on the other end of a socket pair and answers with an error notice. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <quor.h>

static unsigned long watchdog_kicks;

/* Called between the one-second waits for the reply. */
static void kick_watchdog(void)
{
    ++watchdog_kicks;
}

static const char *describe(int rc)
{
    switch (rc) {
    case 0: return "reply received";
    case -1: return "the request could not be written";
    case -2: return "waiting for the reply failed";
    case -3: return "no reply before the deadline";
    case -4: return "the connection is closed or broken";
    case -5: return "a reply to a later request arrived";
    case -6: return "no descriptor";
    case -7: return "a malformed message arrived";
    case -8: return "no memory for the reply";
    case -9: return "a NULL argument";
    default: return "unknown result";
    }
}

int main(void)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 1;
    pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        quor_message_header_t *request;
        close(sv[0]);
        if (recv_message(sv[1], &request) > 0)
            send_error_to_client(sv[1], request, 5);
        _exit(0);
    }
    close(sv[1]);

    quor_message_header_t hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.cmd = 0x0200; /* a request without payload */
    quor_message_header_t *reply = NULL;
    int rc = send_message_to_server_wd(sv[0], &hdr, NULL, &reply, 5000, kick_watchdog);
    printf("%s\n", describe(rc));
    if (rc == 0) {
        /* The copy belongs to the caller and outlives any later call. */
        printf("status %u, %u payload bytes\n", reply->status, (unsigned)reply->len);
        free(reply);
    }
    close(sv[0]);
    waitpid(child, NULL, 0);
    return rc == 0 ? 0 : 1;
}
