/*
 * The router platform's OS layer: memory and packet release, accounted per
 * handle.
 *
 * Every block obtained with osl_malloc must be returned with osl_mfree on
 * the same handle and with the same size.  A release with another size, on
 * another handle, or of a block that is not allocated, is a fatal error
 * (panic).  A null handle is a handle of its own (the kernel's).  Blocks
 * are not zeroed.  A call with a handle that was never attached, or is
 * detached already, is fatal.
 *
 * osl_pkt_frmnative and osl_pktfree take sk_buff packets; releasing a
 * packet that is released already is fatal.
 */
#ifndef VOK_OSL_H
#define VOK_OSL_H

#include "vok/api.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

VOK_API_BEGIN

struct sk_buff;
typedef struct osl_info osl_t;

osl_t *osl_attach(const char *name);
/* Reports every block still allocated on the handle through printk
 * ("osl_detach: <name>: leaked block of <size> bytes"), frees them and
 * returns their number; the handle is gone afterwards (the kernel's null
 * handle stays). */
size_t osl_detach(osl_t *osh);

void *osl_malloc(osl_t *osh, unsigned int size);
void osl_mfree(osl_t *osh, void *addr, unsigned int size);

/* Takes a native packet into the OS layer's care; returns it. */
void *osl_pkt_frmnative(osl_t *osh, struct sk_buff *skb);
/* Frees a packet whatever its user count. */
void osl_pktfree(osl_t *osh, void *pkt, int send);

/* Accounting, for tests. */
size_t osl_malloced(const osl_t *osh); /* bytes outstanding on the handle */
size_t osl_blocks(const osl_t *osh);   /* blocks outstanding on the handle */
size_t osl_total_blocks(void);         /* blocks outstanding on all handles */
size_t osl_pktfree_count(void);        /* packets freed through osl_pktfree */
size_t osl_frmnative_count(void);
/* The nth next osl_malloc (on any handle) fails; 0 disarms. */
void osl_fail_nth_alloc(unsigned n);
/* Number of osl_malloc calls so far (successful or not). */
size_t osl_alloc_calls(void);
/* Number of osl_malloc and of osl_mfree calls made with bottom halves
 * disabled (bh.h), so that tests can check which operations keep the
 * allocator out of their sections. */
size_t osl_alloc_calls_in_bh(void);
size_t osl_free_calls_in_bh(void);
void osl_model_reset(void);

VOK_API_END

#ifdef __cplusplus
}
#endif

#endif
