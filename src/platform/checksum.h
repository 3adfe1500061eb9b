/*
 * Internet checksum helpers.  csum_partial gives a 32-bit one's complement
 * partial sum of buf[0..len) added to sum; callers fold it themselves.  Any
 * alignment of buf is accepted; a length of 0 or below sums nothing.  The
 * 16-bit words are taken in memory order, so the folded sum has the byte
 * order of the data.  An odd last byte counts as a word with a zero byte
 * behind it.
 *
 * The 32-bit result is exactly the end-around-carry sum of sum and the
 * buffer's 16-bit words, however the buffer is split up in the code below:
 * it is 0 only when sum and every word are 0.
 *
 * csum_partial is inline: a length known at compile time of up to
 * CSUM_INLINE_MAX_LEN bytes (the fast path's checksum updates sum an
 * 8-byte scratch) is summed in place; any other goes to
 * csum_partial_block, which sums words in blocks.
 */
#ifndef VOK_PLATFORM_CHECKSUM_H
#define VOK_PLATFORM_CHECKSUM_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CSUM_INLINE_MAX_LEN 16

/* The same sum as csum_partial, for any length, out of line. */
uint32_t csum_partial_block(const void *buf, int len, uint32_t sum);
/* Folds a partial sum to 16 bits and complements it. */
uint16_t csum_fold(uint32_t sum);

/* The two 16-bit words held in a 32-bit word, added. */
static inline __attribute__((always_inline)) uint32_t csum_word_halves(uint32_t w)
{
    return (w & 0xffffu) + (w >> 16);
}

/* sum + part with the carry out of bit 31 added back in. */
static inline __attribute__((always_inline)) uint32_t csum_add_carry(uint32_t sum, uint32_t part)
{
    sum += part;
    return sum + (sum < part);
}

/* csum_partial for a short buffer: every len is correct, but the loop is
 * meant to be unrolled for a constant one of at most a few words. */
static inline __attribute__((always_inline)) uint32_t csum_partial_short(const void *buf, int len,
                                                                         uint32_t sum)
{
    const unsigned char *p = (const unsigned char *)buf;
    /* Each 4 bytes add at most 2 * 0xffff: no overflow below 128 KiB. */
    uint32_t part = 0;
    uint32_t w;
    uint16_t h;
    for (; len >= 4; len -= 4, p += 4) {
        memcpy(&w, p, sizeof w);
        part += csum_word_halves(w);
    }
    if (len >= 2) {
        memcpy(&h, p, sizeof h);
        part += h;
        p += 2;
        len -= 2;
    }
    if (len > 0) {
        /* The odd byte stands where it would in a 16-bit word padded with
         * a zero byte behind it, so the sum keeps the data's byte order. */
        const unsigned char last[2] = {p[0], 0};
        memcpy(&h, last, sizeof h);
        part += h;
    }
    return csum_add_carry(sum, part);
}

static inline __attribute__((always_inline)) uint32_t csum_partial(const void *buf, int len,
                                                                   uint32_t sum)
{
    if (__builtin_constant_p(len) && len <= CSUM_INLINE_MAX_LEN)
        return csum_partial_short(buf, len, sum);
    return csum_partial_block(buf, len, sum);
}

#ifdef __cplusplus
}
#endif

#endif
