/* Block allocator that remembers where each block was requested, for leak reports. */
#ifndef BALLOC_H
#define BALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* NULL when it cannot provide the block. file and line name the requesting code;
   file must stay valid for the life of the block (a string literal). */
void *balloc(const char *file, int line, size_t size);

/* Releases a block from balloc; NULL is a no-op. */
void bfree(void *block);

/* The following belong to this stand-in only; the device's library lacks them. */

/* Test switch: non-zero makes the next balloc call fail (return NULL) and clears it. */
extern int balloc_fail_next;

/* Number of blocks and bytes handed out and not yet released. */
size_t balloc_live_blocks(void);
size_t balloc_live_bytes(void);

/* Writes one line per live block ("file:line size bytes") to the descriptor fd,
   most recent first, and returns the number of live blocks. */
size_t balloc_report(int fd);

#ifdef __cplusplus
}
#endif

#endif /* BALLOC_H */
