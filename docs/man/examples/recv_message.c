/* Reading a request together with the credentials of the process that sent it. */
#define _GNU_SOURCE /* struct ucred */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <quor.h>

int main(void)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 1;
    /* The kernel attaches credentials only while the receiving end asks for them. */
    if (mark_socket_for_cred(sv[1], 1) != 0)
        return 1;

    quor_message_header_t hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.cmd = 7;
    hdr.len = 4;
    if (send_message_to_client(sv[0], &hdr, "ping") != 0)
        return 1;

    quor_message_header_t *msg;
    struct ucred cred;
    int n = recv_message_cred(sv[1], &msg, &cred);
    if (n <= 0) {
        /* 0: the peer is gone; below 0: the stream is out of step. Close it. */
        fprintf(stderr, "receive failed: %d\n", n);
        return 1;
    }
    /* msg points into this thread's buffer: valid until its next send or receive. */
    printf("%d bytes, cmd %u, payload \"%.*s\", sent by %s\n", n, msg->cmd, (int)msg->len,
           (const char *)(msg + 1), cred.pid == getpid() ? "this process" : "another process");
    close(sv[0]);
    close(sv[1]);
    return 0;
}
