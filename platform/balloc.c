/* Block allocator that records the requesting file and line with every block. */
#include "balloc.h"

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

/* Marks a live block; cleared on release so a double bfree is caught. */
#define BLOCK_LIVE 0x62616c6cu
#define BLOCK_FREED 0x66726565u

/* Sits in front of every block; its size keeps the block maximally aligned. */
typedef struct block_head {
    struct block_head *prev;
    struct block_head *next;
    const char *file;
    /* The size the caller asked for, without the slot in front, so bfree subtracts exactly what
       balloc added to live_bytes. */
    size_t size;
    int line;
    uint32_t mark;
} block_head;

/* The union rounds the head up to a multiple of the strictest alignment. With 8-byte pointers and
   16-byte maximum alignment, the 40-byte head occupies 48 bytes. */
typedef union {
    block_head head;
    max_align_t align;
} block_slot;

EXPORT int balloc_fail_next = 0;

/* Guards the list and both counters, which change together. */
static pthread_mutex_t live_lock = PTHREAD_MUTEX_INITIALIZER;
static block_head *live_first = NULL;
static size_t live_blocks = 0;
static size_t live_bytes = 0;

/* Valid only for the exact pointer balloc returned, since it steps back one slot. */
static block_head *head_of(void *block) {
    return &((block_slot *)block - 1)->head;
}

EXPORT void *balloc(const char *file, int line, size_t size) {
    /* Reading and clearing in one atomic step lets a single call fail per setting, even when
       threads race here. */
    if (__atomic_exchange_n(&balloc_fail_next, 0, __ATOMIC_RELAXED) != 0)
        return NULL;
    /* Without this the sum could wrap: a 48-byte slot plus SIZE_MAX - 47 gives 0, and malloc would
       return too little memory. */
    if (size > SIZE_MAX - sizeof(block_slot))
        return NULL;
    /* A size of 0 still allocates the slot, so the caller gets a non-null pointer to release. */
    block_slot *slot = malloc(sizeof(block_slot) + size);
    if (slot == NULL)
        return NULL;
    /* The head can be filled without the lock because no other thread sees the block until it is
       linked. */
    block_head *h = &slot->head;
    h->file = file != NULL ? file : "?";
    h->line = line;
    h->size = size;
    h->mark = BLOCK_LIVE;
    h->prev = NULL;

    pthread_mutex_lock(&live_lock);
    h->next = live_first;
    if (live_first != NULL)
        live_first->prev = h;
    live_first = h;
    live_blocks++;
    live_bytes += size;
    pthread_mutex_unlock(&live_lock);
    return slot + 1;
}

EXPORT void bfree(void *block) {
    if (block == NULL)
        return;
    block_head *h = head_of(block);
    if (h->mark != BLOCK_LIVE) {
        static const char msg[] = "bfree: not a live block from balloc\n";
        (void)!write(STDERR_FILENO, msg, sizeof msg - 1);
        abort();
    }
    pthread_mutex_lock(&live_lock);
    /* A null prev means the block is the list's first, so live_first has to move on. */
    if (h->prev != NULL)
        h->prev->next = h->next;
    else
        live_first = h->next;
    if (h->next != NULL)
        h->next->prev = h->prev;
    live_blocks--;
    live_bytes -= h->size;
    pthread_mutex_unlock(&live_lock);
    h->mark = BLOCK_FREED;
    free((block_slot *)block - 1);
}

EXPORT size_t balloc_live_blocks(void) {
    pthread_mutex_lock(&live_lock);
    size_t n = live_blocks;
    pthread_mutex_unlock(&live_lock);
    return n;
}

EXPORT size_t balloc_live_bytes(void) {
    pthread_mutex_lock(&live_lock);
    size_t n = live_bytes;
    pthread_mutex_unlock(&live_lock);
    return n;
}

EXPORT size_t balloc_report(int fd) {
    size_t n = 0;
    /* Held for the whole walk so that no block is unlinked and freed under it; other threads'
       balloc and bfree calls wait until the writing ends. */
    pthread_mutex_lock(&live_lock);
    for (block_head *h = live_first; h != NULL; h = h->next, n++)
        dprintf(fd, "%s:%d %zu bytes\n", h->file, h->line, h->size);
    pthread_mutex_unlock(&live_lock);
    return n;
}
