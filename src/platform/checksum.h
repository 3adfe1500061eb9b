/*
 * Internet checksum helpers.  csum_partial gives a 32-bit one's complement
 * partial sum of buf[0..len) added to sum; callers fold it themselves.  Any
 * alignment of buf is accepted.  The 16-bit words are taken in memory
 * order, so the folded sum has the byte order of the data.
 */
#ifndef VOK_PLATFORM_CHECKSUM_H
#define VOK_PLATFORM_CHECKSUM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t csum_partial(const void *buf, int len, uint32_t sum);
/* Folds a partial sum to 16 bits and complements it. */
uint16_t csum_fold(uint32_t sum);

#ifdef __cplusplus
}
#endif

#endif
