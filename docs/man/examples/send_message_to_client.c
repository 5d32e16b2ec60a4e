/* A server's answers: a reply with a payload, an OK notice, or an error notice. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <quor.h>

enum { CMD_UPTIME = 1, CMD_RESET = 2 };
enum { ERR_UNKNOWN_COMMAND = 0x16 };

static int answer(int fd, const quor_message_header_t *request)
{
    static const char uptime[] = "up 42 s";
    quor_message_header_t reply;

    switch (request->cmd) {
    case CMD_UPTIME:
        /* A copy of the request keeps its id, so the requester can match it. */
        memcpy(&reply, request, sizeof reply);
        quor_swap_src_dst(&reply);
        reply.status = 0;
        reply.len = sizeof uptime - 1;
        return send_message_to_client(fd, &reply, uptime);
    case CMD_RESET:
        return send_ok_to_client(fd, request);
    default:
        return send_error_to_client(fd, request, ERR_UNKNOWN_COMMAND);
    }
}

int main(void)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 1;

    /* sv[0] plays the client: three requests, each with a fresh id. */
    for (uint16_t cmd = 1; cmd <= 3; ++cmd) {
        quor_message_header_t hdr;
        memset(&hdr, 0, sizeof hdr);
        hdr.cmd = cmd;
        if (send_message_to_client(sv[0], &hdr, NULL) != 0)
            return 1;
    }
    for (int i = 0; i < 3; ++i) {
        quor_message_header_t *request;
        if (recv_message(sv[1], &request) <= 0 || answer(sv[1], request) != 0)
            return 1;
    }
    for (int i = 0; i < 3; ++i) {
        quor_message_header_t *msg;
        if (recv_message(sv[0], &msg) <= 0)
            return 1;
        printf("cmd %u: status 0x%02x, payload \"%.*s\"\n", msg->cmd, msg->status,
               (int)msg->len, (const char *)(msg + 1));
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
