// Bridge cache: 32 chains of vok_brc_t keyed by MAC address.  One cache,
// shared by every instance.  Every walk and change runs with bottom halves
// disabled.  Releasing an entry also clears, in the same section, every
// connection entry's brcp that names it.
#pragma once

#include "vok/vok.h"

namespace vok {

// Bucket of an address: the sum of bytes 1 to 5 (byte 0 takes no part).
inline unsigned brc_bucket(const uint8_t *ea)
{
    return static_cast<unsigned>(ea[1] + ea[2] + ea[3] + ea[4] + ea[5]) % VOK_BRC_BUCKETS;
}

int brc_add(vok_t *vi, const vok_brc_t *rec);
int brc_delete(vok_t *vi, const uint8_t *ea);
int brc_update(vok_t *vi, const vok_brc_t *rec);
// The lookup behind the member brc_lkup; the fast path calls it directly.
vok_brc_t *brc_lkup(vok_t *vi, const uint8_t *ea);
void brc_delete_dev(vok_t *vi, struct net_device *dev);
void brc_flush(vok_t *vi);

// Releases every entry of an unpublished bucket array and empties its heads.
void brc_release_all(vok_brc_t **tbl, osl_t *osh);

} // namespace vok
