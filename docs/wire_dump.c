/* Produces the hex dump of a real request and its reply that quor(7) shows, and checks
   the page against it: "wire_dump" prints the dump, "wire_dump --check PAGE" compares. */
#define _POSIX_C_SOURCE 200809L
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quor.h"

/* Captures one request and its reply as raw bytes by running a library transaction against a
   forked child that plays the server. The child hands both frames back through a pipe, and the
   parent then either prints them as hex rows or parses the rows of a page back into bytes and
   compares. A frame holds at most 128 bytes, header included. Bytes 24 to 35 carry the id and
   thread: they are left out of the comparison with the page, but must agree between the page's own
   request and reply. */
enum { kHeader = 44, kMaxDump = 128, kIdFirst = 24, kThreadLast = 35 };

/* Only the first `size` bytes are meaningful. The array is inline, without pointers, so a frame
   can cross the pipe as plain memory. */
struct frame {
    unsigned char bytes[kMaxDump];
    size_t size;
};

/* Loops because a stream read may return fewer bytes than asked. End of file before n bytes is a
   failure, like an error; n of 0 succeeds without reading, as a frame without payload needs. */
static int read_all(int fd, unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t got = read(fd, p, n);
        if (got <= 0)
            return -1;
        p += got;
        n -= (size_t)got;
    }
    return 0;
}

/* A write may take only part of the data, so this goes on from where the last one stopped. */
static int write_all(int fd, const unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t put = write(fd, p, n);
        if (put <= 0)
            return -1;
        p += put;
        n -= (size_t)put;
    }
    return 0;
}

/* One framed message exactly as it travelled: the length is read from the wire itself. */
static int read_frame(int fd, struct frame *f)
{
    if (read_all(fd, f->bytes, kHeader) != 0)
        return -1;
    /* The length is big-endian at offset 20: 00 00 00 04 gives 4. The casts widen each byte before
       the shift, as a byte promoted to int could overflow when shifted by 24. */
    size_t len = (size_t)f->bytes[20] << 24 | (size_t)f->bytes[21] << 16 |
                 (size_t)f->bytes[22] << 8 | f->bytes[23];
    /* Checked before the payload is read, so the buffer is not overrun: 128 - 44 leaves 84 bytes. */
    if (len > kMaxDump - kHeader)
        return -1;
    f->size = kHeader + len;
    return read_all(fd, f->bytes + kHeader, len);
}

static void dump(FILE *out, const struct frame *f)
{
    for (size_t row = 0; row < f->size; row += 16) {
        fprintf(out, "%08zx ", row);
        for (size_t i = row; i < row + 16; ++i) {
            /* Rows start at multiples of 16, so this puts an extra space before the first and the
               ninth byte. */
            if (i % 8 == 0)
                fputc(' ', out);
            if (i < f->size)
                fprintf(out, "%02x ", f->bytes[i]);
            else
                fputs("   ", out);
        }
        /* Missing bytes of a short last row were padded with three spaces each, so this bar lines
           up in every row. */
        fputs(" |", out);
        for (size_t i = row; i < row + 16 && i < f->size; ++i)
            fputc(isprint(f->bytes[i]) ? f->bytes[i] : '.', out);
        fputs("|\n", out);
    }
}

/* The server's half: answers the request with "pong", and captures both frames by
   letting the library write the reply into a second socket pair first. */
static int serve_one(int fd, struct frame *request, struct frame *reply)
{
    int tap[2];
    if (read_frame(fd, request) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, tap) != 0)
        return -1;
    quor_message_header_t hdr;
    /* The captured bytes are in wire order, hence the conversion that follows. Starting from the
       request's header carries its id and thread into the reply. */
    memcpy(&hdr, request->bytes, sizeof hdr);
    quor_header_ntoh(&hdr);
    quor_swap_src_dst(&hdr);
    hdr.len = 4;
    if (send_message_to_client(tap[0], &hdr, "pong") != 0 || read_frame(tap[1], reply) != 0)
        return -1;
    /* The client gets the very bytes captured from the tap, so the dump shows what it received. */
    return write_all(fd, reply->bytes, reply->size);
}

