// The bridge cache's index: every entry by its MAC address, in constant
// expected time at any number of entries, beside the 32 chains that keep
// the order and semantics of the cache (chained_index.hpp).
//
// Each entry lives in a BrcNode obtained with the tables' OS-layer handle.
// Memory per entry on top of vok_brc_t: the node header (16 bytes on a
// 32-bit target, 32 on a 64-bit one) and two to four bucket heads.
//
// Callers hold bottom halves disabled for everything but the growth
// preparation, which allocates and therefore runs outside any section.
#pragma once

#include <cstddef>

#include "platform/bh_guard.hpp"
#include "platform/byteorder.hpp"
#include "tables/chained_index.hpp"
#include "vok/vok.h"

namespace vok {

// What a bridge node holds besides the index header: the first of the
// connections whose brcp names the entry (see ipc_brcp_track).
struct BrcNodeFields {
    vok_ipc_t *first;
};
using BrcNode = IndexedNode<vok_brc_t, BrcNodeFields>;

// The index of the one bridge cache; module state.
extern ChainedIndex<BrcNode> bridge_index;

// A bridged frame makes two lookups, and a bridge cache holds one entry
// per host of the LAN, so its index keeps at least two buckets per entry:
// a lookup passes a quarter of a node on average, not half of one, for a
// few bytes per host.
constexpr uint32_t brc_index_buckets_per_entry = 2;

// Six bytes read as one 32-bit and one 16-bit value, at any alignment.
[[gnu::always_inline]] inline uint32_t brc_hash(const uint8_t *ea)
{
    const uint32_t *m = index_seeds.bridge;
    return load_raw32(ea) * m[0] + load_raw16(ea + 4) * m[1];
}

// The last two bytes come first: addresses of one vendor share the
// leading ones.
[[gnu::always_inline]] inline bool ea_equal(const uint8_t *a, const uint8_t *b)
{
    return load_raw16(a + 4) == load_raw16(b + 4) && load_raw32(a) == load_raw32(b);
}

// The entry with this address, or null.  Bottom halves disabled.
[[gnu::always_inline]] inline vok_brc_t *brc_index_find(const uint8_t *ea)
{
    BrcNode *n = bridge_index.find(brc_hash(ea), [&](const BrcNode &c) {
        return ea_equal(record_bytes_at<vok_brc_t, offsetof(vok_brc_t, ea)>(c.entry), ea);
    });
    return n ? &n->entry : nullptr;
}

// The lookup behind brc_lkup, compiled into the per-frame paths that call
// it: null for a null instance, address or bridge table, else the entry
// with the address (found in a section of its own), or null.
[[gnu::always_inline]] inline vok_brc_t *brc_find(const vok_t *vi, const uint8_t *ea)
{
    if (!vi || !ea || !vi->brc_tbl)
        return nullptr;
    BhGuard bh;
    return brc_index_find(ea);
}

// Puts a new entry at the head of its chain and into the index; bottom
// halves disabled, the address not present.
void brc_link(vok_brc_t **tbl, vok_brc_t *e);
// Takes an entry out of its chain and out of the index (not released).
void brc_unlink(vok_brc_t *e);

} // namespace vok
