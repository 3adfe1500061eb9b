/*
 * Packet buffers of the platform model.
 *
 * A buffer is one linear block [head, end) holding the frame at
 * [data, data + len).  Head room is data - head.  The model keeps every
 * buffer it hands out on a list so that tests can check that none leaks.
 *
 * Ownership: skb_alloc/skb_alloc_rx return a buffer with one user.  A
 * driver that takes a buffer it is given keeps it until it calls kfree_skb,
 * which drops one user and releases the buffer when none is left.
 *
 * The data block is exactly [head, end) on the heap (the driver's own block
 * for skb_build), so that memory checkers catch any access outside it.  Releasing a buffer that is
 * released already, or a pointer that is no buffer, is a fatal error
 * (panic).  To catch that, the records of the latest released buffers
 * stay allocated (their data blocks do not) until skb_model_reset or
 * kernel_model_reset, which a harness calls when it is done.
 * skb_fail_nth_alloc counts the calls of all four allocators (skb_build too).
 */
#ifndef VOK_SKBUFF_H
#define VOK_SKBUFF_H

#include "vok/api.h"

#include <stddef.h>
#include <stdint.h>

#include "vok/atomic.h"

#ifdef __cplusplus
extern "C" {
#endif

VOK_API_BEGIN

struct net_device;

/* Bit of sk_buff.flags set by the kernel: do not accelerate this packet. */
#define SKB_FLAG_SKIP_VOK 0x40u

/* Receive buffers place the frame this far past a 4-byte boundary, so that
 * the IPv4 header behind a 14-byte Ethernet header is word aligned. */
#define NET_IP_ALIGN 2
/* Head room that skb_alloc_rx leaves in front of the frame (before the
 * NET_IP_ALIGN bytes). */
#define NET_SKB_PAD 64

struct sk_buff {
    unsigned char *head;
    unsigned char *data;
    unsigned char *tail;
    unsigned char *end;
    unsigned int len;      /* bytes at data */
    unsigned int data_len; /* bytes held outside the linear area (always 0 here) */
    uint32_t flags;        /* SKB_FLAG_* */
    uint32_t priority;
    struct net_device *dev;
    unsigned char *mac_header;
    unsigned char *network_header;
    atomic_t users;
    /* model bookkeeping */
    struct sk_buff *model_next;
    struct sk_buff *model_prev;
    int freed_by_osl; /* released through osl_pktfree */
    void *cb_owner;   /* free for tests and drivers */
};

/* A buffer of `size` bytes in all with `headroom` of them in front of data
 * and len 0.  Null when the allocation fails (skb_fail_nth_alloc) or when
 * headroom > size.  The bytes of a new buffer are not zeroed. */
struct sk_buff *skb_alloc(unsigned int headroom, unsigned int size);
/* A receive buffer holding a copy of frame[0..len): NET_SKB_PAD +
 * NET_IP_ALIGN bytes of head room, data two bytes past a 4-byte boundary,
 * `tailroom` bytes behind the frame. */
struct sk_buff *skb_alloc_rx(const void *frame, unsigned int len, unsigned int tailroom);
/* Same, with exactly `headroom` bytes in front of the frame (any alignment).
 * A null frame with len > 0 is refused (null). */
struct sk_buff *skb_alloc_rx_headroom(const void *frame, unsigned int len, unsigned int headroom,
                                      unsigned int tailroom);

/* Gives a driver's block back to the driver when the buffer built around
 * it is released (buf is the block's start as given to skb_build). */
typedef void (*skb_block_release_fn)(void *ctx, unsigned char *buf);
/* A receive buffer around a block the driver owns, as the kernel's
 * build_skb: the frame stands at buf[headroom, headroom + len) of the block
 * buf[0, size) and is not copied; head is buf, end is buf + size.  Counted
 * like every other buffer; when it is released the block is not freed but
 * handed to release(ctx, buf).  Null when the record cannot be allocated,
 * when buf or release is null, or when headroom + len > size. */
struct sk_buff *skb_build(unsigned char *buf, unsigned int size, unsigned int headroom,
                          unsigned int len, skb_block_release_fn release, void *ctx);
/* The ctx a live buffer was built with when it was built by skb_build with
 * `release`; null for any other buffer.  Lets a driver recognise its own
 * blocks on transmit. */
void *skb_block_owner(const struct sk_buff *skb, skb_block_release_fn release);

/* Drops one user; releases the buffer when none is left. */
void kfree_skb(struct sk_buff *skb);

/* Adds n bytes at the front: data -= n, len += n.  Missing head room is a
 * fatal error (panic), as in the kernel; callers check skb_headroom first. */
unsigned char *skb_push(struct sk_buff *skb, unsigned int n);
/* Removes n bytes at the front: data += n, len -= n.  Removes nothing and
 * returns null when len < n. */
unsigned char *skb_pull(struct sk_buff *skb, unsigned int n);
/* Adds n bytes at the end; missing tail room is fatal. */
unsigned char *skb_put(struct sk_buff *skb, unsigned int n);
/* Shortens the frame to len bytes (no effect when it is shorter). */
void skb_trim(struct sk_buff *skb, unsigned int len);

static inline __attribute__((always_inline)) unsigned int skb_headroom(const struct sk_buff *skb)
{
    return (unsigned int)(skb->data - skb->head);
}
static inline __attribute__((always_inline)) unsigned int skb_tailroom(const struct sk_buff *skb)
{
    return (unsigned int)(skb->end - skb->tail);
}
/* The bytes that may be read in place from data on: the linear part.  0
 * for a buffer whose paged length exceeds its length. */
static inline __attribute__((always_inline)) unsigned int skb_headlen(const struct sk_buff *skb)
{
    /* The borrow of the subtraction is the test: one instruction more than
     * the plain difference. */
    unsigned int linear;
    return __builtin_sub_overflow(skb->len, skb->data_len, &linear) ? 0 : linear;
}
static inline __attribute__((always_inline)) int skb_is_skip_marked(const struct sk_buff *skb)
{
    return (skb->flags & SKB_FLAG_SKIP_VOK) != 0;
}
static inline __attribute__((always_inline)) void skb_reset_mac_header(struct sk_buff *skb)
{
    skb->mac_header = skb->data;
}

/* Model inspection. */
size_t skb_live_count(void); /* buffers not yet released */
/* Whether skb is a buffer not yet released; safe on any pointer. */
int skb_is_live(const struct sk_buff *skb);
/* Whether a live buffer was taken over with osl_pkt_frmnative. */
int skb_is_native(const struct sk_buff *skb);
void skb_fail_nth_alloc(unsigned n); /* the nth next allocation fails; 0 disarms */
void skb_model_reset(void); /* forgets (and frees) every live buffer; built ones go to their driver */

VOK_API_END

#ifdef __cplusplus
}
#endif

#endif
