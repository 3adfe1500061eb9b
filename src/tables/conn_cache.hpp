// Connection cache: 128 chains of vok_ipc_t keyed by the five-tuple as it
// stands in the headers.  One cache, shared by every instance; its count is
// kept in the kernel instance.  Every walk and change runs with bottom
// halves disabled.
#pragma once

#include "vok/vok.h"

namespace vok {

// Bucket of a tuple: additive over the stored (network-order) values.
constexpr unsigned ipc_bucket(uint32_t sip, uint32_t dip, uint8_t proto, uint16_t sp, uint16_t dp)
{
    return (sip + dip + proto + sp + dp) % VOK_IPC_BUCKETS;
}

// Operation table members.
int ipc_add(vok_t *vi, const vok_ipc_t *rec);
int ipc_delete(vok_t *vi, uint32_t sip, uint32_t dip, uint8_t proto, uint16_t sp, uint16_t dp);
int ipc_count(vok_t *vi);
// The lookup behind the member ipc_lkup; the fast path calls it directly.
// The entry stays valid until it is removed.
vok_ipc_t *ipc_lkup(vok_t *vi, uint32_t sip, uint32_t dip, uint8_t proto, uint16_t sp, uint16_t dp);

// Bulk removals.  The two members return ZUTE_BADARG for a missing
// instance, table or record, otherwise ZUTE_ERROR after the walk.
int ipc_delete_multi(vok_t *vi, const vok_ipc_t *key, const vok_ipc_t *mask);
int ipc_delete_range(vok_t *vi, const vok_ipc_t *lower, const vok_ipc_t *upper);
void ipc_delete_dev(vok_t *vi, struct net_device *dev);
void ipc_flush(vok_t *vi);

// Clears every connection entry's brcp that names an entry of the chain
// `gone` (linked through next), or, for ipc_forget_all_brc, every brcp.  A
// bridge removal calls one of them inside its own section, before it
// releases the entries, so that no connection keeps a pointer to a released
// bridge entry.  ipc_forget_brc takes the connections from the lists of the
// entries (ipc_brcp_track), so its cost grows with the connections that
// name them, not with the cache; ipc_forget_all_brc walks the cache.
void ipc_forget_brc(vok_t *vi, vok_brc_t *gone);
void ipc_forget_all_brc(vok_t *vi);

// Releases every entry of a bucket array that is no longer published (the
// teardown's last step) and empties its heads; counts nothing.  It does not
// touch the bridge entries' lists of connections (ipc_brcp_track), nor does
// brc_release_all: the bridge cache goes in the same teardown, in either
// order.
void ipc_release_all(vok_ipc_t **tbl, osl_t *osh);

// Iteration for the parts that must see every entry (status listings,
// tunnel bindings): `visit(entry)` is called for each entry of the cache
// `tbl` (an instance's ipc_tbl, or table_home.ipc_tbl), bucket by bucket,
// each chain from its head, until it answers false.  True after a full
// walk.  A null table has no entries.  The caller holds bottom halves
// disabled; `visit` may change an entry's fields but not its key, and must
// not add or remove entries.
template <class Visit> bool ipc_for_each(vok_ipc_t **tbl, Visit visit)
{
    if (!tbl)
        return true;
    for (unsigned b = 0; b < VOK_IPC_BUCKETS; b++)
        for (vok_ipc_t *e = tbl[b]; e; e = e->next)
            if (!visit(*e))
                return false;
    return true;
}

// The first entry, in the order of ipc_for_each, for which `match(entry)`
// answers true, or null.
template <class Match> vok_ipc_t *ipc_find_if(vok_ipc_t **tbl, Match match)
{
    vok_ipc_t *found = nullptr;
    ipc_for_each(tbl, [&](vok_ipc_t &e) {
        if (!match(static_cast<const vok_ipc_t &>(e)))
            return true;
        found = &e;
        return false;
    });
    return found;
}

// The entry whose connection a packet carried in a tunnel belongs to.
// That packet has been source-translated already: an entry that translates
// its source (VOK_ACT_SNAT) is found by its translated address and port,
// where those are set (non-zero), any other by its own tuple.  The first
// such entry in the order of ipc_for_each, or null.  Bottom halves
// disabled by the caller.
vok_ipc_t *ipc_lkup_tunnelled(vok_t *vi, const vok_conn_tuple_t &tuple);

// The lookup of ipc_lkup in the cache the home publishes, for the parts
// that are called without an instance; null while none is published.
vok_ipc_t *ipc_home_lkup(const vok_conn_tuple_t &key);

} // namespace vok
