// Connection cache: addition, removal and lookup by five-tuple, and the
// count kept in the home's instance.
#include "tables/conn_cache.hpp"

#include <cstring>

#include "platform/bh_guard.hpp"
#include "platform/section.hpp"
#include "tables/conn_index.hpp"
#include "tables/table_home.hpp"
#include "tables/table_memory.hpp"

namespace vok {

namespace {

// The table whose brcp fields may name bridge entries of this instance.
vok_ipc_t **brcp_table(const vok_t *vi)
{
    vok_ipc_t **tbl = table_home.ipc_tbl;
    return tbl ? tbl : vi->ipc_tbl;
}

} // namespace

// Copies the record into a node of its own and links that; a tuple already cached leaves the
// entries and the count as they were.
int ipc_add(vok_t *vi, const vok_ipc_t *rec)
{
    if (!vi || !rec || !vi->ipc_tbl)
        return ZUTE_ERROR;
    vok_ipc_t *e = indexed_entry_obtain<IpcNode>();
    if (!e)
        return ZUTE_ERROR;
    std::memcpy(e, rec, sizeof *e);
    // Larger indexes are obtained here, outside the section; if there is no
    // memory for one the present one serves on.
    IndexBuckets<IpcNode> grown = index_growth_prepare(conn_index, ipc_index_buckets_per_entry);
    // Both sizes allow for the entry about to be added: with 5 entries present the five-tuple
    // index asks for at least 2 * (5 + 1) = 12 buckets, this one for 6.
    IndexBuckets<IpcNode> grown_tunnel = index_growth_prepare(tunnel_index);
    bool added = false;
    {
        BhGuard bh;
        conn_index.adopt(grown);
        tunnel_index.adopt(grown_tunnel);
        // Looked up in the section that links, so that two adds of one tuple cannot both find it
        // absent.
        if (!ipc_index_find(ipc_key_of(*e))) {
            ipc_link(vi->ipc_tbl, e);
            ++*table_home.ipc_entries;
            added = true;
        }
    }
    index_buckets_release(grown);
    index_buckets_release(grown_tunnel);
    if (added)
        return 0;
    indexed_entry_release<IpcNode>(e);
    return ZUTE_ERROR;
}

int ipc_delete(vok_t *vi, uint32_t sip, uint32_t dip, uint8_t proto, uint16_t sp, uint16_t dp)
{
    if (!vi || !vi->ipc_tbl)
        return ZUTE_ERROR;
    vok_ipc_t *e;
    {
        BhGuard bh;
        e = ipc_index_find(ipc_key({sip, dip, sp, dp, proto}));
        if (!e)
            return ZUTE_ERROR;
        ipc_unlink(e);
        --*table_home.ipc_entries;
    }
    indexed_entry_release<IpcNode>(e);
    return 0;
}

int ipc_count(vok_t *vi)
{
    if (!vi || !vi->ipc_tbl)
        return ZUTE_BADARG;
    return *table_home.ipc_entries;
}

VOK_FASTPATH vok_ipc_t *ipc_lkup(vok_t *vi, uint32_t sip, uint32_t dip, uint8_t proto, uint16_t sp,
                                 uint16_t dp)
{
    return ipc_find(vi, ipc_key({sip, dip, sp, dp, proto}));
}

VOK_FASTPATH vok_ipc_t *ipc_home_lkup(const vok_conn_tuple_t &key)
{
    // Taken before the table pointer is read, because the engine publishes and withdraws the cache
    // in such a section.
    BhGuard bh;
    return table_home.ipc_tbl ? ipc_index_find(ipc_key(key)) : nullptr;
}

VOK_FASTPATH vok_ipc_t *ipc_lkup_tunnelled(vok_t *vi, const vok_conn_tuple_t &tuple)
{
    if (!vi || !vi->ipc_tbl)
        return nullptr;
    const IpcKey key = ipc_key(tuple);
    unsigned count;
    vok_ipc_t *e = ipc_tunnelled_find(key, &count);
    // Two hosts translated to the same address and port, towards one destination, share a
    // tunnelled tuple; their own tuples may put them in different chains, so only the walk below
    // tells which comes first.
    if (count < 2)
        return e;
    // Several entries carry the tuple: the first in the order of the
    // chains is the one.
    return ipc_find_if(vi->ipc_tbl, [&key](const vok_ipc_t &c) {
        return ipc_key_equal(ipc_tunnelled_key_of(c), key);
    });
}

void ipc_forget_brc(vok_t *vi, vok_brc_t *gone)
{
    if (!vi || !brcp_table(vi))
        return;
    BhGuard bh;
    for (vok_brc_t *b = gone; b; b = b->next)
        ipc_brcp_forget(b);
}

void ipc_forget_all_brc(vok_t *vi)
{
    vok_ipc_t **tbl = vi ? brcp_table(vi) : nullptr;
    if (!tbl)
        return;
    BhGuard bh;
    ipc_for_each(tbl, [](vok_ipc_t &e) {
        // Untracking goes by the list links, not by brcp, so the order of these two steps is free;
        // entries in no list are cleared too.
        e.brcp = nullptr;
        ipc_brcp_untrack(&e);
        return true;
    });
}

void ipc_release_all(vok_ipc_t **tbl, osl_t *osh)
{
    BhGuard bh;
    for (unsigned b = 0; b < VOK_IPC_BUCKETS; b++) {
        while (vok_ipc_t *e = tbl[b]) {
            // The head moves on first, since next lies inside the node being freed.
            tbl[b] = e->next;
            osl_mfree(osh, IpcNode::of(e), sizeof(IpcNode));
        }
    }
    // The nodes were not taken out of the indexes one by one, so both are cleared whole before the
    // section ends.
    conn_index.clear(osh);
    tunnel_index.clear(osh);
}

} // namespace vok
