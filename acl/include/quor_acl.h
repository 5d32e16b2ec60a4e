/* libquor_acl: who may send which command, by peer credentials, from a rule file. */
#ifndef QUOR_ACL_H
#define QUOR_ACL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct quor_acl quor_acl_t;

/* A command name and its number, from a payload description; the rule file may
   then name commands by name or by pattern (fnmatch, e.g. "wifi_*"). */
typedef struct quor_acl_name {
    const char *name;
    uint16_t cmd;
} quor_acl_name_t;

/* Who sent a request. A peer without credentials (a TCP peer, or a Unix-domain
   message that came without them) has pid 0, uid and gid -1; uid -1 alone
   decides: rules that name users, groups or `local` never match it, only
   `addr` rules do. groups are the
   peer's supplementary groups (may be NULL with ngroups 0); addr is the peer's
   address (may be NULL), of which only AF_INET is looked at. */
typedef struct quor_acl_peer {
    pid_t pid;
    uid_t uid;
    gid_t gid;
    const gid_t *groups;
    size_t ngroups;
    const struct sockaddr *addr;
    socklen_t addrlen;
} quor_acl_peer_t;

/* The answer of a check. line is the deciding rule's line in file, 0 when no
   rule matched (then the request is denied: default deny). status is what a
   denied request is answered with. file stays valid as long as the rule set. */
typedef struct quor_acl_verdict {
    int allowed;
    uint8_t status;
    unsigned line;
    const char *file;
} quor_acl_verdict_t;

/* quor_acl_load flags. QUOR_ACL_LENIENT (for linters): unknown users, groups
   and command names make their rule match nothing instead of failing the
   load; each is reported by quor_acl_lint. A daemon never sets it. */
#define QUOR_ACL_LENIENT 1u

/* The smallest buffer that holds every error text and denial line. */
#define QUOR_ACL_TEXT_MAX 512u

/* Opens and parses the rule file at path. The file must be a regular file
   owned by root or by the effective user, writable by neither group nor
   others. names (n_names entries, may be NULL) is copied. Returns NULL with a
   one-line reason in err (errlen bytes, may be 0) when the file is refused or
   does not parse; never an empty rule set in its place. */
quor_acl_t *quor_acl_load(const char *path, const quor_acl_name_t *names, size_t n_names, unsigned flags,
                          char *err, size_t errlen);
void quor_acl_free(quor_acl_t *acl);

/* Reads the file again if it changed (inode, size, time of change or
   modification). Returns 0 when unchanged, 1 when the new rules are in place,
   -1 when the new file was refused: the old rules stay and why says so. */
int quor_acl_reload(quor_acl_t *acl, char *why, size_t whylen);

/* First match wins; no match denies with the file's default status. Allocates
   nothing. Returns 0, or -1 with errno EINVAL when an argument is NULL (out
   is then not written). */
int quor_acl_check(const quor_acl_t *acl, const quor_acl_peer_t *peer, uint16_t cmd, quor_acl_verdict_t *out);

/* The denial as one line without newline, e.g.
   "denied pid=812 uid=1001 gid=1001 cmd=7 status=13 rule=/etc/quor/d.acl:4".
   Returns the length it needed, as snprintf does. */
int quor_acl_denial_text(char *buf, size_t len, const quor_acl_peer_t *peer, uint16_t cmd,
                         const quor_acl_verdict_t *verdict);

/* Fills peer from a connected socket and the credentials of one message
   (pid 0 and uid -1 for none): the peer's address, and its supplementary
   groups (SO_PEERGROUPS) when the message came from the process that opened
   the connection, into groups (max entries). Returns 0 or -1 with errno. */
int quor_acl_peer_from_socket(int fd, pid_t pid, uid_t uid, gid_t gid, gid_t *groups, size_t max,
                              struct sockaddr_storage *addr, quor_acl_peer_t *peer);

/* Review: calls report once per finding (a rule that can never match because
   earlier rules take every command it names for everyone it names, an unknown
   name of a QUOR_ACL_LENIENT load), in the order of the file. Returns the
   number of findings. */
size_t quor_acl_lint(const quor_acl_t *acl, void (*report)(void *ctx, unsigned line, const char *text),
                     void *ctx);

/* Whether any rule names cmd (for "commands no rule mentions"). */
int quor_acl_mentions(const quor_acl_t *acl, uint16_t cmd);

/* The subjects and command bounds the rules name, for a review table:
   quor_acl_subject(acl, i, ...) gives the i-th distinct subject as text
   ("user alice", "group 20", "local", "addr 10.0.0.0/8") and a peer that only
   it names (uid, gid or address); returns 0, or -1 past the last.
   quor_acl_bound(acl, i) gives the i-th command at which a verdict may change,
   ascending (0 first); -1 past the last. */
int quor_acl_subject(const quor_acl_t *acl, size_t i, char *text, size_t len, quor_acl_peer_t *peer,
                     struct sockaddr_storage *addr);
long quor_acl_bound(const quor_acl_t *acl, size_t i);

#ifdef __cplusplus
}
#endif

#endif /* QUOR_ACL_H */