static int exchange(struct frame *request, struct frame *reply)
{
    int sv[2];
    int pipefd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 || pipe(pipefd) != 0)
        return -1;
    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        struct frame frames[2];
        int rc = serve_one(sv[1], &frames[0], &frames[1]);
        if (rc == 0)
            rc = write_all(pipefd[1], (const unsigned char *)frames, sizeof frames);
        /* _exit skips the exit handlers and stdio buffers inherited from the parent. */
        _exit(rc == 0 ? 0 : 1);
    }
    quor_message_header_t hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.cmd = 0x0101;
    hdr.src = 1;
    hdr.dst = 2;
    hdr.dest = 3;
    hdr.len = 4;
    quor_message_header_t *answer = NULL;
    int rc = send_message_to_server(sv[0], &hdr, "ping", &answer, 2000);
    /* Only the captured frames matter, so the library's copy goes at once; answer starts as NULL,
       which free accepts. */
    free(answer);
    struct frame frames[2];
    if (rc == 0)
        rc = read_all(pipefd[0], (unsigned char *)frames, sizeof frames);
    int status = 0;
    waitpid(child, &status, 0);
    /* The results are handed out only if the transaction, the pipe read and the child all
       succeeded; otherwise the caller's frames stay untouched. */
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    *request = frames[0];
    *reply = frames[1];
    return 0;
}

/* Reads the dump rows that follow the line that holds `label` alone back into bytes. */
static int parse_page_dump(const char *page, const char *label, struct frame *f)
{
    char line[32];
    snprintf(line, sizeof line, "\n%s\n", label);
    const char *at = strstr(page, line);
    if (at == NULL)
        return -1;
    /* Moves to the newline that ends the label's line, so that at + 1 is the start of the first
       row, as the loop expects on every pass. */
    at += strlen(line) - 1;
    f->size = 0;
    while (at != NULL && isxdigit((unsigned char)at[1])) {
        /* Skips the eight offset digits and the space after them; sscanf passes over the remaining
           gaps itself. */
        const char *p = at + 1 + 9;
        const char *bar = strchr(p, '|');
        while (bar != NULL && p < bar && f->size < kMaxDump) {
            unsigned int byte;
            int used;
            /* After a row's last byte only spaces and the bar are left, so the conversion fails
               and ends the row before the text column can be taken for hex. */
            if (sscanf(p, " %2x%n", &byte, &used) != 1)
                break;
            f->bytes[f->size++] = (unsigned char)byte;
            p += used;
        }
        at = strchr(at + 1, '\n');
    }
    return f->size > 0 ? 0 : -1;
}

/* The id and the thread differ with every process; all other bytes must match. */
static int same_but_id_and_thread(const char *what, const struct frame *page, const struct frame *real)
{
    if (page->size != real->size) {
        fprintf(stderr, "%s: the page shows %zu bytes, the library sent %zu\n", what, page->size,
                real->size);
        return -1;
    }
    for (size_t i = 0; i < real->size; ++i) {
        if ((i < kIdFirst || i > kThreadLast) && page->bytes[i] != real->bytes[i]) {
            fprintf(stderr, "%s: byte %zu is %02x on the page, %02x on the wire\n", what, i,
                    page->bytes[i], real->bytes[i]);
            return -1;
        }
    }
    return 0;
}

/* Returns a static buffer: the caller must not free it, and another call overwrites it. At most
   131071 bytes are read, which leaves room for the terminator. */
static char *read_file(const char *path)
{
    FILE *in = fopen(path, "r");
    if (in == NULL)
        return NULL;
    static char text[1 << 17];
    size_t n = fread(text, 1, sizeof text - 1, in);
    fclose(in);
    text[n] = '\0';
    return text;
}

int main(int argc, char **argv)
{
    struct frame request, reply;
    if (exchange(&request, &reply) != 0) {
        fprintf(stderr, "the exchange failed\n");
        return 1;
    }
    /* Anything but --check with a page prints the dump, including --check on its own. */
    if (argc < 3 || strcmp(argv[1], "--check") != 0) {
        printf("Request:\n");
        dump(stdout, &request);
        printf("Reply:\n");
        dump(stdout, &reply);
        return 0;
    }
    const char *page = read_file(argv[2]);
    struct frame page_request, page_reply;
    if (page == NULL || parse_page_dump(page, "Request:", &page_request) != 0 ||
        parse_page_dump(page, "Reply:", &page_reply) != 0) {
        fprintf(stderr, "%s: no dump of a request and a reply found\n", argv[2]);
        return 1;
    }
    if (same_but_id_and_thread("request", &page_request, &request) != 0 ||
        same_but_id_and_thread("reply", &page_reply, &reply) != 0)
        return 1;
    /* The reply must carry the request's id and thread on the page as on the wire. */
    if (memcmp(page_request.bytes + kIdFirst, page_reply.bytes + kIdFirst, kThreadLast - kIdFirst + 1) != 0) {
        fprintf(stderr, "the page's reply does not carry its request's id and thread\n");
        return 1;
    }
    return 0;
}
