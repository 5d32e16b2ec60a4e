/* How long a received message stays valid, shown on a socket pair. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <quor.h>

static int send_text(int fd, const char *text)
{
    quor_message_header_t hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.len = (uint32_t)strlen(text);
    return send_message_to_client(fd, &hdr, text);
}

int main(void)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 1;
    if (send_text(sv[0], "first") != 0 || send_text(sv[0], "second") != 0)
        return 1;

    quor_message_header_t *msg;
    char first[16];
    if (recv_message(sv[1], &msg) <= 0 || msg->len >= sizeof first)
        return 1;
    /* msg lies in this thread's buffer: keep what is needed before the next call. */
    memcpy(first, msg + 1, msg->len);
    first[msg->len] = '\0';

    if (recv_message(sv[1], &msg) <= 0) /* reuses the buffer: the first message is gone */
        return 1;
    printf("%s, then %.*s\n", first, (int)msg->len, (const char *)(msg + 1));
    close(sv[0]);
    close(sv[1]);
    return 0;
}
