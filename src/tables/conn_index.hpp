// The connection cache's index: every entry by its whole five-tuple, in
// constant expected time at any number of entries, beside the 128 chains
// that keep the order and semantics of the cache (chained_index.hpp).
//
// Each entry the cache holds lives in an IpcNode obtained with the
// tables' OS-layer handle.  Memory per entry on top of vok_ipc_t: the
// node header (3 words: 12 bytes on a 32-bit target, 24 on a 64-bit one)
// and one to two bucket heads (4 to 8 bytes, or 8 to 16).
//
// Callers hold bottom halves disabled for everything but the growth
// preparation, which allocates and therefore runs outside any section.
#pragma once

#include "tables/chained_index.hpp"
#include "vok/vok.h"

namespace vok {

using IpcNode = IndexedNode<vok_ipc_t>;

// The index of the one connection cache; module state.
extern ChainedIndex<IpcNode> conn_index;

[[gnu::always_inline]] inline uint32_t ipc_hash(const vok_conn_tuple_t &k)
{
    uint32_t h = index_mix(0, k.sip);
    h = index_mix(h, k.dip);
    h = index_mix(h, (uint32_t{k.sp} << 16) | k.dp);
    return index_last(h, k.proto);
}

inline vok_conn_tuple_t ipc_tuple_of(const vok_ipc_t &e)
{
    return {e.sip, e.dip, e.sp, e.dp, e.proto};
}

[[gnu::always_inline]] inline bool ipc_has_tuple(const vok_ipc_t &e, const vok_conn_tuple_t &k)
{
    return e.sp == k.sp && e.dip == k.dip && e.sip == k.sip && e.dp == k.dp &&
           e.proto == k.proto;
}

// The entry with this tuple, or null.  Bottom halves disabled.
[[gnu::always_inline]] inline vok_ipc_t *ipc_index_find(const vok_conn_tuple_t &k)
{
    const uint32_t h = ipc_hash(k);
    for (IpcNode *n = conn_index.first(h); n; n = n->index_next)
        if (n->hash == h && ipc_has_tuple(n->entry, k))
            return &n->entry;
    return nullptr;
}

// A block for one entry (its node), or null; outside any section.
vok_ipc_t *ipc_entry_obtain();
void ipc_entry_release(vok_ipc_t *e);

// Puts a new entry at the head of its chain and into the index.  Bottom
// halves disabled; the tuple is not present.
void ipc_link(vok_ipc_t **tbl, vok_ipc_t *e);
// Takes an entry out of its chain and out of the index (not released).
// Bottom halves disabled.
void ipc_unlink(vok_ipc_t *e);

// Growth of the index for `entries` entries: prepared outside any section,
// adopted inside one, the left-over array released after it.
IndexBuckets<IpcNode> ipc_index_growth_prepare();
void ipc_index_adopt(IndexBuckets<IpcNode> &fresh);
void ipc_index_release(IndexBuckets<IpcNode> &left_over);

// Forgets every entry and gives back the bucket array (with the handle the
// tables belong to): the teardown's step, after the entries are released.
void ipc_index_clear(osl_t *osh);

// Entries and buckets of the index, for tests.
uint32_t ipc_index_size();
uint32_t ipc_index_buckets();

} // namespace vok
