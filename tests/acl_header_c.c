/* quor_acl.h from C99: every entry point called once, on a file of its own. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quor_acl.h"

/* Drives the C interface through one run: a two-rule file is written, loaded, queried, reloaded,
   linted and freed, and each mismatching step adds one to a failure count that decides the exit
   status. The callback raises an int through its context pointer, so the lint's return value can
   be held against the calls it made. */
static void count(void *ctx, unsigned line, const char *text) {
    (void)line;
    (void)text;
    ++*(int *)ctx;
}

int main(void) {
    char path[] = "/tmp/quor-acl-c-XXXXXX";
    char err[QUOR_ACL_TEXT_MAX], text[QUOR_ACL_TEXT_MAX];
    quor_acl_name_t names[1];
    quor_acl_peer_t peer, subject;
    quor_acl_verdict_t verdict;
    struct sockaddr_storage addr;
    quor_acl_t *acl;
    int fd = mkstemp(path), findings = 0, failures = 0;
    const char *rules = "allow user 0 cmd ping\nallow user 0 cmd 1\n";

    if (fd < 0 || write(fd, rules, strlen(rules)) != (ssize_t)strlen(rules))
        return 1;
    close(fd);
    names[0].name = "ping";
    names[0].cmd = 1;
    acl = quor_acl_load(path, names, 1, 0, err, sizeof err);
    if (acl == NULL) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    memset(&peer, 0, sizeof peer);
    peer.pid = 1;
    peer.uid = 77;
    peer.gid = 77;
    failures += quor_acl_check(acl, &peer, 1, &verdict) != 0 || verdict.allowed || verdict.line != 0;
    failures += quor_acl_denial_text(text, sizeof text, &peer, 1, &verdict) <= 0;
    failures += quor_acl_reload(acl, err, sizeof err) != 0;
    /* ping is bound to 1, so the second rule repeats the first and is the one finding. */
    failures += quor_acl_lint(acl, count, &findings) != 1 || findings != 1;
    failures += quor_acl_mentions(acl, 1) != 1 || quor_acl_mentions(acl, 2) != 0;
    failures += quor_acl_subject(acl, 0, text, sizeof text, &subject, &addr) != 0 || subject.uid != 0;
    failures += quor_acl_bound(acl, 1) != 1 || quor_acl_bound(acl, 3) != -1;
    failures += quor_acl_peer_from_socket(-1, 0, 0, 0, NULL, 0, &addr, &peer) != -1;
    quor_acl_free(acl);
    unlink(path);
    if (failures)
        fprintf(stderr, "%d calls gave unexpected results\n", failures);
    return failures != 0;
}
